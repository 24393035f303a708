// The icon check: directories, the queries and the status screen, the progress bar, and the missing-icon copies.
#include "door/scan_icons.h"

#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/number_text.h"
#include "tests/door/delivery_fixture.h"

namespace {

// Runs the whole icon check against a scripted terminal and a temporary board, then compares what
// was sent, logged, counted and copied with what is expected. The constants and small string
// builders spell out the expected screen piece by piece, so a changed byte or a changed order
// shows up in the comparison. The terminal's behaviour has to be set before ScanIcons is called,
// because that call runs the check through to its end. The later tests go through RunScan, which
// gathers one check into a ScanRecord, so that a run with queries kept ahead or on a slow line can
// be held against a plain one.
constexpr char kContinueRegion[] = "!|1M005U7CBY801100000^M|#";

// Compared as one block between the title and the first icon's lines, so the order of the commands
// matters as much as their content.
const std::string kDetectionScreen = Rips({
    "!|1B00000200LC050F000F080700000F07000000|#", "!|1U3W20DW740000<>|#",
    "!|1B00000200LC030F000F080700000F07000000|#", "!|1U4628DM2W0000<>|#",
    "!|1U4634783K0000<>|#",                       "!|1U463S78480000<>|#",
    "!|1U464G784W0000<>|#",                       "!|1U4654785K0000<>|#",
    "!|1U465SDM680000<>|#",                       "!|1B000002007K030F000F080700000F07000000|#",
    "!|1U7I34DM3K0000<>|#",                       "!|1U7I3SDM480000<>|#",
    "!|1U7I4GDM4W0000<>|#",                       "!|1U7I54DM5K0000<>|#",
    "!|1U466GDM6W0000<>|#",                       "!|c00|#",
    "!|Y01000100|#",                              "!|@4G28LOCATING ICONS FOR YOUR SYSTEM|#",
    "!|Y02000500|#",                              "!|@5A34FILE|#",
    "!|@503SSTATUS|#",                            "!|@464GICONS DETECTED|#",
    "!|@4G54NOT DETECTED|#",                      "!|@645SICON DETECTION PROGRESS|#",
});

// Ends with the click region, the same text the tests use as the cue for the terminal's key press:
// the click can come only once the panel is complete.
const std::string kContinuePanel = Rips({
    "!|1B00000200LC030F000F080700000F07000000|#",
    "!|1U5U7CBY800000<>|#",
    "!|c01|#",
    "!|Y01000100|#",
    "!|@7I7B Continue!|#",
    kContinueRegion,
});

// The texts must bring their own leading blank, as in " 1". The missing count comes last of the
// pair, which is why RunScan takes its arrival as the moment both counts have been read.
std::string Counts(const std::string& found, const std::string& missing) {
  return Rips({"!|c07|#", "!|B7I34DM3K|#", "!|B7I3SDM48|#", "!|B7I4GDM4W|#", "!|B7I54DM5K|#", "!|c00|#"}) +
         Rip("!|@7I4G" + found + "|#") + Rip("!|@7I54" + missing + "|#");
}

// The end is the bar's right edge as two base-36 digits. The left edge stays at 46, which is 150,
// so 8M (310) is a bar 160 wide and DM (490) the full 340.
std::string Bar(const std::string& end) {
  return Rips({"!|c09|#", "!|S0109|#"}) + Rip("!|B466G" + end + "6W|#") + Rip("!|S0107|#");
}

std::string FileQuery(const std::string& name) { return Rip("!|1F020000" + name + "|#"); }

std::string Name(const std::string& name) { return Rip("!|Y02000500|#") + Rip("!|@7S34" + name + "|#"); }

// Holds only for an icon asked on its own turn, such as the first one. With queries kept ahead the
// query comes before the icon's name, so those expectations join FileQuery and Name in the other
// order.
std::string Query(const std::string& name) { return Name(name) + FileQuery(name); }

/// The bar end drawn after each icon's answer ("" when none), read from what was sent.
std::vector<std::string> BarEndsPerIcon(const std::string& sent) {
  std::vector<std::string> ends;
  // An icon's name marks the start of its segment, which runs up to the next name or to the end of
  // the text. The verdict is drawn at 7S3S, not 7S34, so it does not split a segment.
  for (size_t at = sent.find("!|@7S34"); at != std::string::npos;) {
    const size_t next = sent.find("!|@7S34", at + 1);
    const std::string segment = sent.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const size_t bar = segment.find("!|B466G");
    // The marker is 7 characters long, so the two after it are the bar's end: "!|B466G8M6W" gives
    // "8M".
    ends.push_back(bar == std::string::npos ? "" : segment.substr(bar + 7, 2));
    at = next;
  }
  return ends;
}

struct ScanIconsTest : DeliveryTest {
  // Must be called before ScanIcons, which waits for this key press and does not return to the
  // test in between. The carriage return is tied to the click region, so it cannot be taken for
  // the answer to an earlier query.
  void ClickContinue() { term_.TypeAfter(kContinueRegion, "\r"); }
};

// The values sit on the edges of the steps: nothing below 3, one step for 3 to 6, then one for
// every three percent (7 to 9, up to 97 to 99), and the full bar only at 100.
TEST(ProgressBarTest, EndFollowsThePercentage) {
  struct Case {
    int percent;
    const char* end;
  } cases[] = {{0, ""},    {2, ""},    {3, "4G"},  {6, "4G"},  {7, "4Q"},  {9, "4Q"},  {10, "50"},
               {33, "6Y"}, {34, "78"}, {50, "8M"}, {66, "A0"}, {90, "C8"}, {96, "CS"}, {97, "D2"},
               {99, "D2"}, {100, "DM"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    EXPECT_EQ(c.end, ProgressBarEnd(c.percent));
  }
}

// The first icon is asked alone; once the terminal has answered it properly, the next queries go out ahead of the
// icons' own lines.
TEST_F(ScanIconsTest, OneHeldOneMissingWholeExchange) {
  term_.held_icons = {"alpha.icn"};  // the terminal compares without regard to case
  ClickContinue();

  EXPECT_EQ(Step::DeliveryMenu, ScanIcons(visit_));

  // With two icons the bar stands at 1 * 100 / 2 = 50 percent (8M) after the first and at 100 (DM)
  // after the second. BRAVO.ICN's query comes before its name because it goes out as soon as
  // ALPHA.ICN is answered.
  EXPECT_EQ(Rip("!|*|#") + Title() + kDetectionScreen +                                       //
                Query("ALPHA.ICN") + Rip("!|@7S3SFOUND!|#") + Bar("8M") +     //
                Counts(" 1", " 0") +                                                        //
                FileQuery("BRAVO.ICN") + Name("BRAVO.ICN") + Rip("!|@7S3SNOT FOUND! ADDING TO LIST...|#") +
                Bar("DM") + Counts(" 1", " 1") +  //
                kContinuePanel + Rip("!|*|#"),
            Sent());
  EXPECT_EQ(dir_ + "/WORK_000", visit_.WorkDir);
  EXPECT_EQ(dir_ + "/SEND_000", visit_.SendDir);
  // Only the icon the terminal lacks is copied to the work directory. The send directory is made
  // along with it but is still empty when the check ends.
  EXPECT_EQ(std::vector<std::string>{"BRAVO.ICN"}, Files(visit_.WorkDir));
  EXPECT_EQ("bravo icon", ReadFile("WORK_000/BRAVO.ICN"));
  EXPECT_TRUE(Files(visit_.SendDir).empty());
  EXPECT_EQ(1, visit_.FoundCount);
  EXPECT_EQ(1, visit_.MissingCount);
  EXPECT_EQ((std::vector<std::string>{" --- Comparing Icon Files With User", " --- 1 Icons Not Founs"}),
            NewLogLines());
  EXPECT_FALSE(visit_.delivery_failed);
}

TEST_F(ScanIconsTest, TerminalHoldingEverythingLeadsToNothingToSend) {
  term_.held_icons = {"ALPHA.ICN", "BRAVO.ICN"};
  ClickContinue();
  EXPECT_EQ(Step::NothingToSend, ScanIcons(visit_));
  EXPECT_TRUE(Files(visit_.WorkDir).empty());
  EXPECT_EQ((std::vector<std::string>{" --- Comparing Icon Files With User", " --- 0 Icons Not Founs"}),
            NewLogLines());
}

TEST_F(ScanIconsTest, ProgressBarOverAHundredIconsAndOverOne) {
  // A hundred icons step through each percentage from 1 to 100. A single icon jumps straight to
  // 100, so its only bar is the full one.
  for (int count : {100, 1}) {
    SCOPED_TRACE(count);
    Board board;
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
      // Adding 1000 and dropping the first digit pads the number to three digits: 7 becomes
      // "1007", then "007", and the name is I007.ICN.
      names.push_back("I" + std::to_string(1000 + i).substr(1) + ".ICN");
      board.WriteIcon(names.back(), "icon");
    }
    board.WriteDatabase(" 20261201", names);
    ASSERT_EQ(Step::VisitStart, board.Start());
    board.term_.held_icons = {names.begin(), names.end()};
    board.term_.TypeAfter(kContinueRegion, "\r");
    // Taken after the visit has started, so line feeds sent before the check do not count against
    // it.
    const size_t scan_start = board.term_.sent_.size();
    ASSERT_EQ(Step::NothingToSend, ScanIcons(board.visit_));
    // A RIPscrip terminal scrolls its whole screen, graphics and all, at line feeds past the bottom row.
    EXPECT_EQ(std::string::npos, board.term_.sent_.find('\n', scan_start));

    std::vector<std::string> expected;
    for (int i = 1; i <= count; ++i) {
      const int percent = i * 100 / count;
      // The table's rows, spelled out independently of the code's formula.
      static const char* const kEnds[] = {"4G", "4Q", "50", "5A", "5K", "5U", "64", "6E", "6O", "6Y", "78",
                                          "7I", "7S", "82", "8C", "8M", "8W", "96", "9G", "9Q", "A0", "AA",
                                          "AK", "AU", "B4", "BE", "BO", "BY", "C8", "CI", "CS", "D2"};
      // The first step covers four values and the others three, hence the special case below 7 and
      // the shift by 4: 7 gives index 1 (4Q), 50 gives 46 / 3 = 15 (8M), and 99 gives 95 / 3 = 31
      // (D2), the last entry.
      expected.push_back(percent == 100 ? "DM" : percent < 3 ? "" : percent < 7 ? "4G" : kEnds[(percent - 4) / 3]);
    }
    const std::vector<std::string> ends = BarEndsPerIcon(board.term_.sent_);
    EXPECT_EQ(expected, ends);
    if (count == 100) {
      // The list counts from 0, so these are icons 2, 3, 97 and 100, on both sides of the first
      // step and at the last two ends.
      EXPECT_EQ("", ends[1]);
      EXPECT_EQ("4G", ends[2]);
      EXPECT_EQ("D2", ends[96]);
      EXPECT_EQ("DM", ends[99]);
    }
  }
}

TEST_F(ScanIconsTest, AnswersThatCountAsMissing) {
  struct Case {
    const char* name;
    std::string reply_end;
    bool answers;
    bool held;
    bool present;
  } cases[] = {
      {"1 and CR", "\r", true, true, true},
      {"1, CR and LF", "\r\n", true, true, true},
      {"0", "\r", true, false, false},
      {"no answer within 3 seconds", "\r", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    board.WriteDatabase(" 20261201", {"ALPHA.ICN", "BRAVO.ICN"});
    ASSERT_EQ(Step::VisitStart, board.Start());
    board.term_.file_reply_end = c.reply_end;
    board.term_.answers_file_queries = c.answers;
    // In the silent case the terminal does hold both icons, which shows that it is the absent
    // answer that makes them missing.
    if (c.held) board.term_.held_icons = {"ALPHA.ICN", "BRAVO.ICN"};
    board.term_.TypeAfter(kContinueRegion, "\r");
    const int64_t start_ms = board.clock_.now_ms_;

    // Both icons share one fate in each case, so the counts are 2 and 0 or 0 and 2, and the work
    // directory holds both copies or none.
    EXPECT_EQ(c.present ? Step::NothingToSend : Step::DeliveryMenu, ScanIcons(board.visit_));
    EXPECT_EQ(c.present ? 2 : 0, board.visit_.FoundCount);
    EXPECT_EQ(c.present ? 0 : 2, board.visit_.MissingCount);
    EXPECT_EQ(c.present ? std::vector<std::string>{} : (std::vector<std::string>{"ALPHA.ICN", "BRAVO.ICN"}),
              FindMatchingFilesIn(board.visit_.WorkDir, "*.*"));
    if (!c.answers) {
      // Two queries without an answer cost at least 3 seconds each on the board's clock.
      EXPECT_LE(start_ms + 2 * 3000, board.clock_.now_ms_);
    }
  }
}

TEST_F(ScanIconsTest, InputLeftOverBeforeAQueryIsNotTakenForItsAnswer) {
  term_.TypeNow("1\r1\r");  // arrived before the first query: not an answer to anything
  ClickContinue();
  EXPECT_EQ(Step::DeliveryMenu, ScanIcons(visit_));
  // The terminal holds neither icon, so a leftover "1" taken for an answer would show up here as a
  // found icon.
  EXPECT_EQ(0, visit_.FoundCount);
  EXPECT_EQ((std::vector<std::string>{"ALPHA.ICN", "BRAVO.ICN"}), Files(visit_.WorkDir));
}

TEST(ScanIconsNamesTest, NamesThatAreNotPlainFileNamesAreNeverUsed) {
  Board board;
  // Gives the first name in the list a real file to point at, so that an empty work directory does
  // not merely mean there was nothing to copy.
  board.WriteFile("OUTSIDE.ICN", "not an icon");
  const std::vector<std::string> names = {"../OUTSIDE.ICN", "ICONS/ALPHA.ICN", "..",       "A\\B.ICN",
                                          "A|B.ICN",        "A\x1b[2J.ICN",   "BRAVO.ICN"};
  board.WriteDatabase(" 20261201", names);
  ASSERT_EQ(Step::VisitStart, board.Start());
  board.term_.held_icons = {names.begin(), names.end()};  // even a terminal that would say it holds them
  board.term_.TypeAfter(kContinueRegion, "\r");

  // Six icons are missing, yet none of them can be copied, and the one usable icon is held, so
  // there is nothing to send.
  EXPECT_EQ(Step::NothingToSend, ScanIcons(board.visit_));

  EXPECT_EQ(1, board.visit_.FoundCount);
  EXPECT_EQ(6, board.visit_.MissingCount);
  EXPECT_TRUE(Files(board.visit_.WorkDir).empty());
  // Only BRAVO.ICN is shown and asked for.
  const std::string sent = SentSinceStart(board);
  EXPECT_EQ(std::string::npos, sent.find('\x1b'));
  EXPECT_EQ(std::string::npos, sent.find("OUTSIDE"));
  EXPECT_EQ(std::string::npos, sent.find("A|B"));
  // BRAVO.ICN is the only name that may be displayed, so no name line may begin with an A.
  EXPECT_EQ(std::string::npos, sent.find("!|@7S34A"));
  size_t queries = 0;
  // Moving on by one after each hit keeps the search from finding the same query again.
  for (size_t at = 0; (at = sent.find("!|1F02", at)) != std::string::npos; ++at) ++queries;
  EXPECT_EQ(1u, queries);
  // Each refused name gets its own line, in list order and ahead of the total. The escape
  // character is written as ^[ so that the log holds no raw control byte.
  EXPECT_EQ((std::vector<std::string>{
                " --- Comparing Icon Files With User",
                " --- Icon name \"../OUTSIDE.ICN\" is not a plain file name; run KVMAINT",
                " --- Icon name \"ICONS/ALPHA.ICN\" is not a plain file name; run KVMAINT",
                " --- Icon name \"..\" is not a plain file name; run KVMAINT",
                " --- Icon name \"A\\B.ICN\" is not a plain file name; run KVMAINT",
                " --- Icon name \"A|B.ICN\" is not a plain file name; run KVMAINT",
                " --- Icon name \"A^[[2J.ICN\" is not a plain file name; run KVMAINT",
                " --- 6 Icons Not Founs",
            }),
            board.NewLogLines());
  EXPECT_TRUE(board.visit_.board_lacks_icons);  // the caller still lacks them: no stamp at the end
}

TEST_F(ScanIconsTest, IconGoneFromTheBoardIsMissingAndLoggedOnce) {
  // The database still lists the icon, so it is asked for as usual and the loss only shows when
  // the copy is attempted.
  std::filesystem::remove(icon_dir_ + "ALPHA.ICN");
  ClickContinue();
  // BRAVO.ICN was still copied, and one copy is enough to lead to the delivery menu.
  EXPECT_EQ(Step::DeliveryMenu, ScanIcons(visit_));
  EXPECT_EQ(2, visit_.MissingCount);
  EXPECT_EQ(std::vector<std::string>{"BRAVO.ICN"}, Files(visit_.WorkDir));
  const std::vector<std::string> log = NewLogLines();
  ASSERT_EQ(3u, log.size());
  // The reason in parentheses comes from the system, so only the text before and after it is
  // compared.
  EXPECT_EQ(0u, log[1].find(" --- Icon ALPHA.ICN could not be copied from " + icon_dir_ + " (")) << log[1];
  EXPECT_NE(std::string::npos, log[1].find("); run KVMAINT")) << log[1];
  EXPECT_EQ(" --- 2 Icons Not Founs", log[2]);
  EXPECT_TRUE(visit_.board_lacks_icons);
}

TEST_F(ScanIconsTest, NoCopyAtAllLeadsToNothingToSend) {
  std::filesystem::remove(icon_dir_ + "ALPHA.ICN");
  std::filesystem::remove(icon_dir_ + "BRAVO.ICN");
  ClickContinue();
  // The next step follows from the copies made, not from the missing count: 2 icons are missing
  // here, but no file is there to be sent.
  EXPECT_EQ(Step::NothingToSend, ScanIcons(visit_));
  EXPECT_EQ(2, visit_.MissingCount);
}

TEST_F(ScanIconsTest, NoFreeSuffixLeft) {
  // A lock file that cannot be opened is a pair that cannot be had, whoever runs the test.
  for (int n = 0; n <= 999; ++n) {
    // A directory stands where each lock file would go, from WORK_000.LCK to WORK_999.LCK, so
    // opening it as a file fails for all 1000 suffixes.
    std::filesystem::create_directory(dir_ + "/WORK_" + std::to_string(1000 + n).substr(1) + ".LCK");
  }
  EXPECT_EQ(Step::ErrorExit, ScanIcons(visit_));
  // Suffixes 000 to 999 make 1000 failed tries, and the suffix and the error text keep the last
  // one.
  EXPECT_EQ(1000, visit_.DirRetryCount);
  EXPECT_EQ("_999", visit_.DirSuffix);
  EXPECT_FALSE(visit_.dirs_made);
  EXPECT_EQ(ErrorTrap::ErrorExit, visit_.armed_trap);
  EXPECT_EQ(75, visit_.error_code);
  EXPECT_EQ("cannot make the work directories: every pair from WORK_000/SEND_000 to WORK_999/SEND_999 under " + dir_ +
                " is in use by a live visit or cannot be made (last: " + dir_ +
                "/WORK_999.LCK: cannot open: Is a directory)",
            visit_.error_message);
  // The directories come before any output: when none can be had, the caller sees nothing and the
  // log gets no line.
  EXPECT_EQ("", Sent());
  EXPECT_TRUE(NewLogLines().empty());
  EXPECT_FALSE(Exists("WORK_000"));
  EXPECT_FALSE(Exists("SEND_999"));
}

TEST_F(ScanIconsTest, NeverClickingContinueHandsOverAfter240Seconds) {
  term_.held_icons = {"ALPHA.ICN", "BRAVO.ICN"};
  const int64_t start_ms = clock_.now_ms_;
  EXPECT_EQ(Step::NothingToSend, ScanIcons(visit_));
  // No key press is scripted, so the check can only go on by letting the wait at the panel run out
  // on the test clock.
  EXPECT_LE(start_ms + 240'000, clock_.now_ms_);
  const std::string ending = kContinuePanel + Rip("!|*|#");  // no answer, so no line end after the panel
  const std::string sent = Sent();
  EXPECT_EQ(ending, sent.substr(sent.size() - ending.size()));
}

TEST_F(ScanIconsTest, CarrierLostAtAQueryOrAtContinue) {
  // The three places are a query asked alone, a query kept ahead and the wait at the panel. Each
  // needs its own board, since a lost line ends the visit.
  for (const char* marker : {"!|1F020000ALPHA.ICN|#", "!|1F020000BRAVO.ICN|#", kContinueRegion}) {
    SCOPED_TRACE(marker);
    Board board;
    ASSERT_EQ(Step::VisitStart, board.Start());
    board.term_.HangUpAfter(marker);
    EXPECT_EQ(Step::AbortVisit, ScanIcons(board.visit_));
    EXPECT_TRUE(board.door_.CarrierLost);
  }
}

// Queries kept ahead of their answers.

std::vector<std::string> IconNames(int count) {
  std::vector<std::string> names;
  // Padding to four digits keeps the names in the same order when sorted as text, and the tests
  // compare lists of copies with lists in this order.
  for (int i = 1; i <= count; ++i) names.push_back("I" + std::to_string(10000 + i).substr(1) + ".ICN");
  return names;
}

/// The terminal holds two icons of every three.
std::set<std::string> TwoOfThree(const std::vector<std::string>& names) {
  std::set<std::string> held;
  for (size_t i = 0; i < names.size(); ++i) {
    // Positions 2, 5, 8 and so on are lacking: of 1000 names 333 are missing and 667 held.
    if (i % 3 != 2) held.insert(names[i]);
  }
  return held;
}

/// What one icon check did, on a fresh board listing names.
struct ScanRecord {
  // Starts as a step that no test here expects from a check, so a record returned early does not
  // look like a finished one.
  Step step = Step::Done;
  int found = 0;
  int missing = 0;
  std::vector<std::string> copies;
  std::vector<std::string> log;
  std::string screen;                ///< everything sent but the file queries
  std::vector<std::string> queries;  ///< the names asked for, in order
  int64_t query_bytes = 0;           ///< the file queries' lines, CRs included
  int64_t elapsed_ms = 0;            ///< up to the "Continue!" click, which the terminal sends after its round trip
  int64_t first_query_read_ms = 0;   ///< from the start, when the terminal had read the first file query
  std::vector<int64_t> counts_read_ms;  ///< from the start, when it had read each new pair of counts
};

// Runs one check on a board of its own, so that log, directories and clock start afresh and two
// records can be compared field by field. The set_up function gets the terminal after the visit
// has started and before the first query, which is the last point where it can still change the
// answers.
ScanRecord RunScan(const std::vector<std::string>& names, const std::function<void(ScriptedTerminal&)>& set_up,
                   bool keep_ahead = true) {
  Board board;
  for (const std::string& name : names) {
    // Without WriteIcon's flush to disk: a thousand of those take seconds.
    if (name.find('|') == std::string::npos) WriteTestFile(board.icon_dir_ + name, "icon " + name);
  }
  board.WriteDatabase(" 20261201", names);
  ScanRecord record;
  if (board.Start() != Step::VisitStart) {
    ADD_FAILURE() << "the visit did not start";
    return record;
  }
  board.visit_.keep_queries_ahead = keep_ahead;
  set_up(board.term_);
  board.term_.TypeAfter(kContinueRegion, "\r");
  const size_t scan_start = board.term_.sent_.size();
  const int64_t start_ms = board.clock_.now_ms_;
  record.step = ScanIcons(board.visit_);
  // Read before the flush below, so the figure covers the check alone.
  record.elapsed_ms = board.clock_.now_ms_ - start_ms;
  record.found = board.visit_.FoundCount;
  record.missing = board.visit_.MissingCount;
  record.copies = Files(board.visit_.WorkDir);
  record.log = board.NewLogLines();
  board.term_.Flush();
  static const std::string kQueryStart = "\r!|1F020000";
  const std::string sent = board.term_.sent_.substr(scan_start);
  // Splits the sent text in two: the query lines go to the query list and their bytes are summed,
  // while everything between them is joined into the screen. That makes screens comparable even
  // when the queries went out at different moments.
  for (size_t at = 0;;) {
    const size_t query = sent.find(kQueryStart, at);
    // When no query is left, the length is far larger than the text and substr stops at its end,
    // so the last piece is the whole rest.
    record.screen += sent.substr(at, query - at);
    if (query == std::string::npos) break;
    const size_t end = sent.find("|#\r", query);
    record.queries.push_back(sent.substr(query + kQueryStart.size(), end - query - kQueryStart.size()));
    // Counts from the CR before the query to the CR after it. For I0001.ICN that is 11 + 9 + 3 =
    // 23 bytes.
    record.query_bytes += static_cast<int64_t>(end + 3 - query);
    // Positions in the cut text start at the scan, so scan_start is added back before asking when
    // the terminal had read that far.
    if (record.queries.size() == 1) record.first_query_read_ms = board.term_.ReadByMs(scan_start + end + 3) - start_ms;
    at = end + 3;
  }
  for (size_t at = 0; (at = sent.find("!|@7I54", at)) != std::string::npos; ++at) {
    record.counts_read_ms.push_back(board.term_.ReadByMs(scan_start + sent.find("|#", at) + 2) - start_ms);
  }
  return record;
}

// Leaves out the queries and the times, which may differ between two ways of asking; what the
// caller sees, the log and the copies may not.
void ExpectSameResults(const ScanRecord& expected, const ScanRecord& got) {
  EXPECT_EQ(expected.step, got.step);
  EXPECT_EQ(expected.found, got.found);
  EXPECT_EQ(expected.missing, got.missing);
  EXPECT_EQ(expected.copies, got.copies);
  EXPECT_EQ(expected.log, got.log);
  EXPECT_EQ(expected.screen, got.screen);  // what the caller sees, the queries aside
}

TEST(ScanAheadTest, ThousandIconsOverAHundredMsRoundTripInAnEighthOfTheTime) {
  std::vector<std::string> names = IconNames(1000);
  names[500] = "A|B.ICN";  // never asked for: it takes its turn on the screen all the same
  const std::set<std::string> held = TwoOfThree(names);
  auto terminal = [&](ScriptedTerminal& term) {
    term.held_icons = held;
    term.reply_delay_ms = 100;
  };
  const ScanRecord one_at_a_time = RunScan(names, terminal, false);
  const ScanRecord ahead = RunScan(names, terminal);

  EXPECT_EQ(Step::DeliveryMenu, ahead.step);
  // Position 500 is one the terminal lacks anyway (500 % 3 is 2), so the refused name there does
  // not change the 667 held.
  EXPECT_EQ(667, ahead.found);
  ExpectSameResults(one_at_a_time, ahead);
  EXPECT_EQ(one_at_a_time.queries, ahead.queries);
  EXPECT_EQ(999u, ahead.queries.size());
  // The limit is 13,750 ms. One query alone, 998 more in 125 groups of up to eight and the click
  // make 127 round trips, or 12,700 ms, which leaves about a second to spare.
  EXPECT_LE(ahead.elapsed_ms, 1000 * 100 / 8 * 11 / 10);
  // One at a time, 999 queries and the click each take a round trip of 100 ms: 100,000 ms in all.
  EXPECT_LE(100'000, one_at_a_time.elapsed_ms);
}

/// The screen cut before each icon's lines: what comes before the first icon, then each icon's lines (the last with
/// the "Continue!" panel after them).
std::vector<std::string> IconFrames(const std::string& screen) {
  static const std::string kIconStart = Rip("!|Y02000500|#") + "\r!|@7S34";
  std::vector<std::string> frames;
  size_t from = 0;
  // Searching from one past the current frame's start keeps that frame's own opening lines from
  // matching again. The first frame is therefore what precedes the first icon, and a full screen
  // gives one frame more than there are icons.
  for (size_t at; (at = screen.find(kIconStart, from + 1)) != std::string::npos; from = at) {
    frames.push_back(screen.substr(from, at - from));
  }
  frames.push_back(screen.substr(from));
  return frames;
}

/// Whether part is whole with some of its elements left out, in order.
bool LeavesOutOnly(const std::vector<std::string>& whole, const std::vector<std::string>& part) {
  // Taking the earliest match for each element is enough to prove the order: A, C is found in A,
  // B, C, but C, A is not, because the search never goes back. Stepping past a match also stops
  // one element from serving twice.
  size_t next = 0;
  for (const std::string& element : part) {
    while (next < whole.size() && whole[next] != element) ++next;
    if (next == whole.size()) return false;
    ++next;
  }
  return true;
}

// On a line that carries a fixed number of bytes a second the status screen leaves out the icons in between that the
// line cannot carry, never a query, a verdict or a copy; the check takes at most half as long again as its file
// queries alone would take on that line, and a second; the counts keep moving; the last frame is the whole one.
TEST(ScanOnALineTest, TheScreenFollowsTheLine) {
  struct Case {
    int icons;
    int64_t bps;
  } cases[] = {{1000, 115'200}, {200, 28'800}, {1000, 14'400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.icons) + " icons at " + std::to_string(c.bps) + " bps");
    const std::vector<std::string> names = IconNames(c.icons);
    const std::set<std::string> held = TwoOfThree(names);
    // Run without a line speed, this check shows each icon and serves as the full screen that the
    // thinned one is measured against.
    const ScanRecord every_icon = RunScan(names, [&](ScriptedTerminal& term) { term.held_icons = held; });
    const ScanRecord got = RunScan(names, [&](ScriptedTerminal& term) {
      term.held_icons = held;
      term.line_bps = c.bps;
    });

    EXPECT_EQ(every_icon.step, got.step);
    EXPECT_EQ(every_icon.found, got.found);
    EXPECT_EQ(every_icon.missing, got.missing);
    EXPECT_EQ(every_icon.queries, got.queries);
    std::vector<std::string> lacking;
    for (const std::string& name : names) {
      if (!held.contains(name)) lacking.push_back(name);
    }
    EXPECT_EQ(lacking, got.copies);  // the batch to send: exactly the missing icons
    EXPECT_EQ(every_icon.log, got.log);
    EXPECT_EQ(" --- " + std::to_string(lacking.size()) + " Icons Not Founs", got.log.back());

    // Reckons 10 bits to a byte on the line. A thousand queries of 23 bytes at 115,200 bps take
    // 1,996 ms, so the check may take 2,994 + 1,000 = 3,994 ms.
    const int64_t queries_alone_ms = got.query_bytes * 10 * 1000 / c.bps;
    EXPECT_LE(got.elapsed_ms, queries_alone_ms * 3 / 2 + 1000) << "the queries alone: " << queries_alone_ms << " ms";

    const std::vector<std::string> whole = IconFrames(every_icon.screen);
    const std::vector<std::string> thinned = IconFrames(got.screen);
    EXPECT_TRUE(LeavesOutOnly(whole, thinned));
    // Shows that icons really were left out: for 1000 icons there are 1001 full frames, so fewer
    // than 250 may remain.
    EXPECT_LT(thinned.size(), whole.size() / 4);
    EXPECT_EQ(whole.front(), thinned.front());
    const std::string& last = names.back();
    // The last icon may not be left out, because its frame carries the full bar and the final
    // counts that stay on the screen beside the panel.
    EXPECT_EQ(Name(last) + Rip(held.contains(last) ? "!|@7S3SFOUND!|#" : "!|@7S3SNOT FOUND! ADDING TO LIST...|#") +
                  Bar("DM") + Counts(NumberText(got.found), NumberText(got.missing)) + kContinuePanel + Rip("!|*|#"),
              thinned.back());

    int64_t still_ms = 0;
    // The first gap is measured from the moment the first query was read, so a slow start counts
    // as standing still too.
    int64_t shown_ms = got.first_query_read_ms;
    for (int64_t read_ms : got.counts_read_ms) {
      still_ms = std::max(still_ms, read_ms - shown_ms);
      shown_ms = read_ms;
    }
    // The one-second limit on unchanged counts is not asked of the 14,400 bps case.
    if (c.bps >= 28'800) {
      EXPECT_GE(1000, still_ms) << "the counts stood still that long";
    }
  }
}

TEST(ScanAheadTest, AnswersGoneWrongFallBackToOneAtATime) {
  const std::vector<std::string> names = IconNames(30);
  const std::set<std::string> held = TwoOfThree(names);
  const ScanRecord expected = RunScan(names, [&](ScriptedTerminal& term) { term.held_icons = held; }, false);
  // Query 1 goes alone, 2 to 9 and 10 to 17 in groups; query 12 goes wrong, so the second group's icons (from the
  // 10th) and all after them are asked again, one at a time.
  std::vector<std::string> queries(names.begin(), names.begin() + 17);
  // Asking again from the 10th name repeats 10 to 17, so 17 + 21 = 38 queries go out for 30 icons.
  queries.insert(queries.end(), names.begin() + 9, names.end());
  struct Case {
    const char* name;
    std::map<int, std::string> replies;
    std::map<int, int64_t> delays_ms;
  } cases[] = {
      {"an answer lost", {{12, ""}}, {}},
      {"a malformed answer", {{12, "2\r"}}, {}},
      {"a byte that belongs to no answer", {{12, "x1\r"}}, {}},
      {"an answer after 4 seconds", {}, {{12, 4000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanRecord got = RunScan(names, [&](ScriptedTerminal& term) {
      term.held_icons = held;
      term.file_replies = c.replies;
      term.file_reply_delays_ms = c.delays_ms;
    });
    // The reference asks one at a time with good answers, so the fallback may leave no trace in
    // the verdicts, the log or the screen; only the repeated queries, checked next, differ.
    ExpectSameResults(expected, got);
    EXPECT_EQ(queries, got.queries);
  }
}

TEST(ScanAheadTest, TerminalThatNeverAnswersCostsNineSeconds) {
  const std::vector<std::string> names = IconNames(50);
  // This terminal answers but holds nothing, so its screen shows each icon as missing, just as the
  // silent terminal's must.
  const ScanRecord none_held = RunScan(names, [](ScriptedTerminal&) {}, false);
  const ScanRecord got = RunScan(names, [](ScriptedTerminal& term) { term.answers_file_queries = false; });

  // Three queries without an answer, 3 seconds each, make the 9,000 ms below. The other 47 icons
  // are then counted as missing without being asked for, yet are still shown and copied.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3), got.queries);
  EXPECT_LE(9000, got.elapsed_ms);
  EXPECT_GT(9100, got.elapsed_ms);
  EXPECT_EQ(none_held.screen, got.screen);
  EXPECT_EQ(names, got.copies);
  EXPECT_EQ((std::vector<std::string>{
                " --- Comparing Icon Files With User",
                " --- The terminal does not answer file queries; the other icons count as missing",
                " --- 50 Icons Not Founs",
            }),
            got.log);
}

}  // namespace
