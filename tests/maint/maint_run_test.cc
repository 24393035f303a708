#include "maint/maint_run.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <initializer_list>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/activity_log.h"
#include "tests/common/test_files.h"
#include "tests/maint/fake_maint_console.h"

namespace {

constexpr int32_t kToday = 20261220;

const std::string kBanner = "   KVMAINT v2.00\n   KAVEN Icon File Database Maintenance Utility\n"
                            "   Keeps the KAVEN icon list in step with the board's icon files\n" +
                            std::string(75, '\xCD') + "\n\n";
const std::string kOldLog = "earlier visits\r\n";
const std::string kNewLogHeader =
    LogSeparator + "\r\n KAVEN v2.00\r\n Activity log of the KAVEN icon update door and its KVMAINT utility\r\n" +
    " Log file created on mm-dd-yyyy at hh:mm:ss\r\n" + LogSeparator + "\r\n";

std::string Status(const std::string& text) { return "   \xFE " + text + "\n"; }

std::string LogLines(std::initializer_list<std::string> texts) {
  std::string lines;
  for (const std::string& text : texts) lines += " + mm-dd-yyyy, hh:mm:ss" + text + "\r\n";
  return lines;
}

const std::string kFinishedLog = LogLines({" --- KVMAINT Finished"}) + LogSeparator + "\r\n";

std::string Config(const std::string& icon_directory, const std::string& pattern) {
  return "DOOR.SYS\r\nTest Board\r\nMara\r\nVelt\r\n" + icon_directory + "\r\n" + pattern +
         "\r\nzip -j -q\r\nICONS.ZIP\r\n";
}

// Database lines "I<first>.ICN" to "I<last>.ICN".
std::string NumberedNames(int first, int last) {
  std::string lines;
  for (int i = first; i <= last; ++i) lines += "I" + std::to_string(i) + ".ICN\r\n";
  return lines;
}

struct MaintRunTest : testing::Test {
  void SetUp() override { ResetBoard(); }
  /// An empty icon directory, the usual configuration, a log of earlier visits, a one-entry database.
  void ResetBoard() {
    std::filesystem::remove_all(dir_.Path("ICONS"));
    std::filesystem::create_directory(dir_.Path("ICONS"));
    WriteTestFile(dir_.Path("KAVEN.CFG"), Config("ICONS/", "*.ICN"));
    WriteTestFile(dir_.Path("KAVEN.LOG"), kOldLog);
    Database("20240315\r\nA.ICN\r\n");
    std::filesystem::remove(dir_.Path("KAVEN.VER"));
    console_ = FakeMaintConsole();
  }
  void Icons(std::initializer_list<std::string> names) {
    for (const std::string& name : names) WriteTestFile(dir_.Path("ICONS/" + name), "icon");
  }
  void NumberedIcons(int first, int last) {
    for (int i = first; i <= last; ++i) Icons({"I" + std::to_string(i) + ".ICN"});
  }
  void Database(const std::string& contents) { WriteTestFile(dir_.Path("KAVEN.DAT"), contents); }
  std::string DatabaseNow() { return TestFileContents(dir_.Path("KAVEN.DAT")); }
  std::string LogNow() { return MaskLogTimes(TestFileContents(dir_.Path("KAVEN.LOG"))); }
  void Run() { completed_ = RunMaintenance(dir_.path_, kToday, &console_); }
  /// Run with a file size limit that stops the rewrite of a database of 300 entries half-written (as a full disk
  /// would) while the short log still grows.
  void RunWithFileSizeLimit(rlim_t bytes) {
    struct rlimit previous;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &previous));
    const auto previous_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = previous;
    limited.rlim_cur = bytes;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
    Run();
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previous_handler);
  }

  /// The console of a run that got through every step.
  static std::string CompletedConsole(int read, int found, int removed, int added, int written) {
    return kBanner + Status("Initializing Program") + "   \xFE Checking Database... " + std::to_string(read) +
           " Entries Found\n" + "   \xFE Checking Drive... " + std::to_string(found) + " Files Found\n" +
           Status("Comparing Database to Disk (Do Not Interrupt)") +
           (removed == 0 ? Status("All Icon Files Found")
                         : Status(std::to_string(removed) + " Icons Not Found on Disk... Removed From Database")) +
           Status("Cross Checking Disk With Database (Do Not Interrupt)") +
           (added == 0 ? Status("No New Icon Files Found")
                       : Status(std::to_string(added) + " New Icons Found on Disk...  Added to Database")) +
           Status("Re-Indexing Database... Done!") + "   \xFE  " + std::to_string(written) +
           "  Database Entries Processed\n" + Status("KVMAINT Finished");
  }
  static std::string CompletedLog(int read, int found, int removed, int added, int written) {
    return kOldLog +
           LogLines({" --- KVMAINT Initiated.", " --- " + std::to_string(read) + " Database Entries Found",
                     " --- " + std::to_string(found) + " Actual Files Found",
                     " --- " + std::to_string(removed) + " Database Entries Removed",
                     " --- " + std::to_string(added) + " Database Entries Added",
                     " --- " + std::to_string(written) + " Total Database Entries Processed"}) +
           kFinishedLog;
  }

  ScopedTempDir dir_;
  FakeMaintConsole console_;
  bool completed_ = false;  ///< what the last Run returned
};

}  // namespace

TEST_F(MaintRunTest, InStepDatabaseKeepsItsStampWithoutTheLeadingBlank) {
  Database(" 20240315\r\nBBSMENU.ICN\r\nFILES.ICN\r\n");
  Icons({"BBSMENU.ICN", "FILES.ICN"});
  Run();
  EXPECT_EQ(1, console_.prepared_);
  EXPECT_EQ(kBanner + Status("Initializing Program") + "   \xFE Checking Database... 2 Entries Found\n" +
                "   \xFE Checking Drive... 2 Files Found\n" + Status("Comparing Database to Disk (Do Not Interrupt)") +
                Status("All Icon Files Found") + Status("Cross Checking Disk With Database (Do Not Interrupt)") +
                Status("No New Icon Files Found") + Status("Re-Indexing Database... Done!") +
                "   \xFE  2  Database Entries Processed\n" + Status("KVMAINT Finished"),
            console_.shown_);
  EXPECT_EQ(kOldLog +
                LogLines({" --- KVMAINT Initiated.", " --- 2 Database Entries Found", " --- 2 Actual Files Found",
                          " --- 0 Database Entries Removed", " --- 0 Database Entries Added",
                          " --- 2 Total Database Entries Processed", " --- KVMAINT Finished"}) +
                LogSeparator + "\r\n",
            LogNow());
  EXPECT_EQ("20240315\r\nBBSMENU.ICN\r\nFILES.ICN\r\n", DatabaseNow());
  EXPECT_EQ(std::vector<std::string>{}, console_.problems_);
  EXPECT_TRUE(completed_);
}

TEST_F(MaintRunTest, ReconcilesTheListWithTheDisk) {
  const struct {
    const char* name;
    std::string database;
    std::initializer_list<std::string> files;
    std::string database_after;
    int read, found, removed, added, written;
    std::vector<std::pair<std::string, std::string>> twins = {};  ///< (left out, kept): named after the count
  } cases[] = {
      {"one gone, one new: the new name takes the freed place and today's stamp",
       "20240315\r\nA.ICN\r\nGONE.ICN\r\nC.ICN\r\n", {"A.ICN", "C.ICN", "NEW.ICN"},
       " 20261220\r\nA.ICN\r\nNEW.ICN\r\nC.ICN\r\n", 3, 3, 1, 1, 3},
      {"two gone, three new: two fill the freed places, the third is appended",
       "20240315\r\nX.ICN\r\nA.ICN\r\nY.ICN\r\n", {"A.ICN", "N1.ICN", "N2.ICN", "N3.ICN"},
       " 20261220\r\nN1.ICN\r\nA.ICN\r\nN2.ICN\r\nN3.ICN\r\n", 3, 4, 2, 3, 4},
      {"stamp line only: every file added in name order", "20240315\r\n", {"B.ICN", "A.ICN", "C.ICN"},
       " 20261220\r\nA.ICN\r\nB.ICN\r\nC.ICN\r\n", 0, 3, 0, 3, 3},
      {"only removals keep the old stamp as read", " 20240315\r\nA.ICN\r\nGONE.ICN\r\n", {"A.ICN"},
       "20240315\r\nA.ICN\r\n", 2, 1, 1, 0, 1},
      {"an empty line and a lower-case name are removed; the file's name fills the first place",
       "20240315\r\nA.ICN\r\n\r\nb.icn\r\n", {"A.ICN", "B.ICN"}, " 20261220\r\nA.ICN\r\nB.ICN\r\n", 3, 2, 2, 1, 2},
      {"a name listed twice with its file present stays twice", "20240315\r\nA.ICN\r\nA.ICN\r\n", {"A.ICN"},
       "20240315\r\nA.ICN\r\nA.ICN\r\n", 2, 1, 0, 0, 2},
      {"Ctrl-Z ends the list", "20240315\r\nA.ICN\r\n\x1a" "B.ICN\r\n", {"A.ICN"}, "20240315\r\nA.ICN\r\n", 1, 1,
       0, 0, 1},
      {"an LF-only database reads like its CR LF twin", "20240315\nA.ICN\n\nB.ICN\n", {"A.ICN", "B.ICN"},
       "20240315\r\nA.ICN\r\nB.ICN\r\n", 3, 2, 1, 0, 2},
      {"only the pattern's files count", "20240315\r\nA.ICN\r\nNOTES.TXT\r\n", {"A.ICN", "NOTES.TXT", "B.IC"},
       "20240315\r\nA.ICN\r\n", 2, 1, 1, 0, 1},
      // The terminals ignore case, so names that differ only in case would be one file there.
      {"three new case twins: the first found is added", "20240315\r\nA.ICN\r\n",
       {"A.ICN", "CASE.ICN", "Case.icn", "case.ICN"}, " 20261220\r\nA.ICN\r\nCASE.ICN\r\n", 1, 2, 0, 1, 2,
       {{"Case.icn", "CASE.ICN"}, {"case.ICN", "CASE.ICN"}}},
      {"a new case twin of a listed name is not added", "20240315\r\ncase.ICN\r\n", {"CASE.ICN", "case.ICN"},
       "20240315\r\ncase.ICN\r\n", 1, 1, 0, 0, 1, {{"CASE.ICN", "case.ICN"}}},
      {"a list holding case twins keeps the first", "20240315\r\nCase.icn\r\nA.ICN\r\nCASE.ICN\r\n",
       {"A.ICN", "CASE.ICN", "Case.icn"}, "20240315\r\nCase.icn\r\nA.ICN\r\n", 3, 2, 1, 0, 2,
       {{"CASE.ICN", "Case.icn"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBoard();
    Database(c.database);
    Icons(c.files);
    Run();
    EXPECT_EQ(c.database_after, DatabaseNow());
    std::string twin_console, twin_log;
    for (const auto& [twin, kept] : c.twins) {
      twin_console += Status("Not Added, Same Name as \"" + kept + "\" in Another Case: \"" + twin + "\"");
      twin_log += LogLines({" --- Not added, same name as \"" + kept + "\" in another case: \"" + twin + "\""});
    }
    std::string console = CompletedConsole(c.read, c.found, c.removed, c.added, c.written);
    const std::string after_drive = "Files Found\n";
    console.insert(console.find(after_drive) + after_drive.size(), twin_console);
    EXPECT_EQ(console, console_.shown_);
    std::string log = CompletedLog(c.read, c.found, c.removed, c.added, c.written);
    const std::string after_count = " Actual Files Found\r\n";
    log.insert(log.find(after_count) + after_count.size(), twin_log);
    EXPECT_EQ(log, LogNow());
  }
}

TEST_F(MaintRunTest, IconDirectoryForms) {
  const struct {
    const char* name;
    std::string config;  // "$DIR" stands for the door's directory
    std::string icon_path;
    std::string stored_name;
  } cases[] = {
      {"empty: the door's own directory", Config("", "*.ICN"), "A.ICN", "A.ICN"},
      {"absolute", Config("$DIR/ICONS/", "*.ICN"), "ICONS/A.ICN", "A.ICN"},
      {"without its closing slash: names in the parent that begin with it", Config("ICONS", "*.ICN"), "ICONSA.ICN",
       "ICONSA.ICN"},
      {"an LF-only configuration", "DOOR.SYS\nTest Board\nMara\nVelt\nICONS/\n*.ICN\nzip -j -q\nICONS.ZIP\n",
       "ICONS/A.ICN", "A.ICN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = c.config;
    if (const size_t at = config.find("$DIR"); at != std::string::npos) config.replace(at, 4, dir_.path_);
    ResetBoard();
    WriteTestFile(dir_.Path("KAVEN.CFG"), config);
    WriteTestFile(dir_.Path(c.icon_path), "icon");
    Database("20240315\r\n");
    Run();
    EXPECT_EQ(" 20261220\r\n" + c.stored_name + "\r\n", DatabaseNow());
    EXPECT_EQ(CompletedConsole(0, 1, 0, 1, 1), console_.shown_);
    std::filesystem::remove(dir_.Path(c.icon_path));
  }
}

TEST_F(MaintRunTest, MissingLogIsCreatedWithItsHeaderFirst) {
  std::filesystem::remove(dir_.Path("KAVEN.LOG"));
  Icons({"A.ICN"});
  Run();
  const std::string completed = CompletedConsole(1, 1, 0, 0, 1);
  EXPECT_EQ(kBanner + "\a" + Status("Creating New Log File") + completed.substr(kBanner.size()), console_.shown_);
  EXPECT_EQ(kNewLogHeader + CompletedLog(1, 1, 0, 0, 1).substr(kOldLog.size()), LogNow());
}

TEST_F(MaintRunTest, EveryAbortPathShowsItsLinesLogsOnceAndLeavesTheDatabase) {
  const std::string checking_database = "   \xFE Checking Database... 1 Entries Found\n";
  const std::string database_found = LogLines({" --- 1 Database Entries Found"});
  const std::string database_error =
      "\a\n" + Status("Error Accessing KAVEN.DAT File") + Status("Program Aborting") + Status("KVMAINT Finished");
  const std::string no_icons =
      "\a\n" + Status("No Icon Files Found on Disk!") + Status("Program Aborting") + Status("KVMAINT Finished");
  const std::string config_error =
      "\a" + Status("Error Accessing KAVEN.CFG File") + Status("Program Aborting") + Status("KVMAINT Finished");
  const struct {
    const char* name;
    std::function<void(MaintRunTest&)> arrange;
    std::string console_after_initializing;
    std::string log_after_start;  // before the finishing lines
    const char* problem_names;    // the file the sysop is told about
  } cases[] = {
      {"no KAVEN.CFG", [](MaintRunTest& t) { std::filesystem::remove(t.dir_.Path("KAVEN.CFG")); }, config_error,
       LogLines({" --- Program abort! (Error in KAVEN.CFG)"}), "KAVEN.CFG"},
      {"KAVEN.CFG of seven lines",
       [](MaintRunTest& t) { WriteTestFile(t.dir_.Path("KAVEN.CFG"), "1\r\n2\r\n3\r\n4\r\nICONS/\r\n*.ICN\r\n7\r\n"); },
       config_error, LogLines({" --- Program abort! (Error in KAVEN.CFG)"}), "KAVEN.CFG"},
      {"no KAVEN.DAT", [](MaintRunTest& t) { std::filesystem::remove(t.dir_.Path("KAVEN.DAT")); }, database_error,
       LogLines({" --- Program abort! (Error in KAVEN.DAT)"}), "KAVEN.DAT"},
      {"KAVEN.DAT without a stamp line", [](MaintRunTest& t) { t.Database("  \x1a" "20240315\r\n"); },
       database_error, LogLines({" --- Program abort! (Error in KAVEN.DAT)"}), "KAVEN.DAT"},
      {"KAVEN.DAT of 1001 entries", [](MaintRunTest& t) { t.Database("20240315\r\n" + NumberedNames(1, 1001)); },
       "   \xFE Checking Database..." + database_error, LogLines({" --- Program abort! (Error in KAVEN.DAT)"}),
       "KAVEN.DAT"},
      {"no matching file", [](MaintRunTest& t) { t.Icons({"A.TXT"}); },
       checking_database + "   \xFE Checking Drive..." + no_icons,
       database_found + LogLines({" --- Program abort! (No Icons Found on Disk)"}), "*.ICN"},
      {"no icon directory", [](MaintRunTest& t) { std::filesystem::remove_all(t.dir_.Path("ICONS")); },
       checking_database + "   \xFE Checking Drive..." + no_icons,
       database_found + LogLines({" --- Program abort! (No Icons Found on Disk)"}), "ICONS/"},
      {"a comma in line 3 moves the settings down one item",
       [](MaintRunTest& t) {
         t.Icons({"A.ICN"});
         WriteTestFile(t.dir_.Path("KAVEN.CFG"),
                       "DOOR.SYS\r\nBoard\r\nMara,Jo\r\nVelt\r\nICONS/\r\n*.ICN\r\nzip\r\nZ\r\n");
       },
       checking_database + "   \xFE Checking Drive..." + no_icons,
       database_found + LogLines({" --- Program abort! (No Icons Found on Disk)"}), "VeltICONS/"},
      {"1001 files", [](MaintRunTest& t) { t.NumberedIcons(1, 1001); },
       checking_database + "   \xFE Checking Drive..." + database_error,
       database_found + LogLines({" --- Program abort! (Error in KAVEN.DAT)"}), "*.ICN"},
      {"more than 1000 entries after merging",
       [](MaintRunTest& t) {
         std::string database = "20240315\r\n";
         for (int i = 0; i < 500; ++i) database += "DUP.ICN\r\n";
         t.Database(database + NumberedNames(1, 500));
         t.Icons({"DUP.ICN", "NEW.ICN"});
         t.NumberedIcons(1, 500);
       },
       "   \xFE Checking Database... 1000 Entries Found\n   \xFE Checking Drive... 502 Files Found\n" +
           Status("Comparing Database to Disk (Do Not Interrupt)") + Status("All Icon Files Found") +
           Status("Cross Checking Disk With Database (Do Not Interrupt)") +
           Status("1 New Icons Found on Disk...  Added to Database") + database_error,
       LogLines({" --- 1000 Database Entries Found", " --- 502 Actual Files Found", " --- 0 Database Entries Removed",
                 " --- 1 Database Entries Added", " --- Program abort! (Error in KAVEN.DAT)"}),
       "KAVEN.DAT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBoard();
    c.arrange(*this);
    const std::string database_before = DatabaseNow();
    Run();
    EXPECT_EQ(kBanner + Status("Initializing Program") + c.console_after_initializing, console_.shown_);
    EXPECT_EQ(kOldLog + LogLines({" --- KVMAINT Initiated."}) + c.log_after_start + kFinishedLog, LogNow());
    EXPECT_EQ(database_before, DatabaseNow());
    EXPECT_FALSE(completed_);
    ASSERT_EQ(1u, console_.problems_.size());
    EXPECT_NE(std::string::npos, console_.problems_[0].find(c.problem_names)) << console_.problems_[0];
  }
}

TEST_F(MaintRunTest, FailedRewriteKeepsTheDatabaseAndLeavesNoTemporaryFile) {
  // A file size limit stops the new database half-written (as a full disk would) while the short log still grows.
  const std::string database = "20240315\r\n" + NumberedNames(1, 300);
  Database(database);
  NumberedIcons(1, 301);
  RunWithFileSizeLimit(2048);

  EXPECT_EQ(kBanner + Status("Initializing Program") + "   \xFE Checking Database... 300 Entries Found\n" +
                "   \xFE Checking Drive... 301 Files Found\n" +
                Status("Comparing Database to Disk (Do Not Interrupt)") +
                Status("All Icon Files Found") + Status("Cross Checking Disk With Database (Do Not Interrupt)") +
                Status("1 New Icons Found on Disk...  Added to Database") + "   \xFE Re-Indexing Database... \a\n" +
                Status("Error Accessing KAVEN.DAT File") + Status("Program Aborting") + Status("KVMAINT Finished"),
            console_.shown_);
  EXPECT_EQ(kOldLog +
                LogLines({" --- KVMAINT Initiated.", " --- 300 Database Entries Found", " --- 301 Actual Files Found",
                          " --- 0 Database Entries Removed", " --- 1 Database Entries Added",
                          " --- Program abort! (Error in KAVEN.DAT)"}) +
                kFinishedLog,
            LogNow());
  EXPECT_EQ(database, DatabaseNow());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"ICONS", "KAVEN.CFG", "KAVEN.DAT", "KAVEN.LOG"}), names);
}

// The empty KAVEN.VER a failed run made for its lock goes again; one it found there is not its own and stays.
TEST_F(MaintRunTest, FailedRunRemovesOnlyTheEmptyVersionsFileItMade) {
  Database("20240315\r\n" + NumberedNames(1, 300));
  NumberedIcons(1, 301);
  WriteTestFile(dir_.Path("KAVEN.VER"), "");
  RunWithFileSizeLimit(2048);
  EXPECT_FALSE(completed_);
  EXPECT_EQ("", TestFileContents(dir_.Path("KAVEN.VER")));
}

TEST_F(MaintRunTest, UnusableFileNamesAreNamedAndNotAdded) {
  Icons({"A.ICN", "B,C.ICN", "D|E.ICN", "F\x1b.ICN", "G.ICN"});
  Run();
  const std::string completed = CompletedConsole(1, 2, 0, 1, 2);
  const std::string after_drive = "Files Found\n";
  const size_t split = completed.find(after_drive) + after_drive.size();
  EXPECT_EQ(completed.substr(0, split) + Status("Not Added, Unusable Name: \"B,C.ICN\"") +
                Status("Not Added, Unusable Name: \"D|E.ICN\"") + Status("Not Added, Unusable Name: \"F^[.ICN\"") +
                completed.substr(split),
            console_.shown_);
  EXPECT_EQ(kOldLog +
                LogLines({" --- KVMAINT Initiated.", " --- 1 Database Entries Found", " --- 2 Actual Files Found",
                          " --- Not added, unusable name: \"B,C.ICN\"", " --- Not added, unusable name: \"D|E.ICN\"",
                          " --- Not added, unusable name: \"F^[.ICN\"", " --- 0 Database Entries Removed",
                          " --- 1 Database Entries Added", " --- 2 Total Database Entries Processed"}) +
                kFinishedLog,
            LogNow());
  EXPECT_EQ(" 20261220\r\nA.ICN\r\nG.ICN\r\n", DatabaseNow());
}

TEST_F(MaintRunTest, OnlyUnusableFileNamesFindNoIcons) {
  Icons({"B,C.ICN"});
  Run();
  EXPECT_EQ(kBanner + Status("Initializing Program") + "   \xFE Checking Database... 1 Entries Found\n" +
                "   \xFE Checking Drive...\a\n" + Status("Not Added, Unusable Name: \"B,C.ICN\"") +
                Status("No Icon Files Found on Disk!") + Status("Program Aborting") + Status("KVMAINT Finished"),
            console_.shown_);
  EXPECT_EQ(kOldLog +
                LogLines({" --- KVMAINT Initiated.", " --- 1 Database Entries Found",
                          " --- Not added, unusable name: \"B,C.ICN\"",
                          " --- Program abort! (No Icons Found on Disk)"}) +
                kFinishedLog,
            LogNow());
  EXPECT_EQ("20240315\r\nA.ICN\r\n", DatabaseNow());
}

TEST_F(MaintRunTest, LogThatTakesNoLineIsNeverReplaced) {
  Icons({"A.ICN"});
  const struct {
    const char* name;
    std::function<void(const std::string&)> make_log;
  } cases[] = {
      {"a directory", [](const std::string& path) { std::filesystem::create_directory(path); }},
      {"a dangling link", [](const std::string& path) { std::filesystem::create_symlink("NOWHERE/KAVEN.LOG", path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir_.Path("KAVEN.LOG");
    std::filesystem::remove_all(log);
    c.make_log(log);
    console_ = FakeMaintConsole();
    Run();
    EXPECT_EQ(kBanner + "\a" + Status("Encountered Unknown Error") + Status("Program Aborting") +
                  Status("KVMAINT Finished"),
              console_.shown_);
    ASSERT_EQ(1u, console_.problems_.size());
    EXPECT_NE(std::string::npos, console_.problems_[0].find("KAVEN.LOG")) << console_.problems_[0];
    EXPECT_TRUE(std::filesystem::is_symlink(log) || std::filesystem::is_directory(log));
    EXPECT_EQ("20240315\r\nA.ICN\r\n", DatabaseNow());
    EXPECT_FALSE(completed_);
  }
  std::filesystem::remove_all(dir_.Path("KAVEN.LOG"));
}

TEST_F(MaintRunTest, LogThatCanBeNeitherOpenedNorCreatedEndsTheRunOnce) {
  const std::string nowhere = dir_.Path("GONE");
  RunMaintenance(nowhere, kToday, &console_);
  EXPECT_EQ(kBanner + "\a" + Status("Creating New Log File") + "\a" + Status("Encountered Unknown Error") +
                Status("Program Aborting") + Status("KVMAINT Finished"),
            console_.shown_);
  ASSERT_EQ(1u, console_.problems_.size());
  EXPECT_NE(std::string::npos, console_.problems_[0].find(nowhere + "/KAVEN.LOG")) << console_.problems_[0];
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

TEST_F(MaintRunTest, TemporaryFilesOfKilledWritersGoFirst) {
  Icons({"A.ICN"});
  WriteTestFile(dir_.Path(".KAVEN.DAT.4242-0.tmp"), "half a database");
  WriteTestFile(dir_.Path(".KAVEN001.USR.4243-1.tmp"), "half a record file");
  Run();
  EXPECT_EQ(CompletedConsole(1, 1, 0, 0, 1), console_.shown_);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path(".KAVEN.DAT.4242-0.tmp")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path(".KAVEN001.USR.4243-1.tmp")));
}

namespace {

struct MaintVersionsTest : MaintRunTest {
  std::string VersionsNow() { return TestFileContents(dir_.Path("KAVEN.VER")); }
  /// The size and modification time KAVEN.VER holds for name, with the date it holds, as "size,date".
  std::string Recorded(const std::string& name) {
    const std::string versions = VersionsNow();
    const size_t at = versions.find(name + ",");
    if (at == std::string::npos) return "<none>";
    const std::string line = versions.substr(at, versions.find("\r\n", at) - at);
    const size_t size_end = line.find(',', name.size() + 1);
    return line.substr(name.size() + 1, size_end - name.size() - 1) + "," + line.substr(line.rfind(',') + 1);
  }
  void RunMaintenanceAgain(int32_t today) { RunMaintenance(dir_.path_, today, &console_); }
  static int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }
  void Redraw(const std::string& name, const std::string& contents) {
    const std::string path = dir_.Path("ICONS/" + name);
    const auto before = std::filesystem::last_write_time(path);
    WriteTestFile(path, contents);
    std::filesystem::last_write_time(path, before + std::chrono::seconds(5));
  }
};

TEST_F(MaintVersionsTest, FirstRunChangesNoStampAndARedrawnFileRestampsTheDatabaseOnce) {
  Database("20240315\r\nA.ICN\r\nB.ICN\r\nC.ICN\r\n");
  Icons({"A.ICN", "B.ICN", "C.ICN"});

  Run();  // the first run knows no older versions
  EXPECT_EQ("20240315\r\nA.ICN\r\nB.ICN\r\nC.ICN\r\n", DatabaseNow());
  EXPECT_EQ("4,0", Recorded("B.ICN"));
  EXPECT_EQ(3, CountOf(VersionsNow(), "\r\n"));
  EXPECT_EQ(std::string::npos, LogNow().find("Changed"));

  const std::string versions = VersionsNow();
  RunMaintenanceAgain(20261219);  // nothing touched
  EXPECT_EQ("20240315\r\nA.ICN\r\nB.ICN\r\nC.ICN\r\n", DatabaseNow());
  EXPECT_EQ(versions, VersionsNow());

  Redraw("B.ICN", "ICON");        // same size, other bytes
  Redraw("C.ICN", "longer icon");
  RunMaintenanceAgain(kToday);
  EXPECT_EQ(" 20261220\r\nA.ICN\r\nB.ICN\r\nC.ICN\r\n", DatabaseNow());
  EXPECT_EQ("4,0", Recorded("A.ICN"));
  EXPECT_EQ("4,20261220", Recorded("B.ICN"));
  EXPECT_EQ("11,20261220", Recorded("C.ICN"));
  EXPECT_NE(std::string::npos, console_.shown_.find(Status("No New Icon Files Found") +
                                                    Status("2 Icon Files Changed Since the Last Run")));
  EXPECT_NE(std::string::npos, LogNow().find(LogLines({" --- 0 Database Entries Added",
                                                       " --- 2 Icon Files Changed Since the Last Run",
                                                       " --- 3 Total Database Entries Processed"})));

  RunMaintenanceAgain(20261221);  // the change is recorded once, with its date
  EXPECT_EQ("20261220\r\nA.ICN\r\nB.ICN\r\nC.ICN\r\n", DatabaseNow());
  EXPECT_EQ("4,20261220", Recorded("B.ICN"));
  EXPECT_EQ(1, CountOf(LogNow(), "Icon Files Changed"));
}

// Sizes and times go from stat to KAVEN.VER and back as 64-bit numbers, on 32-bit machines too: an icon dated 2040
// (past a 32-bit time_t) and one larger than 4 GB (sparse) keep their exact versions, and a change of one
// nanosecond is seen.
TEST_F(MaintVersionsTest, IconDated2040AndIconOver4GbKeepTheirExactVersions) {
  Database("20240315\r\nA.ICN\r\nBIG.ICN\r\n");
  Icons({"A.ICN"});
  timespec in_2040[2] = {{2214000000, 123456789}, {2214000000, 123456789}};  // 2040-02-28, 00:00:00.123456789 UTC
  ASSERT_EQ(0, utimensat(AT_FDCWD, dir_.Path("ICONS/A.ICN").c_str(), in_2040, 0));
  Icons({"BIG.ICN"});
  ASSERT_EQ(0, truncate(dir_.Path("ICONS/BIG.ICN").c_str(), 5'000'000'000)) << "cannot make the big icon";
  Run();
  const std::string versions = VersionsNow();
  EXPECT_NE(std::string::npos, versions.find("A.ICN,4,2214000000123456789,0\r\n")) << versions;
  EXPECT_NE(std::string::npos, versions.find("BIG.ICN,5000000000,")) << versions;

  RunMaintenanceAgain(20261221);  // read back: nothing changed
  EXPECT_EQ(versions, VersionsNow());
  EXPECT_EQ("20240315\r\nA.ICN\r\nBIG.ICN\r\n", DatabaseNow());

  in_2040[1].tv_nsec += 1;
  ASSERT_EQ(0, utimensat(AT_FDCWD, dir_.Path("ICONS/A.ICN").c_str(), in_2040, 0));
  RunMaintenanceAgain(kToday);
  EXPECT_NE(std::string::npos, VersionsNow().find("A.ICN,4,2214000000123456790,20261220\r\n")) << VersionsNow();
  EXPECT_EQ("5000000000,0", Recorded("BIG.ICN"));
}

TEST_F(MaintVersionsTest, DamagedVersionsFileLeavesTheDatabaseAndTheFile) {
  Icons({"A.ICN", "NEW.ICN"});
  WriteTestFile(dir_.Path("KAVEN.VER"), "A.ICN,4,notatime,0\r\n");
  Run();
  EXPECT_EQ("20240315\r\nA.ICN\r\n", DatabaseNow());
  EXPECT_EQ("A.ICN,4,notatime,0\r\n", VersionsNow());
  ASSERT_EQ(1u, console_.problems_.size());
  EXPECT_NE(std::string::npos, console_.problems_[0].find("KAVEN.VER: line 1"));
  EXPECT_NE(std::string::npos, LogNow().find(" --- Program abort! (Error in KAVEN.DAT)"));
}

}  // namespace
