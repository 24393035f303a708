// Whole visits on a telnet line: the terminal must see, once telnet is undone, exactly what it sees on a plain line.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/dos_files.h"
#include "door/door-toolkit/telnet_line.h"
#include "tests/door/board_fixture.h"

namespace {

constexpr char kQuestionTwo[] = "Retrieve new icons now (Y/n)? ";
constexpr char kInformationRegion[] = "!|1M006Y60AU6O1100000^M|#";
constexpr char kScanContinueRegion[] = "!|1M005U7CBY801100000^M|#";
constexpr char kMenuLastRegion[] = "!|1M02B46WFA7K1100000A|#";
constexpr char kCompletedRegion[] = "!|1M004G6GD2741100000^M|#";
constexpr char kOkRegion[] = "!|1M007880A08O1100000^M|#";

/// A new caller who lacks both icons takes the road (I or D) and clicks through to the end.
void ScriptVisit(Board& board, const std::string& road) {
  board.term_.TypeAfter(kQuestionTwo, "y");
  board.term_.TypeAfter(kInformationRegion, "\r");
  board.term_.TypeAfter(kScanContinueRegion, "\r");
  board.term_.TypeAfter(kMenuLastRegion, road);
  board.term_.TypeAfter(kCompletedRegion, "\r");
  board.term_.TypeAfter(kOkRegion, "\r");
  board.programs_.on_run = [&board](auto&, auto&) {
    std::string err;
    WriteFileAtomically(board.visit_.SendDir + "/ICONS.ZIP", "PK", &err);
    ProgramResult ran;
    ran.ran = true;
    ran.exit_status = 0;
    return ran;
  };
  board.programs_.on_send = [&board](const ZmodemSend& send) {
    board.term_.ReceiveBatch(send.paths);
    ProgramResult sent;
    sent.ran = true;
    sent.exit_status = 0;
    return sent;
  };
}

TEST(TelnetVisitTest, BothRoadsLookTheSameThroughTelnet) {
  TelnetPeerOptions agreeing;
  agreeing.opening = std::string("\xff\xfd\x00\xff\xfb\x00", 6);  // DO and WILL BINARY, as SyncTERM asks at connect
  TelnetPeerOptions refusing;
  refusing.accepts_binary = false;
  struct Case {
    const char* what;
    std::string road;
    TelnetPeerOptions peer;
  } cases[] = {
      {"auto-install, binary agreed", "I", agreeing},
      {"auto-install, binary refused", "I", refusing},
      {"archive, binary refused", "D", refusing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board plain;
    ScriptVisit(plain, c.road);
    EXPECT_EQ(Outcome::Returned, plain.RunWholeVisit());

    Board board;
    TelnetLine telnet(&board.term_, TelnetMode::Full);
    board.door_.line = &telnet;
    board.term_.SpeakTelnet(c.peer);
    ScriptVisit(board, c.road);
    EXPECT_EQ(Outcome::Returned, board.RunWholeVisit());

    EXPECT_EQ(plain.term_.sent_, board.term_.sent_);
    EXPECT_EQ(plain.NewLogLines(), board.NewLogLines());
    EXPECT_EQ(plain.ReadFile("KAVEN001.USR"), board.ReadFile("KAVEN001.USR"));
    EXPECT_EQ(1u, plain.programs_.sends_.size());  // every icon in one batch, or the archive
    EXPECT_EQ(plain.programs_.sends_.size(), board.programs_.sends_.size());
    EXPECT_EQ(0, board.term_.telnet_->bare_crs_);
    EXPECT_EQ((std::vector<std::string>{"WILL SGA", "WILL ECHO", "WILL BINARY", "DO BINARY"}),
              board.term_.telnet_->commands_);
  }
}

}  // namespace
