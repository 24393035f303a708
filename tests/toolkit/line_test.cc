// The real line over a socketpair and a pty: buffered output, waits, hang-ups, and how the line is chosen.
#include "door/door-toolkit/line.h"

#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/signals.h"

namespace {

std::string ReadAvailable(int fd) {
  char chunk[256];
  ssize_t got = read(fd, chunk, sizeof chunk);
  return got > 0 ? std::string(chunk, static_cast<size_t>(got)) : "";
}

void WriteString(int fd, const std::string& bytes) {
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
}

struct SocketLineTest : testing::Test {
  SocketLineTest() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    line_ = OpenLine(ChooseLine(2, fds_[0]), clock_.get());
  }
  ~SocketLineTest() override {
    line_.reset();
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void HangUp() {
    close(fds_[1]);
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  std::unique_ptr<Clock> clock_ = Clock::CreateSystem();
  std::unique_ptr<Line> line_;
};

TEST_F(SocketLineTest, OutputWaitsForTheFlush) {
  ASSERT_TRUE(line_->Write("!|*|#"));
  ASSERT_TRUE(line_->Write("\r\n"));
  fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  EXPECT_EQ("", ReadAvailable(fds_[1]));
  ASSERT_TRUE(line_->Flush());
  EXPECT_EQ("!|*|#\r\n", ReadAvailable(fds_[1]));
}

TEST_F(SocketLineTest, BytesThatArrivedEarlyBelongToTheNextWaitAndAFlushGoesFirst) {
  WriteString(fds_[1], "y\r");
  line_->Write("Q? ");
  char byte = 0;
  ASSERT_EQ(LineRead::Byte, line_->ReadByte(clock_->NowMs(), &byte));  // a deadline already past
  EXPECT_EQ('y', byte);
  ASSERT_EQ(LineRead::Byte, line_->ReadByte(clock_->NowMs(), &byte));
  EXPECT_EQ('\r', byte);
  EXPECT_EQ("Q? ", ReadAvailable(fds_[1]));
}

TEST_F(SocketLineTest, WaitEndsAtItsDeadline) {
  const int64_t start_ms = clock_->NowMs();
  char byte;
  EXPECT_EQ(LineRead::TimedOut, line_->ReadByte(start_ms + 30, &byte));
  EXPECT_GE(clock_->NowMs() - start_ms, 30);
}

TEST_F(SocketLineTest, EndOfFileIsAHangUpAfterTheLastBytes) {
  WriteString(fds_[1], "n");
  HangUp();
  char byte;
  EXPECT_EQ(LineRead::Byte, line_->ReadByte(clock_->NowMs() + 1000, &byte));
  EXPECT_EQ(LineRead::Hangup, line_->ReadByte(clock_->NowMs() + 1000, &byte));
  EXPECT_FALSE(line_->Write("more"));
}

TEST_F(SocketLineTest, FailedWriteIsAHangUp) {
  HangUp();
  line_->Write("anyone there?");
  EXPECT_FALSE(line_->Flush());
  char byte;
  EXPECT_EQ(LineRead::Hangup, line_->ReadByte(clock_->NowMs() + 1000, &byte));
}

// What the door wrote is gone from its end only once the other end has read it; a wait for that ends at its
// deadline, or at a hang-up.
TEST_F(SocketLineTest, AwaitSentEndsWhenTheOtherEndHasReadItOrAtTheDeadline) {
  line_->Write("KAVEN is not set up");
  const int64_t start_ms = clock_->NowMs();
  EXPECT_TRUE(line_->AwaitSent(start_ms + 100));
  EXPECT_LE(100, clock_->NowMs() - start_ms);  // nobody read

  std::thread reader([this] {
    usleep(50'000);
    ReadAvailable(fds_[1]);
  });
  const int64_t read_start_ms = clock_->NowMs();
  EXPECT_TRUE(line_->AwaitSent(read_start_ms + 5000));
  EXPECT_GT(2000, clock_->NowMs() - read_start_ms);
  reader.join();

  line_->Write("again");
  ASSERT_TRUE(line_->Flush());
  HangUp();
  EXPECT_FALSE(line_->AwaitSent(clock_->NowMs() + 5000));
}

TEST_F(SocketLineTest, TakeBufferedHandsOverWhatWasReadAhead) {
  WriteString(fds_[1], "abc");
  char byte;
  ASSERT_EQ(LineRead::Byte, line_->ReadByte(clock_->NowMs() + 1000, &byte));
  EXPECT_EQ("bc", line_->TakeBuffered());
  EXPECT_EQ(fds_[0], line_->InputFd());
}

TEST(LineChoiceTest, HandleIsUsedOnlyWhenItIsWhatTheDropFileSays) {
  int sockets[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sockets));
  const int pty = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  const int file = open("/dev/null", O_RDONLY);
  struct Case {
    int comm_type;
    int handle;
    LineKind kind;
  } cases[] = {
      {2, sockets[0], LineKind::Socket}, {2, -1, LineKind::Stdio},      {2, file, LineKind::Stdio},
      {2, 999, LineKind::Stdio},         {1, pty, LineKind::Serial},    {1, sockets[0], LineKind::Stdio},
      {0, sockets[0], LineKind::Stdio},  {2, pty, LineKind::Stdio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.comm_type) + " / " + std::to_string(c.handle));
    LineChoice choice = ChooseLine(c.comm_type, c.handle);
    EXPECT_EQ(c.kind, choice.kind);
    EXPECT_EQ(c.kind == LineKind::Stdio ? -1 : c.handle, choice.fd);
  }
  close(sockets[0]);
  close(sockets[1]);
  close(pty);
  close(file);
}

struct PtyLineTest : testing::Test {
  PtyLineTest() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~PtyLineTest() override {
    if (master_ >= 0) close(master_);
    close(slave_);
  }
  int master_ = -1;
  int slave_ = -1;
  std::unique_ptr<Clock> clock_ = Clock::CreateSystem();
};

TEST_F(PtyLineTest, TerminalIsRawWhileOpenAndRestoredOnRelease) {
  termios before;
  ASSERT_EQ(0, tcgetattr(slave_, &before));
  ASSERT_TRUE(before.c_lflag & ECHO);
  auto line = OpenLine(ChooseLine(1, slave_), clock_.get());
  termios raw;
  tcgetattr(slave_, &raw);
  EXPECT_EQ(0u, raw.c_lflag & (ECHO | ICANON | ISIG));
  EXPECT_EQ(0u, raw.c_iflag & (ICRNL | IXON));
  EXPECT_EQ(0u, raw.c_oflag & OPOST);

  // Raw: CR stays CR, nothing is echoed, and LF goes out without a CR added.
  WriteString(master_, "a\r");
  char byte;
  ASSERT_EQ(LineRead::Byte, line->ReadByte(clock_->NowMs() + 1000, &byte));
  ASSERT_EQ(LineRead::Byte, line->ReadByte(clock_->NowMs() + 1000, &byte));
  EXPECT_EQ('\r', byte);
  line->Write("x\n");
  ASSERT_TRUE(line->Flush());
  EXPECT_EQ("x\n", ReadAvailable(master_));

  line->Release();
  termios after;
  tcgetattr(slave_, &after);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
}

TEST_F(PtyLineTest, ClosedMasterIsAHangUp) {
  auto line = OpenLine(ChooseLine(1, slave_), clock_.get());
  close(master_);
  master_ = -1;
  char byte;
  EXPECT_EQ(LineRead::Hangup, line->ReadByte(clock_->NowMs() + 1000, &byte));
}

// A caller who never reads: once the system's buffers are full, a flush waits only as the limits allow.
TEST(StalledCallerTest, FlushGivesUpAtTheStallLimitOrTheDeadline) {
  const std::string lots(8 << 20, 'x');
  struct Case {
    const char* what;
    bool pty;
    int64_t stall_limit_ms;
    int64_t deadline_in_ms;
  } cases[] = {
      {"socket, stall limit", false, 200, 60'000},
      {"socket, deadline", false, 60'000, 200},
      {"pty, stall limit", true, 200, 60'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2] = {-1, -1};
    if (c.pty) {
      fds[1] = posix_openpt(O_RDWR | O_NOCTTY);
      grantpt(fds[1]);
      unlockpt(fds[1]);
      fds[0] = open(ptsname(fds[1]), O_RDWR | O_NOCTTY);
    } else {
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    }
    auto clock = Clock::CreateSystem();
    auto line = OpenLine(ChooseLine(c.pty ? 1 : 2, fds[0]), clock.get());
    const int64_t start_ms = clock->NowMs();
    line->LimitWrites(c.stall_limit_ms, start_ms + c.deadline_in_ms);
    ASSERT_TRUE(line->Write(lots));
    EXPECT_FALSE(line->Flush());
    const int64_t took_ms = clock->NowMs() - start_ms;
    EXPECT_GE(took_ms, 200);
    EXPECT_LT(took_ms, 2000);
    EXPECT_FALSE(line->Write("more"));  // the caller counts as gone from now on
    line.reset();
    close(fds[0]);
    close(fds[1]);
  }
}

TEST(HangupSignalTest, SighupEndsAWait) {
  // The flag is process-wide and stays set, so the signal is sent in a child of its own.
  EXPECT_EXIT(
      {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        InstallHangupSignals();
        auto clock = Clock::CreateSystem();
        auto line = OpenLine(ChooseLine(2, fds[0]), clock.get());
        kill(getpid(), SIGHUP);
        char byte;
        const bool hung_up = line->ReadByte(clock->NowMs() + 5000, &byte) == LineRead::Hangup;
        std::exit(hung_up && HangupSignalReceived() && !line->Flush() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(HangupSignalTest, SighupEndsAFlushToACallerWhoNeverReads) {
  EXPECT_EXIT(
      {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        InstallHangupSignals();
        auto clock = Clock::CreateSystem();
        auto line = OpenLine(ChooseLine(2, fds[0]), clock.get());
        const pid_t door = getpid();
        if (fork() == 0) {
          usleep(100'000);
          kill(door, SIGHUP);
          _exit(0);
        }
        line->Write(std::string(8 << 20, 'x'));
        const int64_t start_ms = clock->NowMs();
        const bool gone = !line->Flush();
        std::exit(gone && clock->NowMs() - start_ms < 1000 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
