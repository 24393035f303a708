// build/kaven on a node that is not set up, as the caller and the board see it. Boards redraw their menu the moment
// the door exits, or stop reading its line (WWIV's STDIO mode), and some give it the caller's line as standard error
// too: the caller must get the whole notice, and nothing meant for the sysop.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/common/test_files.h"
#include "tests/e2e/door_programs.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kTold = "KAVEN is not set up for this node; please tell the sysop.\r\n";

/// Starts build/kaven KAVEN.CFG in directory with line as its standard input and output, and as its standard error
/// too unless stderr_path names a file for it; preload (if any) is loaded into it.
pid_t StartOnLine(const std::string& directory, int line, const std::string& stderr_path,
                  const std::string& preload = "") {
  const std::vector<std::string> command = KavenCommand({"KAVEN.CFG"}, preload);
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  dup2(line, STDIN_FILENO);
  dup2(line, STDOUT_FILENO);
  if (stderr_path.empty()) {
    dup2(line, STDERR_FILENO);
  } else {
    const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, STDERR_FILENO);
  }
  if (chdir(directory.c_str()) != 0) _exit(126);
  execv(argv[0], argv.data());
  _exit(127);
}

struct Visit {
  std::string received;
  int status = -1;
  int64_t after_ms = 0;  ///< from the start to the door's exit, as the board saw it
};

/// What fd holds now, read without waiting.
std::string ReadWaiting(int fd) {
  std::string got;
  for (pollfd p{fd, POLLIN, 0}; fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN);) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

/// Plays a board that looks at the door every 50 ms and stops reading its line once the door has exited (or, with
/// reads_on, reads what is left), and the caller behind it: once the notice has come, the caller presses key, or
/// hangs up (hang_up), or does nothing.
Visit PlayBoard(pid_t pid, int fd, const std::string& key, bool hang_up, bool reads_on = false) {
  const auto start = Clock::now();
  Visit visit;
  bool answered = false;
  for (int status = 0;;) {
    usleep(50'000);
    if (waitpid(pid, &status, WNOHANG) == pid) {
      visit.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (reads_on) visit.received += ReadWaiting(fd);
      break;
    }
    if (Clock::now() - start > std::chrono::seconds(30)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    visit.received += ReadWaiting(fd);
    if (!answered && visit.received.find(kTold) != std::string::npos) {
      answered = true;
      if (hang_up) {
        close(fd);
        fd = -1;
      } else if (!key.empty() && write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
        ADD_FAILURE() << "the key could not be sent";
      }
    }
  }
  if (fd >= 0) close(fd);
  visit.after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return visit;
}

struct NotSetUpE2eTest : testing::Test {
  void SetUp() override {
    board_ = temp_.Path("board");
    std::filesystem::create_directories(board_);
  }
  std::string DframeErr() { return TestFileContents(board_ + "/DFRAME.ERR"); }

  ScopedTempDir temp_;
  std::string board_;
};

// The caller's pty as the door's standard input, output and error (ENiGMA's io: stdio, WWIV's STDIO): the notice
// stays until the caller presses a key, and the reason goes only to DFRAME.ERR, also for a board that reads on.
TEST_F(NotSetUpE2eTest, OnAPtyWhoseReaderStopsAtExitTheCallerGetsTheWholeNoticeAndNoSysopText) {
  for (const bool reads_on : {false, true}) {
    SCOPED_TRACE(reads_on ? "the board reads what is left after the exit" : "the board stops reading at the exit");
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_LE(0, master);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_LE(0, slave);
    const pid_t pid = StartOnLine(board_, slave, "");
    ASSERT_LT(0, pid);

    const Visit visit = PlayBoard(pid, master, "\r", false, reads_on);
    close(slave);  // held until here, so that what is left stays readable after the exit

    EXPECT_EQ(1, visit.status);
    EXPECT_EQ(kTold, visit.received);
    EXPECT_GT(5000, visit.after_ms);  // the key ended the wait
    EXPECT_NE(std::string::npos, DframeErr().find("KAVEN.CFG: cannot open")) << DframeErr();
  }
}

// The caller's socket as standard input, output and error: the notice has left the door before its wait for a key
// begins; nobody presses one, and the door exits after 10 s (the clock runs 60 times fast here), or at once when the
// caller hangs up. Standard error that is not the caller's line still gets the reason.
TEST_F(NotSetUpE2eTest, OnASocketTheNoticeLeavesAndTheWaitEndsAfterTenSecondsOrAtAHangUp) {
  for (const bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "the caller hangs up" : "no key");
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    const std::string stderr_path = hang_up ? temp_.Path("stderr.txt") : "";
    const pid_t pid = StartOnLine(board_, pair[1], stderr_path, hang_up ? "" : TIME_WARP_SHIM);
    close(pair[1]);
    ASSERT_LT(0, pid);

    const Visit visit = PlayBoard(pid, pair[0], "", hang_up);

    EXPECT_EQ(1, visit.status);
    EXPECT_EQ(kTold, visit.received);
    EXPECT_GT(3000, visit.after_ms);  // 10 s at 60 times: 167 ms; a hang-up: at once
    if (!hang_up) {
      EXPECT_LE(150, visit.after_ms);
    }
    if (hang_up) {
      EXPECT_NE(std::string::npos, TestFileContents(stderr_path).find("KAVEN: KAVEN.CFG: cannot open"))
          << TestFileContents(stderr_path);
    }
  }
}

}  // namespace
