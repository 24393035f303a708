// The real door against what would hold a node: another process holding the record file's lock, a flood of
// type-ahead, a caller who never reads, and a filesystem whose locks fail.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

/// Waits up to limit_ms for pid; kills it when it has not ended by then, or as soon as it holds more than 1 GB (a
/// door reading an endless file would otherwise take the machine's memory with it).
Ended AwaitEnd(pid_t pid, int64_t limit_ms) {
  constexpr long kRunawayKb = 1 << 20;
  const auto start = Clock::now();
  Ended ended;
  int status = 0;
  // Sampled while it runs: an emulated door's rusage would count the emulator's memory too.
  for (;;) {
    ended.peak_kb = std::max(ended.peak_kb, DoorMemoryKb(pid));
    if (waitpid(pid, &status, WNOHANG) != 0) break;
    if (MsSince(start) > limit_ms || ended.peak_kb > kRunawayKb) {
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

/// Reads what fd gets until it closes (or limit_ms pass, when given), in a thread of its own; stop_at ends the
/// reading early once seen.
struct Drain {
  explicit Drain(int fd, std::string stop_at = "", int64_t limit_ms = -1) {
    thread_ = std::thread([this, fd, stop_at, limit_ms] {
      const auto start = Clock::now();
      char buffer[65536];
      pollfd ready = {fd, POLLIN, 0};
      while (limit_ms < 0 || poll(&ready, 1, static_cast<int>(std::max<int64_t>(0, limit_ms - MsSince(start)))) > 0) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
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

  /// RunToEnd for a program that tells the sysop its problems on standard error: *problems gets them.
  int RunTellingProblems(const std::vector<std::string>& argv, std::string* out, std::string* problems) {
    const std::string problems_path = temp_.Path("problems.txt");
    const int saved_stderr = dup(STDERR_FILENO);
    const int file = open(problems_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, STDERR_FILENO);
    close(file);
    const int status = RunToEnd(argv, out);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    *problems = TestFileContents(problems_path);
    return status;
  }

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

// Whatever a board's disk may hold in place of KAVEN.VER, KAVEN.DAT or a record file is refused by name, at once,
// by a visit (the error exit, in DFRAME.ERR), by KVMAINT (exit 1) and by --check (a PROBLEM line): nothing waits on
// it, spins on it or reads it whole, and nothing removes it.
TEST_F(HeldNodeE2eTest, WhatIsNoOrdinaryFileOrTooLargeIsRefusedByNameEverywhere) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> lay_out;
    const char* reason;
  } kinds[] = {
      {"a link to nothing", [](const std::string& path) { symlink("/nonexistent/file", path.c_str()); },
       "symbolic link to nothing"},
      {"a FIFO", [](const std::string& path) { mkfifo(path.c_str(), 0644); }, "is a FIFO"},
      {"a link to /dev/zero", [](const std::string& path) { symlink("/dev/zero", path.c_str()); },
       "character device"},
      {"64 MB", [](const std::string& path) { WriteTestFile(path, ""); truncate(path.c_str(), 64 << 20); },
       "bytes, more than the"},
  };
  for (const char* name : {"KAVEN.VER", "KAVEN.DAT", "KAVEN001.USR"}) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(name) + " as " + kind.what);
      std::filesystem::remove_all(board_);
      SetUp();
      const std::string path = board_ + "/" + name;
      std::filesystem::remove(path);
      kind.lay_out(path);
      struct stat laid_out = {};
      ASSERT_EQ(0, lstat(path.c_str(), &laid_out));
      const std::string refusal = path + ": ";

      int fd = -1;
      const pid_t pid = Start(KavenCommand({"KAVEN.CFG"}), &fd);
      ASSERT_LT(0, pid);
      CallerScript script;
      script.held_icons = {kIcons.begin(), kIcons.end()};
      script.idle_limit_ms = 5000;
      CallerReport report;
      std::thread caller([&] { RunCaller(fd, script, &report); });
      const Ended visit = AwaitEnd(pid, 5000);
      caller.join();
      EXPECT_TRUE(visit.exited) << "the visit still ran after 5 s";
      EXPECT_NE(0, visit.status);
      const std::string errors = Read("DFRAME.ERR");
      EXPECT_NE(std::string::npos, errors.find(refusal)) << errors;
      EXPECT_NE(std::string::npos, errors.find(kind.reason)) << errors;
      EXPECT_EQ(std::string::npos, Read("KAVEN.LOG").find("Terminated")) << "the visit went on";

      std::string out, problems;
      if (std::string(name) != "KAVEN001.USR") {  // KVMAINT has no business with the records
        EXPECT_EQ(1, RunTellingProblems(KvmaintCommand(), &out, &problems));
        EXPECT_NE(std::string::npos, problems.find("/" + std::string(name) + ": ")) << problems;
        EXPECT_NE(std::string::npos, problems.find(kind.reason)) << problems;
        EXPECT_NE(std::string::npos,
                  Read("KAVEN.LOG").find(" --- Program abort! (Error in " + std::string(name) + ")"));
      }
      EXPECT_EQ(1, RunToEnd(KavenCommand({"--check", "KAVEN.CFG"}), &out));
      EXPECT_NE(std::string::npos, out.find("PROBLEM: " + refusal)) << out;

      struct stat after = {};
      ASSERT_EQ(0, lstat(path.c_str(), &after)) << "removed";
      EXPECT_EQ(laid_out.st_mode & S_IFMT, after.st_mode & S_IFMT);
      EXPECT_EQ(laid_out.st_ino, after.st_ino);
    }
  }
}

// The log and the error file are only appended to, but opening a FIFO in their place for writing would wait for a
// reader: a FIFO log is refused by the visit and by KVMAINT, a FIFO error file is left unwritten, and either way the
// program ends at once.
TEST_F(HeldNodeE2eTest, FifosInPlaceOfTheLogAndTheErrorFileHoldNothing) {
  std::filesystem::remove(board_ + "/KAVEN.LOG");
  ASSERT_EQ(0, mkfifo((board_ + "/KAVEN.LOG").c_str(), 0644));
  std::string out, problems;
  const int visit = RunToEnd(KavenCommand({"KAVEN.CFG"}), &out);
  EXPECT_NE(-1, visit) << "the visit still ran after 10 s";
  EXPECT_NE(0, visit);
  EXPECT_NE(std::string::npos, Read("DFRAME.ERR").find(board_ + "/KAVEN.LOG: is a FIFO")) << Read("DFRAME.ERR");
  EXPECT_EQ(1, RunTellingProblems(KvmaintCommand(), &out, &problems));
  EXPECT_NE(std::string::npos, problems.find("KAVEN.LOG: is a FIFO")) << problems;

  std::filesystem::remove(board_ + "/KAVEN.LOG");
  std::filesystem::remove(board_ + "/DFRAME.ERR");
  std::filesystem::remove(board_ + "/KAVEN.DAT");  // an error for the visit to record
  ASSERT_EQ(0, mkfifo((board_ + "/DFRAME.ERR").c_str(), 0644));
  const int failed = RunToEnd(KavenCommand({"KAVEN.CFG"}), &out);
  EXPECT_NE(-1, failed) << "the visit still ran after 10 s";
  EXPECT_NE(0, failed);
}

// A KVMAINT stuck inside its rewrite holds KAVEN.VER locked. The next run says so on its console at once, and gives
// up after its 5 minutes with exit 1 and a log line; its clock runs 60 times fast (the time-warp shim), so the
// minutes pass in seconds.
TEST_F(HeldNodeE2eTest, KvmaintWaitingForAnotherSaysSoAtOnceAndGivesUpAfterFiveMinutes) {
  int held_fd = -1;
  std::string err;
  ASSERT_EQ(PathLock::Taken, TryLockPath(board_ + "/KAVEN.VER", /*create=*/true, &held_fd, &err)) << err;
  int fd = -1;
  const pid_t pid = Start(KvmaintCommand({}, TIME_WARP_SHIM), &fd);
  ASSERT_LT(0, pid);
  const auto start = Clock::now();
  std::string shown;
  Ended ended;
  {
    Drain drain(fd, "Another KVMAINT Is Running", 2000);
    shown = drain.Join();
    const int64_t told_after_ms = MsSince(start);
    EXPECT_NE(std::string::npos, shown.find("Another KVMAINT Is Running: Waiting for It to Finish (at Most 5 Minutes)"))
        << shown;
    EXPECT_LT(told_after_ms, 2000);
    Drain rest(fd);
    ended = AwaitEnd(pid, 20'000);
    shutdown(fd, SHUT_RDWR);
    shown += rest.Join();
  }
  close(fd);
  close(held_fd);
  ASSERT_TRUE(ended.exited) << "still waiting after 20 s (20 minutes of its time)";
  EXPECT_EQ(1, ended.status);
  EXPECT_GE(ended.after_ms * 60, 4 * 60'000) << "gave up before its 5 minutes";
  EXPECT_NE(std::string::npos, shown.find("Program Aborting")) << shown;
  const std::string log = Read("KAVEN.LOG");
  EXPECT_NE(std::string::npos,
            log.find(" --- Gave up after 5 minutes waiting for another KVMAINT run to release KAVEN.VER"))
      << log;
  EXPECT_NE(std::string::npos, log.find(" --- Program abort! (Error in KAVEN.VER)")) << log;
  EXPECT_EQ("", Read("KAVEN.VER"));  // the file the stuck run holds stays as it is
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
  EXPECT_NE(std::string::npos, out.find("Error Accessing KAVEN.VER File")) << out;
  EXPECT_NE(std::string::npos, Read("KAVEN.LOG").find(" --- Program abort! (Error in KAVEN.VER)"));
  EXPECT_EQ(expected, Entries());

  // The same run on working locks completes, and says so by its status.
  EXPECT_EQ(0, RunToEnd(KvmaintCommand(), &out)) << out;
}

}  // namespace
