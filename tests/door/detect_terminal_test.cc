// RIPscrip terminal detection: the attempts, the information screen and its wait, and the explanation.
#include "door/visit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/door/board_fixture.h"

namespace {

using Lines = std::vector<std::string>;

std::string Ln(const std::string& text) { return text + "\r\n"; }
// Each command carries its own carriage return on both sides, so two neighbouring commands in an
// expected stream have two between them.
std::string Rip(const std::string& command) { return "\r" + command + "\r"; }

const std::string kTesting = Ln("Testing for RIPscrip Protocol Capabilities...");
// This is the escape sequence that asks a terminal for its RIPscrip version. The tests hang
// scripted replies on its "\x1b[0!" part, so the two must stay in step.
const std::string kQuery = "\r\x1b[0!\r";
const std::string kPause = " Press (ENTER) to Continue ";

// Builds the whole byte stream expected after a successful attempt. The three values go in
// verbatim, so a caller must pass them already escaped, and an empty one still leaves its text
// command in place. The last command ends in "^M|#", a caret and a letter rather than a carriage
// return, and tests use that tail as the cue for pressing Continue.
std::string DetectedScreen(const std::string& program, const std::string& version, const std::string& vendor) {
  return "\x1b[2!\r\n" + Rip("!|*|#") + Rip("!|1B00000200LC030F000F080700000F07000000|#") +
         Rip("!|1U0A08HI0W0000<>|#") + Rip("!|c01|#") + Rip("!|Y01000100|#") +
         Rip("!|@0K08KAVEN v2.00 - RIPscrip Icon Update|#") + Rip("!|1B00000200LC030F000F080700000F07000000|#") +
         Rip("!|c0F|#") + Rip("!|1U3W1KDW280000<>|#") + Rip("!|1U3W2GDW5S0000<>|#") + Rip("!|1U6Y60AU6O0000<>|#") +
         Rip("!|c00|#") + Rip("!|Y02000600|#") + Rip("!|@4G1KYour RIPscrip Terminal Information|#") +
         Rip("!|@4G2WProgram Name:|#") + Rip("!|@4G3SVersion Number:|#") + Rip("!|@4G4OVendor:|#") +
         Rip("!|c0E|#") + Rip("!|@8C2W" + program + "|#") + Rip("!|@8W3S" + version + "|#") +
         Rip("!|@6O4O" + vendor + "|#") + Rip("!|c01|#") + Rip("!|Y01000200|#") + Rip("!|@7I60Continue!|#") +
         Rip("!|1M006Y60AU6O1100000^M|#");
}

std::string Failed(int attempt) { return Ln("Test number " + std::to_string(attempt) + " failed..."); }

// The text opens and closes with a blank line, and the pause prompt follows directly after it.
const std::string kExplanation =
    "\r\n" + Ln("This program is designed to update the icons and screens used by this") +
    Ln("particular BBS and the RIPscrip protocol it supports.  KAVEN must be") +
    Ln("able to communicate with a RIPscrip capable terminal.  It needs to be") +
    Ln("able to determine which files you already have, and if they are up to") +
    Ln("date.  If they aren't, KAVEN will create an archive containing icons") +
    Ln("and files not found on your system and send them to you.  But since a") +
    Ln("RIPscrip terminal was not detected, KAVEN cannot operate properly.") + "\r\n" +
    Ln("If this program failed to recognize your RIP compatible terminal, you") +
    Ln("should contact Corvane immediately.  If you aren't sure what all of") +
    Ln("this RIP stuff is, you should leave a note to your Sysop, and ask for") +
    Ln("more information on the Remote Imaging Protocol Script (RIP Graphics).") + "\r\n";

struct DetectTerminalTest : BoardTest {
  /// Starts the visit and runs detection up to the icon check; what detection sent is left in sent_.
  Step Detect() {
    // EXPECT is used because gtest's ASSERT macros need a function returning void, and this one
    // returns a Step.
    EXPECT_EQ(Step::VisitStart, Start());
    // Taken after Start, so that output from starting the visit stays out of Sent() and its time
    // out of the elapsed figure.
    mark_ = term_.sent_.size();
    started_ms_ = clock_.NowMs();
    return RunUntil(Step::DetectTerminal, Step::ScanIcons);
  }
  // Meaningful only after Detect(); until then mark_ is 0 and everything sent so far is returned.
  std::string Sent() const { return term_.sent_.substr(mark_); }

  size_t mark_ = 0;
  int64_t started_ms_ = 0;
};

TEST_F(DetectTerminalTest, RepliesOfRealTerminalsAreDetectedAndNamed) {
  struct Case {
    std::string reply;
    std::string after;  // what the terminal sends after the reply
    std::string program, version, vendor;
  };
  const Case cases[] = {
      {"RIPSCRIP015410", "", "RIPterm", "01.54.10", "TeleGrafix Communications"},
      {"ripscrip015410", "\r", "RIPterm", "01.54.10", "TeleGrafix Communications"},
      {"RIPSCRIP015400", std::string(1, '\0'), "Generic RIPscrip Terminal", "01.54.00", "Vendor Name Unknown"},
      {"RIPSCRIP030001", "\r\n", "Generic RIPscrip Terminal", "03.00.01", "Vendor Name Unknown"},
      {"RIPSCRIP015420", "", "Qmodem Pro", "01.54.20", "Mustang Software, Inc."},
      {"RIPSCRIP015470", "", "", "01.54.70", ""},
      {"RIPSCRIP015410", "XYZ\r", "RIPterm", "01.54.10", "TeleGrafix Communications"},  // only 14 are read
      {"RIPSCRIP01|!\\0", "", "", "01.\\|\\!.\\\\0", ""},  // run-time text cannot end the command
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply + c.after));
    // A new board for each row keeps the attempt count, clock, log and pending input of one case
    // from reaching the next.
    Board board;
    board.term_.version_reply = c.reply;
    board.term_.version_reply_suffix = c.after;
    ASSERT_EQ(Step::VisitStart, board.Start());
    const size_t mark = board.term_.sent_.size();
    const int64_t started_ms = board.clock_.NowMs();

    EXPECT_EQ(Step::ScanIcons, board.RunUntil(Step::DetectTerminal, Step::ScanIcons));
    EXPECT_EQ(kTesting + kQuery + DetectedScreen(c.program, c.version, c.vendor),
              board.term_.sent_.substr(mark));
    // Nothing the terminal sent with its reply counts as the click: the wait runs its full 240 seconds.
    EXPECT_GE(board.clock_.NowMs() - started_ms, 240'000);
    EXPECT_EQ(1, board.visit_.TestCount);
    // Successful detection writes nothing to the log; only the failure path does.
    EXPECT_EQ(Lines{}, board.NewLogLines());
  }
}

// The signature alone is enough to pass. With no characters after it all three version pairs are
// empty, which leaves just the two dots.
TEST_F(DetectTerminalTest, AReplyEndedByEnterIsJudgedOnWhatCameBefore) {
  term_.version_reply = "RIPSCRIP";
  term_.version_reply_suffix = "\r";

  EXPECT_EQ(Step::ScanIcons, Detect());
  EXPECT_EQ(kTesting + kQuery + DetectedScreen("", "..", ""), Sent());
}

// Five characters follow the signature, so the pairs are 01, 54 and a lone 0, giving 01.54.0. The
// NUL neither fills the fourteenth place nor shows up in the version.
TEST_F(DetectTerminalTest, AReplyOneShortIsTakenWhenTheWaitRunsOut) {
  term_.version_reply = "RIPSCRIP01540";  // 13 characters and a NUL
  term_.version_reply_suffix = std::string(1, '\0');
  term_.TypeAfter("^M|#", "\r");

  EXPECT_EQ(Step::ScanIcons, Detect());
  EXPECT_EQ(kTesting + kQuery + DetectedScreen("Generic RIPscrip Terminal", "01.54.0", "Vendor Name Unknown"),
            Sent());
  EXPECT_EQ(1, visit_.TestCount);
}

// No reply is set here, so the fixture's default terminal answers, and it is named as RIPterm
// 01.54.10.
TEST_F(DetectTerminalTest, AClickOnContinueEndsTheWaitAtOnce) {
  term_.TypeAfter("^M|#", "\r");

  EXPECT_EQ(Step::ScanIcons, Detect());
  EXPECT_EQ(kTesting + kQuery + DetectedScreen("RIPterm", "01.54.10", "TeleGrafix Communications"),
            Sent());
  EXPECT_LT(clock_.NowMs() - started_ms_, 1000);
  // The local console gets only this notice and an empty entry, none of the RIPscrip screen sent
  // to the caller.
  EXPECT_EQ((std::vector<std::string>{"22:TO CONSERVE THE USER'S TIME, DISPLAY ON THE LOCAL SCREEN WILL BE MINIMAL!!! ",
                                      "1:"}),
            console_.shown_);
}

TEST_F(DetectTerminalTest, EachAttemptIsJudgedOnItsOwnReply) {
  // Turns off the automatic answer, so the scripted replies below are the only ones. They share
  // one cue and are used up in order, one for each query.
  term_.version_reply = "";
  // This is exactly 14 characters, a full-length reply, so it fails on where the signature stands
  // and not on length.
  term_.TypeAfter("\x1b[0!", "HELLO RIPSCRIP");  // the signature later in a reply does not count
  term_.TypeAfter("\x1b[0!", "RIP\r");
  term_.TypeAfter("\x1b[0!", "RIPSCRIP015400");

  EXPECT_EQ(Step::ScanIcons, Detect());
  EXPECT_EQ(kTesting + kQuery + Failed(1) + kTesting + kQuery + Failed(2) + kTesting + kQuery +
                DetectedScreen("Generic RIPscrip Terminal", "01.54.00", "Vendor Name Unknown"),
            Sent());
  // The count includes the attempt that succeeded.
  EXPECT_EQ(3, visit_.TestCount);
}

// The text typed ahead is a complete valid reply, so a failed first attempt shows that it was
// discarded. After the third failure no further query goes out.
TEST_F(DetectTerminalTest, NoRipscripTerminalGetsTheExplanationAndGoesBack) {
  term_.version_reply = "";
  term_.TypeNow("RIPSCRIP015410");  // typed ahead, before any query: never taken for a reply
  term_.TypeAfter(kPause, "\r");

  // Detection ends the visit here, so the run stops at Done and never reaches the icon check.
  EXPECT_EQ(Step::Done, Detect());
  EXPECT_EQ(Outcome::Returned, visit_.outcome);
  EXPECT_EQ(kTesting + kQuery + Failed(1) + kTesting + kQuery + Failed(2) + kTesting + kQuery + Failed(3) +
                kExplanation + kPause + "\r\n",
            Sent());
  EXPECT_EQ(3 * 3000 + term_.reply_delay_ms, clock_.NowMs() - started_ms_);  // three 3-second waits, then the key
  EXPECT_EQ((Lines{" --- RIPscrip terminal not detected", " --- KAVEN terminated and returned caller to host",
                   LogSeparator}),
            NewLogLines());
}

}  // namespace
