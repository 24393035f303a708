// Whole visits of the real door over a socketpair, with the simulated caller receiving by real rz.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/date_stamp.h"
#include "common/dos_files.h"
#include "tests/common/test_files.h"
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

std::string DropFile() {
  const char* const lines[] = {"COM1:", "38400", "8",       "1",          "38400", "Y",  "Y",  "Y",
                               "Y",     kCaller, "Nowhere", "555-0100",   "555-0100", "X", "30", "12",
                               "12-20-26", "3600", "60", "GR", "23", "Y"};
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

struct Visit {
  CallerReport report;
  int status = -1;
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
    return ReadWholeFile(path, &contents, &err) ? contents : "<absent>";
  }

  void WriteConfig(const std::string& archiver) {
    Write("KAVEN.CFG", "DOOR.SYS\r\nTest Board\r\nSam\r\nSysop\r\nICONS/\r\n*.ICN\r\n" + archiver + "\r\nICONS.ZIP\r\n");
  }

  Visit Run(CallerScript script) {
    script.receive_dir = receive_;
    script.idle_limit_ms = 20'000;
    Visit visit;
    int fd = -1;
    std::string err;
    const pid_t pid = StartDoor({KAVEN_BINARY, "KAVEN.CFG"}, board_, &fd, &err);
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

  /// Runs a program (no shell) and returns its exit status; *out gets its standard output.
  int RunTool(const std::vector<std::string>& argv, std::string* out) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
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
  EXPECT_EQ((std::vector<std::string>{"\r!|9\x1b" "07020000BRAVO.ICN<>" + line_end,
                                      "\r!|9\x1b" "07020000DELTA.ICN<>" + line_end}),
            visit.report.block_requests);
  EXPECT_EQ((std::vector<int>{0, 0}), visit.report.rz_statuses);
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
  } cases[] = {
      {"at the menu", CallerScript::HangUp::AtMenu, "I", {}},
      {"during an auto-install transfer", CallerScript::HangUp::DuringTransfer, "I",
       {" --- Automatically Installing Icons"}},
      {"during the archive transfer", CallerScript::HangUp::DuringTransfer, "D",
       {" --- Sending ICONS.ZIP To Remote"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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

TEST_F(DeliveryE2eTest, ExistingWorkDirectoryMovesTheVisitToTheNextSuffix) {
  std::filesystem::create_directory(board_ + "/WORK_000");
  Write("WORK_000/ALPHA.ICN", "another node's copy");
  const Visit visit = Run(Holding({"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN"}));
  EXPECT_EQ(0, visit.status);
  EXPECT_EQ(std::vector<std::string>{"DELTA.ICN"}, Received());
  EXPECT_EQ(std::vector<std::string>{"WORK_000"}, VisitDirectories());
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

}  // namespace
