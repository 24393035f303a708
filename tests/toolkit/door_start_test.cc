// Start-up from the command line, the configuration file and the drop file; the hand-back and the error report.
#include "door/door-toolkit/door.h"

#include <gtest/gtest.h>

#include "tests/common/test_files.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_programs.h"
#include "tests/fakes/scripted_terminal.h"
#include "tests/toolkit/drop_file_fixtures.h"

namespace {

// The door's own items, which Config puts after the four fixed lines. Start-up must stop reading
// just before them, so the tests check that the next item is "/bbs/icons/": one line too many or
// too few taken gives another value.
constexpr char kDoorLines[] = "/bbs/icons/\r\n*.ICN\r\nzip -q\r\nICONS.ZIP\r\n";

// The temporary folder serves as door_dir, so the DFRAME.ERR that start-up writes lands beside the
// configuration and drop files and goes away with them.
struct DoorStartTest : testing::Test {
  DoorStartTest() {
    door_.DoorShortName = "KAVEN";
    door_.door_dir = dir_.path_;
    door_.line = &term_;
    door_.clock = &clock_;
    door_.console = &console_;
    door_.programs = &programs_;
  }

  /// Writes the configuration file with the drop file named on its first line.
  std::string Config(const std::string& drop_line, const std::string& rest = kDoorLines) {
    // The sysop's name takes two lines here and comes out joined, as "ALICE SYSOP". A second call
    // in one test replaces the file, which the tests with several starts rely on.
    WriteTestFile(dir_.Path("KAVEN.CFG"), drop_line + "\r\nTEST BBS\r\nALICE\r\nSYSOP\r\n" + rest);
    return dir_.Path("KAVEN.CFG");
  }

  bool Start(const std::vector<std::string>& args) { return DoorStart(door_, args, &config_rest_, &err_); }

  std::string NextDoorLine() {
    std::string item;
    if (!config_rest_ || !config_rest_->Next(&item)) return "<none>";
    return item;
  }

  /// DFRAME.ERR with each entry's date and time masked.
  std::string ErrorFile() {
    std::string text = TestFileContents(dir_.Path("DFRAME.ERR"));
    // The stamp is 19 characters and so is its mask, so later offsets stay valid. The step goes to
    // just past the next CR LF, where the next entry begins.
    for (size_t at = 0; at + 20 <= text.size(); at = text.find("\r\n", at) + 2) {
      text.replace(at, 19, "mm-dd-yyyy hh:mm:ss");
      // Needed for text whose last entry has no line end: npos + 2 wraps round to 1, and the loop
      // would start again near the beginning.
      if (text.find("\r\n", at) == std::string::npos) break;
    }
    return text;
  }

  ScopedTempDir dir_;
  // Declared before term_, which takes its address on construction. The fakes also precede door_,
  // which holds pointers to them and so is destroyed first.
  FakeClock clock_;
  ScriptedTerminal term_{&clock_};
  FakeConsole console_;
  FakePrograms programs_;
  Door door_;
  std::optional<TextItemReader> config_rest_;
  std::string err_;
};

TEST_F(DoorStartTest, RemoteVisitTakesTheCallerFromTheDropFile) {
  WriteTestFile(dir_.Path("door.sys"), fixtures::kDoorSys);
  // Both flags start at the opposite of what is expected below, so the test shows that start-up
  // sets them and does not merely leave them alone.
  door_.ExitOnCarrierLoss = false;
  door_.CarrierLost = true;
  ASSERT_TRUE(Start({Config(dir_.Path("DOOR.SYS"))})) << err_;
  EXPECT_FALSE(door_.local);
  EXPECT_EQ("JOHN DOE", door_.CallerName);
  EXPECT_EQ(2, door_.ComPort);
  EXPECT_EQ(1, door_.node);
  EXPECT_EQ("TEST BBS", door_.board_name);
  EXPECT_EQ("ALICE SYSOP", door_.sysop_name);
  // 45 minutes from the drop file are 45 * 60,000 = 2,700,000 ms, turned into a point on the
  // door's clock. The fake clock has not moved, so the sum is exact.
  EXPECT_EQ(clock_.NowMs() + 45 * 60'000, door_.time_left_deadline_ms);
  EXPECT_TRUE(door_.ExitOnCarrierLoss);
  EXPECT_FALSE(door_.CarrierLost);
  EXPECT_EQ("/bbs/icons/", NextDoorLine());
  // Without a --line option the terminal that was handed in stays in use.
  EXPECT_EQ(&term_, door_.line);
}

TEST_F(DoorStartTest, LocalVisitNeedsNoDropFile) {
  // LOCAL counts in either position and in either case. "CFG" stands for the path, which is put in
  // below once the file has been written.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"CFG", "LOCAL"}, {"local", "CFG"}}) {
    // A new Door for each round, so that the first round's local flag and caller name cannot make
    // the second one pass.
    Door door;
    door.door_dir = dir_.path_;
    door.line = &term_;
    door.clock = &clock_;
    door.console = &console_;
    door.programs = &programs_;
    std::vector<std::string> with_path = args;
    for (std::string& arg : with_path) {
      // The drop file named is in a folder that does not exist, so a local start that tried to
      // read it would fail.
      if (arg == "CFG") arg = Config(dir_.Path("nowhere/DOOR.SYS"));
    }
    ASSERT_TRUE(DoorStart(door, with_path, &config_rest_, &err_)) << err_;
    EXPECT_TRUE(door.local);
    EXPECT_EQ("SysOp", door.CallerName);
    // The largest value stands for no time limit.
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), door.time_left_deadline_ms);
    EXPECT_EQ("/bbs/icons/", NextDoorLine());
  }
}

TEST_F(DoorStartTest, GtuserTakesPortAndNodeFromTheConfiguration) {
  WriteTestFile(dir_.Path("GTUSER.BBS"), fixtures::kGtuserBbs);
  // This format carries neither port nor node, so two number lines after the sysop's name supply
  // them, and the door's own items begin after those.
  ASSERT_TRUE(Start({Config(dir_.Path("GTUSER.BBS"), std::string("2\r\n3\r\n") + kDoorLines)})) << err_;
  EXPECT_EQ(2, door_.ComPort);
  EXPECT_EQ(3, door_.node);
  EXPECT_EQ("/bbs/icons/", NextDoorLine());

  // With a single number it is the port. The next line, "/bbs/icons/", is no number, so the node
  // stays 0 and the line is left for the door.
  ASSERT_TRUE(Start({Config(dir_.Path("GTUSER.BBS"), std::string("1\r\n") + kDoorLines)})) << err_;
  EXPECT_EQ(1, door_.ComPort);
  EXPECT_EQ(0, door_.node);
  EXPECT_EQ("/bbs/icons/", NextDoorLine());
}

TEST_F(DoorStartTest, GtuserNumberTooBigForAPortOrNodeIsNone) {
  WriteTestFile(dir_.Path("GTUSER.BBS"), fixtures::kGtuserBbs);
  // 99999999999 does not fit a 32-bit int, whose largest value is 2147483647. The port becomes 0,
  // but the line still counts as the port's, so the 3 after it is read as the node.
  ASSERT_TRUE(Start({Config(dir_.Path("GTUSER.BBS"), std::string("99999999999\r\n3\r\n") + kDoorLines)})) << err_;
  EXPECT_EQ(0, door_.ComPort);
  EXPECT_EQ(3, door_.node);
  EXPECT_EQ("/bbs/icons/", NextDoorLine());

  // A configuration found this way once ended the door with an uncaught exception; it is a plain start-up error.
  const std::string hostile = "GTUSER.BBS\r\r\n\n\r6666666660";
  WriteTestFile(dir_.Path("HOSTILE.CFG"), hostile);
  EXPECT_FALSE(Start({dir_.Path("HOSTILE.CFG")}));
  EXPECT_EQ("GTUSER.BBS: no such drop file", err_);
  // One entry in the file shows that the successful start above recorded nothing.
  EXPECT_EQ("mm-dd-yyyy hh:mm:ss KAVEN line 0 code 1: GTUSER.BBS: no such drop file\r\n", ErrorFile());
}

// A configuration or drop file that cannot be read is the sysop's to fix, and the caller hears so; a wrong command
// line is found at the board's first try of the door.
TEST_F(DoorStartTest, FailuresSayWhatIsWrongAndAreRecorded) {
  // One line is too short for this format, and SHORT.CFG stops after the board's name, so each
  // file gives one known fault that the cases can reach.
  WriteTestFile(dir_.Path("DOOR.SYS"), "COM1:\r\n");
  WriteTestFile(dir_.Path("SHORT.CFG"), "DOOR.SYS\r\nTEST BBS\r\n");
  const std::string dir = dir_.path_;
  const std::string config = dir + "/KAVEN.CFG";
  const std::string kHostPort = " (HOST a numeric IPv4 or IPv6 address, or localhost; PORT 1 to 65535)";
  // The caller's text gives neither path nor cause; those go to err and to DFRAME.ERR.
  const std::string kTold = "KAVEN is not set up for this node; please tell the sysop.\r\n";
  struct Case {
    std::vector<std::string> args;
    std::string drop_line;  ///< written to KAVEN.CFG first when not empty
    std::string err;
    // True for a remote start stopped by the configuration or drop file. With LOCAL, or with a
    // wrong command line, nothing is sent on the line.
    bool caller_told;
  } cases[] = {
      {{}, "", "no configuration file named on the command line (kaven CONFIG-FILE [LOCAL])", false},
      {{"LOCAL"}, "", "no configuration file named on the command line (kaven CONFIG-FILE [LOCAL])", false},
      {{dir + "/SHORT.CFG"}, "", dir + "/SHORT.CFG: line 3 (the sysop's first name) is missing", true},
      {{dir + "/SHORT.CFG", "LOCAL"}, "", dir + "/SHORT.CFG: line 3 (the sysop's first name) is missing", false},
      {{config}, dir + "/CHAIN.TXT", dir + "/CHAIN.TXT: no such drop file", true},
      {{config, "--drop-file", dir + "/DORINFO1.DEF"}, "-", dir + "/DORINFO1.DEF: no such drop file", true},
      {{config}, dir + "/DOOR.SYS", dir + "/DOOR.SYS: too short: 1 lines where at least 10 are needed", true},
      {{config, "--telnet", "on"}, "", "--telnet on: not full, out or off", false},
      {{config, "--telnet"}, "", "--telnet needs a value: full, out or off", false},
      {{config, "--drop-file="}, "", "--drop-file : not the drop file's path, or the folder it is in", false},
      {{config, "--line=fd:x"}, "", "--line fd:x: not stdio, fd:N or connect:HOST:PORT" + kHostPort, false},
      {{config, "--line", "connect:bbs.example.org:23"}, "",
       "--line connect:bbs.example.org:23: not stdio, fd:N or connect:HOST:PORT" + kHostPort, false},
      {{config, "--line", "connect:127.0.0.1:0"}, "",
       "--line connect:127.0.0.1:0: not stdio, fd:N or connect:HOST:PORT" + kHostPort, false},
      {{config, "--speed", "9600"}, "", "--speed: unknown option (kaven --help lists them)", false},
  };
  std::string expected_file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // KAVEN.CFG outlives its case: where drop_line is empty, the file of an earlier case is still
    // there. The "-" case shows that --drop-file takes the place of the name in the configuration.
    if (!c.drop_line.empty()) Config(c.drop_line);
    term_.sent_.clear();
    EXPECT_FALSE(Start(c.args));
    EXPECT_EQ(c.err, err_);
    EXPECT_EQ(c.caller_told ? kTold : "", term_.sent_);
    // Each failed start appends one entry, so the expected text grows in the order of the cases
    // and is compared once, after the loop.
    expected_file += "mm-dd-yyyy hh:mm:ss KAVEN line 0 code 1: " + c.err + "\r\n";
  }
  EXPECT_EQ(expected_file, ErrorFile());
}

TEST_F(DoorStartTest, MissingConfigurationFileIsNamed) {
  EXPECT_FALSE(Start({dir_.Path("KAVEN.CFG")}));
  // The path is what the message must hold; the wording around it is left open.
  EXPECT_NE(std::string::npos, err_.find(dir_.Path("KAVEN.CFG"))) << err_;
}

TEST_F(DoorStartTest, ErrorIsShownAndRecorded) {
  DoorSend(door_, "last words");
  EXPECT_NE(0, DoorError(door_, 120, 53, "KAVEN.DAT: no such file"));
  // Text sent before the error still reaches the caller, though the test itself does not flush.
  EXPECT_EQ("last words", term_.sent_);
  EXPECT_EQ(std::vector<std::string>{"KAVEN: error 53 at line 120: KAVEN.DAT: no such file"}, console_.errors_);
  EXPECT_EQ("mm-dd-yyyy hh:mm:ss KAVEN line 120 code 53: KAVEN.DAT: no such file\r\n", ErrorFile());
}

TEST_F(DoorStartTest, ExitFlushesAndReturnsZero) {
  DoorSend(door_, "Thank you");
  EXPECT_EQ(0, DoorExit(door_, 'N'));
  EXPECT_EQ("Thank you", term_.sent_);
  // Ending with 'N' leaves the line connected.
  EXPECT_FALSE(term_.hung_up_);
}

TEST(ParseDoorArgsTest, LineAndTelnetChoices) {
  using Kind = LineRequest::Kind;
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    // Empty for the kinds that carry no address, so one string comparison serves for each kind.
    std::string host_port;  ///< host and port, or the fd, as parsed
    TelnetMode telnet;
  } cases[] = {
      {{"CFG"}, Kind::FromDropFile, "", TelnetMode::Off},
      {{"CFG", "--line", "stdio"}, Kind::Stdio, "", TelnetMode::Off},
      {{"--line=fd:7", "CFG", "--telnet", "full"}, Kind::Fd, "7", TelnetMode::Full},
      {{"CFG", "--line", "connect:127.0.0.1:2323"}, Kind::Connect, "127.0.0.1 2323", TelnetMode::Off},
      {{"CFG", "--line", "connect:[::1]:2323"}, Kind::Connect, "::1 2323", TelnetMode::Off},
      {{"CFG", "--line", "connect:::1:2323"}, Kind::Connect, "::1 2323", TelnetMode::Off},
      {{"CFG", "--line", "connect:LocalHost:65535"}, Kind::Connect, "LocalHost 65535", TelnetMode::Off},
      // The board's code for the caller's connection decides whether the door's telnet applies.
      {{"CFG", "--telnet", "out", "--connection", "Telnet"}, Kind::FromDropFile, "", TelnetMode::Out},
      {{"CFG", "--telnet", "out", "--connection", "SSH"}, Kind::FromDropFile, "", TelnetMode::Off},
      {{"CFG", "--connection=RLogin", "--telnet=full"}, Kind::FromDropFile, "", TelnetMode::Off},
      {{"--drop-file", "/sbbs/node1/DOOR.SYS", "CFG"}, Kind::FromDropFile, "", TelnetMode::Off},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    DoorArgs parsed;
    std::string err;
    ASSERT_TRUE(ParseDoorArgs(c.args, &parsed, &err)) << err;
    // "CFG" is the one argument that is neither an option nor an option's value, and it stands
    // first, in the middle or last, so this checks that options take just their own values.
    EXPECT_EQ("CFG", parsed.config_path);
    EXPECT_EQ(c.kind, parsed.line.kind);
    // The port is what follows the last colon: "connect:::1:2323" gives host "::1" and port
    // "2323", the same as the bracketed form, whose brackets are taken off.
    const std::string got = c.kind == Kind::Fd        ? std::to_string(parsed.line.fd)
                            : c.kind == Kind::Connect ? parsed.line.host + " " + parsed.line.port
                                                      : "";
    EXPECT_EQ(c.host_port, got);
    EXPECT_EQ(c.telnet, parsed.telnet);
  }
}

TEST(ErrorFileEntryTest, DateTimeDoorLineCodeAndText) {
  // The hour, minute and second include single digits, to show the padding: 23, 5, 9 becomes
  // 23:05:09. The date goes month first.
  const LocalTime when{{2026, 12, 20}, 23, 5, 9};
  EXPECT_EQ("12-20-2026 23:05:09 KAVEN line 0 code 1: no configuration file\r\n",
            ErrorFileEntry(when, "KAVEN", 0, 1, "no configuration file"));
}

}  // namespace
