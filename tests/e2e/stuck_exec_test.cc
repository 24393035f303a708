// Starting a program whose forked child never becomes it (the stuck-exec shim is preloaded into this binary, so
// execve never returns): the start is given up at its bound, on a hang-up or at the caller's deadline, and the child
// is gone.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "door/door-toolkit/run_program-posix.h"
#include "tests/common/test_files.h"

namespace {

TEST(StuckExecTest, StartIsGivenUpAtItsBoundOnAHangUpOrAtTheDeadline) {
  auto clock = Clock::CreateSystem();
  const struct {
    const char* name;
    bool hang_up;
    int64_t deadline_in_ms;
    const char* error;
    int64_t least_ms, most_ms;
  } cases[] = {
      {"nothing else happens", false, 60'000,
       "cannot run sleep: the system had not started it after 5 seconds; it was ended", 5000, 7000},
      {"the line hangs up", true, 60'000, "cannot run sleep: the caller hung up before it started", 200, 2000},
      {"the caller's time runs out", false, 300, "cannot run sleep: the caller's time ran out before it started",
       300, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string pids = dir.Path("PIDS");
    setenv("KAVEN_STUCK_EXEC_PIDS", pids.c_str(), 1);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    RunSpec spec;
    spec.directory = dir.path_;
    spec.watch = {fds[0], clock.get(), clock->NowMs() + c.deadline_in_ms};
    std::thread caller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.hang_up) shutdown(fds[1], SHUT_RDWR);
    });
    const int64_t start_ms = clock->NowMs();
    const ProgramResult result = RunProgram({"sleep", "30"}, spec);
    const int64_t took_ms = clock->NowMs() - start_ms;
    caller.join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(result.ran);
    EXPECT_EQ(c.hang_up, result.carrier_lost);
    EXPECT_EQ(c.error, result.error);
    EXPECT_LE(c.least_ms, took_ms);
    EXPECT_GE(c.most_ms, took_ms);
    // The child got as far as execve, and is gone: killed and waited for, no zombie.
    std::ifstream recorded(pids);
    pid_t child = 0;
    ASSERT_TRUE(recorded >> child) << "the child never reached execve";
    EXPECT_EQ(-1, kill(child, 0));
    EXPECT_EQ(ESRCH, errno);
  }
  unsetenv("KAVEN_STUCK_EXEC_PIDS");
}

}  // namespace
