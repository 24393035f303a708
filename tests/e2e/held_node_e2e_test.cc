// The real door against what would hold a node: another process holding the record file's lock, a flood of
// type-ahead, a caller who never reads, and a filesystem whose locks fail.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file_lock.h"
#include "tests/common/test_files.h"
#include "tests/e2e/door_programs.h"
#include "tools/rip_caller.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kIcons = {"ALPHA.ICN", "BRAVO.ICN"};
constexpr char kCursorReport[] = "\x1b[24;80R";

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

/// A DOOR.SYS for "Jane Caller" with minutes_left on the clock.
std::string DoorSys(int minutes_left) {
  std::string text = "COM1:\r\n38400\r\n8\r\n1\r\n38400\r\nY\r\nY\r\nY\r\nY\r\nJane Caller\r\n";
  for (int line = 11; line <= 20; ++line) {
    text += (line == 18 ? std::to_string(minutes_left * 60) : line == 19 ? std::to_string(minutes_left) : "0");
    text += "\r\n";
  }
  return text;
}

struct Ended {
  bool exited = false;  ///< false: still running at the limit, and killed
  int status = -1;
  int64_t after_ms = 0;
  long peak_kb = 0;  ///< the door's peak resident memory
};

/// Waits up to limit_ms for pid; kills it when it has not ended by then.
Ended AwaitEnd(pid_t pid, int64_t limit_ms) {
  const auto start = Clock::now();
  Ended ended;
  int status = 0;
  // Sampled while it runs: an emulated door's rusage would count the emulator's memory too.
  for (;;) {
    ended.peak_kb = std::max(ended.peak_kb, DoorMemoryKb(pid));
    if (waitpid(pid, &status, WNOHANG) != 0) break;
    if (MsSince(start) > limit_ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return ended;
    }
    usleep(2000);
  }
  ended.exited = true;
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ended.after_ms = MsSince(start);
  return ended;
}

/// Reads what fd gets until it closes (or limit_ms pass), in a thread of its own; stop_at ends the reading early
/// once seen.
struct Drain {
  explicit Drain(int fd, std::string stop_at = "") {
    thread_ = std::thread([this, fd, stop_at] {
      char buffer[65536];
      for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        received_.append(buffer, static_cast<size_t>(got));
        if (!stop_at.empty() && received_.find(stop_at) != std::string::npos) break;
      }
    });
  }
  ~Drain() { Join(); }
  const std::string& Join() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

  std::thread thread_;
  std::string received_;
};

/// Sends bytes once, then (with repeat) again and again, until the door is gone.
struct Flood {
  Flood(int fd, std::string bytes, bool repeat) {
    thread_ = std::thread([fd, bytes = std::move(bytes), repeat] {
      do {
        for (size_t done = 0; done < bytes.size();) {
          const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
          if (sent <= 0) return;
          done += static_cast<size_t>(sent);
        }
      } while (repeat);
    });
  }
  ~Flood() { thread_.join(); }
  std::thread thread_;
};

struct HeldNodeE2eTest : testing::Test {
  void SetUp() override {
    board_ = temp_.Path("board");
    std::filesystem::create_directories(board_ + "/ICONS");
    std::string database = " 20261201\r\n";
    for (const std::string& name : kIcons) {
      WriteTestFile(board_ + "/ICONS/" + name, "icon " + name);
      database += name + "\r\n";
    }
    WriteTestFile(board_ + "/KAVEN.DAT", database);
    WriteTestFile(board_ + "/KAVEN.LOG", std::string(77, '-') + "\r\n");
    WriteTestFile(board_ + "/KAVEN.CFG", "DOOR.SYS\r\nTest Board\r\nSam\r\nSysop\r\nICONS/\r\n*.ICN\r\nzip -j -q\r\nICONS.ZIP\r\n");
    WriteTestFile(board_ + "/DOOR.SYS", DoorSys(60));
  }

  /// Starts a program of the board (argv[0] a path) on a fresh line.
  pid_t Start(const std::vector<std::string>& argv, int* caller_fd) {
    std::string err;
    const pid_t pid = StartDoor(argv, board_, caller_fd, &err);
    EXPECT_LT(0, pid) << err;
    return pid;
  }

  /// Runs a program of the board to its end; its status, and what it wrote on its line.
  int RunToEnd(const std::vector<std::string>& argv, std::string* out) {
    int fd = -1;
    const pid_t pid = Start(argv, &fd);
    if (pid < 0) return -1;
    Ended ended;
    {
      Drain drain(fd);
      ended = AwaitEnd(pid, 10'000);
      shutdown(fd, SHUT_RDWR);
      *out = drain.Join();
    }
    close(fd);
    return ended.exited ? ended.status : -1;
  }

  std::string Read(const std::string& name) { return TestFileContents(board_ + "/" + name); }

  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(board_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ScopedTempDir temp_;
  std::string board_;
};

// A node stopped inside its rewrite holds KAVEN001.USR locked. The visit waiting to stamp its caller must still end
// on SIGHUP, at once, and without the stamp.
TEST_F(HeldNodeE2eTest, LockHeldByAnotherProcessEndsOnSighupWithinASecond) {
  WriteTestFile(board_ + "/KAVEN001.USR", "");
  int held_fd = -1;
  std::string err;
  ASSERT_EQ(PathLock::Taken, TryLockPath(board_ + "/KAVEN001.USR", false, &held_fd, &err)) << err;

  int fd = -1;
  const pid_t pid = Start(KavenCommand({"KAVEN.CFG"}), &fd);
  ASSERT_LT(0, pid);
  CallerScript script;
  script.held_icons = {kIcons.begin(), kIcons.end()};
  CallerReport report;
  std::thread caller([&] { RunCaller(fd, script, &report); });
  // The caller holds every icon: once told so it clicks on, and the door goes to stamp it.
  const auto start = Clock::now();
  while (Read("KAVEN.LOG").find("Informed User: No files to send") == std::string::npos && MsSince(start) < 10'000) {
    usleep(5000);
  }
  usleep(300'000);
  const bool waiting = waitpid(pid, nullptr, WNOHANG) == 0;

  kill(pid, SIGHUP);
  const Ended ended = AwaitEnd(pid, 3000);
  caller.join();
  close(held_fd);
  ASSERT_TRUE(waiting) << "the door did not wait for the lock";
  ASSERT_TRUE(ended.exited) << "the door still waited for the lock 3 s after SIGHUP";
  EXPECT_LE(ended.after_ms, 1000);
  EXPECT_EQ(0, ended.status);
  EXPECT_EQ("", Read("KAVEN001.USR"));  // not stamped, then or later
  EXPECT_EQ(std::string::npos, Read("KAVEN.LOG").find("Terminated"));
  EXPECT_EQ((std::vector<std::string>{"DOOR.SYS", "ICONS", "KAVEN.CFG", "KAVEN.DAT", "KAVEN.LOG", "KAVEN001.USR"}),
            Entries());
}

// 20 MB typed ahead by a new caller with one minute left: the door keeps a line's worth, its memory stays that of a
// silent caller, and the invalid answers end the visit long before its time with a few KB of log.
TEST_F(HeldNodeE2eTest, TypeAheadFloodEndsTheVisitWithFlatMemoryAndABoundedLog) {
  WriteTestFile(board_ + "/DOOR.SYS", DoorSys(1));
  const std::string log_before = Read("KAVEN.LOG");

  int fd = -1;
  pid_t pid = Start(KavenCommand({"KAVEN.CFG"}), &fd);
  ASSERT_LT(0, pid);
  ASSERT_EQ(8, write(fd, kCursorReport, 8));
  {
    Drain until_question(fd, "(Y/n)? ");
    until_question.Join();
  }
  const long at_question_kb = DoorMemoryKb(pid);
  close(fd);  // the silent caller hangs up at the question
  Ended silent = AwaitEnd(pid, 10'000);
  silent.peak_kb = std::max(silent.peak_kb, at_question_kb);
  ASSERT_TRUE(silent.exited);
  const std::string log_after_silent = Read("KAVEN.LOG");

  pid = Start(KavenCommand({"KAVEN.CFG"}), &fd);
  ASSERT_LT(0, pid);
  Ended flooded;
  {
    // All at once, before the cursor report: the door reads it while it waits for the report.
    Flood flood(fd, std::string(20 << 20, 'x') + kCursorReport, false);
    Drain drain(fd);
    flooded = AwaitEnd(pid, 30'000);
    shutdown(fd, SHUT_RDWR);
  }
  close(fd);
  const size_t log_growth = Read("KAVEN.LOG").size() - log_after_silent.size();
  std::printf("peak memory: silent %ld KB, flooded %ld KB; flooded visit ended after %lld ms; log +%zu bytes\n",
              silent.peak_kb, flooded.peak_kb, static_cast<long long>(flooded.after_ms), log_growth);
  ASSERT_TRUE(flooded.exited) << "the door still ran after 30 s";
  EXPECT_LT(flooded.after_ms, 61'000);
  EXPECT_EQ(0, flooded.status);
  EXPECT_LE(flooded.peak_kb, silent.peak_kb + 2048) << "silent caller: " << silent.peak_kb << " KB";
  EXPECT_LT(log_growth, 4096u);
  EXPECT_NE(std::string::npos, Read("KAVEN.LOG").find(" --- 11 invalid answers: KAVEN timed out"));
  EXPECT_EQ("<missing>", Read("KAVEN001.USR"));
}

// A caller who sends and never reads: the door's writes stall once the system's buffers are full. With one minute
// left the visit must still end at that minute. The door's clock runs 60 times fast (the time-warp shim), so the
// minute passes in a second; the 150 s of the door's time allowed (slack for a loaded machine) still end before
// its 240 s question limit and its 5-minute idle limit.
TEST_F(HeldNodeE2eTest, CallerWhoNeverReadsIsEndedWithinItsTimeLeft) {
  constexpr int64_t kSpeed = 60;
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string stream;
  } cases[] = {
      {"telnet negotiation the door answers", KavenCommand({"KAVEN.CFG", "--telnet", "full"}, TIME_WARP_SHIM),
       std::string("\xff\xfd\x00\xff\xfe\x00", 6)},
      {"invalid answers", KavenCommand({"KAVEN.CFG", "--telnet", "off"}, TIME_WARP_SHIM), "x"},
  };
  WriteTestFile(board_ + "/DOOR.SYS", DoorSys(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = -1;
    const pid_t pid = Start(c.argv, &fd);
    ASSERT_LT(0, pid);
    ASSERT_EQ(8, write(fd, kCursorReport, 8));
    Ended ended;
    {
      std::string chunk;
      while (chunk.size() < 65536) chunk += c.stream;
      Flood flood(fd, chunk, true);
      ended = AwaitEnd(pid, 10'000);
      shutdown(fd, SHUT_RDWR);
    }
    close(fd);
    ASSERT_TRUE(ended.exited) << "still running after 10 s (10 minutes of the door's time)";
    EXPECT_LE(ended.after_ms * kSpeed, 150'000);
    EXPECT_EQ(0, ended.status);
    EXPECT_EQ("<missing>", Read("KAVEN001.USR"));
  }
}

// A network share without its lock service: the visit ends at start-up, before anything is asked, naming the
// problem; nothing is left behind; --check and KVMAINT say so and fail.
TEST_F(HeldNodeE2eTest, LocksThatFailEndTheVisitBeforeTheQuestionAndFailTheChecks) {
  const std::vector<std::string> before = Entries();
  const std::string log_before = Read("KAVEN.LOG");
  std::string out;
  EXPECT_EQ(1, RunToEnd(KavenCommand({"KAVEN.CFG"}, NO_LOCKS_SHIM), &out));
  EXPECT_EQ(std::string::npos, out.find("KAVEN - Version")) << out;
  EXPECT_EQ(std::string::npos, out.find("(Y/n)?")) << out;
  EXPECT_NE(std::string::npos, Read("DFRAME.ERR").find("file locks do not work in " + board_ + " (No locks available)"))
      << Read("DFRAME.ERR");
  std::vector<std::string> expected = before;
  expected.push_back("DFRAME.ERR");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, Entries());  // no lock file, no work folder, no temporary file
  EXPECT_EQ(log_before, Read("KAVEN.LOG"));

  EXPECT_EQ(1, RunToEnd(KavenCommand({"--check", "KAVEN.CFG"}, NO_LOCKS_SHIM), &out));
  EXPECT_NE(std::string::npos, out.find("PROBLEM: file locks do not work in " + board_)) << out;

  EXPECT_EQ(1, RunToEnd(KvmaintCommand({}, NO_LOCKS_SHIM), &out));
  EXPECT_NE(std::string::npos, out.find("Error Accessing KAVEN.DAT File")) << out;
  EXPECT_NE(std::string::npos, Read("KAVEN.LOG").find(" --- Program abort! (Error in KAVEN.DAT)"));
  EXPECT_EQ(expected, Entries());

  // The same run on working locks completes, and says so by its status.
  EXPECT_EQ(0, RunToEnd(KvmaintCommand(), &out)) << out;
}

}  // namespace
