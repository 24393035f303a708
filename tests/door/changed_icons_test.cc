// Icons the sysop redrew: KVMAINT records the change, the icon check finds the caller's older copies, and
// Auto-Install replaces them on a terminal that resumes files it has already.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/date_stamp.h"
#include "maint/maint_run.h"
#include "tests/door/delivery_fixture.h"
#include "tests/maint/fake_maint_console.h"

namespace {

// The regions are pieces of what the door sends, and the fake terminal types its scripted keys
// once it has seen them. A changed screen therefore shows up here as a key that is never typed.
constexpr char kQuestionTwo[] = "Retrieve new icons now (Y/n)? ";
constexpr char kInformationRegion[] = "!|1M006Y60AU6O1100000^M|#";
constexpr char kScanContinueRegion[] = "!|1M005U7CBY801100000^M|#";
constexpr char kMenuLastRegion[] = "!|1M02B46WFA7K1100000A|#";
constexpr char kOkRegion[] = "!|1M007880A08O1100000^M|#";
constexpr char kChanged[] = "!|@7S3SCHANGED! ADDING TO LIST...|#";
constexpr int32_t kFirstRun = 20261201;
// The callers' stamps in the tests are chosen around this day: 20261205 lies between the two
// maintenance runs, 20261211 after the redraw.
constexpr int32_t kRedrawn = 20261210;

// Repeats a run of 23 characters: Bytes('a', 30) goes from a to w and starts again at a. Old icons
// start from a capital and new ones from a small letter, so the two versions of CHARLIE.ICN differ
// in every byte although both have 70.
std::string Bytes(char first, size_t size) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i) bytes += static_cast<char>(first + i % 23);
  return bytes;
}

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

/// A board whose KVMAINT ran before and after three of its four icons were redrawn: ALPHA shorter, BRAVO longer,
/// CHARLIE of the same size with other bytes; DELTA as it was. The terminal holds the icons as they were before.
struct ChangedIconsTest : BoardTest {
  // The order matters. The first maintenance run must see the old icons and the second the new
  // ones, and the log is remembered last so that NewLogLines leaves out what came before the
  // visit.
  void SetUp() override {
    WriteFile("KAVEN.CFG",
              "DOOR.SYS\r\nTest Board\r\nSam\r\nSysop\r\n" + icon_dir_ + "\r\n*.ICN\r\nzip\r\nICONS.ZIP\r\n");
    WriteDatabase(" 20261120", names_);
    for (const std::string& name : names_) {
      WriteIcon(name, Bytes(name[0], 70));
      // The terminal's copies are set before the redraw and not touched by it, so they stay the
      // old versions.
      term_.icon_files[name] = Bytes(name[0], 70);
    }
    RunKvmaint(kFirstRun);
    Redraw("ALPHA.ICN", Bytes('a', 30));
    Redraw("BRAVO.ICN", Bytes('b', 3000));
    Redraw("CHARLIE.ICN", Bytes('c', 70));
    RunKvmaint(kRedrawn);
    RememberLog();
  }

  void RunKvmaint(int32_t today) {
    FakeMaintConsole console;
    RunMaintenance(dir_, today, &console);
  }

  // The file's time is moved to five seconds after the old one. The writes follow each other so
  // fast that the clock alone might not show a change, and for CHARLIE.ICN the size does not show
  // one either.
  void Redraw(const std::string& name, const std::string& contents) {
    const auto before = std::filesystem::last_write_time(icon_dir_ + name);
    WriteIcon(name, contents);
    std::filesystem::last_write_time(icon_dir_ + name, before + std::chrono::seconds(5));
  }

  /// The caller answers yes, clicks through and chooses Auto-Install.
  void ScriptAutoInstall() {
    term_.TypeAfter(kQuestionTwo, "y");
    term_.TypeAfter(kInformationRegion, "\r");
    term_.TypeAfter(kScanContinueRegion, "\r");
    term_.TypeAfter(kMenuLastRegion, "I");
    term_.TypeAfter(kOkRegion, "\r");
    programs_.on_send = [this](const ZmodemSend& send) {
      term_.ReceiveBatch(send.paths);
      return Ran(0, send.paths);
    };
  }

  std::string BoardIcon(const std::string& name) const { return ReadFile("ICONS/" + name); }

  const std::vector<std::string> names_ = {"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN", "DELTA.ICN"};
};

TEST_F(ChangedIconsTest, CallerCheckedBeforeTheRedrawGetsAllThreeIdenticalOnATerminalThatResumes) {
  // Stamped after the first run but before the redraw, so all three changes are newer than the
  // caller's last check.
  WriteRecords(1, {{" 20261205", kCaller}});
  ScriptAutoInstall();

  EXPECT_EQ(Outcome::Returned, RunWholeVisit());

  for (const char* name : {"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN", "DELTA.ICN"}) {
    EXPECT_EQ(BoardIcon(name), term_.icon_files[name]) << name;
  }
  ASSERT_EQ(1u, programs_.sends_.size());
  const std::string send = visit_.SendDir + "/";
  // Each icon is preceded by a short file of the same name. The terminal replaces a longer copy by
  // a shorter file, so BRAVO.ICN shrinks from 70 old bytes to the new head, and the whole icon
  // then resumes after bytes that are already right. The head must come first in the batch, or the
  // old bytes would stay.
  EXPECT_EQ((std::vector<std::string>{send + ".HEAD/ALPHA.ICN", send + "ALPHA.ICN", send + ".HEAD/BRAVO.ICN",
                                      send + "BRAVO.ICN", send + ".HEAD/CHARLIE.ICN", send + "CHARLIE.ICN"}),
            programs_.sends_[0].paths);  // DELTA.ICN is not sent again
  // The head is a single byte, the first of the new ALPHA.ICN, and so shorter than any old copy
  // here.
  EXPECT_EQ("a", programs_.sends_[0].contents[0]);
  EXPECT_EQ(3, Count(term_.sent_, kChanged));
  EXPECT_NE(std::string::npos, term_.sent_.find("!|@7I54 3|#"));
  const std::vector<std::string> log = NewLogLines();
  for (const char* line : {" --- ALPHA.ICN changed on the board since the caller's copy",
                           " --- BRAVO.ICN changed on the board since the caller's copy",
                           " --- CHARLIE.ICN changed on the board since the caller's copy", " --- 3 Icons Not Founs",
                           " --- Auto-Install Complete"}) {
    EXPECT_EQ(1, std::count(log.begin(), log.end(), line)) << line;
  }
  EXPECT_NE(std::string::npos, ReadFile("KAVEN001.USR").find(DateStampText(visit_.TodayStamp)));
}

// The counterpart of the test above: the icons go out without heads, which shows that the fake
// terminal really resumes and that the heads are needed.
TEST_F(ChangedIconsTest, EachIconSentWholeIsWhatATerminalThatResumesGetsWrong) {
  for (const char* name : {"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN"}) {
    const std::string old_copy = term_.icon_files[name];
    // Copied to the board's own directory so that it is sent under the icon's plain name, with no
    // head before it.
    const std::string path = dir_ + "/" + name;
    std::filesystem::copy_file(icon_dir_ + name, path);
    term_.ReceiveBatch({path});
    // Only the shorter one is right; the longer keeps the old head, the one of the same size stays as it was.
    EXPECT_EQ(name == std::string("ALPHA.ICN"), BoardIcon(name) == term_.icon_files[name]) << name;
    if (name == std::string("BRAVO.ICN")) {
      // All 70 old bytes are still in front; only what lies beyond them came from the new file.
      EXPECT_EQ(old_copy, term_.icon_files[name].substr(0, 70));
    }
  }
}

TEST_F(ChangedIconsTest, HowTheCheckJudgesWhatTheTerminalHolds) {
  struct Case {
    const char* what;
    const char* caller_stamp;
    bool ignores_mode;
    bool holds_new_versions;
    std::vector<std::string> sent_again;
  } cases[] = {
      {"checked before the redraw, old copies", " 20261205", false, false, {"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN"}},
      {"checked after the redraw, new copies", " 20261211", false, true, {}},
      {"checked after the redraw, old copies: only the sizes tell", " 20261211", false, false,
       {"ALPHA.ICN", "BRAVO.ICN"}},
      {"bare answers, checked after the redraw: held", " 20261211", true, false, {}},
      {"bare answers, checked before the redraw: the dates tell", " 20261205", true, true,
       {"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN"}},
      // The dates are whole days: a caller stamped on the day of the redraw may hold the copy from before it.
      {"checked on the day of the redraw, old copies", " 20261210", false, false,
       {"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN"}},
      {"bare answers, checked on the day of the redraw, old copies", " 20261210", true, false,
       {"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN"}},
      {"checked on the day of the redraw, new copies: sent once more", " 20261210", false, true,
       {"ALPHA.ICN", "BRAVO.ICN", "CHARLIE.ICN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::Board board;
    std::filesystem::remove_all(board.dir_);
    std::filesystem::copy(dir_, board.dir_, std::filesystem::copy_options::recursive);
    board.WriteRecords(1, {{c.caller_stamp, Board::kCaller}});
    board.term_.icon_files = term_.icon_files;
    if (c.holds_new_versions) {
      for (const std::string& name : names_) board.term_.icon_files[name] = BoardIcon(name);
    }
    board.term_.ignores_query_mode = c.ignores_mode;
    board.term_.TypeAfter(kScanContinueRegion, "\r");
    ASSERT_EQ(Step::VisitStart, board.Start());
    ScanIcons(board.visit_);
    EXPECT_EQ(c.sent_again, Files(board.visit_.WorkDir));
    EXPECT_EQ(c.sent_again.size(), static_cast<size_t>(Count(board.term_.sent_, kChanged)));
  }
}

// A copy shorter than the board's icon that KVMAINT has seen unchanged is what a broken transfer left: the log says so
// (not that the board changed it), and the icon is replaced like a changed one.
TEST_F(ChangedIconsTest, ShortCopyOfAnIconTheBoardDidNotChangeIsIncompleteOnTheCallersSide) {
  struct Case {
    const char* name;
    size_t copy_size;
    const char* caller_stamp;
    std::string log;
  } cases[] = {
      {"DELTA.ICN", 30, " 20261211", " --- DELTA.ICN is incomplete on the caller's side: 30 of 70 bytes"},
      {"DELTA.ICN", 0, " 20261211", " --- DELTA.ICN is incomplete on the caller's side: 0 of 70 bytes"},
      {"DELTA.ICN", 69, " 20261205", " --- DELTA.ICN is incomplete on the caller's side: 69 of 70 bytes"},
      // Redrawn longer after the caller's visit: the board's change, whatever the copy's size.
      {"BRAVO.ICN", 30, " 20261205", " --- BRAVO.ICN changed on the board since the caller's copy"},
      {"DELTA.ICN", 90, " 20261211", " --- DELTA.ICN changed on the board since the caller's copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.copy_size));
    ::Board board;
    std::filesystem::remove_all(board.dir_);
    std::filesystem::copy(dir_, board.dir_, std::filesystem::copy_options::recursive);
    board.WriteRecords(1, {{c.caller_stamp, Board::kCaller}});
    for (const std::string& name : names_) board.term_.icon_files[name] = BoardIcon(name);
    board.term_.icon_files[c.name] = std::string(c.copy_size, 'x');
    board.term_.TypeAfter(kScanContinueRegion, "\r");
    ASSERT_EQ(Step::VisitStart, board.Start());
    board.RememberLog();
    ScanIcons(board.visit_);
    const std::vector<std::string> copies = Files(board.visit_.WorkDir);
    EXPECT_EQ(1, std::count(copies.begin(), copies.end(), c.name));
    EXPECT_EQ(1u, board.visit_.ChangedIcons.count(c.name));  // replaced, not resumed
    std::vector<std::string> about_icon;
    for (const std::string& line : board.NewLogLines()) {
      if (line.find(c.name) != std::string::npos) about_icon.push_back(line);
    }
    EXPECT_EQ(std::vector<std::string>{c.log}, about_icon);
  }
}

}  // namespace
