// --line connect: the door connecting to a board that listens, on 127.0.0.1 only: accepted, refused, never
// accepted, and hung up in the middle of a visit.
#include <chrono>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "door/door-toolkit/door.h"
#include "door/door-toolkit/signals.h"
#include "tests/common/test_files.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_programs.h"
#include "tests/toolkit/drop_file_fixtures.h"
#include "tools/telnet_peer.h"

namespace {

/// A TCP socket on 127.0.0.1 at a port of the system's choosing; listening with the given backlog, or only bound.
struct Listener {
  // The port is left at 0, so the system picks a free one, and getsockname() reads back which it
  // was. Tests running at the same time therefore do not fight over a fixed number.
  explicit Listener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&address), length));
    // A negative backlog skips listen(). The port stays taken by this socket, but connections to
    // it are refused.
    if (backlog >= 0) {
      EXPECT_EQ(0, listen(fd_, backlog));
    }
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = std::to_string(ntohs(address.sin_port));
  }
  // Closes the accepted connection too. A test that closes it earlier has to set accepted_ back to
  // -1, or the number would be closed twice, perhaps after something else had received it.
  ~Listener() {
    if (accepted_ >= 0) close(accepted_);
    close(fd_);
  }
  /// The connection waiting to be accepted, within 5 s; -1 when none came.
  int Accept() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) == 1) accepted_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted_;
  }
  /// What the door has sent so far (waiting up to 2 s for the first bytes).
  std::string Received() {
    std::string bytes;
    char chunk[512];
    pollfd p = {accepted_, POLLIN, 0};
    // The first wait is 2 s and each later one 100 ms, so reading ends once the door has been
    // quiet that long. A read of 0 bytes, the door's hang-up, ends it as well.
    for (int wait_ms = 2000; poll(&p, 1, wait_ms) == 1; wait_ms = 100) {
      const ssize_t got = read(accepted_, chunk, sizeof chunk);
      if (got <= 0) break;
      bytes.append(chunk, static_cast<size_t>(got));
    }
    return bytes;
  }

  int fd_ = -1;
  int accepted_ = -1;
  std::string port_;
};

TEST(ConnectLineTest, ListenerThatAcceptsCarriesTheLine) {
  InstallHangupSignals();
  // "localhost" has to be resolved first, and the listener answers on the IPv4 loopback address
  // only.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Listener board(1);
    int fd = -1;
    std::string err;
    // Succeeds before Accept() is called, because the system completes the connection as soon as
    // there is room in the listener's queue.
    ASSERT_TRUE(ConnectLine(host, board.port_, 1000, &fd, &err)) << err;
    ASSERT_LE(0, board.Accept());
    std::unique_ptr<Clock> clock = Clock::CreateSystem();
    std::unique_ptr<Line> line = OpenLine({LineKind::Socket, fd}, clock.get());
    ASSERT_TRUE(line->Write("hello"));
    ASSERT_TRUE(line->Flush());
    EXPECT_EQ("hello", board.Received());
    ASSERT_EQ(1, write(board.accepted_, "y", 1));
    char byte = 0;
    EXPECT_EQ(LineRead::Byte, line->ReadByte(clock->NowMs() + 2000, &byte));
    EXPECT_EQ('y', byte);
    line.reset();
    // The descriptor is closed by the test, once the line working on it is gone.
    close(fd);
  }
}

// The two failures differ in who decides: a refusal comes back from the system at once, while a
// full queue gives no answer and the given 300 ms must run out.
TEST(ConnectLineTest, RefusedOrNeverAcceptedConnectionFails) {
  InstallHangupSignals();
  struct Case {
    const char* board;
    int backlog;  ///< -1: bound but not listening
    bool fill_queue;
    std::string err_end;
  } cases[] = {
      {"nothing listens on the port", -1, false, ": Connection refused"},
      {"the board's queue is full: the connection never completes", 0, true, ": Connection timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    Listener board(c.backlog);
    int filler = -1;
    // On Linux a backlog of 0 still leaves room for one connection. The filler takes it and is
    // never accepted, so the next attempt is left hanging.
    if (c.fill_queue) {
      std::string err;
      ASSERT_TRUE(ConnectLine("127.0.0.1", board.port_, 1000, &filler, &err)) << err;
    }
    int fd = -1;
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ConnectLine("127.0.0.1", board.port_, 300, &fd, &err));
    // Well below the time the system itself would go on trying, so the limit passed in must have
    // ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ("cannot connect to 127.0.0.1:" + board.port_ + c.err_end, err);
    if (filler >= 0) close(filler);
  }
}

// Lays out a door whose configuration names DOOR.SYS in its first line; the line to the caller
// comes from the --line option instead.
struct LineOptionStartTest : testing::Test {
  LineOptionStartTest() {
    InstallHangupSignals();
    WriteTestFile(dir_.Path("DOOR.SYS"), fixtures::kDoorSys);
    WriteTestFile(dir_.Path("KAVEN.CFG"), dir_.Path("DOOR.SYS") + "\r\nTEST BBS\r\nALICE\r\nSYSOP\r\n/icons/\r\n");
    door_.DoorShortName = "KAVEN";
    door_.door_dir = dir_.path_;
    door_.console = &console_;
    door_.programs = &programs_;
  }

  bool Start(const std::string& line, std::string* err) {
    std::optional<TextItemReader> rest;
    return DoorStart(door_, {dir_.Path("KAVEN.CFG"), "--line", line, "--telnet", "full"}, &rest, err);
  }

  ScopedTempDir dir_;
  FakeConsole console_;
  FakePrograms programs_;
  Door door_;
};

TEST_F(LineOptionStartTest, ConnectionIsTheLineUntilTheBoardHangsUp) {
  Listener board(1);
  std::string err;
  ASSERT_TRUE(Start("connect:127.0.0.1:" + board.port_, &err)) << err;
  ASSERT_LE(0, board.Accept());
  // Otherwise the hang-up below would end the test program inside DoorPause().
  door_.ExitOnCarrierLoss = false;
  // Byte 255 introduces commands in telnet and has to be sent doubled. The peer undoes this, so
  // exactly one must come out as data, after the four opening commands.
  DoorSend(door_, "\xff");
  door_.line->Flush();
  TelnetPeer peer{TelnetPeerOptions{}};
  std::string data, answers;
  peer.FromDoor(board.Received(), &data, &answers);
  EXPECT_EQ((std::vector<std::string>{"WILL SGA", "WILL ECHO", "WILL BINARY", "DO BINARY"}), peer.commands_);
  EXPECT_EQ("\xff", data);

  close(board.accepted_);
  // Keeps the listener's destructor from closing the same number again.
  board.accepted_ = -1;
  DoorPause(door_);
  EXPECT_TRUE(door_.CarrierLost);
  EXPECT_EQ(0, DoorExit(door_, 'N'));
}

// The start fails, but the caller counts as gone, and the same message goes to the screen's error
// text and to DFRAME.ERR.
TEST_F(LineOptionStartTest, RefusedConnectionIsACallerAlreadyGone) {
  Listener board(-1);
  std::string err;
  EXPECT_FALSE(Start("connect:127.0.0.1:" + board.port_, &err));
  EXPECT_TRUE(door_.CarrierLost);
  const std::string expected =
      "--line connect: cannot connect to 127.0.0.1:" + board.port_ + ": Connection refused; the caller is taken as gone";
  EXPECT_EQ(expected, err);
  EXPECT_NE(std::string::npos, TestFileContents(dir_.Path("DFRAME.ERR")).find(" code 1: " + expected + "\r\n"));
}

// A local socket pair is accepted, so the socket need not be TCP. A pipe is open but of the wrong
// kind, and 987 is taken to be a number that is not open; both get the same message.
TEST_F(LineOptionStartTest, InheritedDescriptorMustBeAStreamSocketOrATerminal) {
  int sockets[2], pipe_fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets));
  ASSERT_EQ(0, pipe2(pipe_fds, O_CLOEXEC));
  std::string err;
  EXPECT_TRUE(Start("fd:" + std::to_string(sockets[0]), &err)) << err;
  EXPECT_EQ(sockets[0], door_.line->InputFd());
  for (int fd : {pipe_fds[0], 987}) {
    // Drops the line of the previous start, so that the door can be started again.
    door_.line = nullptr;
    EXPECT_FALSE(Start("fd:" + std::to_string(fd), &err));
    EXPECT_EQ("--line fd:" + std::to_string(fd) + ": descriptor " + std::to_string(fd) +
                  " is not an open stream socket or terminal",
              err);
  }
  for (int fd : {sockets[0], sockets[1], pipe_fds[0], pipe_fds[1]}) close(fd);
}

}  // namespace
