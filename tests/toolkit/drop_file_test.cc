// Drop files: every format's fixture, the variants real boards write, and finding the file on disk.
#include "door/door-toolkit/drop_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "tests/common/test_files.h"
#include "tests/toolkit/drop_file_fixtures.h"

namespace {

// Each line must end in CR LF, the last one too: if none is found, end + 2 wraps round to 1 and
// the loop would not finish. Empty text gives no lines, and the final CR LF adds no empty one.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The reverse of LinesOf, with the end also put after the last line. Another end, such as "\n",
// makes the file of a writer that leaves out the CR.
std::string Join(const std::vector<std::string>& lines, const char* end = "\r\n") {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

/// The fixture with line n (1-based) replaced.
std::string WithLine(const std::string& text, size_t n, const std::string& value) {
  std::vector<std::string> lines = LinesOf(text);
  // n must be a line the text has. The value goes in unchecked, so a case can put control bytes in
  // the middle of a line.
  lines[n - 1] = value;
  return Join(lines);
}

std::string FirstLines(const std::string& text, size_t count) {
  std::vector<std::string> lines = LinesOf(text);
  // count must not exceed the lines there are, since resize would add empty ones instead of
  // shortening the text.
  lines.resize(count);
  return Join(lines);
}

// Takes the bytes by value, so the shared fixture stays as it is. The position counts from 0 and
// must lie inside the text.
std::string WithByte(std::string bytes, size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

// The last three fields use 0 for no port or no node and -1 for no time given.
struct FormatCase {
  const char* file_name;
  std::string contents;
  std::string caller_name;
  int com_port;
  int minutes_left;
  int node;
};

void ExpectParsed(const FormatCase& c) {
  SCOPED_TRACE(std::string(c.file_name) + " / " + c.caller_name);
  DropFile drop;
  std::string err;
  // The name goes through DropFileFormat first, so "door.sys" is parsed as DOOR.SYS. A failed
  // ASSERT leaves just this helper, and the remaining cases still run.
  ASSERT_TRUE(ParseDropFile(DropFileFormat(c.file_name), c.file_name, c.contents, &drop, &err)) << err;
  EXPECT_EQ(c.caller_name, drop.caller_name);
  EXPECT_EQ(c.com_port, drop.com_port);
  EXPECT_EQ(c.minutes_left, drop.minutes_left);
  EXPECT_EQ(c.node, drop.node);
}

TEST(DropFileTest, EveryFormatGivesTheCaller) {
  // Each fixture describes the same caller, so the differing numbers show what a format does not
  // supply: CHAIN.TXT gives no node, DOOR32.SYS no COM port, and USERS.SYS no time either.
  const FormatCase cases[] = {
      {"DOOR.SYS", fixtures::kDoorSys, "JOHN DOE", 2, 45, 1},
      {"DORINFO1.DEF", fixtures::kDorinfo1Def, "JOHN DOE", 2, 45, 1},
      {"CALLINFO.BBS", fixtures::kCallinfoBbs, "JOHN DOE", 2, 45, 1},
      {"CHAIN.TXT", fixtures::kChainTxt, "JOHN DOE", 2, 45, 0},
      {"SFDOORS.DAT", fixtures::kSfdoorsDat, "JOHN DOE", 2, 45, 1},
      {"TRIBBS.SYS", fixtures::kTribbsSys, "JOHN DOE", 2, 45, 1},
      {"DOOR32.SYS", fixtures::kDoor32Sys, "JOHN DOE", 0, 45, 1},
      {"USERINFO.DAT", fixtures::kUserinfoDat, "JOHN DOE", 0, 45, 0},
      {"GTUSER.BBS", fixtures::kGtuserBbs, "JOHN DOE", 0, 45, 0},
      {"PCBOARD.SYS", fixtures::kPcboardSys, "JOHN DOE", 2, 45, 1},
      {"USERS.SYS", fixtures::kUsersSys, "JOHN DOE", 0, -1, 0},
  };
  for (const FormatCase& c : cases) ExpectParsed(c);
}

TEST(DropFileTest, WhatRealWritersDoDiffersOnlyWhereItShould) {
  using fixtures::kChainTxt;
  using fixtures::kDoor32Sys;
  using fixtures::kDoorSys;
  using fixtures::kDorinfo1Def;
  std::string pcboard_nul_name = fixtures::kPcboardSys;
  // The name starts at offset 84 and "JOHN DOE" takes 8 bytes. The next 17, the rest of a 25-byte
  // field, become NULs, and padding of that kind must not end up in the name.
  pcboard_nul_name.replace(84 + 8, 17, std::string(17, '\0'));
  // Offset 125 holds the port. '0' there, with "Local" at offset 18, makes a visit without a port;
  // another case has the binary value 2 in that byte, which must read the same as the digit.
  std::string pcboard_local = WithByte(fixtures::kPcboardSys, 125, '0');
  pcboard_local.replace(18, 5, "Local");
  const FormatCase cases[] = {
      {"door.sys", Join(LinesOf(kDoorSys), "\n"), "JOHN DOE", 2, 45, 1},
      {"DOOR.SYS", WithLine(kDoorSys, 1, "COM2"), "JOHN DOE", 2, 45, 1},
      {"DOOR.SYS", WithLine(kDoorSys, 1, "COM0:"), "JOHN DOE", 0, 45, 1},
      {"DOOR.SYS", FirstLines(kDoorSys, 19), "JOHN DOE", 2, 45, 1},
      {"DOOR.SYS", FirstLines(kDoorSys, 10), "JOHN DOE", 2, -1, 1},
      {"DOOR.SYS", WithLine(kDoorSys, 19, "0"), "JOHN DOE", 2, 45, 1},
      {"DOOR.SYS", WithLine(kDoorSys, 10, "JOHN DOE   \t"), "JOHN DOE", 2, 45, 1},
      {"DOOR.SYS", WithLine(kDoorSys, 19, "32767"), "JOHN DOE", 2, kMaxMinutesLeft, 1},
      {"DOOR.SYS", WithLine(WithLine(kDoorSys, 19, "-3"), 18, "0"), "JOHN DOE", 2, -1, 1},
      {"DORINFO1.DEF", WithLine(kDorinfo1Def, 8, ""), "JOHN", 2, 45, 1},
      {"DORINFO1.DEF", WithLine(kDorinfo1Def, 8, "JOHN"), "JOHN", 2, 45, 1},
      {"Dorinfo2.Def", FirstLines(kDorinfo1Def, 12), "JOHN DOE", 2, 45, 2},
      {"DORINFOA.DEF", kDorinfo1Def, "JOHN DOE", 2, 45, 10},
      {"DORINFO12.DEF", kDorinfo1Def, "JOHN DOE", 2, 45, 12},
      {"CHAIN.TXT", WithLine(kChainTxt, 16, "2700.00"), "JOHN DOE", 2, 45, 0},
      {"CHAIN.TXT", WithLine(kChainTxt, 15, "0"), "JOHN DOE", 0, 45, 0},
      {"CHAIN.TXT", WithLine(kChainTxt, 20, "KB"), "JOHN DOE", 0, 45, 0},
      {"CALLINFO.BBS", WithLine(fixtures::kCallinfoBbs, 29, "2"), "JOHN DOE", 2, 45, 1},
      {"CALLINFO.BBS", WithLine(fixtures::kCallinfoBbs, 28, "LOCAL"), "JOHN DOE", 0, 45, 1},
      {"SFDOORS.DAT", WithLine(fixtures::kSfdoorsDat, 5, "0"), "JOHN DOE", 0, 45, 1},
      {"DOOR32.SYS", WithLine(WithLine(kDoor32Sys, 4, "WWIV 5.7"), 9, "2700"), "JOHN DOE", 0, 45, 1},
      {"DOOR32.SYS", WithLine(kDoor32Sys, 9, "2700"), "JOHN DOE", 0, kMaxMinutesLeft, 1},
      {"DOOR32.SYS", WithLine(kDoor32Sys, 6, ""), "JDOE", 0, 45, 1},
      {"PCBOARD.SYS", WithByte(fixtures::kPcboardSys, 125, '\x02'), "JOHN DOE", 2, 45, 1},
      {"PCBOARD.SYS", pcboard_local, "JOHN DOE", 0, 45, 1},
      {"PCBOARD.SYS", pcboard_nul_name, "JOHN DOE", 2, 45, 1},
  };
  for (const FormatCase& c : cases) ExpectParsed(c);
}

TEST(DropFileTest, CallerNameIsMadeSafeBeforeItIsUsed) {
  const std::string long_name = "JOHN DOE " + std::string(10'000, 'X');
  // Control bytes go first, then the length is cut, then blanks are trimmed. Of "\x1b[2J" just the
  // escape byte is dropped, and the printable "[2J" stays. In the last case the cut falls after
  // the first blank, so trimming leaves one character less than the limit.
  const struct {
    const char* name;
    std::string line;
    std::string caller_name;
  } cases[] = {
      {"control bytes dropped", "JOHN\rDOE\x1b[2J\x7f\t!", "JOHNDOE[2J!"},
      {"blanks left at either end by them trimmed", "\x1b JOHN DOE \x07", "JOHN DOE"},
      {"cut to the limit", long_name, long_name.substr(0, kMaxCallerName)},
      {"cut, then trimmed", std::string(kMaxCallerName - 1, 'J') + "  DOE", std::string(kMaxCallerName - 1, 'J')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DropFile drop;
    std::string err;
    ASSERT_TRUE(ParseDropFile("DOOR.SYS", "DOOR.SYS", WithLine(fixtures::kDoorSys, 10, c.line), &drop, &err)) << err;
    EXPECT_EQ(c.caller_name, drop.caller_name);
  }
}

TEST(DropFileTest, Door32CommTypeAndHandle) {
  DropFile drop;
  std::string err;
  ASSERT_TRUE(ParseDropFile("DOOR32.SYS", "door32.sys", WithLine(fixtures::kDoor32Sys, 1, "2"), &drop, &err));
  EXPECT_EQ(2, drop.comm_type);
  EXPECT_EQ(4, drop.comm_handle);
}

TEST(DropFileTest, FormatByNameInAnyCase) {
  EXPECT_EQ("DOOR32.SYS", DropFileFormat("door32.sys"));
  // The x stands for one or two characters, digits or a letter: none, as in DORINFO.DEF, or three,
  // as in DORINFO123.DEF, gives the empty format, the same as an unknown name.
  EXPECT_EQ("DORINFOx.DEF", DropFileFormat("Dorinfo1.Def"));
  EXPECT_EQ("DORINFOx.DEF", DropFileFormat("DORINFOF.DEF"));
  EXPECT_EQ("", DropFileFormat("DORINFO.DEF"));
  EXPECT_EQ("", DropFileFormat("DORINFO123.DEF"));
  EXPECT_EQ("", DropFileFormat("EXITINFO.BBS"));
}

TEST(DropFileTest, ShortOrNamelessFilesAreRefused) {
  // The expected texts hold no file name, since the parser gives the bare fault and ReadDropFile
  // puts the path before it. The line that holds just escapes, a blank and a CR counts as nameless
  // because it is empty once cleaned.
  struct Case {
    const char* format;
    std::string contents;
    std::string err;
  } cases[] = {
      {"DOOR.SYS", FirstLines(fixtures::kDoorSys, 9), "too short: 9 lines where at least 10 are needed"},
      {"DOOR.SYS", "", "too short: 0 lines where at least 10 are needed"},
      {"DOOR.SYS", WithLine(fixtures::kDoorSys, 10, "  "), "no caller name in it"},
      {"DOOR.SYS", WithLine(fixtures::kDoorSys, 10, "\x1b\x1b \r"), "no caller name in it"},
      {"CHAIN.TXT", FirstLines(fixtures::kChainTxt, 20), "too short: 20 lines where at least 21 are needed"},
      {"PCBOARD.SYS", fixtures::kPcboardSys.substr(0, 100), "too short: 100 bytes where 128 are needed"},
      {"USERS.SYS", fixtures::kUsersSys.substr(0, 50), "too short: 50 bytes where 66 are needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    DropFile drop;
    std::string err;
    EXPECT_FALSE(ParseDropFile(c.format, c.format, c.contents, &drop, &err));
    EXPECT_EQ(c.err, err);
  }
}

struct DropFileDiskTest : testing::Test {
  // The name is relative to the temporary folder and may hold a subfolder, as in
  // "node1/door32.sys".
  void Write(const std::string& name, const std::string& contents) { WriteTestFile(dir_.Path(name), contents); }
  ScopedTempDir dir_;
  DropFile drop_;
  std::string err_;
};

TEST_F(DropFileDiskTest, FoundWhateverTheCaseOfItsName) {
  Write("door32.sys", fixtures::kDoor32Sys);
  ASSERT_TRUE(ReadDropFile(dir_.Path("DOOR32.SYS"), &drop_, &err_)) << err_;
  // Where names fold case the system opens it by the name asked for.
  EXPECT_EQ(dir_.Path(NamesFoldCase(dir_.path_) ? "DOOR32.SYS" : "door32.sys"), drop_.path);
  // The format is the upper-case name whatever the case on disk, so code that compares formats
  // needs just one spelling.
  EXPECT_EQ("DOOR32.SYS", drop_.format);
  EXPECT_EQ("JOHN DOE", drop_.caller_name);
}

TEST_F(DropFileDiskTest, FolderGivenFindsTheDropFileInIt) {
  Write("Dorinfo3.Def", fixtures::kDorinfo1Def);
  // A name that matches no format is passed over, even when it was written after the drop file.
  Write("README.TXT", "not a drop file\r\n");
  ASSERT_TRUE(ReadDropFile(dir_.path_, &drop_, &err_)) << err_;
  EXPECT_EQ(dir_.Path("Dorinfo3.Def"), drop_.path);
  // The 3 comes from the file's name; the same contents under DORINFO1.DEF give node 1.
  EXPECT_EQ(3, drop_.node);
}

// Windows boards give the path with backslashes (Synchronet's %f is C:\sbbs\node1\DOOR32.SYS), and sysops write
// folders so; on POSIX a backslash is part of a file's name.
TEST_F(DropFileDiskTest, PathsInThePlatformsOwnForm) {
  std::filesystem::create_directory(dir_.Path("node1"));
  Write("node1/door32.sys", fixtures::kDoor32Sys);
#ifdef _WIN32
  std::string native = dir_.path_;
  // Turns the whole path into backslash form, so the cases can mix separators on purpose.
  std::replace(native.begin(), native.end(), '/', '\\');
  // The separators come back as they were given. A slash is added just where a folder is named
  // without one at its end, and a file found by searching a folder has its name as on disk.
  struct Case {
    std::string path;
    std::string found;
  } cases[] = {
      {native + "\\node1\\DOOR32.SYS", native + "\\node1\\DOOR32.SYS"},
      {native + "\\node1\\", native + "\\node1\\door32.sys"},
      {native + "/node1\\door32.sys", native + "/node1\\door32.sys"},
      {native + "\\node1", native + "\\node1/door32.sys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(ReadDropFile(c.path, &drop_, &err_)) << err_;
    EXPECT_EQ("JOHN DOE", drop_.caller_name);
    EXPECT_EQ(c.found, drop_.path);
  }
  EXPECT_FALSE(ReadDropFile(native + "\\nowhere\\", &drop_, &err_));
  EXPECT_EQ(native + "\\nowhere\\: no such folder", err_);
#else
  // Here the whole of "node1\DOOR32.SYS" is one file name, which matches no format, so the file in
  // node1 is not found by it.
  EXPECT_FALSE(ReadDropFile(dir_.Path("node1\\DOOR32.SYS"), &drop_, &err_));
  EXPECT_EQ(dir_.Path("node1\\DOOR32.SYS") + ": not a drop file the door knows (DOOR32.SYS, DOOR.SYS, DORINFOx.DEF, "
                                             "CHAIN.TXT, PCBOARD.SYS, USERS.SYS, CALLINFO.BBS, USERINFO.DAT, "
                                             "SFDOORS.DAT, TRIBBS.SYS, GTUSER.BBS)",
            err_);
#endif
}

// Boards leave the files of earlier calls beside the one they wrote for this call, in other formats; a board that
// writes a set writes them all at once.
TEST_F(DropFileDiskTest, FolderGivesTheCallerOfTheFileWrittenLast) {
  // Taken once, so that the ages in a case are measured from the same moment however long the loop
  // takes.
  const auto now = std::filesystem::file_time_type::clock::now();
  using std::chrono::seconds;
  struct File {
    const char* name;
    seconds age;
  };
  // The newest file wins, except that files written close together count as one set, where the
  // order of formats decides: DOOR32.SYS is picked though it is 1 second older than DOOR.SYS. A
  // gap of 85 seconds, 90 against 5, is no set, so CHAIN.TXT is picked.
  struct Case {
    const char* what;
    std::vector<File> files;
    const char* picked;
  } cases[] = {
      {"stale DOOR32.SYS, newer DOOR.SYS", {{"DOOR32.SYS", seconds(3600)}, {"DOOR.SYS", seconds(0)}}, "DOOR.SYS"},
      {"newer DOOR32.SYS, stale DOOR.SYS", {{"DOOR32.SYS", seconds(0)}, {"DOOR.SYS", seconds(600)}}, "DOOR32.SYS"},
      {"written together", {{"DOOR.SYS", seconds(0)}, {"DOOR32.SYS", seconds(1)}}, "DOOR32.SYS"},
      {"a set in lower case",
       {{"chain.txt", seconds(0)}, {"dorinfo1.def", seconds(0)}, {"door.sys", seconds(1)}, {"door32.sys", seconds(1)}},
       "door32.sys"},
      {"stale DORINFO1.DEF, newer CHAIN.TXT", {{"DORINFO1.DEF", seconds(90)}, {"CHAIN.TXT", seconds(5)}}, "CHAIN.TXT"},
  };
  const std::map<std::string, std::string> contents = {
      {"DOOR32.SYS", WithLine(fixtures::kDoor32Sys, 6, "DOOR32 CALLER")},
      {"DOOR.SYS", WithLine(fixtures::kDoorSys, 10, "DOORSYS CALLER")},
      {"DORINFO1.DEF", fixtures::kDorinfo1Def},
      {"CHAIN.TXT", fixtures::kChainTxt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder for each case, because files of an earlier case would take part in the choice.
    ScopedTempDir dir;
    for (const File& file : c.files) {
      std::string upper = file.name;
      // The contents are keyed by upper-case name. The cast is needed because toupper is undefined
      // for negative char values.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      WriteTestFile(dir.Path(file.name), contents.at(upper));
      // Must come after the write, which sets the file's time to the present.
      std::filesystem::last_write_time(dir.Path(file.name), now - file.age);
    }
    ASSERT_TRUE(ReadDropFile(dir.path_, &drop_, &err_)) << err_;
    EXPECT_EQ(dir.Path(c.picked), drop_.path);
    // The listing holds the files that were not picked as well.
    EXPECT_EQ(c.files.size(), ListDropFiles(dir.path_).size());
  }
}

TEST_F(DropFileDiskTest, CompanionFilesGiveThePort) {
  Write("USERS.SYS", fixtures::kUsersSys);
  Write("pcboard.sys", fixtures::kPcboardSys);
  // USERS.SYS alone gives no port and no node; both come from the pcboard.sys beside it, which is
  // found in lower case too.
  ASSERT_TRUE(ReadDropFile(dir_.Path("USERS.SYS"), &drop_, &err_)) << err_;
  EXPECT_EQ(2, drop_.com_port);
  EXPECT_EQ(1, drop_.node);

  Write("USERINFO.DAT", fixtures::kUserinfoDat);
  Write("DOOR.SYS", fixtures::kDoorSys);
  // USERINFO.DAT has its own 45 minutes but no port, so the port has to come from a file beside
  // it.
  ASSERT_TRUE(ReadDropFile(dir_.Path("USERINFO.DAT"), &drop_, &err_)) << err_;
  EXPECT_EQ(2, drop_.com_port);
  EXPECT_EQ(45, drop_.minutes_left);
}

TEST_F(DropFileDiskTest, FaultsNameTheFile) {
  Write("DOOR.SYS", "COM1:\r\n");
  Write("EXITINFO.BBS", "x\r\n");
  const std::string dir = dir_.path_;
  // A missing file gets the same text whether or not its folder exists; "no such folder" is for a
  // path that ends in a separator. For a file that is found but faulty, the text names it as on
  // disk, unless the system folds case and opens it by the name asked for.
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {dir + "/CHAIN.TXT", dir + "/CHAIN.TXT: no such drop file"},
      {dir + "/nowhere/DOOR.SYS", dir + "/nowhere/DOOR.SYS: no such drop file"},
      {dir + "/nowhere/", dir + "/nowhere/: no such folder"},
      {dir + "/EXITINFO.BBS",
       dir + "/EXITINFO.BBS: not a drop file the door knows (DOOR32.SYS, DOOR.SYS, DORINFOx.DEF, CHAIN.TXT, "
             "PCBOARD.SYS, USERS.SYS, CALLINFO.BBS, USERINFO.DAT, SFDOORS.DAT, TRIBBS.SYS, GTUSER.BBS)"},
      {dir + "/door.sys",
       dir + (NamesFoldCase(dir) ? "/door.sys" : "/DOOR.SYS") + ": too short: 1 lines where at least 10 are needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(ReadDropFile(c.path, &drop_, &err_));
    EXPECT_EQ(c.err, err_);
  }
}

}  // namespace
