// kaven --check: a sound board passes; each fault of a broken one is named in one line with what to do.
#include "door/board_check.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file_lock.h"
#include "tests/door/board_fixture.h"

namespace {

/// The fixture's board made whole for the check: a configuration file, a drop file, and zip on a path of its own, so
/// no case depends on what the machine has installed.
struct CheckedBoard : Board {
  CheckedBoard() {
    WriteConfig("DOOR.SYS\r\nTest Board\r\nSam\r\nSysop\r\n" + config_rest_);
    WriteFile("DOOR.SYS", "COM1:\r\n19200\r\n8\r\n1\r\nN\r\nY\r\nY\r\nY\r\nAnytown\r\nJohn Smith\r\n");
    std::filesystem::create_directory(bin_.path_ + "/bin");
    Program("zip");
    spec_.config_path = "KAVEN.CFG";
    spec_.door_dir = dir_;
    spec_.path_list = bin_.path_ + "/bin";
  }
  void WriteConfig(const std::string& contents) const { WriteFile("KAVEN.CFG", contents); }
  /// Work folders as a killed visit leaves them: no live lock holds them.
  void MakePairs(const std::vector<std::string>& suffixes) const {
    for (const std::string& suffix : suffixes) {
      std::filesystem::create_directory(dir_ + "/WORK" + suffix);
      std::filesystem::create_directory(dir_ + "/SEND" + suffix);
    }
  }
  void Program(const std::string& name) const {
    const std::string path = bin_.path_ + "/bin/" + name;
    WriteTestFile(path, "#!/bin/sh\n");
    chmod(path.c_str(), 0755);
  }
  int Check() {
    out_.clear();
    return CheckBoard(spec_, &out_);
  }
  std::vector<std::string> Problems() const {
    std::vector<std::string> problems;
    for (size_t at = 0; (at = out_.find("PROBLEM: ", at)) != std::string::npos; at = out_.find('\n', at)) {
      problems.push_back(out_.substr(at, out_.find('\n', at) - at));
    }
    return problems;
  }

  ScopedTempDir bin_;
  BoardCheckSpec spec_;
  std::string out_;
};

struct BoardCheckTest : testing::Test, CheckedBoard {};

TEST_F(BoardCheckTest, SoundBoardPasses) {
  WriteRecords(1, NumberedCallers(3, " 20261201"));
  EXPECT_EQ(0, Check());
  EXPECT_EQ("ok: configuration " + dir_ + "/KAVEN.CFG: 8 lines, every one usable\n"
            "ok: drop file " + dir_ + "/DOOR.SYS names the caller \"John Smith\"\n"
            "ok: icon directory " + icon_dir_ + ": 2 files match *.ICN\n"
            "ok: KAVEN.DAT lists 2 icons, in step with the icon directory\n"
            "ok: record files: 3 callers in 1 of 5 files\n"
            "ok: archiver: " + bin_.path_ + "/bin/zip\n"
            "ok: the door's directory " + dir_ + " is writable\n"
            "ok: file locks work in the door's directory\n"
            "ok: nothing is left behind by killed visits or writers\n"
            "kaven --check: no problem found\n",
            out_);
}

TEST_F(BoardCheckTest, EachFaultOfABrokenBoardIsNamedInOneLine) {
  const std::string door_lines = "\r\nTest Board\r\nSam\r\nSysop\r\n";
  struct Case {
    const char* fault;
    std::function<void(CheckedBoard&)> break_board;
    std::string named;  ///< what the one problem line says
  } cases[] = {
      {"no configuration file", [](CheckedBoard& b) { b.RemoveFile("KAVEN.CFG"); },
       "configuration: $DIR/KAVEN.CFG: cannot open: No such file or directory"},
      {"a configuration of seven lines",
       [&](CheckedBoard& b) { b.WriteConfig("DOOR.SYS" + door_lines + b.icon_dir_ + "\r\n*.ICN\r\nzip\r\n"); },
       "line 8 (ArchiveName) is missing"},
      {"GTUSER.BBS's two lines and then only three",
       [&](CheckedBoard& b) {
         b.WriteFile("GTUSER.BBS", "B\r\nJOHN\r\nDOE\r\n");
         b.WriteConfig("GTUSER.BBS" + door_lines + "1\r\n2\r\n" + b.icon_dir_ + "\r\n*.ICN\r\nzip\r\n");
       },
       "line 10 (ArchiveName) is missing"},
      {"a drop file without a caller", [](CheckedBoard& b) { b.WriteFile("DOOR.SYS", std::string(10, '\n')); },
       "no caller name in it"},
      {"no icon directory",
       [](CheckedBoard& b) { std::filesystem::remove_all(b.icon_dir_); },
       "line 5: IconDirectory \"$DIR/ICONS/\": No such file or directory"},
      {"an icon directory without its \"/\"",
       [&](CheckedBoard& b) { b.WriteConfig("DOOR.SYS" + door_lines + b.dir_ + "/ICONS\r\n*.ICN\r\nzip\r\nI.ZIP\r\n"); },
       "does not end with \"/\""},
      {"an empty pattern",
       [&](CheckedBoard& b) { b.WriteConfig("DOOR.SYS" + door_lines + b.icon_dir_ + "\r\n\"\"\r\nzip\r\nI.ZIP\r\n"); },
       "line 6: IconFilePattern \"\" is not a file-name pattern"},
      {"a pattern that matches nothing",
       [&](CheckedBoard& b) { b.WriteConfig("DOOR.SYS" + door_lines + b.icon_dir_ + "\r\n*.RIP\r\nzip\r\nI.ZIP\r\n"); },
       "no file matches *.RIP"},
      {"an archive name with a directory",
       [&](CheckedBoard& b) { b.WriteConfig("DOOR.SYS" + door_lines + b.icon_dir_ + "\r\n*.ICN\r\nzip\r\n../I.ZIP\r\n"); },
       "line 8: ArchiveName \"../I.ZIP\" is not a plain file name"},
      {"no KAVEN.DAT", [](CheckedBoard& b) { b.RemoveFile("KAVEN.DAT"); },
       "KAVEN.DAT: cannot open: No such file or directory; make it holding a stamp line"},
      {"KAVEN.DAT behind the icon directory", [](CheckedBoard& b) { b.WriteIcon("NEW.ICN", "new"); },
       "not in step with the icon directory (entries without their file there: 0, files there not listed: 1); run "
       "kvmaint"},
      {"a case twin in the icon directory", [](CheckedBoard& b) { b.WriteIcon("alpha.icn", "twin"); },
       "1 icon files differ from another only in case (\"alpha.icn\")"},
      {"a damaged record file", [](CheckedBoard& b) { b.WriteFile("KAVEN002.USR", "20261201\r\n"); },
       "KAVEN002.USR: ends inside a record"},
      {"the archiver missing", [](CheckedBoard& b) { std::filesystem::remove(b.bin_.path_ + "/bin/zip"); },
       "line 7: the archiver zip is not on PATH"},
      {"a door directory nobody may write to", [](CheckedBoard& b) { chmod(b.dir_.c_str(), 0555); },
       "the door's directory $DIR is not writable"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.fault);
    if (std::string(c.fault).find("nobody may write") != std::string::npos && geteuid() == 0) continue;  // root may
    CheckedBoard board;
    for (size_t at; (at = c.named.find("$DIR")) != std::string::npos;) c.named.replace(at, 4, board.dir_);
    c.break_board(board);
    EXPECT_EQ(1, board.Check()) << board.out_;
    const std::vector<std::string> problems = board.Problems();
    ASSERT_EQ(1u, problems.size()) << board.out_;
    EXPECT_NE(std::string::npos, problems[0].find(c.named)) << problems[0];
    EXPECT_EQ("kaven --check: 1 problem(s) found\n", board.out_.substr(board.out_.rfind("kaven --check")));
    chmod(board.dir_.c_str(), 0755);
  }
}

/// The drop-file line of the check's output.
std::string DropLine(const std::string& out) {
  const size_t at = out.find('\n') + 1;
  return out.substr(at, out.find('\n', at) - at);
}

// Between calls a board that writes the drop file for each call leaves its folder empty: nothing is wrong. A folder
// of older callers' files is worth a warning; a file named on the command line is the one checked.
TEST_F(BoardCheckTest, DropFoldersBetweenCallsAndTheFileNamedOnTheCommandLine) {
  std::filesystem::create_directory(dir_ + "/node1");
  WriteConfig("node1/\r\nTest Board\r\nSam\r\nSysop\r\n" + config_rest_);
  EXPECT_EQ(0, Check()) << out_;
  EXPECT_EQ("note: drop folder " + dir_ + "/node1/ holds no drop file now, which is as it should be between calls on "
            "boards that write it for each call and remove it afterwards",
            DropLine(out_));

  const auto now = std::filesystem::file_time_type::clock::now();
  WriteFile("node1/DOOR32.SYS", "2\r\n-1\r\n38400\r\nBBS\r\n1\r\nOther Person\r\nop\r\n");
  std::filesystem::last_write_time(dir_ + "/node1/DOOR32.SYS", now - std::chrono::hours(3));
  WriteFile("node1/DOOR.SYS", "COM1:\r\n19200\r\n8\r\n1\r\nN\r\nY\r\nY\r\nY\r\nAnytown\r\nJohn Smith\r\n");
  EXPECT_EQ(0, Check()) << out_;
  EXPECT_NE(std::string::npos,
            out_.find("\nwarning: drop folder " + dir_ + "/node1/ holds 2 drop files: DOOR32.SYS (3 h old), DOOR.SYS "
                      "(0 s old); the door takes the newest (DOOR32.SYS first on a tie), but naming the file the "
                      "board writes, in line 1 or with --drop-file, leaves no doubt\n"
                      "ok: drop file " + dir_ + "/node1/DOOR.SYS names the caller \"John Smith\"\n"))
      << out_;

  spec_.drop_path = "node1/DOOR32.SYS";
  EXPECT_EQ(0, Check()) << out_;
  EXPECT_EQ("ok: drop file " + dir_ + "/node1/DOOR32.SYS names the caller \"Other Person\"", DropLine(out_));
  spec_.drop_path = dir_ + "/node2/DOOR.SYS";
  EXPECT_EQ(1, Check()) << out_;
  EXPECT_EQ("PROBLEM: drop file: " + dir_ + "/node2/DOOR.SYS: no such drop file; --drop-file names the drop file "
            "the board writes for this node, or its folder",
            DropLine(out_));
  spec_.drop_path = dir_ + "/node3/";
  EXPECT_EQ(1, Check()) << out_;
  EXPECT_EQ("PROBLEM: drop file: " + dir_ + "/node3/: no such folder; --drop-file names the drop file the board "
            "writes for this node, or its folder (a board may make a node's folder only at that node's first door "
            "call: check again after one)",
            DropLine(out_));
}

// What needs nothing of the sysop is a note, and the check passes: what killed visits and writers left (the next
// visit or start removes it), and, without --drop-file, a line 1 that names no drop file, as when the board's entry
// passes --drop-file and one configuration serves every node.
TEST_F(BoardCheckTest, WhatTheDoorClearsItselfAndALineOneThatNamesNoDropFileAreNotes) {
  const std::string next = ": give --check that --drop-file too (the node's drop file or folder) to check it; an "
                           "entry without --drop-file needs line 1 to name the drop file the board writes for this "
                           "node";
  struct Case {
    const char* what;
    std::function<void(CheckedBoard&)> arrange;
    std::string note;
  } cases[] = {
      {"a killed visit's work folders", [](CheckedBoard& b) { b.MakePairs({"_004"}); },
       "1 pair of work folders is left by a visit that was killed (\"WORK_004/SEND_004\"); the next visit removes it"},
      {"two killed visits' work folders", [](CheckedBoard& b) { b.MakePairs({"_004", "_007"}); },
       "2 pairs of work folders are left by visits that were killed (\"WORK_004/SEND_004\", \"WORK_007/SEND_007\"); "
       "the next visit removes them"},
      {"a killed writer's temporary file", [](CheckedBoard& b) { b.WriteFile(".KAVEN.DAT.77-0.tmp", "half"); },
       "1 temporary file is left by a writer that was killed (\".KAVEN.DAT.77-0.tmp\"); the next start of the door "
       "or of kvmaint removes it"},
      {"line 1 is -", [](CheckedBoard& b) { b.WriteConfig("-\r\nTest Board\r\nSam\r\nSysop\r\n" + b.config_rest_); },
       "line 1 names no drop file that is there ($DIR/-), as when the board's entry passes --drop-file" + next},
      {"line 1 names the sample's DOOR.SYS, which is not there", [](CheckedBoard& b) { b.RemoveFile("DOOR.SYS"); },
       "line 1 names no drop file that is there ($DIR/DOOR.SYS), as when the board's entry passes --drop-file" + next},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckedBoard board;
    for (size_t at; (at = c.note.find("$DIR")) != std::string::npos;) c.note.replace(at, 4, board.dir_);
    c.arrange(board);
    EXPECT_EQ(0, board.Check()) << board.out_;
    EXPECT_NE(std::string::npos, board.out_.find("\nnote: " + c.note + "\n")) << board.out_;
    EXPECT_EQ("kaven --check: no problem found\n", board.out_.substr(board.out_.rfind("kaven --check")));
  }
}

TEST_F(BoardCheckTest, ALiveVisitsFoldersAreNoProblemAndNothingIsChanged) {
  int fd = -1;
  std::string err;
  ASSERT_EQ(PathLock::Taken, TryLockPath(dir_ + "/WORK_000.LCK", true, &fd, &err)) << err;
  std::filesystem::create_directory(dir_ + "/WORK_000");
  std::filesystem::create_directory(dir_ + "/SEND_000");
  WriteFile(".KAVEN001.USR.5-0.tmp", "");  // a killed writer's: named, but left in place
  EXPECT_EQ(0, Check());
  close(fd);
  EXPECT_TRUE(Exists(".KAVEN001.USR.5-0.tmp"));
  EXPECT_TRUE(Exists("WORK_000"));
  EXPECT_NE(std::string::npos, out_.find("note: 1 temporary file is left")) << out_;
  EXPECT_EQ(std::string::npos, out_.find("WORK_000")) << out_;
}

}  // namespace
