// The delivery menu, the archive road and automatic installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/dos_files.h"
#include "tests/door/delivery_fixture.h"

namespace {

constexpr char kMenuLastRegion[] = "!|1M02B46WFA7K1100000A|#";
constexpr char kCompletedRegion[] = "!|1M004G6GD2741100000^M|#";

const std::string kMenu = Rips({
    "!|1B00000200LC030F000F080700000F07000000|#",
    "!|1U286W6E7K0000<>|#",
    "!|1U6O6WAU7K0000<>|#",
    "!|1U281KFA200000<>|#",
    "!|1U2828FA6O0000<>|#",
    "!|1UB46WFA7K0000<>|#",
    "!|c00|#",
    "!|Y02000500|#",
    "!|@4Q1KYOUR FILES ARE READY TO BE DOWNLOADED|#",
    "!|@2I2GPlease select one of the following options...|#",
    "!|Y00000100|#",
    "!|@2I34(D)OWNLOAD: This option sends you a compressed archive|#",
    "!|@2I3C(usually a *.ZIP file), which contains your new icons.|#",
    "!|@2I3KOnce the download is complete, you may jump to DOS (by|#",
    "!|@2I3Shitting ALT+J) and unzip your icons into the directory|#",
    "!|@2I40all your other icons for this system are located in.|#",
    "!|@2I4GAUTO-(I)NSTALL: This option sends each individual icon|#",
    "!|@2I4Oseparately and moves it into the appropriate directory|#",
    "!|@2I4Wautomatically, eliminating the need to shell to DOS.|#",
    "!|@2I5C(A)BORT: This (obviously) aborts icon the transfer. By|#",
    "!|@2I5Kselecting the ABORT button you cancel the results from|#",
    "!|@2I5Sthe last icon search that was performed, then you exit|#",
    "!|@2I60from KAVEN.  Be careful when selecting this option.|#",
    "!|Y01000100|#",
    "!|@326W_|#",
    "!|@786W      _|#",
    "!|@CI6W_|#",
    "!|@326WDownload|#",
    "!|@786WAuto-Install|#",
    "!|@CI6WAbort|#",
    "!|1M00286W6E7K1100000D|#",
    "!|1M016O6WAU7K1100000I|#",
    kMenuLastRegion,
});

const std::string kCompressing = Rips({
    "!|1U5U3KBO5S0000<>|#",
    "!|Y01000200|#",
    "!|c00|#",
    "!|@643SCompressing icons.|#",
    "!|@6Y4OPlease wait...|#",
});

const std::string kCompleted = Rips({
    "!|1U4G34D2680000<>|#",
    "!|1U4G6GD2740000<>|#",
    "!|Y02000800|#",
    "!|c01|#",
    "!|@4Q34DOWNLOAD COMPLETED!!!|#",
    "!|Y02000500|#",
    "!|c00|#",
    "!|@4Q3ZAT THIS TIME, YOU MAY JUMP TO DOS (BY|#",
    "!|@4Q4DHITTING ALT+J) AND INSTALL YOUR ICONS.|#",
    "!|@4Q4RWHEN DECOMPRESSING, MAKE SURE THE NEW|#",
    "!|@4Q55ICONS ARE IN THE CORRECT DIRECTORY....|#",
    "!|@4Q5JKAVEN WILL PAUSE FOR UP TO 5 MINUTES.|#",
    "!|Y01000100|#",
    "!|c0E|#",
    "!|@4Q6GClick this bar when you finish.|#",
    kCompletedRegion,
});

std::string BlockRequest(const std::string& name) {
  return "\r!|9\x1b"
         "07020000" +
         name + "<>\r\n";
}

struct DeliveryMenuTest : DeliveryTest {
  void SetUp() override {
    DeliveryTest::SetUp();
    MakeVisitDirectories({"ALPHA.ICN", "BRAVO.ICN"});
  }

  /// An archiver that writes the archive.
  void ArchiverMakesArchive() {
    programs_.on_run = [this](auto&, auto&) {
      std::string err;
      WriteFileAtomically(archive_path(), "PK archive", &err);
      return Ran(0);
    };
  }

  std::string archive_path() const { return visit_.SendDir + "/ICONS.ZIP"; }
  /// The archive as the archiver, in the work directory, is given it.
  std::string archive_from_work_dir() const {
    return "../" + visit_.SendDir.substr(visit_.SendDir.find_last_of('/') + 1) + "/ICONS.ZIP";
  }
};

TEST_F(DeliveryMenuTest, AnswersChooseTheRoad) {
  struct Case {
    const char* keys;
    Step next;
  } cases[] = {{"D", Step::SendArchive}, {"d", Step::SendArchive},  {"I", Step::AutoInstall},
               {"i", Step::AutoInstall}, {"A", Step::ConfirmAbort}, {"a", Step::ConfirmAbort}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const size_t mark = term_.sent_.size();
    term_.TypeAfter(kMenuLastRegion, c.keys);
    EXPECT_EQ(c.next, DeliveryMenu(visit_));
    EXPECT_EQ(Title() + kMenu, SentSince(mark));
  }
}

TEST_F(DeliveryMenuTest, AnyOtherAnswerOrTheTimeOutRedrawsTheWholeMenu) {
  term_.TypeAfter(kMenuLastRegion, "x");
  term_.TypeAfter(kMenuLastRegion, "\r");
  term_.TypeAfter(kMenuLastRegion, "");  // nothing: 240 seconds pass
  term_.TypeAfter(kMenuLastRegion, "I");
  const int64_t start_ms = clock_.now_ms_;
  EXPECT_EQ(Step::AutoInstall, DeliveryMenu(visit_));
  const std::string shown = Title() + kMenu;
  EXPECT_EQ(shown + shown + shown + shown, Sent());
  EXPECT_LE(start_ms + 240'000, clock_.now_ms_);
}

// A time-out only redraws the menu; the silence still counts over the redraws, so a caller who never answers is
// ended by the inactivity limit (here no time left is known) instead of holding the node. The hang-up at a late
// read only ends the loop of a door that would redraw for ever.
TEST_F(DeliveryMenuTest, SilentCallerIsEndedByTheInactivityLimitOverTheRedraws) {
  term_.HangUpAtRead(1000);
  const int64_t start_ms = clock_.now_ms_;
  EXPECT_EQ(Step::AbortVisit, DeliveryMenu(visit_));
  const std::string shown = Title() + kMenu;
  EXPECT_EQ(shown + shown + "\r\nNo key pressed for 5 minutes; back to the board.\r\n", Sent());
  EXPECT_EQ(300'000, clock_.now_ms_ - start_ms);
}

// RIPterm's ZRINIT, left on the line by a transfer, holds a "d" among its hex digits: it must not pick a road.
TEST_F(DeliveryMenuTest, WhatCameBeforeTheMenuPicksNoRoad) {
  term_.TypeNow(
      "**\x18"
      "B0100000027fed4\r\n\x11");
  term_.TypeAfter(kMenuLastRegion, "I");
  EXPECT_EQ(Step::AutoInstall, DeliveryMenu(visit_));
  EXPECT_EQ(Title() + kMenu, Sent());
}

TEST_F(DeliveryMenuTest, CarrierLostAtTheMenu) {
  term_.HangUpAfter(kMenuLastRegion);
  EXPECT_EQ(Step::AbortVisit, DeliveryMenu(visit_));
}

TEST_F(DeliveryMenuTest, ArchiveRoadWholeExchange) {
  ArchiverMakesArchive();
  term_.TypeAfter(kCompletedRegion, "\r");

  EXPECT_EQ(Step::FinishVisit, SendArchive(visit_));

  EXPECT_EQ(Rip("!|*|#") + Title() + kCompressing + Rip("!|*|#") + Title() + Rip("!|*|#") + Title() + kCompleted,
            Sent());
  ASSERT_EQ(1u, programs_.runs_.size());
  EXPECT_EQ((std::vector<std::string>{"zip", "-q", "-j", archive_from_work_dir(), "ALPHA.ICN", "BRAVO.ICN"}),
            programs_.runs_[0]);
  ASSERT_EQ(1u, programs_.sends_.size());
  // The first byte alone, then the whole archive: an older one the terminal holds is replaced, never resumed.
  EXPECT_EQ((std::vector<std::string>{visit_.SendDir + "/.HEAD/ICONS.ZIP", archive_path()}), programs_.sends_[0].paths);
  EXPECT_EQ((std::vector<std::string>{"P", "PK archive"}), programs_.sends_[0].contents);
  EXPECT_EQ((std::vector<uint64_t>{0, 1}), programs_.sends_[0].resume_limits);
  EXPECT_TRUE(programs_.sends_[0].overwrite);
  EXPECT_FALSE(programs_.sends_[0].after_block_request);
  EXPECT_TRUE(Files(visit_.WorkDir).empty());
  EXPECT_FALSE(visit_.delivery_failed);
  EXPECT_EQ((std::vector<std::string>{" --- Sending ICONS.ZIP To Remote", " --- Archive Sent"}), NewLogLines());
}

// SyncTERM draws the bytes of the Zmodem opening that come before it knows it for one ("rz" CR "**" CAN "B0") as text
// where the cursor is, and they stay there during the transfer: on an ANSI terminal they go in black on black, on a
// row where the road draws nothing, and the colours come back after.
TEST_F(DeliveryMenuTest, ZmodemOpeningGoesWhereItLeavesNoMark) {
  ArchiverMakesArchive();
  door_.ansi = true;
  std::string before_send;
  programs_.on_send = [&](const ZmodemSend& send) {
    before_send = Sent();
    return Ran(0, send.paths);
  };
  const size_t mark = term_.sent_.size();
  EXPECT_EQ(Step::FinishVisit, SendArchive(visit_));
  const std::string hidden = Title() + "\x1b[20;1H\x1b[0;30m";
  ASSERT_LE(hidden.size(), before_send.size());
  EXPECT_EQ(hidden, before_send.substr(before_send.size() - hidden.size()));
  EXPECT_EQ("\x1b[37m" + Rip("!|*|#") + Title() + kCompleted, SentSince(mark).substr(before_send.size()));
}

// The archiver runs in the work directory on the bare names (Windows' tar keeps the folders of the names it is
// given); a name that looks like an option, and a program named from the door's directory, still mean the files.
TEST_F(DeliveryMenuTest, ArchiverRunsInTheWorkDirectoryOnBareNames) {
  visit_.config.ArchiverCommand = "\"bin/my zip\" -q -j -z 'icon set'";
  WriteTestFile(visit_.WorkDir + "/-DASH.ICN", "dash");
  std::string directory;
  programs_.on_run = [&](const std::vector<std::string>&, const std::string& in) {
    directory = in;
    std::string err;
    WriteFileAtomically(archive_path(), "PK", &err);
    return Ran(0);
  };
  EXPECT_EQ(Step::FinishVisit, SendArchive(visit_));
  EXPECT_EQ(visit_.WorkDir, directory);
  ASSERT_EQ(1u, programs_.runs_.size());
  EXPECT_EQ((std::vector<std::string>{dir_ + "/bin/my zip", "-q", "-j", "-z", "icon set", archive_from_work_dir(),
                                      "./-DASH.ICN", "ALPHA.ICN", "BRAVO.ICN"}),
            programs_.runs_[0]);
}

TEST_F(DeliveryMenuTest, FailedDeliveryIsNotReportedAsSuccess) {
  struct Case {
    const char* name;
    const char* command;
    std::function<ProgramResult(const std::vector<std::string>&, const std::string&)> run;
    std::function<ProgramResult(const ZmodemSend&)> send;
    const char* log;
  } cases[] = {
      {"archiver fails", "zip -q -j", [](auto&, auto&) { return Ran(12); }, nullptr,
       " --- Transfer failed: the archiver ended with status 12; ICONS.ZIP not sent"},
      {"archiver cannot start", "zip -q -j",
       [](auto&, auto&) {
         ProgramResult result;
         result.error = "zip: No such file or directory";
         return result;
       },
       nullptr,
       " --- Transfer failed: the archiver could not be started (zip: No such file or directory); ICONS.ZIP not sent"},
      {"archiver makes no archive", "zip -q -j", [](auto&, auto&) { return Ran(0); }, nullptr,
       " --- Transfer failed: the archiver made no ICONS.ZIP; ICONS.ZIP not sent"},
      {"command with an unclosed quote", "zip \"-q", nullptr, nullptr,
       " --- Transfer failed: unclosed \" in the command \"zip \"-q\"; ICONS.ZIP not sent"},
      {"no command", "   ", nullptr, nullptr,
       " --- Transfer failed: no archiver command is configured; ICONS.ZIP not sent"},
      {"Zmodem send fails", "zip -q -j", nullptr, [](const ZmodemSend&) { return Ran(128); },
       " --- Transfer failed: the Zmodem send of ICONS.ZIP ended with status 128"},
      // A receiver that froze: the sender gave up on it with the line still there.
      {"the receiver froze", "zip -q -j", nullptr,
       [](const ZmodemSend&) {
         ProgramResult frozen = Ran(1);
         frozen.error = "failed: the receiver said nothing for 300 s";
         return frozen;
       },
       " --- Transfer failed: the Zmodem send of ICONS.ZIP failed: the receiver said nothing for 300 s"},
      // A terminal that resumes whatever it holds, behind more than the first byte (lrzsz rz --resume).
      {"the terminal resumes its own copy", "zip -q -j", nullptr,
       [](const ZmodemSend& send) {
         ProgramResult resumed = Ran(1, {send.paths[0]});
         resumed.resumed = {send.paths[1]};
         return resumed;
       },
       " --- Transfer failed: the terminal resumed an older ICONS.ZIP of its own instead of replacing it; the caller "
       "must delete that copy"},
      {"the terminal refuses the archive", "zip -q -j", nullptr,
       [](const ZmodemSend& send) { return Ran(0, {send.paths[0]}); },
       " --- Transfer failed: the Zmodem send of ICONS.ZIP was refused by the terminal"},
      // The log is in the PC character set, whatever encoding a program's words come in.
      {"words in UTF-8", "zip -q -j", nullptr,
       [](const ZmodemSend&) {
         ProgramResult changed = Ran(1);
         changed.error = "failed (ENiGMA\xC2\xBD: set term.forceOutputEncoding; \xE2\x80\x9Cquoted\xE2\x80\x9D)";
         return changed;
       },
       " --- Transfer failed: the Zmodem send of ICONS.ZIP failed (ENiGMA\xAB: set term.forceOutputEncoding; "
       "?quoted?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    ASSERT_EQ(Step::VisitStart, board.Start());
    LayOutVisitDirectories(board, {"ALPHA.ICN"});
    board.visit_.config.ArchiverCommand = c.command;
    const std::string archive = board.visit_.SendDir + "/ICONS.ZIP";
    board.programs_.on_run = c.run ? c.run : [archive](auto&, auto&) {
      std::string err;
      WriteFileAtomically(archive, "PK", &err);
      return Ran(0);
    };
    if (c.send) board.programs_.on_send = c.send;
    board.term_.TypeAfter("!|1M007880A08O1100000^M|#", "\r");  // the closing screen's OK

    EXPECT_EQ(Outcome::Returned, RunVisit(board.visit_, Step::SendArchive));

    EXPECT_TRUE(board.visit_.delivery_failed);
    EXPECT_EQ(std::string::npos, board.term_.sent_.find("DOWNLOAD COMPLETED"));
    EXPECT_NE(std::string::npos, board.term_.sent_.find("Your new icons did not all arrive."));
    EXPECT_NE(std::string::npos, board.term_.sent_.find("THANK YOU FOR TRYING KAVEN"));
    EXPECT_FALSE(board.Exists("KAVEN001.USR"));  // not stamped: the next visit offers the icons again
    EXPECT_FALSE(board.Exists("WORK_000"));
    EXPECT_FALSE(board.Exists("SEND_000"));
    EXPECT_EQ((std::vector<std::string>{" --- Sending ICONS.ZIP To Remote", c.log,
                                        " --- KAVEN Terminated and returned caller to host", LogSeparator}),
              board.NewLogLines());
  }
}

// The archive is built anew for every visit: whatever older ICONS.ZIP the terminal holds, shorter, of the same size
// or longer, it ends up holding this one, on a terminal that resumes a file it has (RIPterm).
TEST_F(DeliveryMenuTest, OlderArchiveTheTerminalHoldsIsReplacedNeverResumed) {
  for (const char* old_copy : {"", "PK", "PK-archive", "PK archive of an earlier visit"}) {
    SCOPED_TRACE(old_copy);
    Board board;
    ASSERT_EQ(Step::VisitStart, board.Start());
    LayOutVisitDirectories(board, {"ALPHA.ICN"});
    const std::string archive = board.visit_.SendDir + "/ICONS.ZIP";
    board.programs_.on_run = [archive](auto&, auto&) {
      std::string err;
      WriteFileAtomically(archive, "PK archive", &err);
      return Ran(0);
    };
    if (*old_copy) board.term_.downloads["ICONS.ZIP"] = old_copy;
    board.programs_.on_send = [&board](const ZmodemSend& send) {
      return ZmodemSessionResult(send, board.term_.ReceiveDownload(send.paths));
    };
    board.term_.TypeAfter(kCompletedRegion, "\r");
    board.term_.TypeAfter("!|1M007880A08O1100000^M|#", "\r");  // the closing screen's OK
    board.RememberLog();

    EXPECT_EQ(Outcome::Returned, RunVisit(board.visit_, Step::SendArchive));

    EXPECT_EQ("PK archive", board.term_.downloads["ICONS.ZIP"]);
    EXPECT_FALSE(board.visit_.delivery_failed);
    EXPECT_EQ((std::vector<std::string>{" --- Sending ICONS.ZIP To Remote", " --- Archive Sent",
                                        " --- KAVEN Terminated and returned caller to host", LogSeparator}),
              board.NewLogLines());
  }
}

TEST_F(DeliveryMenuTest, CarrierLostWhileArchivingOrSending) {
  for (bool during_send : {false, true}) {
    SCOPED_TRACE(during_send ? "during the send" : "while archiving");
    Board board;
    ASSERT_EQ(Step::VisitStart, board.Start());
    LayOutVisitDirectories(board, {"ALPHA.ICN"});
    const std::string archive = board.visit_.SendDir + "/ICONS.ZIP";
    ProgramResult gone = Ran(1);
    gone.carrier_lost = true;
    board.programs_.on_run = [&](auto&, auto&) {
      std::string err;
      WriteFileAtomically(archive, "PK", &err);
      return during_send ? Ran(0) : gone;
    };
    board.programs_.on_send = [gone](const ZmodemSend&) { return gone; };

    EXPECT_EQ(Outcome::Aborted, RunVisit(board.visit_, Step::SendArchive));
    EXPECT_EQ(during_send ? 1u : 0u, board.programs_.sends_.size());
    EXPECT_EQ(std::string::npos, board.term_.sent_.find("DOWNLOAD COMPLETED"));
    EXPECT_FALSE(board.Exists("WORK_000"));
    EXPECT_FALSE(board.Exists("SEND_000"));
    EXPECT_FALSE(board.Exists("KAVEN001.USR"));
  }
}

TEST_F(DeliveryMenuTest, UnpackPauseEndsAfterFiveMinutes) {
  ArchiverMakesArchive();
  const int64_t start_ms = clock_.now_ms_;
  EXPECT_EQ(Step::FinishVisit, SendArchive(visit_));
  EXPECT_LE(start_ms + 300'000, clock_.now_ms_);
  const std::string ending = Rip("!|*|#") + Title() + kCompleted;  // no answer, so no line end after it
  const std::string sent = Sent();
  EXPECT_EQ(ending, sent.substr(sent.size() - ending.size()));
}

struct AutoInstallTest : DeliveryTest {
  void SetUp() override {
    DeliveryTest::SetUp();
    programs_.on_send = [this](const ZmodemSend& send) { return Installed(send); };
  }

  /// A send to a terminal that files what comes after a block request in its icon directory.
  ProgramResult Installed(const ZmodemSend& send) {
    term_.ReceiveBatch(send.paths);
    return Ran(0, send.paths);
  }

  /// A board of icons ICON01.ICN .. ICON<count>.ICN listed in KAVEN.DAT in reverse, all of them to be sent.
  std::vector<std::string> ManyIcons(int count) {
    std::vector<std::string> names;
    for (int i = count; i >= 1; --i) {
      names.push_back("ICON" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".ICN");
      WriteIcon(names.back(), "icon " + std::to_string(i));
    }
    visit_.IconList = names;
    MakeVisitDirectories(names);
    return names;
  }

  std::vector<std::string> SendPaths(const std::vector<std::string>& names) const {
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(visit_.SendDir + "/" + name);
    return paths;
  }

  /// The icons' copies in WorkDir again, as the icon check left them, for one more Auto-Install in the same test.
  void CopyIconsAgain(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      // Removed first: MinGW's copy_file refuses to overwrite whatever the options say.
      std::filesystem::remove(visit_.WorkDir + "/" + name);
      std::filesystem::copy_file(icon_dir_ + name, visit_.WorkDir + "/" + name);
    }
  }

  /// Whether the terminal holds each icon byte for byte.
  void ExpectHeld(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      EXPECT_EQ(ReadFile("ICONS/" + name), term_.icon_files[name]) << name;
    }
  }
};

std::string ConfirmQuery(const std::string& name) { return Rip("!|1F020000" + name + "|#"); }

TEST_F(AutoInstallTest, TwentyIconsGoInOneRequestAndOneSendInDatabaseOrderAndAreAllConfirmed) {
  const std::vector<std::string> names = ManyIcons(20);
  std::filesystem::copy_file(icon_dir_ + "ALPHA.ICN", visit_.WorkDir + "/README.TXT");
  std::string sent_before;
  programs_.on_send = [&](const ZmodemSend& send) {
    sent_before = Sent();
    return Installed(send);
  };

  EXPECT_EQ(Step::FinishVisit, AutoInstall(visit_));

  const std::string start = Rip("!|*|#") + Title() + BlockRequest("ICON20.ICN");
  EXPECT_EQ(start, sent_before);  // the request is out before the sender starts
  std::string queries;
  for (const std::string& name : names) queries += ConfirmQuery(name);
  EXPECT_EQ(start + queries + Rip("!|*|#"), Sent());
  ASSERT_EQ(1u, programs_.sends_.size());
  EXPECT_EQ(SendPaths(names), programs_.sends_[0].paths);
  EXPECT_TRUE(programs_.sends_[0].after_block_request);
  EXPECT_TRUE(programs_.sends_[0].overwrite);
  ExpectHeld(names);
  EXPECT_EQ(std::vector<std::string>{"README.TXT"}, Files(visit_.WorkDir));  // does not match *.ICN: never sent
  EXPECT_TRUE(Files(visit_.SendDir).empty());
  EXPECT_FALSE(visit_.delivery_failed);
  EXPECT_EQ((std::vector<std::string>{" --- Automatically Installing Icons", " --- Auto-Install Complete"}),
            NewLogLines());
}

TEST_F(AutoInstallTest, TerminalThatReadsNothingForFiveSecondsAfterATransferStillConfirmsEveryIcon) {
  const std::vector<std::string> names = ManyIcons(3);
  term_.pause_after_transfer_ms = 5000;
  const int64_t start_ms = clock_.NowMs();
  EXPECT_EQ(Step::FinishVisit, AutoInstall(visit_));
  EXPECT_LE(start_ms + 5000, clock_.NowMs());
  EXPECT_EQ(1u, programs_.sends_.size());
  EXPECT_FALSE(visit_.delivery_failed);
  EXPECT_EQ((std::vector<std::string>{" --- Automatically Installing Icons", " --- Auto-Install Complete"}),
            NewLogLines());
}

TEST_F(AutoInstallTest, IconsTheTerminalDidNotFileAreEachSentOnceMoreOnTheirOwn) {
  const std::vector<std::string> names = ManyIcons(4);  // ICON04 .. ICON01
  // The batch files only ICON04 and ICON02; of the two sent again, ICON01 still lands elsewhere.
  programs_.on_send = [&](const ZmodemSend& send) {
    std::vector<std::string> filed;
    for (const std::string& path : send.paths) {
      if (send.paths.size() > 1 ? !path.ends_with("3.ICN") && !path.ends_with("1.ICN") : path.ends_with("3.ICN")) {
        filed.push_back(path);
      }
    }
    term_.ReceiveBatch(filed);
    return Ran(0, send.paths);
  };
  const std::string records = ReadFile("KAVEN001.USR");

  EXPECT_EQ(Outcome::Returned, RunVisit(visit_, Step::AutoInstall));

  ASSERT_EQ(3u, programs_.sends_.size());
  EXPECT_EQ(SendPaths(names), programs_.sends_[0].paths);
  EXPECT_EQ(SendPaths({"ICON03.ICN"}), programs_.sends_[1].paths);
  EXPECT_EQ(SendPaths({"ICON01.ICN"}), programs_.sends_[2].paths);
  const std::string sent = term_.sent_;
  EXPECT_NE(std::string::npos, sent.find(BlockRequest("ICON03.ICN")));
  ExpectHeld({"ICON04.ICN", "ICON03.ICN", "ICON02.ICN"});
  const std::vector<std::string> log = NewLogLines();
  ASSERT_LE(2u, log.size());
  EXPECT_EQ((std::vector<std::string>{" --- Automatically Installing Icons",
                                      " --- ICON01.ICN was sent but the terminal does not hold it as an icon"}),
            std::vector<std::string>(log.begin(), log.begin() + 2));
  EXPECT_EQ(log.end(), std::find(log.begin(), log.end(), " --- Auto-Install Complete"));
  EXPECT_EQ(records, ReadFile("KAVEN001.USR"));  // not stamped: the next visit offers ICON01.ICN again
  EXPECT_NE(std::string::npos, term_.sent_.find("Your new icons did not all arrive."));
  EXPECT_TRUE(VisitDirectoriesGone());
}

TEST_F(AutoInstallTest, BatchPutsNewIconsFirstAndChangedOnesAfter) {
  // A terminal that stops to ask about a file it has then holds back only the changed ones.
  ManyIcons(3);  // ICON03 .. ICON01
  visit_.ChangedIcons = {"ICON03.ICN"};
  EXPECT_EQ(Step::FinishVisit, AutoInstall(visit_));
  ASSERT_EQ(1u, programs_.sends_.size());
  const std::string send = visit_.SendDir + "/";
  EXPECT_EQ((std::vector<std::string>{send + "ICON02.ICN", send + "ICON01.ICN", send + ".HEAD/ICON03.ICN",
                                      send + "ICON03.ICN"}),
            programs_.sends_[0].paths);
  EXPECT_NE(std::string::npos, term_.sent_.find(BlockRequest("ICON02.ICN")));
}

TEST_F(AutoInstallTest, BatchThatBreaksOffLosesOnlyWhatTheTerminalLacksAfterwards) {
  const std::vector<std::string> names = ManyIcons(4);
  struct Case {
    const char* what;
    int retry_status;  ///< how the sends of single icons end
    std::vector<std::string> log;
    size_t sends;
  } cases[] = {
      {"the icons sent again land",
       0,
       {" --- Automatically Installing Icons", " --- Transfer failed: the Zmodem send of 4 icons ended with status 128",
        " --- Auto-Install Complete"},
       3},
      {"the first one sent again fails too: no more are tried",
       128,
       {" --- Automatically Installing Icons", " --- Transfer failed: the Zmodem send of 4 icons ended with status 128",
        " --- Transfer failed: the Zmodem send of ICON02.ICN ended with status 128",
        " --- ICON02.ICN did not arrive: the transfer broke off before it was through",
        " --- ICON01.ICN was not sent: the transfer broke off before it"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    term_.icon_files.clear();
    programs_.sends_.clear();
    visit_.delivery_failed = false;
    RememberLog();
    CopyIconsAgain(names);
    // The line breaks after the second file of the batch.
    programs_.on_send = [&](const ZmodemSend& send) {
      if (send.paths.size() > 1) {
        term_.ReceiveBatch({send.paths[0], send.paths[1]});
        return Ran(128, {send.paths[0], send.paths[1]});
      }
      if (c.retry_status == 0) term_.ReceiveBatch(send.paths);
      return Ran(c.retry_status, c.retry_status == 0 ? send.paths : std::vector<std::string>{});
    };
    EXPECT_EQ(Step::FinishVisit, AutoInstall(visit_));
    EXPECT_EQ(c.sends, programs_.sends_.size());
    EXPECT_EQ(c.retry_status != 0, visit_.delivery_failed);
    EXPECT_EQ(c.log, NewLogLines());
  }
}

// lrzsz rz answers the cancel of a batch that broke off with ten CANs and ten BSs, two or three times, arriving
// after the door has dropped what came before its first confirmation query. Every icon the terminal took is still
// confirmed, and only the others are sent again.
TEST_F(AutoInstallTest, LateCancelReplyOfABrokenBatchSpoilsNoConfirmation) {
  const std::vector<std::string> names = ManyIcons(6);
  term_.reply_delay_ms = 40;
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const size_t landed = 1 + random() % (names.size() - 1);
    std::vector<int64_t> replies = {static_cast<int64_t>(random() % 40)};  // before the first answer
    for (unsigned more = 1 + random() % 2; more > 0; --more) replies.push_back(replies.back() + 100 + random() % 2400);
    term_.icon_files.clear();
    programs_.sends_.clear();
    visit_.delivery_failed = false;
    RememberLog();
    CopyIconsAgain(names);
    programs_.on_send = [&](const ZmodemSend& send) {
      if (send.paths.size() == 1) return Installed(send);
      const std::vector<std::string> taken(send.paths.begin(), send.paths.begin() + static_cast<long>(landed));
      term_.ReceiveBatch(taken);
      term_.ReplyToCancelAfter(replies);
      return Ran(128, taken);
    };

    EXPECT_EQ(Step::FinishVisit, AutoInstall(visit_));

    ExpectHeld(names);
    std::vector<std::string> sent_again;
    for (size_t i = 1; i < programs_.sends_.size(); ++i) sent_again.push_back(programs_.sends_[i].paths[0]);
    const std::vector<std::string> all = SendPaths(names);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(landed), all.end()), sent_again);
    EXPECT_FALSE(visit_.delivery_failed);
    EXPECT_EQ((std::vector<std::string>{" --- Automatically Installing Icons",
                                        " --- Transfer failed: the Zmodem send of 6 icons ended with status 128",
                                        " --- Auto-Install Complete"}),
              NewLogLines());
  }
}

// Each icon the terminal does not hold is logged as what became of it in the last session that carried it.
TEST_F(AutoInstallTest, EachIconNotHeldIsLoggedAsWhatBecameOfIt) {
  const std::vector<std::string> names = ManyIcons(4);  // ICON04 .. ICON01
  const std::string refused = "was refused by the terminal for some files";
  struct Case {
    const char* what;
    std::set<std::string> changed;
    std::function<ProgramResult(const ZmodemSend&)> batch;
    std::function<ProgramResult(const ZmodemSend&)> again;  ///< each icon sent once more
    std::vector<std::string> log;
  } cases[] = {
      {"passed over, taken, under way, never reached; the first sent again is passed over too",
       {},
       [&](const ZmodemSend& send) {
         term_.ReceiveBatch({send.paths[1]});
         return Ran(128, {send.paths[1]});
       },
       [&](const ZmodemSend& send) {
         ProgramResult passed_over = Ran(1);
         passed_over.error = refused;
         passed_over.refused = send.paths;
         return passed_over;
       },
       {" --- Automatically Installing Icons", " --- Transfer failed: the Zmodem send of 4 icons ended with status 128",
        " --- Transfer failed: the Zmodem send of ICON04.ICN " + refused, " --- ICON04.ICN was refused by the terminal",
        " --- ICON02.ICN did not arrive: the transfer broke off before it was through",
        " --- ICON01.ICN was not sent: the transfer broke off before it"}},
      {"every icon taken, the close answered with ZFERR: nothing failed",
       {},
       [&](const ZmodemSend& send) {
         term_.ReceiveBatch(send.paths);
         return Ran(128, send.paths);
       },
       nullptr,
       {" --- Automatically Installing Icons", " --- Auto-Install Complete"}},
      // The terminal's own copy of ICON04 has the board's size: only the session can tell it was not replaced.
      {"a changed icon resumed behind more than its first byte, twice",
       {"ICON04.ICN"},
       [&](const ZmodemSend& send) {
         std::vector<std::string> taken(send.paths.begin(), send.paths.end() - 2);
         term_.ReceiveBatch(taken);
         ProgramResult result = Ran(1, taken);
         result.resumed = {send.paths.back()};
         result.error = "was resumed by the terminal from a copy of its own";
         return result;
       },
       [&](const ZmodemSend& send) {
         ProgramResult result = Ran(1, {send.paths[0]});
         result.resumed = {send.paths[1]};
         result.error = "was resumed by the terminal from a copy of its own";
         return result;
       },
       {" --- Automatically Installing Icons",
        " --- Transfer failed: the Zmodem send of 4 icons was resumed by the terminal from a copy of its own",
        " --- Transfer failed: the Zmodem send of ICON04.ICN was resumed by the terminal from a copy of its own",
        " --- ICON04.ICN was not replaced: the terminal kept the start of its own older copy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    term_.icon_files.clear();
    if (!c.changed.empty()) term_.icon_files["ICON04.ICN"] = std::string(ReadFile("ICONS/ICON04.ICN").size(), 'x');
    programs_.sends_.clear();
    visit_.delivery_failed = false;
    visit_.ChangedIcons = c.changed;
    RememberLog();
    for (const std::string& name : names) {
      std::filesystem::remove(visit_.WorkDir + "/" + name);
      std::filesystem::copy_file(icon_dir_ + name, visit_.WorkDir + "/" + name);
    }
    bool first = true;
    programs_.on_send = [&](const ZmodemSend& send) {
      const bool batch = first;
      first = false;
      return batch ? c.batch(send) : c.again(send);
    };
    EXPECT_EQ(Step::FinishVisit, AutoInstall(visit_));
    EXPECT_EQ(c.log, NewLogLines());
  }
}

// A receiver that froze (the sender gave up on it, the line still there) is a failed transfer, not a caller gone:
// the caller is told soon, left unstamped, and shown the closing screen, and the visit's end is logged.
TEST_F(AutoInstallTest, FrozenReceiverTakesTheFailedTransferRoad) {
  ManyIcons(3);
  int64_t given_up_ms = 0;
  programs_.on_send = [&](const ZmodemSend& send) {
    term_.ReceiveBatch({send.paths[0]});
    clock_.now_ms_ += 300'000;  // the sender's patience
    given_up_ms = clock_.NowMs();
    term_.answers_file_queries = false;
    ProgramResult frozen = Ran(1, {send.paths[0]});
    frozen.error = "failed: the receiver said nothing for 300 s";
    return frozen;
  };
  term_.TypeAfter("!|1M006Y5KAU681100000^M|#", "\r");
  term_.TypeAfter("!|1M007880A08O1100000^M|#", "\r");
  const std::string records = ReadFile("KAVEN001.USR");

  EXPECT_EQ(Outcome::Returned, RunVisit(visit_, Step::AutoInstall));

  const int64_t told_ms = term_.SentAtMs("Your new icons did not all arrive.");
  ASSERT_LE(0, told_ms);
  EXPECT_GE(given_up_ms + 30'000, told_ms);
  EXPECT_LE(0, term_.SentAtMs("THANK YOU FOR TRYING KAVEN"));
  EXPECT_EQ(1u, programs_.sends_.size());  // a terminal that answers nothing more is sent nothing more
  EXPECT_EQ(records, ReadFile("KAVEN001.USR"));
  const std::vector<std::string> log = NewLogLines();
  EXPECT_EQ((std::vector<std::string>{
                " --- Automatically Installing Icons",
                " --- Transfer failed: the Zmodem send of 3 icons failed: the receiver said nothing for 300 s",
                " --- ICON03.ICN was sent, but the terminal did not say whether it holds it",
                " --- ICON02.ICN did not arrive: the transfer broke off before it was through",
                " --- ICON01.ICN was not sent: the transfer broke off before it",
                " --- KAVEN Terminated and returned caller to host", LogSeparator}),
            log);
}

TEST_F(AutoInstallTest, TerminalThatAnswersNoQueryIsNeitherWaitedForLongNorSentAnythingAgain) {
  const std::vector<std::string> names = ManyIcons(3);
  term_.answers_file_queries = false;
  const std::vector<std::string> log = {" --- Automatically Installing Icons",
                                        " --- ICON03.ICN was sent, but the terminal did not say whether it holds it",
                                        " --- ICON02.ICN was sent, but the terminal did not say whether it holds it",
                                        " --- ICON01.ICN was sent, but the terminal did not say whether it holds it"};
  struct Case {
    const char* what;
    bool known_from_the_check;
    int64_t longest_ms;
  } cases[] = {
      {"the icon check found it out: no query", true, 0},
      {"it fell silent after the check: one long wait and 3 s of quiet", false, 30'000 + 3'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CopyIconsAgain(names);
    programs_.sends_.clear();
    RememberLog();
    door_.inactivity_limit_ms = 30'000;
    visit_.answers_file_queries = !c.known_from_the_check;
    const auto queries = term_.file_queries_;
    const int64_t start_ms = clock_.NowMs();
    EXPECT_EQ(Step::FinishVisit, AutoInstall(visit_));
    EXPECT_GE(start_ms + c.longest_ms, clock_.NowMs());
    EXPECT_EQ(c.known_from_the_check, queries == term_.file_queries_);
    EXPECT_EQ(1u, programs_.sends_.size());
    EXPECT_TRUE(visit_.delivery_failed);
    EXPECT_EQ(log, NewLogLines());
  }
}

TEST_F(AutoInstallTest, NothingMatchingLogsBothLinesAndFinishes) {
  MakeVisitDirectories({});
  EXPECT_EQ(Step::FinishVisit, AutoInstall(visit_));
  EXPECT_EQ(Rip("!|*|#") + Title() + Rip("!|*|#"), Sent());
  EXPECT_EQ((std::vector<std::string>{" --- Automatically Installing Icons", " --- Auto-Install Complete"}),
            NewLogLines());
}

// RIPterm, whose transfer was aborted, still works through the Zmodem bytes queued on its slow line, then shows an
// error box of its own until its caller clicks OK, dropping everything that comes meanwhile. The notice comes again
// until it has been seen.
TEST_F(AutoInstallTest, TheNoticeAfterAFailedSendIsSentAgainUntilTheTerminalTakesIt) {
  MakeVisitDirectories({"ALPHA.ICN"});
  programs_.on_send = [this](const ZmodemSend&) {
    term_.DropOutputFor(20'000);
    return Ran(128);
  };
  term_.TypeAfter("!|1M006Y5KAU681100000^M|#", "\r");
  term_.TypeAfter("!|1M007880A08O1100000^M|#", "\r");

  EXPECT_EQ(Outcome::Returned, RunVisit(visit_, Step::AutoInstall));

  EXPECT_NE(std::string::npos, term_.sent_.find("Your new icons did not all arrive."));
  EXPECT_NE(std::string::npos, term_.sent_.find("THANK YOU FOR TRYING KAVEN"));
}

TEST_F(AutoInstallTest, CarrierLostDuringATransfer) {
  MakeVisitDirectories({"ALPHA.ICN", "BRAVO.ICN"});
  programs_.on_send = [](const ZmodemSend&) {
    ProgramResult gone;
    gone.ran = true;
    gone.carrier_lost = true;
    return gone;
  };
  EXPECT_EQ(Outcome::Aborted, RunVisit(visit_, Step::AutoInstall));
  EXPECT_EQ(1u, programs_.sends_.size());
  EXPECT_TRUE(VisitDirectoriesGone());
  EXPECT_FALSE(Exists("KAVEN001.USR"));
  EXPECT_EQ(std::vector<std::string>{" --- Automatically Installing Icons"}, NewLogLines());
}

}  // namespace
