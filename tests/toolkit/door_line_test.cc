// The whole toolkit on real descriptors: started from a DOOR32.SYS naming a socket, and the local screen's choice.
#include "door/door-toolkit/door.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/common/test_files.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_programs.h"
#include "tests/toolkit/drop_file_fixtures.h"

namespace {

// Makes a single read of at most 512 bytes. End of file and errors both give "", as does a
// non-blocking descriptor with nothing to read; a blocking one waits.
std::string ReadSome(int fd) {
  char chunk[512];
  ssize_t got = read(fd, chunk, sizeof chunk);
  return got > 0 ? std::string(chunk, static_cast<size_t>(got)) : "";
}

struct DoorOverSocketTest : testing::Test {
  DoorOverSocketTest() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    std::string door32 = fixtures::kDoor32Sys;
    // Replaces the first two lines of the sample, connection type and handle, with type 2 and this
    // test's socket.
    door32.replace(0, 6, "2\r\n" + std::to_string(fds_[0]) + "\r\n");
    // The name is in lower case while KAVEN.CFG asks for DOOR32.SYS, so the toolkit must find the
    // file in spite of the case.
    WriteTestFile(dir_.Path("door32.sys"), door32);
    WriteTestFile(dir_.Path("KAVEN.CFG"), dir_.Path("DOOR32.SYS") + "\r\nTEST BBS\r\nALICE\r\nSYSOP\r\n/icons/\r\n");
    door_.DoorShortName = "KAVEN";
    door_.door_dir = dir_.path_;
    door_.console = &console_;
    door_.programs = &programs_;
  }
  // fds_[0] is closed here, not by the door. The caller's end may already have been closed by a
  // test, which then sets it to -1.
  ~DoorOverSocketTest() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void Start() {
    std::optional<TextItemReader> rest;
    std::string err;
    ASSERT_TRUE(DoorStart(door_, {dir_.Path("KAVEN.CFG")}, &rest, &err)) << err;
    ASSERT_EQ(fds_[0], door_.line->InputFd());
  }
  void Caller(const std::string& bytes) { ASSERT_EQ(ssize_t(bytes.size()), write(fds_[1], bytes.data(), bytes.size())); }

  ScopedTempDir dir_;
  int fds_[2] = {-1, -1};
  FakeConsole console_;
  FakePrograms programs_;
  Door door_;
};

TEST_F(DoorOverSocketTest, VisitOnTheInheritedSocket) {
  Start();
  door_.ExitOnCarrierLoss = false;
  Caller("\x1b[25;80R");  // the report arrives before the wait: it is the wait's
  DoorDetectAnsi(door_);
  EXPECT_TRUE(door_.ansi);
  // The toolkit asks for the cursor position, and the report of row 25, column 80 sent above is
  // what marks the caller as having ANSI.
  EXPECT_EQ("\x1b[6n", ReadSome(fds_[1]));

  // The CR ends the answer, and the LF stays unread until the pause.
  Caller("y\r\n");
  InputSpec spec;
  spec.prompt = "Retrieve? ";
  spec.timeout_s = 5;
  spec.echo = 1;
  DoorInput(door_, spec);
  EXPECT_EQ("y", door_.InputAnswer);
  DoorSend(door_, "\r!|*|#\r");
  Caller(" ");
  DoorPause(door_);  // the LF left from the Enter is not its key
  EXPECT_FALSE(door_.CarrierLost);
  EXPECT_EQ(0, DoorExit(door_, 'N'));
  // Everything sent since the cursor request, taken in one read. The text given to DoorSend()
  // arrives unchanged, its single CRs without an added LF.
  EXPECT_EQ("Retrieve? y\r\n\r!|*|#\r Press (ENTER) to Continue \r\n", ReadSome(fds_[1]));
}

// With the caller's end closed, the pause has to notice the end of the line and return instead of
// waiting for a key. The door can still be left in the normal way afterwards.
TEST_F(DoorOverSocketTest, HangUpDuringAWait) {
  Start();
  door_.ExitOnCarrierLoss = false;
  close(fds_[1]);
  fds_[1] = -1;
  DoorPause(door_);
  EXPECT_TRUE(door_.CarrierLost);
  EXPECT_EQ(0, DoorExit(door_, 'N'));
}

TEST_F(DoorOverSocketTest, ExitOnCarrierLossEndsTheProgram) {
  close(fds_[1]);  // here, before the fork, or the child would still hold the caller's end
  fds_[1] = -1;
  // The block runs in a child process. Exit code 1 can only come from the toolkit, since getting
  // past the pause would give 0.
  EXPECT_EXIT(
      {
        Start();
        DoorPause(door_);
        std::exit(0);  // not reached: the toolkit ends the program itself
      },
      testing::ExitedWithCode(1), "");
}

// A socket handle in DOOR32.SYS that is none leaves the caller on standard input and output, as boards run native
// doors; DFRAME.ERR says what the handle was. ENiGMA's -1 names no handle and is no news.
TEST(Door32HandleTest, NoSocketFallsBackToStandardInputAndOutputWithANote) {
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  struct Case {
    int handle;
    std::string noted;  ///< "" for no DFRAME.ERR entry
  } cases[] = {
      {9999, "comm type 2 with descriptor 9999: Bad file descriptor"},
      {pipe_fds[0], "comm type 2 with descriptor " + std::to_string(pipe_fds[0]) + " is a FIFO, not a socket"},
      {-1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    ScopedTempDir dir;
    std::string door32 = fixtures::kDoor32Sys;
    door32.replace(0, 6, "2\r\n" + std::to_string(c.handle) + "\r\n");
    WriteTestFile(dir.Path("DOOR32.SYS"), door32);
    WriteTestFile(dir.Path("KAVEN.CFG"), dir.Path("DOOR32.SYS") + "\r\nTEST BBS\r\nALICE\r\nSYSOP\r\n/icons/\r\n");
    FakeConsole console;
    FakePrograms programs;
    Door door;
    door.DoorShortName = "KAVEN";
    door.door_dir = dir.path_;
    door.console = &console;
    door.programs = &programs;
    std::optional<TextItemReader> rest;
    std::string err;
    ASSERT_TRUE(DoorStart(door, {dir.Path("KAVEN.CFG")}, &rest, &err)) << err;
    EXPECT_EQ(STDIN_FILENO, door.line->InputFd());
    EXPECT_EQ(STDOUT_FILENO, door.line->OutputFd());
    door.line->Release();
    const std::string noted = TestFileContents(dir.Path("DFRAME.ERR"));
    if (c.noted.empty()) {
      // "<missing>" is what TestFileContents() gives for a file that does not exist.
      EXPECT_EQ("<missing>", noted);
    } else {
      // The first 19 characters of the entry are left out of the comparison. The minimum keeps
      // substr() from throwing when the file is shorter than that.
      EXPECT_EQ(" KAVEN line 0 code 0: " + dir.Path("DOOR32.SYS") + ": " + c.noted +
                    "; the caller is served on standard input and output\r\n",
                noted.substr(std::min<size_t>(noted.size(), 19)));
    }
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// Uses two pseudo-terminals, one for the caller and one for the sysop. With standard error on the
// caller's terminal the notice must appear nowhere; with it on the sysop's, it must appear there
// and still not at the caller's. Both master ends are non-blocking, so reading an empty one
// returns at once. The child tells its result by exit code, 0 only if both held.
TEST(PosixConsoleTest, LocalTextNeverReachesTheCallersTerminal) {
  // A child of its own, since it moves standard error.
  EXPECT_EXIT(
      {
        const int caller = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(caller);
        unlockpt(caller);
        const int caller_tty = open(ptsname(caller), O_RDWR | O_NOCTTY);
        const int sysop = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(sysop);
        unlockpt(sysop);
        const int sysop_tty = open(ptsname(sysop), O_RDWR | O_NOCTTY);
        fcntl(caller, F_SETFL, O_NONBLOCK);
        fcntl(sysop, F_SETFL, O_NONBLOCK);

        auto clock = Clock::CreateSystem();
        auto line = OpenLine(ChooseLine(1, caller_tty), clock.get());
        dup2(caller_tty, STDERR_FILENO);
        CreateSystemConsole(line.get(), false)->ShowLocal(22, "NOTICE");
        line->Flush();
        const bool caller_clean = ReadSome(caller).empty();

        dup2(sysop_tty, STDERR_FILENO);
        CreateSystemConsole(line.get(), false)->ShowLocal(22, "NOTICE");
        line->Flush();
        const bool sysop_saw = ReadSome(sysop).find("NOTICE") != std::string::npos && ReadSome(caller).empty();
        std::exit(caller_clean && sysop_saw ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// When the visit is local, the person on the line is the one at the screen, so local text goes
// there. Row 22 becomes a cursor move to 22;1 before the text, and moving the local cursor to row
// 1 gives 1;1.
TEST(PosixConsoleTest, LocalVisitShowsLocalTextOnTheLine) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  auto clock = Clock::CreateSystem();
  auto line = OpenLine(ChooseLine(2, fds[0]), clock.get());
  auto console = CreateSystemConsole(line.get(), true);
  console->ShowLocal(22, "NOTICE");
  console->MoveLocalCursor(1);
  // Sends what the line still holds; the read below would otherwise wait on a blocking socket.
  line->Flush();
  EXPECT_EQ("\x1b[22;1HNOTICE\x1b[1;1H", ReadSome(fds[1]));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
