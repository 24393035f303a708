/*
 * Runs the icon maintenance on a small board laid out in the fixture's directory and compares what
 * it leaves behind with exact texts: the database, the log and the console lines, and in some
 * tests the problems it reports. A test arranges files first, then runs, then compares. The tables
 * reset the board before each case, because all cases of a table work in one directory. The last
 * two tests use a second fixture and run on the same board with KAVEN.VER, the file that remembers
 * each icon's size and the date it last changed.
 */
#include "maint/maint_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "tests/maint/maint_run_fixture.h"

// The blank before the stamp belongs to the input only. Nothing is added here, so the old date is
// kept and written back trimmed; a run that adds a name writes the new date with a blank in front,
// as the table below shows.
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
  // The run appends, so the old log must still stand in front. LogNow() masks the date and time of
  // the log lines, which lets these texts be compared whole.
  EXPECT_EQ(kOldLog +
                LogLines({" --- KVMAINT Initiated.", " --- 2 Database Entries Found", " --- 2 Actual Files Found",
                          " --- 0 Database Entries Removed", " --- 0 Database Entries Added",
                          " --- 2 Total Database Entries Processed", " --- KVMAINT Finished"}) +
                LogSeparator + "\r\n",
            LogNow());
  // The file is rewritten even when list and disk agree, which is how the blank disappears.
  EXPECT_EQ("20240315\r\nBBSMENU.ICN\r\nFILES.ICN\r\n", DatabaseNow());
  EXPECT_EQ(std::vector<std::string>{}, console_.problems_);
  EXPECT_TRUE(completed_);
}

// Each case gives a list and the files on disk and expects the exact merged list. A name without a
// file is taken out and its place goes to the next new name, in name order; new names left over go
// to the end. With X, A, Y listed and A, N1, N2, N3 on disk, N1 takes X's place, N2 takes Y's, and
// N3 is appended. The stamp changes only when a name is added, not for removals alone.
TEST_F(MaintRunTest, ReconcilesTheListWithTheDisk) {
  const struct {
    const char* name;
    std::string database;
    std::initializer_list<std::string> files;
    std::string database_after;
    // The counts the run reports. In each case written equals read minus removed plus added, as in
    // 3 - 2 + 3 = 4 for the second. An empty line between names counts as an entry read and then
    // as one removed. Files outside the pattern and case twins left out do not count as found.
    int read, found, removed, added, written;
    // Must stand in the order in which the run reports the twins, since the expected lines are
    // built in this order. Most cases leave it out and get the empty default.
    std::vector<std::pair<std::string, std::string>> twins = {};  ///< (left out, kept): named after the count
  } cases[] = {
      {"one gone, one new: the new name takes the freed place and today's stamp",
       "20240315\r\nA.ICN\r\nGONE.ICN\r\nC.ICN\r\n",
       {"A.ICN", "C.ICN", "NEW.ICN"},
       " 20261220\r\nA.ICN\r\nNEW.ICN\r\nC.ICN\r\n",
       3,
       3,
       1,
       1,
       3},
      {"two gone, three new: two fill the freed places, the third is appended",
       "20240315\r\nX.ICN\r\nA.ICN\r\nY.ICN\r\n",
       {"A.ICN", "N1.ICN", "N2.ICN", "N3.ICN"},
       " 20261220\r\nN1.ICN\r\nA.ICN\r\nN2.ICN\r\nN3.ICN\r\n",
       3,
       4,
       2,
       3,
       4},
      {"stamp line only: every file added in name order",
       "20240315\r\n",
       {"B.ICN", "A.ICN", "C.ICN"},
       " 20261220\r\nA.ICN\r\nB.ICN\r\nC.ICN\r\n",
       0,
       3,
       0,
       3,
       3},
      {"only removals keep the old stamp as read",
       " 20240315\r\nA.ICN\r\nGONE.ICN\r\n",
       {"A.ICN"},
       "20240315\r\nA.ICN\r\n",
       2,
       1,
       1,
       0,
       1},
      {"an empty line and a lower-case name are removed; the file's name fills the first place",
       "20240315\r\nA.ICN\r\n\r\nb.icn\r\n",
       {"A.ICN", "B.ICN"},
       " 20261220\r\nA.ICN\r\nB.ICN\r\n",
       3,
       2,
       2,
       1,
       2},
      {"a name listed twice with its file present stays twice",
       "20240315\r\nA.ICN\r\nA.ICN\r\n",
       {"A.ICN"},
       "20240315\r\nA.ICN\r\nA.ICN\r\n",
       2,
       1,
       0,
       0,
       2},
      {"Ctrl-Z ends the list",
       "20240315\r\nA.ICN\r\n\x1a"
       "B.ICN\r\n",
       {"A.ICN"},
       "20240315\r\nA.ICN\r\n",
       1,
       1,
       0,
       0,
       1},
      {"an LF-only database reads like its CR LF twin",
       "20240315\nA.ICN\n\nB.ICN\n",
       {"A.ICN", "B.ICN"},
       "20240315\r\nA.ICN\r\nB.ICN\r\n",
       3,
       2,
       1,
       0,
       2},
      {"only the pattern's files count",
       "20240315\r\nA.ICN\r\nNOTES.TXT\r\n",
       {"A.ICN", "NOTES.TXT", "B.IC"},
       "20240315\r\nA.ICN\r\n",
       2,
       1,
       1,
       0,
       1},
      // The terminals ignore case, so names that differ only in case would be one file there.
      {"three new case twins: the first found is added",
       "20240315\r\nA.ICN\r\n",
       {"A.ICN", "CASE.ICN", "Case.icn", "case.ICN"},
       " 20261220\r\nA.ICN\r\nCASE.ICN\r\n",
       1,
       2,
       0,
       1,
       2,
       {{"Case.icn", "CASE.ICN"}, {"case.ICN", "CASE.ICN"}}},
      {"a new case twin of a listed name is not added",
       "20240315\r\ncase.ICN\r\n",
       {"CASE.ICN", "case.ICN"},
       "20240315\r\ncase.ICN\r\n",
       1,
       1,
       0,
       0,
       1,
       {{"CASE.ICN", "case.ICN"}}},
      {"a list holding case twins keeps the first",
       "20240315\r\nCase.icn\r\nA.ICN\r\nCASE.ICN\r\n",
       {"A.ICN", "CASE.ICN", "Case.icn"},
       "20240315\r\nCase.icn\r\nA.ICN\r\n",
       3,
       2,
       1,
       0,
       2,
       {{"CASE.ICN", "Case.icn"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Case twins cannot lie side by side where names fold case (Windows).
    if (!c.twins.empty() && NamesFoldCase(dir_.path_)) continue;
    // Earlier cases leave icons, a database and log lines in the same directory; they would upset
    // the counts of this one.
    ResetBoard();
    Database(c.database);
    Icons(c.files);
    Run();
    EXPECT_EQ(c.database_after, DatabaseNow());
    std::string twin_console, twin_log;
    // Each twin left out is named together with the spelling that was kept, once on the console
    // and once in the log.
    for (const auto& [twin, kept] : c.twins) {
      twin_console += Status("Not Added, Same Name as \"" + kept + "\" in Another Case: \"" + twin + "\"");
      twin_log += LogLines({" --- Not added, same name as \"" + kept + "\" in another case: \"" + twin + "\""});
    }
    std::string console = CompletedConsole(c.read, c.found, c.removed, c.added, c.written);
    const std::string after_drive = "Files Found\n";
    // The twin lines belong directly after the drive count, before the comparing starts. The
    // search takes the first "Files Found", which is the count line; "All Icon Files Found" comes
    // later in the text.
    console.insert(console.find(after_drive) + after_drive.size(), twin_console);
    EXPECT_EQ(console, console_.shown_);
    std::string log = CompletedLog(c.read, c.found, c.removed, c.added, c.written);
    const std::string after_count = " Actual Files Found\r\n";
    // The same place in the log, whose lines end in CR LF where the console's end in LF alone.
    // With no twins an empty string is inserted and the text stays as it was.
    log.insert(log.find(after_count) + after_count.size(), twin_log);
    EXPECT_EQ(log, LogNow());
  }
}

// The directory setting is put in front of the file name as plain text. "ICONS" without a slash
// therefore matches ICONSA.ICN beside the directory, and the name is stored whole, while "ICONS/"
// matches files inside it and stores the name without the directory.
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
    // The test directory's path takes the place of the four characters of "$DIR"; the other
    // configurations have no such mark and are used as they stand.
    if (const size_t at = config.find("$DIR"); at != std::string::npos) config.replace(at, 4, dir_.path_);
    ResetBoard();
    // Written after the reset, so that this configuration is the one the run reads.
    WriteTestFile(dir_.Path("KAVEN.CFG"), config);
    WriteTestFile(dir_.Path(c.icon_path), "icon");
    // With only a stamp line, the one icon is sure to be new. Its stored name then shows in the
    // database, and the counts are 0 read, 1 found, 0 removed, 1 added and 1 written.
    Database("20240315\r\n");
    Run();
    EXPECT_EQ(" 20261220\r\n" + c.stored_name + "\r\n", DatabaseNow());
    EXPECT_EQ(CompletedConsole(0, 1, 0, 1, 1), console_.shown_);
    // Each form is to find its own file alone, so none is left for the next.
    std::filesystem::remove(dir_.Path(c.icon_path));
  }
}

// The default database lists A.ICN alone, so with that file on disk the run itself has nothing to
// change and only the log's treatment differs from an ordinary run.
TEST_F(MaintRunTest, MissingLogIsCreatedWithItsHeaderFirst) {
  std::filesystem::remove(dir_.Path("KAVEN.LOG"));
  Icons({"A.ICN"});
  Run();
  const std::string completed = CompletedConsole(1, 1, 0, 0, 1);
  // The bell and the notice come between the banner and the first status line, because the log is
  // opened before the other work begins.
  EXPECT_EQ(kBanner + "\a" + Status("Creating New Log File") + completed.substr(kBanner.size()), console_.shown_);
  // CompletedLog() begins with the old log's text, which a newly created file cannot hold; it is
  // cut off and the header put in its place.
  EXPECT_EQ(kNewLogHeader + CompletedLog(1, 1, 0, 0, 1).substr(kOldLog.size()), LogNow());
}

// A log that a power cut left torn (a line cut short, perhaps with NUL bytes to its block's end) keeps what it
// holds and the run's lines start on a line of their own; one left empty is a new log, header first.
TEST_F(MaintRunTest, TornOrEmptyLogGetsWholeLinesAndAHeader) {
  // The fragment has no line end. Without one supplied by the run, its first line would be glued
  // to this text.
  std::string torn_block = kOldLog + " + 01-04-2027, 12:45:57 --- KA";
  // Fills the rest of the 4096 bytes with NULs behind the fragment. They are kept in the log, and
  // the line end is written after them.
  torn_block.resize(4096, '\0');
  const std::string completed_log = CompletedLog(1, 1, 0, 0, 1).substr(kOldLog.size());
  const std::string completed = CompletedConsole(1, 1, 0, 0, 1);
  const struct {
    const char* name;
    std::string before;
    std::string after;
    std::string console;
  } cases[] = {
      {"a fragment", kOldLog + " + 01-04-2027, 12:45:57 --- KA",
       kOldLog + " + mm-dd-yyyy, hh:mm:ss --- KA\r\n" + completed_log, completed},
      {"a fragment and NUL bytes", torn_block, MaskLogTimes(torn_block) + "\r\n" + completed_log, completed},
      {"empty", "", kNewLogHeader + completed_log,
       kBanner + "\a" + Status("Creating New Log File") + completed.substr(kBanner.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBoard();
    WriteTestFile(dir_.Path("KAVEN.LOG"), c.before);
    Icons({"A.ICN"});
    Run();
    EXPECT_TRUE(completed_);
    EXPECT_EQ(c.console, console_.shown_);
    EXPECT_EQ(c.after, LogNow());
  }
}

// A run that aborts leaves the database as it was, does not count as completed, reports exactly
// one problem and still writes its finishing lines. The cases differ in how far the run got, which
// shows in the console and log lines that precede the abort.
TEST_F(MaintRunTest, EveryAbortPathShowsItsLinesLogsOnceAndLeavesTheDatabase) {
  const std::string checking_database = "   \xFE Checking Database... 1 Entries Found\n";
  const std::string database_found = LogLines({" --- 1 Database Entries Found"});
  // The line feed after the bell breaks off a "Checking" line that is still open. It is sent as
  // well when KAVEN.DAT cannot be read at all and no such line was begun; the configuration error
  // has only the bell.
  const std::string database_error =
      "\a\n" + Status("Error Accessing KAVEN.DAT File") + Status("Program Aborting") + Status("KVMAINT Finished");
  const std::string no_icons =
      "\a\n" + Status("No Icon Files Found on Disk!") + Status("Program Aborting") + Status("KVMAINT Finished");
  const std::string config_error =
      "\a" + Status("Error Accessing KAVEN.CFG File") + Status("Program Aborting") + Status("KVMAINT Finished");
  const struct {
    const char* name;
    // Called after the board's reset, so it spoils a fresh, working board in just one respect.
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
      {"KAVEN.DAT without a stamp line",
       [](MaintRunTest& t) {
         // Ctrl-Z ends the text after the two blanks, so the date behind it is not read and the
         // first line holds no stamp.
         t.Database(
             "  \x1a"
             "20240315\r\n");
       },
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
         // The list starts exactly at the limit: 500 times DUP.ICN and 500 numbered names make
         // 1000 entries, which are accepted. On disk are DUP, NEW and the 500 numbered files, 502
         // in all. Every entry has its file, so no place becomes free, and NEW.ICN would be entry
         // 1001. The console has already announced the addition by then, but the file is not
         // written.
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
    // Read after arranging, since several cases change or remove KAVEN.DAT themselves.
    const std::string database_before = DatabaseNow();
    Run();
    EXPECT_EQ(kBanner + Status("Initializing Program") + c.console_after_initializing, console_.shown_);
    EXPECT_EQ(kOldLog + LogLines({" --- KVMAINT Initiated."}) + c.log_after_start + kFinishedLog, LogNow());
    EXPECT_EQ(database_before, DatabaseNow());
    EXPECT_FALSE(completed_);
    // An assertion that stops the test, because the next line reads the first problem and there
    // may be none.
    ASSERT_EQ(1u, console_.problems_.size());
    EXPECT_NE(std::string::npos, console_.problems_[0].find(c.problem_names)) << console_.problems_[0];
  }
}

// The name matches the pattern but holds a comma, so it is reported and not counted as found. With
// no other file the run ends as for an empty disk. It stops before comparing, so A.ICN stays
// listed although its file is missing.
TEST_F(MaintRunTest, OnlyUnusableFileNamesFindNoIcons) {
  Icons({"B,C.ICN"});
  Run();
  EXPECT_EQ(kBanner + Status("Initializing Program") + "   \xFE Checking Database... 1 Entries Found\n" +
                "   \xFE Checking Drive...\a\n" + Status("Not Added, Unusable Name: \"B,C.ICN\"") +
                Status("No Icon Files Found on Disk!") + Status("Program Aborting") + Status("KVMAINT Finished"),
            console_.shown_);
  EXPECT_EQ(
      kOldLog +
          LogLines({" --- KVMAINT Initiated.", " --- 1 Database Entries Found",
                    " --- Not added, unusable name: \"B,C.ICN\"", " --- Program abort! (No Icons Found on Disk)"}) +
          kFinishedLog,
      LogNow());
  EXPECT_EQ("20240315\r\nA.ICN\r\n", DatabaseNow());
}

// The door's directory does not exist, so creating the log fails just as opening it did. The run
// ends before "Initializing Program", with one problem naming the full path, and must not create
// the directory on its way.
TEST_F(MaintRunTest, LogThatCanBeNeitherOpenedNorCreatedEndsTheRunOnce) {
  const std::string nowhere = dir_.Path("GONE");
  // Called directly in order to pass a directory other than the fixture's.
  RunMaintenance(nowhere, kToday, &console_);
  EXPECT_EQ(kBanner + "\a" + Status("Creating New Log File") + "\a" + Status("Encountered Unknown Error") +
                Status("Program Aborting") + Status("KVMAINT Finished"),
            console_.shown_);
  ASSERT_EQ(1u, console_.problems_.size());
  EXPECT_NE(std::string::npos, console_.problems_[0].find(nowhere + "/KAVEN.LOG")) << console_.problems_[0];
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

// Leftover temporary files are removed without a word on the console, both for the database this
// run writes and for a user record file. The test sees only that they are gone afterwards, not at
// what moment.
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

// Four runs on one board. The first only records what it finds, the second finds no change, the
// third finds two redrawn icons and restamps the database, and the fourth must not report them
// again.
TEST_F(MaintVersionsTest, FirstRunChangesNoStampAndARedrawnFileRestampsTheDatabaseOnce) {
  Database("20240315\r\nA.ICN\r\nB.ICN\r\nC.ICN\r\n");
  Icons({"A.ICN", "B.ICN", "C.ICN"});

  Run();  // the first run knows no older versions
  EXPECT_EQ("20240315\r\nA.ICN\r\nB.ICN\r\nC.ICN\r\n", DatabaseNow());
  // Recorded() gives the size and the date of the last change; 0 stands for no change seen yet.
  // Without older versions to compare with, the first run must not take every icon for a changed
  // one.
  EXPECT_EQ("4,0", Recorded("B.ICN"));
  EXPECT_EQ(3, CountOf(VersionsNow(), "\r\n"));
  EXPECT_EQ(std::string::npos, LogNow().find("Changed"));

  const std::string versions = VersionsNow();
  // Another date than the stamp's, so a restamp made by mistake would show in the database.
  RunMaintenanceAgain(20261219);  // nothing touched
  EXPECT_EQ("20240315\r\nA.ICN\r\nB.ICN\r\nC.ICN\r\n", DatabaseNow());
  EXPECT_EQ(versions, VersionsNow());

  // The size stays at 4 bytes, so a comparison of sizes alone would miss this change; the next one
  // also changes the size, to 11.
  Redraw("B.ICN", "ICON");  // same size, other bytes
  Redraw("C.ICN", "longer icon");
  RunMaintenanceAgain(kToday);
  // No name was added, yet the stamp is new and has its leading blank: a changed icon counts as
  // news just as an added one does.
  EXPECT_EQ(" 20261220\r\nA.ICN\r\nB.ICN\r\nC.ICN\r\n", DatabaseNow());
  EXPECT_EQ("4,0", Recorded("A.ICN"));
  EXPECT_EQ("4,20261220", Recorded("B.ICN"));
  EXPECT_EQ("11,20261220", Recorded("C.ICN"));
  EXPECT_NE(std::string::npos, console_.shown_.find(Status("No New Icon Files Found") +
                                                    Status("2 Icon Files Changed Since the Last Run")));
  EXPECT_NE(std::string::npos,
            LogNow().find(LogLines({" --- 0 Database Entries Added", " --- 2 Icon Files Changed Since the Last Run",
                                    " --- 3 Total Database Entries Processed"})));

  // The stamp keeps the date of the third run and only loses its blank, as on any run that brings
  // nothing new.
  RunMaintenanceAgain(20261221);  // the change is recorded once, with its date
  EXPECT_EQ("20261220\r\nA.ICN\r\nB.ICN\r\nC.ICN\r\n", DatabaseNow());
  EXPECT_EQ("4,20261220", Recorded("B.ICN"));
  // The log has grown over all four runs, so a single mention proves that the fourth did not
  // repeat the message.
  EXPECT_EQ(1, CountOf(LogNow(), "Icon Files Changed"));
}

TEST_F(MaintVersionsTest, DamagedVersionsFileLeavesTheDatabaseAndTheFile) {
  Icons({"A.ICN", "NEW.ICN"});
  WriteTestFile(dir_.Path("KAVEN.VER"), "A.ICN,4,notatime,0\r\n");
  Run();
  EXPECT_EQ("20240315\r\nA.ICN\r\n", DatabaseNow());
  EXPECT_EQ("A.ICN,4,notatime,0\r\n", VersionsNow());
  ASSERT_EQ(1u, console_.problems_.size());
  EXPECT_NE(std::string::npos, console_.problems_[0].find("KAVEN.VER: line 1"));
  // The abort names the file at fault, as its problem line does.
  EXPECT_NE(std::string::npos, LogNow().find(" --- Program abort! (Error in KAVEN.VER)"));
  EXPECT_EQ(std::string::npos, LogNow().find("KAVEN.DAT"));
}

}  // namespace
