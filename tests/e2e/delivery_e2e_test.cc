// Whole visits of the real door over a socketpair, with the simulated caller receiving by real rz.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/date_stamp.h"
#include "common/dos_files.h"
#include "common/file_lock.h"
#include "tests/common/test_files.h"
#include "tests/e2e/door_programs.h"
#include "tools/rip_caller.h"

namespace {

constexpr char kCaller[] = "Jane Caller";
constexpr char kMenuRegion[] = "!|1M02B46WFA7K1100000A|#";
constexpr char kConfirmRegion[] = "!|1M018W5CBO601100000N|#";
const std::vector<std::string> kIcons = {"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN", "DELTA.ICN"};
const std::string kSeparator(77, '-');

// An icon's bytes: every byte value, so a transfer that is not 8-bit clean shows.
std::string IconBytes(const std::string& name, size_t size) {
  std::string bytes;
  for (size_t i = 0; bytes.size() < size; ++i) bytes += static_cast<char>((i * 7 + name.size() * 31 + name[0]) & 0xff);
  return bytes;
}

std::string DropFile(const std::string& caller = kCaller) {
  const std::string lines[] = {"COM1:", "38400", "8",       "1",          "38400", "Y",  "Y",  "Y",
                               "Y",     caller, "Nowhere", "555-0100",   "555-0100", "X", "30", "12",
                               "12-20-26", "3600", "60", "GR", "23", "Y"};
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

struct Visit {
  CallerReport report;
  int status = -1;
};

/// Holds visits at the delivery menu, where each holds its work folders, until the test opens it (or a time limit
/// passes: a visit that never comes must not hold the others for ever).
class MenuGate {
 public:
  /// Runs in each visit's caller at the menu: counts the visit in and waits for the gate to open.
  void Arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, kLimit, [&] { return open_; });
  }
  /// Waits until count visits have come, or the time limit; returns how many came.
  int AwaitArrivals(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kLimit, [&] { return arrived_ >= count; });
    return arrived_;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  static constexpr std::chrono::seconds kLimit{30};
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

struct DeliveryE2eTest : testing::Test {
  void SetUp() override {
    board_ = temp_.Path("board");
    receive_ = temp_.Path("received");
    std::filesystem::create_directories(board_ + "/ICONS");
    std::filesystem::create_directories(receive_);
    for (const std::string& name : kIcons) Write("ICONS/" + name, IconBytes(name, icon_size_));
    WriteConfig("zip -j -q");
    Write("DOOR.SYS", DropFile());
    std::string database = " 20261201\r\n";
    for (const std::string& name : kIcons) database += name + "\r\n";
    Write("KAVEN.DAT", database);
  }

  void Write(const std::string& name, const std::string& contents) {
    std::string err;
    ASSERT_TRUE(WriteFileAtomically(board_ + "/" + name, contents, &err)) << err;
  }

  std::string Read(const std::string& path) {
    std::string contents, err;
    return ReadWholeFile(path, SIZE_MAX, &contents, &err) ? contents : "<absent>";
  }

  void WriteConfig(const std::string& archiver, const std::string& name = "KAVEN.CFG",
                   const std::string& drop_file = "DOOR.SYS") {
    Write(name, drop_file + "\r\nTest Board\r\nSam\r\nSysop\r\nICONS/\r\n*.ICN\r\n" + archiver + "\r\nICONS.ZIP\r\n");
  }

  /// Node n of the board: its drop folder NODEn with a DOOR.SYS for "Caller n", its configuration KAVENn.CFG and a
  /// folder of its own for what its caller receives. Returns the configuration's name.
  std::string Node(int n) {
    const std::string node = "NODE" + std::to_string(n);
    std::filesystem::create_directory(board_ + "/" + node);
    std::filesystem::create_directory(NodeReceived(n));
    Write(node + "/DOOR.SYS", DropFile(NodeCaller(n)));
    const std::string config = "KAVEN" + std::to_string(n) + ".CFG";
    WriteConfig("zip -j -q", config, node + "/DOOR.SYS");
    return config;
  }
  static std::string NodeCaller(int n) { return "Caller " + std::to_string(n); }
  std::string NodeReceived(int n) { return temp_.Path("received" + std::to_string(n)); }

  /// A visit of the door with door_args_; with connect_back_ the caller is a board listening for the door.
  Visit Run(CallerScript script) { return Run(script, door_args_); }

  /// A visit with the door's arguments given: nodes' visits run at once, each with its own.
  Visit Run(CallerScript script, const std::vector<std::string>& door_args) {
    if (script.receive_dir == ".") script.receive_dir = receive_;
    script.idle_limit_ms = 20'000;
    Visit visit;
    int fd = -1;
    std::string err;
    const std::vector<std::string> argv = KavenCommand(door_args, preload_);
    const pid_t pid = connect_back_ ? StartDoorConnectingBack(argv, board_, &fd, &err) : StartDoor(argv, board_, &fd, &err);
    EXPECT_LT(0, pid) << err;
    if (pid < 0) return visit;
    RunCaller(fd, script, &visit.report);
    visit.status = WaitForExit(pid);
    EXPECT_EQ("", visit.report.error);
    return visit;
  }

  CallerScript Holding(std::vector<std::string> held) {
    CallerScript script;
    script.held_icons = {held.begin(), held.end()};
    return script;
  }

  /// The log's event texts (date and time cut off) after the header.
  std::vector<std::string> LogEvents() {
    std::vector<std::string> events;
    const std::string log = Read(board_ + "/KAVEN.LOG");
    size_t at = 0;
    for (int separators = 0; separators < 2 && at != std::string::npos; ++separators) {
      at = log.find(kSeparator + "\r\n", at);
      if (at != std::string::npos) at += kSeparator.size() + 2;
    }
    while (at != std::string::npos && at < log.size()) {
      const size_t end = log.find("\r\n", at);
      std::string line = log.substr(at, end - at);
      const size_t text = line.find(" ---");
      events.push_back(line.rfind(" + ", 0) == 0 && text != std::string::npos ? line.substr(text) : line);
      at = end == std::string::npos ? end : end + 2;
    }
    return events;
  }

  std::vector<std::string> VisitDirectories() {
    std::vector<std::string> dirs;
    for (const auto& entry : std::filesystem::directory_iterator(board_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("WORK", 0) == 0 || name.rfind("SEND", 0) == 0) dirs.push_back(name);
    }
    std::sort(dirs.begin(), dirs.end());
    return dirs;
  }

  std::string StampedRecord() {
    return DateStampText(DateStampOf(LocalNow().date)) + "\r\n" + kCaller + "\r\n";
  }

  std::vector<std::string> Received() { return FindMatchingFilesIn(receive_, "*.*"); }

  /// Runs a program (no shell) in the board's directory and returns its exit status; *out gets its standard output
  /// and error.
  int RunTool(const std::vector<std::string>& argv, std::string* out) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      dup2(pipe_fds[1], STDERR_FILENO);
      if (chdir(board_.c_str()) != 0) _exit(126);
      close(pipe_fds[0]);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    char buffer[4096];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out->append(buffer, got);
    close(pipe_fds[0]);
    return WaitForExit(pid);
  }

  const std::vector<std::string> kStart = {" --- KAVEN Initialized", std::string(" --- ") + kCaller + " entered KAVEN",
                                          " --- Database updated since user's last check",
                                          " --- Comparing Icon Files With User"};
  std::vector<std::string> Events(std::vector<std::string> after_start) {
    std::vector<std::string> events = kStart;
    events.insert(events.end(), after_start.begin(), after_start.end());
    return events;
  }

  ScopedTempDir temp_;
  std::string board_;
  std::string receive_;
  size_t icon_size_ = 3000;
  std::vector<std::string> door_args_ = {"KAVEN.CFG"};
  bool connect_back_ = false;
  std::string preload_;  ///< a shim loaded into the door for Run's visits
};

TEST_F(DeliveryE2eTest, TerminalHoldingEveryIconHasNothingToReceive) {
  const Visit visit = Run(Holding(kIcons));
  EXPECT_EQ(0, visit.status);
  EXPECT_TRUE(visit.report.door_hung_up);
  EXPECT_TRUE(Received().empty());
  EXPECT_TRUE(VisitDirectories().empty());
  EXPECT_EQ(StampedRecord(), Read(board_ + "/KAVEN001.USR"));
  EXPECT_EQ(Events({" --- 0 Icons Not Founs", " --- Informed User: No files to send", kSeparator,
                    " --- KAVEN Terminated and returned caller to host", kSeparator}),
            LogEvents());
}

// A board whose clock is past January 2038, on 32-bit machines too: the visit stamps its caller's record and logs
// with that day's date.
TEST_F(DeliveryE2eTest, VisitOnTheFirstDayOf2039StampsThatDay) {
  preload_ = YEAR_2039_SHIM;
  const Visit visit = Run(Holding(kIcons));
  EXPECT_EQ(0, visit.status);
  EXPECT_EQ(std::string(" 20390101\r\n") + kCaller + "\r\n", Read(board_ + "/KAVEN001.USR"));
  EXPECT_NE(std::string::npos, Read(board_ + "/KAVEN.LOG").find(" + 01-01-2039, ")) << Read(board_ + "/KAVEN.LOG");
}

// A board whose files are dated past January 2038, as everything is on a board whose clock is, on 32-bit machines
// too (where the C++ library's own file status may be 32-bit): the drop file is found, the icons are checked and
// sent by either road, the record is stamped, nothing is left behind, and the installation check passes.
TEST_F(DeliveryE2eTest, BoardFilesDatedPast2038AreServed) {
  const auto date = [&](const std::string& name, int64_t seconds) {
    const timespec when[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (board_ + "/" + name).c_str(), when, 0)) << name;
  };
  constexpr int64_t k2039 = 2177496000;  // 2039-01-01 12:00 UTC
  Write("KAVEN001.USR", " 20261201\r\nSomeone Else\r\n");
  for (const std::string& name : kIcons) date("ICONS/" + name, k2039 + 86400 * 400);  // in 2040
  for (const char* name : {"ICONS", "DOOR.SYS", "KAVEN.CFG", "KAVEN.DAT", "KAVEN001.USR", "."}) date(name, k2039);
  preload_ = YEAR_2039_SHIM;
  for (const char* road : {"I", "D"}) {
    SCOPED_TRACE(road);
    std::filesystem::remove_all(receive_);
    std::filesystem::create_directory(receive_);
    CallerScript script = Holding({"ALPHA.ICN", "CHARLIE.ICN"});
    script.menu_keys = road;
    const Visit visit = Run(script);
    EXPECT_EQ(0, visit.status);
    const std::vector<std::string> expected =
        std::string(road) == "I" ? std::vector<std::string>{"BRAVO.ICN", "DELTA.ICN"} : std::vector<std::string>{"ICONS.ZIP"};
    EXPECT_EQ(expected, Received());
    EXPECT_TRUE(VisitDirectories().empty());
    EXPECT_NE(std::string::npos, Read(board_ + "/KAVEN001.USR").find(std::string(" 20390101\r\n") + kCaller))
        << Read(board_ + "/KAVEN001.USR");
  }
  std::string out;
  EXPECT_EQ(0, RunTool(KavenCommand({"--check", "KAVEN.CFG"}, YEAR_2039_SHIM), &out)) << out;
}

// The sanitizers' shadow memory and quarantine take tens of MB of their own: a bound on memory is for the door as
// it is shipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryAsShipped = false;
#else
constexpr bool kMemoryAsShipped = true;
#endif

// A board of 1000 icons, a caller who lacks half of them, by either road: the door's memory stays below 8 MB at its
// peak, a Pi Zero's 512 MB being shared with the board and its other nodes.
TEST_F(DeliveryE2eTest, ThousandIconVisitPeaksBelowEightMegabytes) {
  std::string database = " 20261201\r\n";
  std::vector<std::string> held = kIcons;
  for (const std::string& name : kIcons) database += name + "\r\n";
  for (int i = 0; i < 1000 - static_cast<int>(kIcons.size()); ++i) {
    const std::string name = "I" + std::to_string(i) + ".ICN";
    Write("ICONS/" + name, IconBytes(name, 2000));
    database += name + "\r\n";
    if (i % 2 == 1) held.push_back(name);
  }
  Write("KAVEN.DAT", database);
  for (const char* road : {"I", "D"}) {
    SCOPED_TRACE(road);
    std::filesystem::remove_all(receive_);
    std::filesystem::create_directory(receive_);
    CallerScript script = Holding(held);
    script.menu_keys = road;
    script.receive_dir = receive_;
    int fd = -1;
    std::string err;
    const pid_t pid = StartDoor(KavenCommand({"KAVEN.CFG"}), board_, &fd, &err);
    ASSERT_LT(0, pid) << err;
    std::atomic<bool> visiting = true;
    long peak_kb = 0;
    std::thread sampler([&] {
      for (; visiting; usleep(2000)) peak_kb = std::max(peak_kb, DoorMemoryKb(pid));
    });
    CallerReport report;
    RunCaller(fd, script, &report);
    visiting = false;
    sampler.join();
    EXPECT_EQ(0, WaitForExit(pid));
    EXPECT_EQ("", report.error);
    EXPECT_EQ(std::string(road) == "I" ? 498u : 1u, Received().size());
    std::printf("peak memory of a 1000-icon visit (%s): %ld KB\n", road, peak_kb);
    if (kMemoryAsShipped) {
      EXPECT_LT(peak_kb, 8 * 1024);
    }
  }
}

// Both roads over a plain link, and over one that turns every LF the door sends into CR LF (ENiGMA's stdio doors).
struct DeliveryOverLinkTest : DeliveryE2eTest, testing::WithParamInterface<bool> {
  CallerScript Holding(std::vector<std::string> held) {
    CallerScript script = DeliveryE2eTest::Holding(std::move(held));
    script.lf_to_crlf = GetParam();
    return script;
  }
};

INSTANTIATE_TEST_SUITE_P(Links, DeliveryOverLinkTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& link) { return link.param ? "LfToCrLf" : "Plain"; });

TEST_P(DeliveryOverLinkTest, TwoMissingIconsByAutoInstall) {
  const Visit visit = Run(Holding({"ALPHA.ICN", "CHARLIE.ICN"}));
  EXPECT_EQ(0, visit.status);
  const std::string line_end = GetParam() ? "\r\r\n" : "\r\n";
  // One request, one rz session for both.
  EXPECT_EQ(std::vector<std::string>{"\r!|9\x1b" "07020000BRAVO.ICN<>" + line_end}, visit.report.block_requests);
  EXPECT_EQ(std::vector<int>{0}, visit.report.rz_statuses);
  EXPECT_EQ((std::vector<std::string>{"BRAVO.ICN", "DELTA.ICN"}), Received());
  for (const char* name : {"BRAVO.ICN", "DELTA.ICN"}) {
    EXPECT_EQ(IconBytes(name, icon_size_), Read(receive_ + "/" + name)) << name;
  }
  EXPECT_TRUE(VisitDirectories().empty());
  EXPECT_EQ(StampedRecord(), Read(board_ + "/KAVEN001.USR"));
  EXPECT_EQ(Events({" --- 2 Icons Not Founs", " --- Automatically Installing Icons", " --- Auto-Install Complete",
                    " --- KAVEN Terminated and returned caller to host", kSeparator}),
            LogEvents());
}

TEST_P(DeliveryOverLinkTest, TwoMissingIconsByArchive) {
  CallerScript script = Holding({"ALPHA.ICN", "CHARLIE.ICN"});
  script.menu_keys = "D";
  const Visit visit = Run(script);
  EXPECT_EQ(0, visit.status);
  EXPECT_TRUE(visit.report.block_requests.empty());
  EXPECT_EQ(std::vector<int>{0}, visit.report.rz_statuses);
  ASSERT_EQ(std::vector<std::string>{"ICONS.ZIP"}, Received());
  std::string out;
  EXPECT_EQ(0, RunTool({"unzip", "-t", "-q", receive_ + "/ICONS.ZIP"}, &out)) << out;
  out.clear();
  EXPECT_EQ(0, RunTool({"unzip", "-Z1", receive_ + "/ICONS.ZIP"}, &out));
  EXPECT_EQ("BRAVO.ICN\nDELTA.ICN\n", out);
  out.clear();
  EXPECT_EQ(0, RunTool({"unzip", "-p", receive_ + "/ICONS.ZIP", "DELTA.ICN"}, &out));
  EXPECT_EQ(IconBytes("DELTA.ICN", icon_size_), out);
  EXPECT_NE(std::string::npos, visit.report.seen.find("DOWNLOAD COMPLETED!!!"));
  EXPECT_TRUE(VisitDirectories().empty());
  EXPECT_EQ(StampedRecord(), Read(board_ + "/KAVEN001.USR"));
  EXPECT_EQ(Events({" --- 2 Icons Not Founs", " --- Sending ICONS.ZIP To Remote", " --- Archive Sent",
                    " --- KAVEN Terminated and returned caller to host", kSeparator}),
            LogEvents());
}

TEST_F(DeliveryE2eTest, AbortConfirmedAfterAnNAndARedraw) {
  CallerScript script = Holding({"ALPHA.ICN"});
  script.menu_keys = "A";
  script.confirm_keys = "NY";
  const Visit visit = Run(script);
  EXPECT_EQ(0, visit.status);
  auto count = [&](const std::string& marker) {
    size_t n = 0;
    for (size_t at = 0; (at = visit.report.seen.find(marker, at)) != std::string::npos; at += marker.size()) ++n;
    return n;
  };
  EXPECT_EQ(2u, count(kMenuRegion));
  EXPECT_EQ(2u, count(kConfirmRegion));
  EXPECT_TRUE(Received().empty());
  EXPECT_TRUE(VisitDirectories().empty());
  EXPECT_EQ(StampedRecord(), Read(board_ + "/KAVEN001.USR"));
  EXPECT_EQ(Events({" --- 3 Icons Not Founs", " --- Transfer Aborted",
                    " --- KAVEN Terminated and returned caller to host", kSeparator}),
            LogEvents());
}

TEST_F(DeliveryE2eTest, CarrierLostAtTheMenuOrDuringATransfer) {
  struct Case {
    const char* name;
    CallerScript::HangUp when;
    const char* menu_keys;
    std::vector<std::string> after_scan;
    bool connect_back = false;  ///< the door connected to the caller's board, which hangs up
  } cases[] = {
      {"at the menu", CallerScript::HangUp::AtMenu, "I", {}},
      {"during an auto-install transfer", CallerScript::HangUp::DuringTransfer, "I",
       {" --- Automatically Installing Icons"}},
      {"during the archive transfer", CallerScript::HangUp::DuringTransfer, "D",
       {" --- Sending ICONS.ZIP To Remote"}},
      {"during a transfer over the door's own connection", CallerScript::HangUp::DuringTransfer, "I",
       {" --- Automatically Installing Icons"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect_back_ = c.connect_back;
    door_args_ = {"KAVEN.CFG"};
    if (c.connect_back) door_args_.insert(door_args_.end(), {"--line", "connect:127.0.0.1:{port}"});
    std::error_code ec;
    std::filesystem::remove(board_ + "/KAVEN.LOG", ec);
    icon_size_ = 64 * 1024;  // long enough to be cut off mid-way
    for (const std::string& name : kIcons) Write("ICONS/" + name, IconBytes(name, icon_size_));
    CallerScript script = Holding({"ALPHA.ICN", "CHARLIE.ICN"});
    script.hang_up = c.when;
    script.menu_keys = c.menu_keys;
    const Visit visit = Run(script);
    EXPECT_TRUE(visit.report.caller_hung_up);
    EXPECT_TRUE(VisitDirectories().empty());
    EXPECT_FALSE(std::filesystem::exists(board_ + "/KAVEN001.USR"));
    std::vector<std::string> expected = {" --- 2 Icons Not Founs"};
    expected.insert(expected.end(), c.after_scan.begin(), c.after_scan.end());
    EXPECT_EQ(Events(expected), LogEvents());
    for (const std::string& name : Received()) {
      EXPECT_NE(IconBytes(name, icon_size_), Read(receive_ + "/" + name)) << name << " arrived whole";
    }
  }
}

TEST_F(DeliveryE2eTest, PairOfALiveVisitMovesTheVisitToTheNextSuffix) {
  // This process stands for the live visit: it holds the pair's lock.
  int lock_fd = -1;
  std::string err;
  ASSERT_EQ(PathLock::Taken, TryLockPath(board_ + "/WORK_000.LCK", true, &lock_fd, &err)) << err;
  std::filesystem::create_directory(board_ + "/WORK_000");
  Write("WORK_000/ALPHA.ICN", "another node's copy");
  const Visit visit = Run(Holding({"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN"}));
  close(lock_fd);
  EXPECT_EQ(0, visit.status);
  EXPECT_EQ(std::vector<std::string>{"DELTA.ICN"}, Received());
  EXPECT_EQ((std::vector<std::string>{"WORK_000", "WORK_000.LCK"}), VisitDirectories());
  EXPECT_EQ("another node's copy", Read(board_ + "/WORK_000/ALPHA.ICN"));
  EXPECT_EQ(StampedRecord(), Read(board_ + "/KAVEN001.USR"));
}

TEST_F(DeliveryE2eTest, FailingArchiverIsNotReportedAsSuccess) {
  struct Case {
    const char* command;
    const char* log;
  } cases[] = {
      {"false", " --- Transfer failed: the archiver ended with status 1; ICONS.ZIP not sent"},
      {"no-such-archiver -q",
       " --- Transfer failed: the archiver could not be started (cannot run no-such-archiver: No such file or "
       "directory); ICONS.ZIP not sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::error_code ec;
    std::filesystem::remove(board_ + "/KAVEN.LOG", ec);
    WriteConfig(c.command);
    CallerScript script = Holding({"ALPHA.ICN"});
    script.menu_keys = "D";
    const Visit visit = Run(script);
    EXPECT_EQ(0, visit.status);
    EXPECT_TRUE(visit.report.rz_statuses.empty());
    EXPECT_EQ(std::string::npos, visit.report.seen.find("DOWNLOAD COMPLETED"));
    EXPECT_TRUE(Received().empty());
    EXPECT_TRUE(VisitDirectories().empty());
    EXPECT_FALSE(std::filesystem::exists(board_ + "/KAVEN001.USR"));
    const std::vector<std::string> events = LogEvents();
    ASSERT_EQ(9u, events.size());
    EXPECT_EQ(" --- Sending ICONS.ZIP To Remote", events[5]);
    EXPECT_EQ(c.log, events[6]);
    EXPECT_EQ(" --- KAVEN Terminated and returned caller to host", events[7]);
  }
}

// The log is on the disk before the caller's stamp: in a trace of the door's calls (the sync-trace shim), the
// visit's log lines are flushed after the last of them and before the record file is renamed into place. A KVMAINT
// run flushes the log after its last line.
TEST_F(DeliveryE2eTest, LogReachesTheDiskBeforeTheStampAndAtTheEndOfAMaintenanceRun) {
  const std::string trace = temp_.Path("TRACE");
  setenv("KAVEN_SYNC_TRACE", trace.c_str(), 1);
  auto traced = [&] {
    std::vector<std::string> lines;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(trace);
    return lines;
  };
  preload_ = SYNC_TRACE_SHIM;
  const Visit visit = Run(Holding(kIcons));
  EXPECT_EQ(StampedRecord(), Read(board_ + "/KAVEN001.USR"));
  const std::vector<std::string> calls = traced();
  const auto stamp = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
    return call.rfind("rename .KAVEN001.USR.", 0) == 0 && call.ends_with(" KAVEN001.USR");
  });
  ASSERT_NE(calls.end(), stamp) << testing::PrintToString(calls);
  const auto last_write = std::find(std::make_reverse_iterator(stamp), calls.rend(), "write KAVEN.LOG");
  ASSERT_NE(calls.rend(), last_write) << testing::PrintToString(calls);
  EXPECT_NE(stamp, std::find(last_write.base(), stamp, "fdatasync KAVEN.LOG")) << testing::PrintToString(calls);

  std::string out;
  EXPECT_EQ(0, RunTool(KvmaintCommand({}, SYNC_TRACE_SHIM), &out)) << out;
  std::vector<std::string> log_calls;
  for (const std::string& call : traced()) {
    if (call.ends_with(" KAVEN.LOG")) log_calls.push_back(call);
  }
  unsetenv("KAVEN_SYNC_TRACE");
  ASSERT_LE(2u, log_calls.size());
  EXPECT_EQ("write KAVEN.LOG", log_calls[log_calls.size() - 2]);
  EXPECT_EQ("fdatasync KAVEN.LOG", log_calls.back());
}

// A forked child that never becomes the archiver (the stuck-exec shim: execve never returns). After 5 seconds its
// start is given up, and the archive road fails as for an archiver that cannot be started: logged, and told to the
// caller. A caller who hangs up meanwhile, or whose time runs out meanwhile (the caller has 1 minute and takes 56
// seconds at the menu), ends the visit at once. Either way the child is gone and nothing is left behind.
TEST_F(DeliveryE2eTest, ArchiverThatNeverStartsIsGivenUpWithinTheDoorsLimits) {
  const struct {
    const char* name;
    bool hang_up;
    int minutes_left;
    int64_t most_ms;  ///< from the choice at the menu to the door's end
  } cases[] = {
      {"nothing else happens", false, 60, 9000},
      {"the caller hangs up", true, 60, 3000},
      {"the caller's time runs out", false, 1, 7000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove(board_ + "/KAVEN.LOG", ec);
    std::string drop = DropFile();
    drop.replace(drop.find("\r\n3600\r\n60\r\n"), 12,
                 "\r\n" + std::to_string(c.minutes_left * 60) + "\r\n" + std::to_string(c.minutes_left) + "\r\n");
    Write("DOOR.SYS", drop);
    const std::string pids = temp_.Path("PIDS");
    std::filesystem::remove(pids, ec);
    setenv("KAVEN_STUCK_EXEC_PIDS", pids.c_str(), 1);
    int fd = -1;
    std::string err;
    const auto door_started = std::chrono::steady_clock::now();
    const pid_t pid = StartDoor(KavenCommand({"KAVEN.CFG"}, STUCK_EXEC_SHIM), board_, &fd, &err);
    ASSERT_LT(0, pid) << err;
    std::chrono::steady_clock::time_point chosen;
    std::thread hang_up;
    CallerScript script = Holding({"ALPHA.ICN"});
    script.receive_dir = receive_;
    script.menu_keys = "D";
    script.idle_limit_ms = 20'000;
    script.at_menu = [&] {
      if (c.minutes_left == 1) std::this_thread::sleep_until(door_started + std::chrono::seconds(56));
      chosen = std::chrono::steady_clock::now();
      if (!c.hang_up) return;
      hang_up = std::thread([&] {
        // Once the child is stuck in its execve.
        for (int waited = 0; waited < 1000 && !std::filesystem::exists(pids); ++waited) usleep(10'000);
        shutdown(fd, SHUT_RDWR);
      });
    };
    CallerReport report;
    RunCaller(fd, script, &report);
    const int status = WaitForExit(pid);
    const int64_t took_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - chosen).count();
    if (hang_up.joinable()) hang_up.join();
    unsetenv("KAVEN_STUCK_EXEC_PIDS");
    EXPECT_GE(c.most_ms, took_ms);
    EXPECT_EQ(0, status);
    std::ifstream recorded(pids);
    pid_t child = 0;
    ASSERT_TRUE(recorded >> child) << "the child never reached execve";
    EXPECT_EQ(-1, kill(child, 0)) << "the stuck child is still there";
    EXPECT_TRUE(VisitDirectories().empty());
    EXPECT_FALSE(std::filesystem::exists(board_ + "/KAVEN001.USR"));
    std::vector<std::string> expected = {" --- 3 Icons Not Founs", " --- Sending ICONS.ZIP To Remote"};
    if (!c.hang_up && c.minutes_left > 1) {
      EXPECT_NE(std::string::npos, report.seen.find("Your new icons did not all arrive.")) << report.seen;
      expected.insert(expected.end(),
                      {" --- Transfer failed: the archiver could not be started (cannot run zip: the system had not "
                       "started it after 5 seconds; it was ended); ICONS.ZIP not sent",
                       " --- KAVEN Terminated and returned caller to host", kSeparator});
    }
    EXPECT_EQ(Events(expected), LogEvents());
    EXPECT_EQ(std::string::npos, report.seen.find("DOWNLOAD COMPLETED"));
  }
}

// Boards with more nodes than the door once had work folders for: every visit holds its folders at the same time
// (the callers wait at the delivery menu until all are there), and every one is served.
TEST_F(DeliveryE2eTest, ThirtyTwoNodesAtOnceAreEachServed) {
  constexpr int kNodes = 32;
  MenuGate gate;
  std::vector<Visit> visits(kNodes);
  std::vector<std::thread> callers;
  for (int n = 1; n <= kNodes; ++n) {
    const std::string config = Node(n);
    CallerScript script = Holding({"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN"});
    script.receive_dir = NodeReceived(n);
    script.at_menu = [&gate] { gate.Arrive(); };
    callers.emplace_back([&, n, config, script] { visits[n - 1] = Run(script, {config}); });
  }
  EXPECT_EQ(kNodes, gate.AwaitArrivals(kNodes));
  gate.Open();
  for (std::thread& caller : callers) caller.join();

  for (int n = 1; n <= kNodes; ++n) {
    SCOPED_TRACE(NodeCaller(n));
    EXPECT_EQ(0, visits[n - 1].status);
    EXPECT_EQ(std::vector<int>{0}, visits[n - 1].report.rz_statuses);
    EXPECT_EQ(IconBytes("DELTA.ICN", icon_size_), Read(NodeReceived(n) + "/DELTA.ICN"));
  }
  // Each caller stamped today (a stamp keeps its leading blank only until another node rewrites the file).
  const std::string records = Read(board_ + "/KAVEN001.USR");
  const std::string today = std::to_string(DateStampOf(LocalNow().date));
  EXPECT_EQ(2 * kNodes, std::count(records.begin(), records.end(), '\n'));
  for (int n = 1; n <= kNodes; ++n) {
    EXPECT_NE(std::string::npos, records.find(today + "\r\n" + NodeCaller(n) + "\r\n")) << NodeCaller(n);
  }
  const std::vector<std::string> events = LogEvents();
  EXPECT_EQ(kNodes, std::count(events.begin(), events.end(), " --- Auto-Install Complete"));
  EXPECT_TRUE(VisitDirectories().empty());
}

// One configuration for every node: the board names each call's drop file on the command line, and two callers on
// two nodes are served at the same time, each by name.
TEST_F(DeliveryE2eTest, OneConfigurationServesTwoNodesAtOnceThroughDropFileOnTheCommandLine) {
  constexpr int kNodes = 2;
  WriteConfig("zip -j -q", "KAVEN.CFG", "-");
  MenuGate gate;
  std::vector<Visit> visits(kNodes);
  std::vector<std::thread> callers;
  for (int n = 1; n <= kNodes; ++n) {
    Node(n);
    CallerScript script = Holding({"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN"});
    script.receive_dir = NodeReceived(n);
    script.at_menu = [&gate] { gate.Arrive(); };
    const std::vector<std::string> args = {"KAVEN.CFG", "--drop-file", "NODE" + std::to_string(n) + "/"};
    callers.emplace_back([&, n, script, args] { visits[n - 1] = Run(script, args); });
  }
  EXPECT_EQ(kNodes, gate.AwaitArrivals(kNodes));
  gate.Open();
  for (std::thread& caller : callers) caller.join();

  const std::string records = Read(board_ + "/KAVEN001.USR");
  const std::string today = std::to_string(DateStampOf(LocalNow().date));
  for (int n = 1; n <= kNodes; ++n) {
    SCOPED_TRACE(NodeCaller(n));
    EXPECT_EQ(0, visits[n - 1].status);
    EXPECT_EQ(IconBytes("DELTA.ICN", icon_size_), Read(NodeReceived(n) + "/DELTA.ICN"));
    EXPECT_NE(std::string::npos, records.find(today + "\r\n" + NodeCaller(n) + "\r\n")) << records;
  }
  const std::vector<std::string> events = LogEvents();
  for (int n = 1; n <= kNodes; ++n) {
    EXPECT_EQ(1, std::count(events.begin(), events.end(), " --- " + NodeCaller(n) + " entered KAVEN"));
  }
  EXPECT_TRUE(VisitDirectories().empty());
}

// A door that cannot start for want of its configuration or drop file tells the caller, on the line the board
// gave it (standard input and output, or the connection to a board that listens), waits for the caller's key, and
// leaves the rest to the sysop.
TEST_F(DeliveryE2eTest, CallerIsToldWhenTheNodeIsNotSetUp) {
  const std::string told = "KAVEN is not set up for this node; please tell the sysop.\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool connect_back;
    std::string recorded;
  } cases[] = {
      {"no configuration, standard input and output", {"KAVEN7.CFG"}, false, "KAVEN7.CFG: cannot open"},
      {"no drop file, a connection", {"KAVEN.CFG", "--drop-file", "NODE7/", "--line", "connect:127.0.0.1:{port}"},
       true, "NODE7/: no such folder"},
      {"no drop file, standard input and output", {"KAVEN.CFG", "--drop-file", "NODE7/DOOR.SYS", "--telnet", "full"},
       false, "NODE7/DOOR.SYS: no such drop file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> argv = KavenCommand(c.args);
    int fd = -1;
    std::string err;
    const pid_t pid = c.connect_back ? StartDoorConnectingBack(argv, board_, &fd, &err)
                                     : StartDoor(argv, board_, &fd, &err);
    ASSERT_LT(0, pid) << err;
    std::string received;
    char buffer[256];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<size_t>(got));
      if (received.size() == told.size()) {
        ASSERT_EQ(1, write(fd, "\r", 1));
      }
    }
    close(fd);
    EXPECT_EQ(1, WaitForExit(pid));
    EXPECT_EQ(told, received);
    EXPECT_NE(std::string::npos, Read(board_ + "/DFRAME.ERR").find(c.recorded));
  }
  EXPECT_FALSE(std::filesystem::exists(board_ + "/KAVEN.LOG"));
}

// Visits killed while they hold their work folders (SIGKILL: nothing of theirs runs any more) leave the folders
// behind; the next visit is served all the same, and nothing of theirs is left after it.
TEST_F(DeliveryE2eTest, VisitAfterThirtyKilledVisitsIsServedAndTheirFoldersAreGone) {
  constexpr int kKilled = 30;
  MenuGate gate;
  std::vector<pid_t> doors(kKilled, -1);
  std::vector<std::thread> callers;
  for (int n = 1; n <= kKilled; ++n) {
    const std::string config = Node(n);
    callers.emplace_back([&, n, config] {
      CallerScript script = Holding({"ALPHA.ICN"});
      script.receive_dir = NodeReceived(n);
      script.at_menu = [&gate] { gate.Arrive(); };
      int fd = -1;
      std::string err;
      doors[n - 1] = StartDoor(KavenCommand({config}), board_, &fd, &err);
      if (doors[n - 1] < 0) return;
      CallerReport report;
      RunCaller(fd, script, &report);
    });
  }
  EXPECT_EQ(kKilled, gate.AwaitArrivals(kKilled));
  for (pid_t pid : doors) {
    if (pid > 0) kill(pid, SIGKILL);
  }
  for (pid_t pid : doors) {
    if (pid > 0) {
      EXPECT_EQ(128 + SIGKILL, WaitForExit(pid));
    }
  }
  gate.Open();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(static_cast<size_t>(3 * kKilled), VisitDirectories().size());  // WORK_nnn, SEND_nnn, WORK_nnn.LCK

  const Visit visit = Run(Holding({"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN"}));
  EXPECT_EQ(0, visit.status);
  EXPECT_EQ(std::vector<std::string>{"DELTA.ICN"}, Received());
  EXPECT_EQ(StampedRecord(), Read(board_ + "/KAVEN001.USR"));
  EXPECT_TRUE(VisitDirectories().empty());
}

// A caller's name holding a CR and an escape sequence, 10 000 characters long: the log gets one whole line free of
// control bytes, and the record the name as the door cut it.
TEST_F(DeliveryE2eTest, HostileCallerNameIsCleanAndCutInTheLogAndTheRecord) {
  const std::string tail(10'000, 'x');
  Write("DOOR.SYS", DropFile("Evil\rName\x1b[2J" + tail));
  const Visit visit = Run(Holding(kIcons));
  EXPECT_EQ(0, visit.status);
  const std::string cut = ("EvilName[2J" + tail).substr(0, 64);
  EXPECT_EQ(DateStampText(DateStampOf(LocalNow().date)) + "\r\n" + cut + "\r\n", Read(board_ + "/KAVEN001.USR"));
  const std::vector<std::string> events = LogEvents();
  ASSERT_LE(2u, events.size());
  EXPECT_EQ(" --- " + cut + " entered KAVEN", events[1]);
  std::string log = Read(board_ + "/KAVEN.LOG");
  for (size_t at; (at = log.find("\r\n")) != std::string::npos;) log.erase(at, 2);
  EXPECT_EQ(log.end(), std::find_if(log.begin(), log.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
}

// A board that listens for the door, and a caller on raw telnet: icons full of 0xFF arrive whole on both roads.
TEST_F(DeliveryE2eTest, BothRoadsOverTheDoorsOwnConnectionThroughTelnet) {
  for (const char* road : {"I", "D"}) {
    SCOPED_TRACE(road);
    std::error_code ec;
    std::filesystem::remove(board_ + "/KAVEN.LOG", ec);
    std::filesystem::remove(board_ + "/KAVEN001.USR", ec);
    std::filesystem::remove_all(receive_, ec);
    std::filesystem::create_directories(receive_);
    for (const std::string& name : kIcons) Write("ICONS/" + name, BytesFullOfIac(icon_size_ + name.size()));
    connect_back_ = true;
    door_args_ = {"KAVEN.CFG", "--line", "connect:127.0.0.1:{port}", "--telnet", "full"};
    CallerScript script = Holding({"ALPHA.ICN", "CHARLIE.ICN"});
    script.menu_keys = road;
    script.telnet = TelnetPeerOptions{};
    script.telnet->opening = std::string("\xff\xfd\x00\xff\xfb\x00", 6);  // DO and WILL BINARY at connect
    const Visit visit = Run(script);

    EXPECT_EQ(0, visit.status);
    EXPECT_TRUE(visit.report.door_hung_up);
    EXPECT_EQ(0, visit.report.telnet_bare_crs);
    std::vector<std::string> names = {"BRAVO.ICN", "DELTA.ICN"};
    if (road == std::string("I")) {
      EXPECT_EQ(std::vector<int>{0}, visit.report.rz_statuses);  // one batch
      EXPECT_EQ(names, Received());
      for (const std::string& name : names) {
        EXPECT_TRUE(BytesFullOfIac(icon_size_ + name.size()) == Read(receive_ + "/" + name)) << name << " changed";
      }
    } else {
      EXPECT_EQ(std::vector<int>{0}, visit.report.rz_statuses);
      for (const std::string& name : names) {
        std::string out;
        EXPECT_EQ(0, RunTool({"unzip", "-p", receive_ + "/ICONS.ZIP", name}, &out));
        EXPECT_TRUE(BytesFullOfIac(icon_size_ + name.size()) == out) << name << " changed";
      }
    }
    EXPECT_EQ(StampedRecord(), Read(board_ + "/KAVEN001.USR"));
    EXPECT_TRUE(VisitDirectories().empty());
  }
}

TEST_F(DeliveryE2eTest, CommandLineHelpBadValuesAndARefusedConnection) {
  const int nobody = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening: refuses
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, bind(nobody, reinterpret_cast<sockaddr*>(&address), length));
  getsockname(nobody, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string refused = "connect:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;
  } cases[] = {
      {{"--help"}, 0, {"--line connect:HOST:PORT", "--line fd:N", "--telnet full", "--one-query-at-a-time",
        "--check CONFIG-FILE"}},
      {{"KAVEN.CFG", "--telnet", "binary"}, 1, {"KAVEN: --telnet binary: not full, out or off"}},
      {{"KAVEN.CFG", "--line", refused},
       1,
       {"KAVEN: --line connect: cannot connect to 127.0.0.1:", ": Connection refused; the caller is taken as gone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const std::vector<std::string> argv = KavenCommand(c.args);
    std::string out;
    EXPECT_EQ(c.status, RunTool(argv, &out)) << out;
    for (const std::string& text : c.says) EXPECT_NE(std::string::npos, out.find(text)) << out;
  }
  close(nobody);
  EXPECT_FALSE(std::filesystem::exists(board_ + "/KAVEN.LOG"));  // no visit began
}

}  // namespace
