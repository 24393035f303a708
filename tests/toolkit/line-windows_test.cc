// The Windows line on a real loopback connection: what each end sends arrives, a silent caller times out at the
// deadline, a caller who leaves is a hang-up, and a board that does not listen is a clear failure.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/wide_text-windows.h"
#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/line.h"

namespace {

// The caller's end: a listener on 127.0.0.1 that the door connects to, as boards that listen have it.
struct LoopbackCaller {
  LoopbackCaller() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = std::to_string(ntohs(address.sin_port));
  }
  ~LoopbackCaller() {
    if (peer_ != INVALID_SOCKET) closesocket(peer_);
    closesocket(listener_);
  }
  void Accept() { peer_ = accept(listener_, nullptr, nullptr); }
  void Send(const std::string& bytes) { send(peer_, bytes.data(), static_cast<int>(bytes.size()), 0); }
  std::string Receive(size_t count) {
    std::string got;
    char buffer[256];
    while (got.size() < count) {
      const int n = recv(peer_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  void HangUp() {
    closesocket(peer_);
    peer_ = INVALID_SOCKET;
  }

  SOCKET listener_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
  std::string port_;
};

struct WindowsLineTest : testing::Test {
  void Connect() {
    LineChoice choice;
    choice.kind = LineKind::Socket;
    choice.owned = true;
    std::string err;
    ASSERT_TRUE(ConnectLine("127.0.0.1", caller_.port_, 5000, &choice.fd, &err)) << err;
    caller_.Accept();
    line_ = OpenLine(choice, clock_.get());
  }

  LoopbackCaller caller_;
  std::unique_ptr<Clock> clock_ = Clock::CreateSystem();
  std::unique_ptr<Line> line_;
};

TEST_F(WindowsLineTest, BytesCrossBothWaysAndSilenceTimesOut) {
  Connect();
  ASSERT_TRUE(line_->Write("\r!|1K|#\r"));
  ASSERT_TRUE(line_->Flush());
  EXPECT_EQ("\r!|1K|#\r", caller_.Receive(8));

  caller_.Send("YN");
  char byte = 0;
  ASSERT_EQ(LineRead::Byte, line_->ReadByte(clock_->NowMs() + 5000, &byte));
  EXPECT_EQ('Y', byte);
  EXPECT_EQ("N", line_->TakeArrived());

  const int64_t start_ms = clock_->NowMs();
  EXPECT_EQ(LineRead::TimedOut, line_->ReadByte(start_ms + 200, &byte));
  EXPECT_GE(clock_->NowMs() - start_ms, 200);
  EXPECT_LT(clock_->NowMs() - start_ms, 2000);
}

TEST_F(WindowsLineTest, CallerWhoLeavesIsAHangUp) {
  Connect();
  caller_.HangUp();
  char byte = 0;
  EXPECT_EQ(LineRead::Hangup, line_->ReadByte(clock_->NowMs() + 5000, &byte));
  EXPECT_FALSE(line_->Write("more"));
}

TEST_F(WindowsLineTest, StreamMovesWhatTheLineHadBuffered) {
  Connect();
  caller_.Send("AB");
  char byte = 0;
  ASSERT_EQ(LineRead::Byte, line_->ReadByte(clock_->NowMs() + 5000, &byte));
  std::string arrived = line_->TakeBuffered();
  std::unique_ptr<LineStream> stream = line_->OpenStream();
  ASSERT_TRUE(stream);
  std::string out = std::string(100'000, 'z');
  for (int tries = 0; !out.empty() && tries < 1000; ++tries) {
    ASSERT_NE(LineStream::Io::Failed, stream->WriteSome(&out));
    stream->Wait(true, 10);
  }
  EXPECT_EQ(std::string(100'000, 'z'), caller_.Receive(100'000));
  caller_.Send("CD");
  for (int tries = 0; arrived.size() < 3 && tries < 500; ++tries) {
    stream->Wait(false, 10);
    ASSERT_NE(LineStream::Io::Failed, stream->ReadSome(&arrived));
  }
  EXPECT_EQ("BCD", arrived);
}

TEST(WindowsConnectTest, BoardThatDoesNotListenIsRefusedByName) {
  std::string port;
  {
    LoopbackCaller gone;  // a port that was free a moment ago
    port = gone.port_;
  }
  int fd = -1;
  std::string err;
  EXPECT_FALSE(ConnectLine("127.0.0.1", port, 5000, &fd, &err));
  EXPECT_NE(std::string::npos, err.find("cannot connect to 127.0.0.1:" + port)) << err;
}

// What DOOR32.SYS names as the caller's socket is taken only when it is one; otherwise the sysop is told what it was,
// in Windows' words.
TEST(WindowsChooseLineTest, AHandleThatIsNoSocketIsNamedWithWhatWindowsSaysOfIt) {
  LoopbackCaller caller;
  const LineChoice socket = ChooseLine(2, static_cast<int>(caller.listener_));
  EXPECT_EQ(LineKind::Socket, socket.kind);
  EXPECT_EQ("", socket.refused);

  const HANDLE file = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  const int file_handle = static_cast<int>(reinterpret_cast<intptr_t>(file));
  struct Case {
    int comm_type;
    int handle;
    std::string refused;
  } cases[] = {
      {2, 9999, "handle 9999: " + SystemMessageText(ERROR_INVALID_HANDLE)},
      {2, -1, "no socket handle (-1)"},
      {2, file_handle,
       "handle " + std::to_string(file_handle) + " is a character device or console, not a socket (Winsock: " +
           SystemMessageText(WSAENOTSOCK) + ")"},
      {0, 9999, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    const LineChoice choice = ChooseLine(c.comm_type, c.handle);
    EXPECT_EQ(LineKind::Stdio, choice.kind);
    EXPECT_EQ(c.refused, choice.refused);
  }
  CloseHandle(file);
}

}  // namespace
