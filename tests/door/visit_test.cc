// Whole visits from start-up to the currency decision's ways out, against a scripted terminal on virtual time.
#include "door/visit.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/icon_database.h"
#include "tests/door/board_fixture.h"

namespace {

using Lines = std::vector<std::string>;

std::string Ln(const std::string& text) { return text + "\r\n"; }

const std::string kBanner = "\f" + Ln("KAVEN - Version 2.00") + Ln("The Kaven for any BBS supporting RIPscrip") +
                            Ln("Copyright (C) The KAVEN Team.  All rights reserved.") +
                            Ln("The latest version of KAVEN is always available from your sysop.") + "\r\n\r\n";
const std::string kQuestionOne = "Check for missing icons anyway(y/N)? ";
const std::string kQuestionTwo = "Retrieve new icons now (Y/n)? ";
const std::string kUpToDate = Ln("All your icon files are up to date.");
const std::string kUpdated = Ln("The Icon Database has been updated since your last use of KAVEN");
const std::string kThanks = Ln("Thank you for using KAVEN v2.00");
const std::string kPause = " Press (ENTER) to Continue ";
const std::string kTesting = Ln("Testing for RIPscrip Protocol Capabilities...");

const std::string kInitialized = " --- KAVEN Initialized";
const std::string kEntered = " --- John Smith entered KAVEN";
const std::string kHasAll = " --- User has all necessary icons";
const std::string kDbUpdated = " --- Database updated since user's last check";
const std::string kTerminated = " --- KAVEN terminated and returned caller to host";

/// What a folder in the configuration ends with, as the door's messages name it.
#ifdef _WIN32
const std::string kFolderEnd = "\"\\\" or \"/\"";
#else
const std::string kFolderEnd = "\"/\"";
#endif

/// The echo of one key typed at a question: the key, then the line end (Enter is only the line end).
std::string Typed(const std::string& key) { return key == "\r" ? "\r\n" : Ln(key); }

struct VisitTest : BoardTest {
  void CurrentCaller() {
    WriteRecords(1, {{"20261110", "Ann Other"}, {std::to_string(kDatabaseStamp), kCaller}});
  }
};

TEST_F(VisitTest, CurrentCallerLeavesAtQuestionOne) {
  for (const char* key : {"N", "n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(key));
    Board board;
    board.WriteRecords(1, {{"20261110", "Ann Other"}, {std::to_string(kDatabaseStamp), kCaller}});
    const std::string records = board.ReadFile("KAVEN001.USR");
    board.term_.TypeAfter(kQuestionOne, key);

    EXPECT_EQ(Outcome::Returned, board.RunWholeVisit());
    EXPECT_EQ(board.AnsiProbeBytes() + kBanner + kUpToDate + kQuestionOne + Typed(key) + kThanks, board.term_.sent_);
    EXPECT_EQ((Lines{kInitialized, kEntered, kHasAll, kTerminated, LogSeparator}), board.NewLogLines());
    EXPECT_EQ(records, board.ReadFile("KAVEN001.USR"));
  }
}

TEST_F(VisitTest, InvalidAnswersToQuestionOneAskAgainUntilValid) {
  CurrentCaller();
  term_.TypeAfter(kQuestionOne, "x");
  term_.TypeAfter(kQuestionOne, "");  // no key at all: the 240 s run out
  term_.TypeAfter(kQuestionOne, "y");
  term_.version_reply = "";
  const int64_t started_ms = clock_.NowMs();

  EXPECT_EQ(Step::DetectTerminal, RunUntil(Start(), Step::DetectTerminal));
  const std::string invalid = Ln("INVALID SELECTION!");
  EXPECT_EQ(AnsiProbeBytes() + kBanner + kUpToDate + kQuestionOne + Typed("x") + invalid + kQuestionOne + invalid +
                kQuestionOne + Typed("y"),
            term_.sent_);
  EXPECT_GE(clock_.NowMs() - started_ms, 240'000);
  EXPECT_EQ((Lines{kInitialized, kEntered, kHasAll, " --- User elected to scan database anyway"}), NewLogLines());
}

// Each time-out asks again; the silence still counts over the askings, so a caller who never answers is ended by the
// inactivity limit (here no time left is known) instead of holding the node. The hang-up at a late read only ends
// the loop of a door that would ask for ever.
TEST_F(VisitTest, SilentCallerAtQuestionOneIsEndedByTheInactivityLimit) {
  CurrentCaller();
  term_.HangUpAtRead(1000);
  const int64_t started_ms = clock_.NowMs();
  EXPECT_EQ(Outcome::Aborted, RunWholeVisit());
  const std::string invalid = Ln("INVALID SELECTION!");
  EXPECT_EQ(AnsiProbeBytes() + kBanner + kUpToDate + kQuestionOne + invalid + kQuestionOne +
                "\r\nNo key pressed for 5 minutes; back to the board.\r\n",
            term_.sent_);
  EXPECT_LE(clock_.NowMs() - started_ms, 305'000);  // the 5 minutes and the ANSI test before them
  EXPECT_EQ((Lines{kInitialized, kEntered, kHasAll}), NewLogLines());
}

TEST_F(VisitTest, NewCallerDecliningIsNotStored) {
  term_.TypeAfter(kQuestionTwo, "n");

  EXPECT_EQ(Outcome::Returned, RunWholeVisit());
  EXPECT_EQ(AnsiProbeBytes() + kBanner + kUpdated + kQuestionTwo + Typed("n") + kThanks, term_.sent_);
  EXPECT_EQ((Lines{kInitialized, kEntered, kDbUpdated, " --- User elected to exit KAVEN anyway", kTerminated,
                   LogSeparator}),
            NewLogLines());
  EXPECT_FALSE(Exists("KAVEN001.USR"));
}

TEST_F(VisitTest, EmptyAnswerToQuestionTwoStartsTheCheck) {
  term_.TypeAfter(kQuestionTwo, "\r");

  EXPECT_EQ(Step::DetectTerminal, RunUntil(Start(), Step::DetectTerminal));
  EXPECT_EQ(AnsiProbeBytes() + kBanner + kUpdated + kQuestionTwo + "\r\n", term_.sent_);
  EXPECT_EQ((Lines{kInitialized, kEntered, kDbUpdated}), NewLogLines());
}

TEST_F(VisitTest, InvalidAnswerToQuestionTwoStartsTheVisitAgain) {
  term_.TypeAfter(kQuestionTwo, "x");
  term_.TypeAfter(kPause, "\r");
  term_.TypeAfter(kQuestionTwo, "N");

  EXPECT_EQ(Outcome::Returned, RunWholeVisit());
  const std::string invalid = "INVALID RESPONSE!\a\r\n" + kPause + "\r\n";
  EXPECT_EQ(AnsiProbeBytes() + kBanner + kUpdated + kQuestionTwo + Typed("x") + invalid + kBanner + kUpdated +
                kQuestionTwo + Typed("N") + kThanks,
            term_.sent_);
  EXPECT_EQ((Lines{kInitialized, kEntered, kDbUpdated, kInitialized, kEntered, kDbUpdated,
                   " --- User elected to exit KAVEN anyway", kTerminated, LogSeparator}),
            NewLogLines());
}

// 20 KB of invalid answers at once: ten restarts, then the visit ends with one line saying why; the log stays small.
TEST_F(VisitTest, FloodOfInvalidAnswersEndsAfterTenRestarts) {
  const std::string log_before = ReadFile(kLogFile);
  term_.TypeNow(std::string(20'000, 'x'));

  EXPECT_EQ(Outcome::Returned, RunWholeVisit());
  Lines expected;
  for (int visit_start = 0; visit_start < 11; ++visit_start) {
    expected.insert(expected.end(), {kInitialized, kEntered, kDbUpdated});
  }
  expected.insert(expected.end(), {" --- 11 invalid answers: KAVEN timed out and returned caller to host", LogSeparator});
  EXPECT_EQ(expected, NewLogLines());
  EXPECT_LT(ReadFile(kLogFile).size() - log_before.size(), 3000u);
  const std::string ending = "INVALID RESPONSE!\a\r\n" + Ln("Too many invalid answers; back to the board.");
  EXPECT_EQ(ending, term_.sent_.substr(term_.sent_.size() - ending.size()));
  EXPECT_FALSE(Exists("KAVEN001.USR"));
}

TEST_F(VisitTest, TimeOutAtQuestionTwoCountsAsInvalid) {
  term_.TypeAfter(kPause, "\r");
  term_.TypeAfter(kQuestionTwo, "");
  term_.TypeAfter(kQuestionTwo, "n");

  EXPECT_EQ(Outcome::Returned, RunWholeVisit());
  EXPECT_EQ(AnsiProbeBytes() + kBanner + kUpdated + kQuestionTwo + "INVALID RESPONSE!\a\r\n" + kPause + "\r\n" +
                kBanner + kUpdated + kQuestionTwo + Typed("n") + kThanks,
            term_.sent_);
}

// Which record's stamp decides: the caller's own, and of several with the caller's name the last.
TEST_F(VisitTest, TheCallersOwnRecordDecidesWhetherTheCallerIsCurrent) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> caller_records;  // (record number, stamp line) named kCaller
    bool current;
    int index;
  };
  const Case cases[] = {
      {"record 7 of 20, stamp equal to the database's", {{7, "20261201"}}, true, 7},
      {"record 7 of 20, written with its blank", {{7, " 20261215"}}, true, 7},
      {"record 7 of 20, one day older", {{7, "20261130"}}, false, 7},
      {"record 7 of 20, empty stamp", {{7, ""}}, false, 7},
      {"the last of two matches counts", {{3, "20261231"}, {7, "20200101"}}, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    auto records = Board::NumberedCallers(20, c.current ? "20200101" : "20261231");
    for (const auto& [number, stamp] : c.caller_records) records[number - 1] = {stamp, kCaller};
    board.WriteRecords(1, records);
    board.term_.TypeAfter(kQuestionOne, "N");
    board.term_.TypeAfter(kQuestionTwo, "N");

    EXPECT_EQ(Outcome::Returned, board.RunWholeVisit());
    EXPECT_EQ(1, board.visit_.records.file_number);
    EXPECT_EQ(c.index, board.visit_.records.caller_index);
    EXPECT_FALSE(board.visit_.records.caller_added);
    EXPECT_EQ(c.current ? kHasAll : kDbUpdated, board.NewLogLines().at(2));
  }
}

TEST_F(VisitTest, NewCallerGoesToTheFirstFileWithRoom) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> files;  // (file number, records in it)
    std::string stored_as;  // a name in the files that differs from the caller's only in case
    int file_number;
    int index;
  };
  const Case cases[] = {
      {"no record file yet", {}, "", 1, 1},
      {"first file full, second holds 3", {{1, 1000}, {2, 3}}, "", 2, 4},
      {"four full, the fifth empty", {{1, 1000}, {2, 1000}, {3, 1000}, {4, 1000}, {5, 0}}, "", 5, 1},
      {"stored under upper case", {{1, 2}}, "JOHN SMITH", 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    for (const auto& [file, count] : c.files) {
      auto records = Board::NumberedCallers(count, "20261231");
      if (!c.stored_as.empty()) records.emplace_back("20261231", c.stored_as);
      board.WriteRecords(file, records);
    }
    board.term_.TypeAfter(kQuestionTwo, "n");

    EXPECT_EQ(Outcome::Returned, board.RunWholeVisit());
    EXPECT_EQ(c.file_number, board.visit_.records.file_number);
    EXPECT_EQ(c.index, board.visit_.records.caller_index);
    EXPECT_TRUE(board.visit_.records.caller_added);
    EXPECT_EQ(0, CallerStamp(board.visit_.records));
    EXPECT_EQ(kDbUpdated, board.NewLogLines().at(2));
  }
}

TEST_F(VisitTest, AllFiveRecordFilesFullEndsTheVisitWithoutALogLine) {
  for (int file = 1; file <= kRecordFiles; ++file) WriteRecords(file, NumberedCallers(1000, "20261231"));
  term_.TypeAfter(kPause, "\r");

  EXPECT_EQ(Outcome::Returned, RunWholeVisit());
  EXPECT_EQ(AnsiProbeBytes() + Ln("FATAL ERROR IN KAVEN v2.00 --- OVERFLOW IN USER DATABASE!!!") +
                Ln("PLEASE NOTIFY THE SYSOP IMMEDIATELY!!!") + kPause + "\r\n",
            term_.sent_);
  EXPECT_EQ(Lines{}, NewLogLines());
}

TEST_F(VisitTest, AMissingLogIsCreatedBeforeTheFirstLine) {
  RemoveFile(kLogFile);
  RememberLog();
  term_.TypeAfter(kQuestionTwo, "n");

  EXPECT_EQ(Outcome::Returned, RunWholeVisit());
  const Lines lines = NewLogLines();
  ASSERT_EQ(11u, lines.size());
  EXPECT_EQ(LogSeparator, lines[0]);
  EXPECT_EQ(" KAVEN v2.00", lines[1]);
  EXPECT_EQ(0u, lines[3].rfind(" Log file created on ", 0)) << lines[3];
  EXPECT_EQ(LogSeparator, lines[4]);
  EXPECT_EQ(kInitialized, lines[5]);
}

// A log that a power cut left torn keeps what it holds, and the visit's lines start on a line of their own; one
// left empty is a new log, header first.
TEST_F(VisitTest, TornOrEmptyLogGetsWholeLinesAndAHeader) {
  const std::string fragment = " + 01-04-2027, 12:45:57 --- KA";
  std::string torn_block = log_before_ + fragment;
  torn_block.resize(4096, '\0');
  const Lines visit_lines = {kInitialized, kEntered, kDbUpdated, " --- User elected to exit KAVEN anyway",
                             kTerminated, LogSeparator};
  const struct {
    const char* name;
    std::string before;
  } cases[] = {{"a fragment", log_before_ + fragment}, {"a fragment and NUL bytes", torn_block}, {"empty", ""}};
  for (const auto& [name, before] : cases) {
    SCOPED_TRACE(name);
    Board board;
    board.WriteFile(kLogFile, before);
    board.RememberLog();
    board.term_.TypeAfter(kQuestionTwo, "n");
    EXPECT_EQ(Outcome::Returned, board.RunWholeVisit());
    Lines expected = visit_lines;
    if (before.empty()) {
      const Lines header = {LogSeparator, " KAVEN v2.00",
                            " Activity log of the KAVEN icon update door and its KVMAINT utility",
                            " Log file created on", LogSeparator};
      expected.insert(expected.begin(), header.begin(), header.end());
    } else {
      expected.insert(expected.begin(), "");  // the end of the torn line
    }
    Lines lines = board.NewLogLines();
    if (before.empty() && lines.size() > 3) lines[3].resize(std::string(" Log file created on").size());
    EXPECT_EQ(expected, lines);
  }
}

TEST_F(VisitTest, StartUpFailuresTakeTheErrorExitAndTouchNothing) {
  struct Case {
    const char* what;
    std::function<void(Board&)> damage;
    int error_code;
  };
  std::vector<std::string> too_many_icons;
  for (int i = 0; i <= kMaxIcons; ++i) too_many_icons.push_back("I" + std::to_string(i) + ".ICN");
  const Case cases[] = {
      {"KAVEN.DAT missing", [](Board& b) { b.RemoveFile(kIconDatabaseFile); }, kErrorFileNotFound},
      {"KAVEN.DAT without a name", [](Board& b) { b.WriteDatabase(" 20261201", {}); }, kErrorPastEnd},
      {"KAVEN.DAT with 1001 names", [&](Board& b) { b.WriteDatabase(" 20261201", too_many_icons); }, kErrorPastEnd},
      {"record file ends inside a record", [](Board& b) { b.WriteFile("KAVEN001.USR", "20261201\r\nAnn\r\n2026\r\n"); },
       kErrorPastEnd},
      {"second record file holds 1001",
       [](Board& b) {
         b.WriteRecords(1, Board::NumberedCallers(1000, "20261201"));
         b.WriteRecords(2, Board::NumberedCallers(1001, "20261201"));
       },
       kErrorPastEnd},
      {"configuration ends at line 7", [](Board& b) { b.config_rest_ = "/icons/\r\n*.ICN\r\nzip\r\n"; }, kErrorPastEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    c.damage(board);
    const std::string records[] = {board.ReadFile("KAVEN001.USR"), board.ReadFile("KAVEN002.USR")};

    EXPECT_EQ(Outcome::Error, board.RunWholeVisit());
    EXPECT_EQ(c.error_code, board.visit_.error_code);
    EXPECT_FALSE(board.visit_.error_message.empty());
    EXPECT_EQ(Lines{}, board.NewLogLines());
    EXPECT_EQ(records[0], board.ReadFile("KAVEN001.USR"));
    EXPECT_EQ(records[1], board.ReadFile("KAVEN002.USR"));
    EXPECT_EQ(std::string::npos, board.term_.sent_.find("KAVEN - Version")) << "no banner after a failed start";
  }
}

// With any of these no visit could serve its caller, and none may end as "nothing to send" and stamp the caller.
TEST_F(VisitTest, ConfigurationThatCannotServeEndsAtStartUpWithItsReason) {
  struct Case {
    std::string config_rest;  ///< "$ICONS" stands for the board's icon directory, without its "/"
    int error_code;
    std::string text;
  } cases[] = {
      {"$ICONS/GONE/\r\n*.ICN\r\nzip\r\nICONS.ZIP\r\n", kErrorPathNotFound,
       "configuration line 5: IconDirectory \"$ICONS/GONE/\": No such file or directory; make the directory, or "
       "correct the line"},
      {"$ICONS/ALPHA.ICN/\r\n*.ICN\r\nzip\r\nICONS.ZIP\r\n", kErrorPathNotFound,
       "configuration line 5: IconDirectory \"$ICONS/ALPHA.ICN/\": Not a directory; make the directory, or correct "
       "the line"},
      {"$ICONS\r\n*.ICN\r\nzip\r\nICONS.ZIP\r\n", kErrorBadFileName,
       "configuration line 5: IconDirectory \"$ICONS\" does not end with " + kFolderEnd +
           "; add it (names are appended directly)"},
      {"$ICONS/\r\n\"\"\r\nzip\r\nICONS.ZIP\r\n", kErrorBadFileName,
       "configuration line 6: IconFilePattern \"\" is not a file-name pattern; give one such as *.ICN"},
      {"$ICONS/\r\n*.ICN\r\nzip\r\n../ICONS.ZIP\r\n", kErrorBadFileName,
       "configuration line 8: ArchiveName \"../ICONS.ZIP\" is not a plain file name; give one such as ICONS.ZIP"},
      {"$ICONS/\r\n*.ICN\r\nzip\r\n..\r\n", kErrorBadFileName,
       "configuration line 8: ArchiveName \"..\" is not a plain file name; give one such as ICONS.ZIP"},
      {"$ICONS/GONE\r\n\"\"\r\nzip\r\nICONS.ZIP\r\n", kErrorBadFileName,
       "configuration line 5: IconDirectory \"$ICONS/GONE\" does not end with " + kFolderEnd +
           "; add it (names are appended directly); configuration line 5: IconDirectory \"$ICONS/GONE\": No such file or directory; make the "
       "directory, or correct the line; configuration line 6: IconFilePattern \"\" is not a file-name pattern; give "
       "one such as *.ICN"},
#ifndef _WIN32
      // A backslash is part of a name here: the directory is another one, and does not end as a folder does.
      {"$ICONS\\\r\n*.ICN\r\nzip\r\nICONS.ZIP\r\n", kErrorBadFileName,
       "configuration line 5: IconDirectory \"$ICONS\\\" does not end with \"/\"; add it (names are appended "
       "directly); configuration line 5: IconDirectory \"$ICONS\\\": No such file or directory; make the directory, "
       "or correct the line"},
#endif
  };
  for (Case& c : cases) {
    Board board;
    const std::string icons = board.icon_dir_.substr(0, board.icon_dir_.size() - 1);
    for (std::string* text : {&c.config_rest, &c.text}) {
      for (size_t at; (at = text->find("$ICONS")) != std::string::npos;) text->replace(at, 6, icons);
    }
    SCOPED_TRACE(c.config_rest);
    board.config_rest_ = c.config_rest;
    board.term_.held_icons = {"ALPHA.ICN", "BRAVO.ICN"};  // a visit that went on would end as "nothing to send"

    EXPECT_EQ(Outcome::Error, board.RunWholeVisit());
    EXPECT_EQ(c.error_code, board.visit_.error_code);
    EXPECT_EQ(c.text, board.visit_.error_message);
    EXPECT_EQ("", board.term_.sent_);
    EXPECT_EQ(Lines{}, board.NewLogLines());
    EXPECT_FALSE(board.Exists("KAVEN001.USR"));
    DoorError(board.door_, board.visit_.error_line, board.visit_.error_code, board.visit_.error_message);
    const std::string error_file = board.ReadFile("DFRAME.ERR");
    EXPECT_EQ(" KAVEN line 0 code " + std::to_string(c.error_code) + ": " + c.text + "\r\n", error_file.substr(19));
  }
}

#ifdef _WIN32
// A Windows sysop writes the icon directory with backslashes, relative to the door's directory or whole.
TEST_F(VisitTest, IconDirectoryInWindowsFormServes) {
  for (const std::string form : {"relative", "whole", "mixed"}) {
    SCOPED_TRACE(form);
    Board board;
    std::string icons = form == "relative" ? "ICONS\\" : board.icon_dir_;
    if (form == "whole") std::replace(icons.begin(), icons.end(), '/', '\\');
    if (form == "mixed") icons.back() = '\\';
    board.config_rest_ = icons + "\r\n*.ICN\r\nzip\r\nICONS.ZIP\r\n";
    board.term_.TypeAfter(kQuestionTwo, "n");
    EXPECT_EQ(Outcome::Returned, board.RunWholeVisit()) << board.visit_.error_message;
    EXPECT_NE(std::string::npos, board.term_.sent_.find(kQuestionTwo));
  }
}
#endif

TEST_F(VisitTest, ALogThatCannotBeWrittenTakesTheErrorExit) {
  RemoveFile(kLogFile);
  std::filesystem::create_directory(dir_ + "/" + kLogFile);  // neither there as a file nor creatable

  EXPECT_EQ(Outcome::Error, RunWholeVisit());
  EXPECT_EQ(kErrorPathAccess, visit_.error_code);
  EXPECT_EQ(AnsiProbeBytes(), term_.sent_);
}

// Two roads that between them meet every wait of this stage: each question, the pause after an invalid answer,
// the three version replies, the pause after the explanation, the overflow pause and the "Continue!" click.
struct Road {
  const char* what;
  std::function<void(Board&)> script;
};

const Road kRoads[] = {
    {"new caller, invalid answer, restart, no RIPscrip terminal",
     [](Board& b) {
       b.term_.version_reply = "";
       b.term_.TypeAfter(kQuestionTwo, "x");
       b.term_.TypeAfter(kPause, "\r");
       b.term_.TypeAfter(kQuestionTwo, "\r");
       b.term_.TypeAfter("RIP Graphics).", "\r");
     }},
    {"current caller, invalid answer, check anyway, RIPscrip terminal",
     [](Board& b) {
       b.WriteRecords(1, {{"20261201", Board::kCaller}});
       b.term_.TypeAfter(kQuestionOne, "?");
       b.term_.TypeAfter(kQuestionOne, "Y");
       b.term_.TypeAfter("^M|#", "\r");
     }},
    {"all record files full",
     [](Board& b) {
       for (int file = 1; file <= kRecordFiles; ++file) b.WriteRecords(file, Board::NumberedCallers(1000, ""));
       b.term_.TypeAfter(kPause, "\r");
     }},
};

TEST_F(VisitTest, CarrierLossAtAnyWaitLeavesWithoutALineOrAStamp) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.what);
    Board whole;
    road.script(whole);
    const Step end = whole.RunUntil(whole.Start(), Step::ScanIcons);
    ASSERT_NE(Step::AbortVisit, end);
    const Lines whole_log = whole.NewLogLines();
    const int reads = whole.term_.reads_;
    ASSERT_GT(reads, 0);

    for (int n = 1; n <= reads; ++n) {
      SCOPED_TRACE("carrier drops at read " + std::to_string(n));
      Board board;
      road.script(board);
      std::string records[kRecordFiles];
      for (int file = 1; file <= kRecordFiles; ++file) records[file - 1] = board.ReadFile(RecordFileName(file));
      board.term_.HangUpAtRead(n);

      EXPECT_EQ(Step::Done, board.RunUntil(board.Start(), Step::ScanIcons));
      EXPECT_EQ(Outcome::Aborted, board.visit_.outcome);
      const Lines log = board.NewLogLines();
      ASSERT_LE(log.size(), whole_log.size());
      EXPECT_EQ(Lines(whole_log.begin(), whole_log.begin() + log.size()), log);
      for (int file = 1; file <= kRecordFiles; ++file) {
        EXPECT_EQ(records[file - 1], board.ReadFile(RecordFileName(file)));
      }
    }
  }
}

}  // namespace
