// Running real programs: exit status, PATH search, directory, where their output goes, what they inherit.
#include "door/door-toolkit/run_program-posix.h"

#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "door/door-toolkit/signals.h"
#include "tests/common/test_files.h"

namespace {

struct RunProgramTest : testing::Test {
  RunProgramTest() {
    spec_.directory = dir_.path_;
    spec_.output_log = dir_.Path("DFRAME.LOG");
  }
  std::string Log() { return TestFileContents(dir_.Path("DFRAME.LOG")); }

  ScopedTempDir dir_;
  RunSpec spec_;
};

TEST_F(RunProgramTest, ExitStatusComesBack) {
  EXPECT_TRUE(RunProgram({"true"}, spec_).Succeeded());
  ProgramResult failed = RunProgram({"false"}, spec_);
  EXPECT_TRUE(failed.ran);
  EXPECT_EQ(1, failed.exit_status);

  pid_t pid;
  std::string err;
  bool carrier_lost = false;
  ASSERT_TRUE(StartProgram({"sleep", "30"}, spec_, &pid, &err, &carrier_lost)) << err;
  kill(pid, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, WaitProgram(pid).exit_status);
}

TEST_F(RunProgramTest, ProgramNotFoundIsNotRun) {
  ProgramResult result = RunProgram({"kaven-no-such-program"}, spec_);
  EXPECT_FALSE(result.ran);
  EXPECT_EQ("cannot run kaven-no-such-program: No such file or directory", result.error);
}

TEST_F(RunProgramTest, RunsInItsDirectoryWithOutputInTheLog) {
  ASSERT_TRUE(RunProgram({"pwd"}, spec_).Succeeded());
  ASSERT_TRUE(RunProgram({"ls", "--", "-no-such-name"}, spec_).ran);
  const std::string where = std::filesystem::canonical(dir_.path_).string();
  EXPECT_EQ(where + "\nls: cannot access '-no-such-name': No such file or directory\n", Log());
}

TEST_F(RunProgramTest, OnlyItsOwnStandardDescriptorsAreOpen) {
  const int stray = open("/dev/null", O_RDONLY);  // not close-on-exec, as a board's descriptors may be
  ASSERT_TRUE(RunProgram({"ls", "/proc/self/fd"}, spec_).Succeeded());
  close(stray);
  EXPECT_EQ("0\n1\n2\n3\n", Log());  // 3 is ls's own listing of the directory
  // Standard input is /dev/null, never the caller's line: cat ends at once.
  ASSERT_TRUE(RunProgram({"cat"}, spec_).Succeeded());
  EXPECT_EQ("0\n1\n2\n3\n", Log());
}

TEST(RunProgramHangupTest, HangUpEndsTheProgram) {
  // The hang-up flag is process-wide and stays set: a child of its own.
  EXPECT_EXIT(
      {
        InstallHangupSignals();
        pid_t pid;
        std::string err;
        bool carrier_lost = false;
        if (!StartProgram({"sleep", "30"}, RunSpec{}, &pid, &err, &carrier_lost)) std::exit(2);
        kill(getpid(), SIGHUP);
        ProgramResult result = WaitProgram(pid);
        std::exit(result.carrier_lost && result.exit_status == 128 + SIGTERM ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// While a program runs for the caller, the caller's line hanging up ends it at once, and so does its deadline.
TEST_F(RunProgramTest, HungUpLineOrDeadlineEndsTheProgram) {
  auto clock = Clock::CreateSystem();
  for (bool hang_up : {true, false}) {
    SCOPED_TRACE(hang_up ? "the line hangs up" : "the deadline passes");
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    spec_.watch = {fds[0], clock.get(), clock->NowMs() + (hang_up ? 60'000 : 200)};
    std::thread caller([&] {
      usleep(200'000);
      if (hang_up) shutdown(fds[1], SHUT_RDWR);
    });
    const int64_t start_ms = clock->NowMs();
    const ProgramResult result = RunProgram({"sleep", "30"}, spec_);
    caller.join();
    EXPECT_LT(clock->NowMs() - start_ms, 2000);
    EXPECT_EQ(128 + SIGTERM, result.exit_status);
    EXPECT_EQ(hang_up, result.carrier_lost);
    EXPECT_EQ(hang_up ? "" : "was given up: it ran longer than the caller can wait", result.error);
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
