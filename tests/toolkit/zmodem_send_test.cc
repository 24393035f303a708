// End to end: the door's sender on a socketpair or a pty, real rz (lrzsz) receiving behind a test terminal.
#include "door/door-toolkit/zmodem_send.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/line.h"
#include "door/door-toolkit/signals.h"
#include "tests/common/test_files.h"
#include "tests/toolkit/zmodem_hex_header.h"
#include "tests/toolkit/zmodem_rz_terminal.h"

// Runs the door's Zmodem sender against a real rz and checks what arrived, what the sender
// reported and what it logged. A typical test fills a receive directory, starts an RzTerminal on
// it, which works on its own thread, and calls Send on the test's thread until a ProgramResult
// comes back. Join has to come before the terminal's recorded fields or the received files are
// read, because the other thread may still be writing them. One temporary directory holds the
// source files, the receive directory and DFRAME.LOG, so loops must clear what an earlier round
// left. Two tests do without that terminal: one talks to rz over a pty, one has a line with no
// stream.
extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The literal is split after \x1b because a hex escape takes in all hex digits that follow, and
// "07020000" would become part of it. The ending "<>" CR LF is what a terminal with
// start_on_request waits for.
const std::string kRequest = "\r!|9\x1b" "07020000ICON.ICO<>\r\n";
// The start of a hex header of type 00. The split keeps the B, itself a hex digit, out of the \x18
// escape.
const std::string kZrqinit = "**\x18" "B00";
// The start of a hex header of type 02. With only one leading '*' the search matches a header
// whether it is padded with one or two.
const std::string kZsinit = "*\x18" "B02";

// The tests share this state: sources and log lie directly in dir_, received files in its
// "received" subdirectory, and deadlines are counted on clock_, the same clock that Send hands to
// the sender. The hangup handlers must be in place before a transfer starts, or a SIGHUP would
// simply end the process.
struct ZmodemSendTest : testing::Test {
  void SetUp() override { InstallHangupSignals(); }

  /// An empty directory for the terminal.
  std::string FreshReceiveDirectory() {
    // Removing the old directory first matters in loops: rz refuses a file it already has unless
    // told to overwrite, and a copy left by an earlier round could pass for a fresh delivery. Call
    // this before the terminal starts, since rz works inside the directory.
    std::filesystem::remove_all(dir_.Path("received"));
    std::filesystem::create_directory(dir_.Path("received"));
    return dir_.Path("received");
  }

  /// A file of random bytes (every value, so escaping is exercised) to send.
  std::string MakeFile(const std::string& name, size_t size, unsigned seed = 0) {
    // The seed is size plus seed, so a failing run can be repeated with the same bytes. Files of
    // equal size and seed are identical, so a test that must tell rounds apart passes a different
    // seed: 65,536 bytes with seed 1 uses 65,537, with seed 2 65,538.
    std::mt19937 random(static_cast<unsigned>(size) + seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    WriteTestFile(dir_.Path(name), bytes);
    return bytes;
  }

  // The two deadlines are absolute times counted from this call, while idle_limit_ms stays a
  // duration. Build the request just before sending, or the setup in between uses up the session's
  // time. The names need not exist, which the missing-file test relies on.
  ZmodemSend Request(const std::vector<std::string>& names, bool after_block_request, int64_t time_left_ms = 60000,
                     int64_t zrinit_wait_ms = 30000, int64_t idle_limit_ms = 60000) {
    ZmodemSend send;
    for (const std::string& name : names) send.paths.push_back(dir_.Path(name));
    send.after_block_request = after_block_request;
    send.deadline_ms = clock_->NowMs() + time_left_ms;
    send.zrinit_deadline_ms = clock_->NowMs() + zrinit_wait_ms;
    send.idle_limit_ms = idle_limit_ms;
    return send;
  }

  /// Sends to terminal, with the request line before it when after_block_request.
  ProgramResult Send(RzTerminal& terminal, const ZmodemSend& send, std::string buffered = "") {
    // The request line goes straight into the socket ahead of the sender, because a terminal with
    // start_on_request does not start rz until it has seen it. The expected length also catches a
    // short write.
    if (send.after_block_request) {
      EXPECT_EQ(ssize_t(kRequest.size()), write(terminal.DoorFd(), kRequest.data(), kRequest.size()));
    }
    // FdLine only holds the descriptor number and closes nothing, so the socket stays open after
    // this returns and Join is what hangs it up.
    FdLine line(terminal.DoorFd(), std::move(buffered));
    return SendZmodemOverLine(line, *clock_, send, dir_.Path("DFRAME.LOG"));
  }

  std::string Received(const std::string& name) { return TestFileContents(dir_.Path("received/" + name)); }
  std::string Log() { return TestFileContents(dir_.Path("DFRAME.LOG")); }

  ScopedTempDir dir_;
  std::unique_ptr<Clock> clock_ = Clock::CreateSystem();
};

const std::vector<std::pair<std::string, size_t>> kSizes = {
    {"EMPTY.ICN", 0}, {"ONE.ICN", 1}, {"SIXTYFOUR.ICN", 64 * 1024}, {"MEGA.ZIP", 1024 * 1024}, {"BYTES.ICN", 256}};

// Even rounds count up and odd rounds count down, so a byte meets different neighbours from round
// to round. The tail adds sequences a sender must escape: CR after '@', the same pair with the
// high bit set, and six CANs, where five unescaped in a row would cancel the session. The result
// is 4 * 256 + 12 = 1036 bytes.
std::string EveryByteValue() {
  std::string bytes;
  for (int round = 0; round < 4; ++round) {
    for (int c = 0; c < 256; ++c) bytes += static_cast<char>(round % 2 ? 255 - c : c);
  }
  return bytes + "@\r@\n\xc0\x8d\x18\x18\x18\x18\x18\x18";
}

TEST_F(ZmodemSendTest, FilesOfEverySizeAloneAndInOneBatchArriveByteIdentical) {
  // The map keeps the expected bytes by name and would sort them; names keeps the order of kSizes,
  // which is the order in which the batch is sent.
  std::map<std::string, std::string> board;
  std::vector<std::string> names;
  for (const auto& [name, size] : kSizes) {
    board[name] = name == "BYTES.ICN" ? EveryByteValue() : MakeFile(name, size);
    if (name == "BYTES.ICN") WriteTestFile(dir_.Path(name), board[name]);
    names.push_back(name);
  }
  struct Case {
    const char* what;
    bool request;
    bool batch;
  };
  for (const Case& c : {Case{"download, one at a time", false, false}, Case{"download, one batch", false, true},
                        Case{"after a request, one batch", true, true}}) {
    SCOPED_TRACE(c.what);
    // Cleared once per case and not per session: the five single-file sessions fill the same
    // directory, and the comparison after them needs all five files there.
    FreshReceiveDirectory();
    std::vector<std::vector<std::string>> sessions;
    if (c.batch) {
      sessions.push_back(names);
    } else {
      for (const std::string& name : names) sessions.push_back({name});
    }
    for (const std::vector<std::string>& session : sessions) {
      RzTerminalOptions options;
      options.start_on_request = c.request;
      RzTerminal terminal(dir_.Path("received"), options);
      const ProgramResult result = Send(terminal, Request(session, c.request));
      terminal.Join();
      EXPECT_TRUE(result.Succeeded()) << result.error;
      EXPECT_EQ(0, terminal.rz_status_);
      // Success alone would not show that each file of the batch was counted, so the number of
      // delivered paths is compared with the number asked for.
      EXPECT_EQ(session.size(), result.delivered.size());
    }
    for (const std::string& name : names) EXPECT_TRUE(board[name] == Received(name)) << name;
  }
  // One line per session, from the door itself.
  const std::string log = Log();
  // The sum is 0 + 1 + 65,536 + 1,048,576 + 1,036 = 1,115,149, with BYTES.ICN counted at the
  // length EveryByteValue gives it. Of the bytes on the line only the leading digits 11 are
  // checked, since framing and escaping add an amount that the test does not fix.
  EXPECT_NE(std::string::npos, log.find(" Zmodem send: 5 of 5 files, 1115149 file bytes confirmed, 11")) << log;
  EXPECT_NE(std::string::npos, log.find(" bytes on the line, ")) << log;
  EXPECT_NE(std::string::npos, log.find(" s, completed\r\n")) << log;
}

TEST_F(ZmodemSendTest, OverAPtyWithRzOnItsTerminal) {
  const std::string big = MakeFile("SIXTYFOUR.ICN", 64 * 1024);
  const std::string bytes = EveryByteValue();
  WriteTestFile(dir_.Path("BYTES.ICN"), bytes);
  int master = -1, slave = -1;
  ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
  termios raw;
  tcgetattr(slave, &raw);
  // Raw mode has to be set before rz starts and before any byte is sent. In the default mode the
  // pty would echo, translate CR and LF, and act on control bytes instead of passing them on.
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // If rz kept a copy of the master, closing it in the test would not hang up the slave side, and
  // rz could wait on a line that nobody else holds.
  posix_spawn_file_actions_addclose(&actions, master);
  // rz writes into its working directory, so the child changes there before rz runs; the test
  // process itself stays where it is.
  posix_spawn_file_actions_addchdir_np(&actions, FreshReceiveDirectory().c_str());
  char rz[] = "rz", binary[] = "-b";
  char* argv[] = {rz, binary, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawnp(&pid, "rz", &actions, nullptr, argv, environ));
  posix_spawn_file_actions_destroy(&actions);
  // The parent lets go of the slave so that rz holds the only copies. Once rz exits, the master
  // then sees the end of the line instead of waiting on a slave still open here.
  close(slave);

  FdLine line(master);
  // The request is marked as following a block request, yet no request line is written: rz already
  // runs and offers its ZRINIT unasked, which is what the sender waits for on this road.
  const ProgramResult result =
      SendZmodemOverLine(line, *clock_, Request({"SIXTYFOUR.ICN", "BYTES.ICN"}, true), dir_.Path("DFRAME.LOG"));
  int status = 0;
  // rz is waited for before the master is closed, because closing it would hang up on an rz that
  // is still finishing its files. The files are compared only after it has exited.
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_TRUE(result.Succeeded()) << result.error;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(big == Received("SIXTYFOUR.ICN"));
  EXPECT_TRUE(bytes == Received("BYTES.ICN"));
}

TEST_F(ZmodemSendTest, BlockRequestRoadSendsNothingBeforeTheTerminalsZrinit) {
  for (const int64_t reply_delay_ms : {0, 500}) {
    SCOPED_TRACE(reply_delay_ms);
    const std::string icon = MakeFile("ICON.ICO", 3000);
    RzTerminalOptions options = RzTerminalOptions::RiptermLike();
    // Overrides the model's own reply delay, so the silence before the ZRINIT is checked both when
    // there is none and when it lasts half a second.
    options.reply_delay_ms = reply_delay_ms;
    RzTerminal terminal(FreshReceiveDirectory(), options);
    const auto start = SteadyClock::now();
    const ProgramResult result = Send(terminal, Request({"ICON.ICO"}, true));
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(3));
    terminal.Join();
    EXPECT_TRUE(result.Succeeded()) << result.error;
    EXPECT_EQ(0, terminal.rz_status_);
    EXPECT_EQ(icon, Received("ICON.ICO"));
    // npos means the terminal never answered. substr would then return the whole recording, so the
    // test stops here rather than compare the wrong stretch.
    ASSERT_NE(std::string::npos, terminal.before_reply_);
    EXPECT_EQ(kRequest, terminal.to_terminal_.substr(0, terminal.before_reply_));
    // The recording is searched to its end, not just up to the first reply. This terminal loses
    // the ZFILE that follows a ZRQINIT and answers a ZSINIT with another ZRINIT, so neither may be
    // sent even after it has spoken; "rz\r" is the customary text that starts a receiver by
    // command.
    EXPECT_EQ(std::string::npos, terminal.to_terminal_.find(kZrqinit));
    EXPECT_EQ(std::string::npos, terminal.to_terminal_.find("rz\r"));
    EXPECT_EQ(std::string::npos, terminal.to_terminal_.find(kZsinit));
  }
}

TEST_F(ZmodemSendTest, ZrinitReadAheadByTheDoorStillStartsTheSession) {
  const std::string icon = MakeFile("ICON.ICO", 3000);
  RzTerminalOptions options = RzTerminalOptions::RiptermLike();
  RzTerminal terminal(FreshReceiveDirectory(), options);
  ASSERT_EQ(ssize_t(kRequest.size()), write(terminal.DoorFd(), kRequest.data(), kRequest.size()));
  std::string read_ahead;
  char byte;
  pollfd pfd = {terminal.DoorFd(), POLLIN, 0};
  // Reads one byte at a time so that nothing past the header's closing CR and 0x8A, an LF with its
  // high bit set, is taken from the socket. The 5 seconds apply to each byte; on a timeout or
  // hangup the loop ends with whatever has come so far.
  while (read_ahead.find("\r\x8a") == std::string::npos && poll(&pfd, 1, 5000) > 0 &&
         read(terminal.DoorFd(), &byte, 1) == 1) {
    read_ahead += byte;
  }
  // The bytes read above are gone from the socket, so they reach the sender only through
  // TakeBuffered. This stands for a door that had read ahead before it handed the line over.
  FdLine line(terminal.DoorFd(), read_ahead);
  const ProgramResult result = SendZmodemOverLine(line, *clock_, Request({"ICON.ICO"}, true), "");
  terminal.Join();
  EXPECT_TRUE(result.Succeeded()) << result.error;
  EXPECT_EQ(icon, Received("ICON.ICO"));
}

TEST_F(ZmodemSendTest, ResumesWhereTheReceiverHasTheFileUpToButDeliversOnlyWhatTheDoorKnowsWhole) {
  // The terminal holds the first 40,000 bytes; whether they are this file's the door knows or not.
  for (const uint64_t resume_limit : {uint64_t{0}, uint64_t{40000}}) {
    SCOPED_TRACE(resume_limit);
    const std::string icon = MakeFile("ICON.ICN", 64 * 1024);
    const std::string received = FreshReceiveDirectory();
    WriteTestFile(received + "/ICON.ICN", icon.substr(0, 40000));
    // The log would otherwise still hold the first round's lines, and the searches below could
    // match those instead of this round's.
    std::filesystem::remove(dir_.Path("DFRAME.LOG"));
    RzTerminalOptions options;
    options.rz_options = {"-r"};
    RzTerminal terminal(received, options);
    ZmodemSend send = Request({"ICON.ICN"}, false);
    // resume_limits runs parallel to paths and says up to which offset the door vouches for the
    // terminal's copy. The copy is a true prefix in both rounds; only what the sender is told
    // about it changes.
    send.resume_limits = {resume_limit};
    const ProgramResult result = Send(terminal, send);
    terminal.Join();
    EXPECT_TRUE(icon == Received("ICON.ICN"));
    EXPECT_LT(terminal.to_terminal_.size(), 30000u);  // only the tail went
    // rz resumes at a whole KB.
    const std::vector<std::string> path = {dir_.Path("ICON.ICN")};
    // Of the 40,000 bytes rz keeps 39 whole KB, 39,936 bytes, and asks for the rest: 65,536 -
    // 39,936 = 25,600. A limit of 40,000 covers that offset, so the file counts as delivered. With
    // a limit of 0 the same bytes travel, but the file is reported as resumed and the send as
    // failed.
    if (resume_limit > 0) {
      EXPECT_TRUE(result.Succeeded()) << result.error;
      EXPECT_EQ(path, result.delivered);
      EXPECT_NE(std::string::npos, Log().find(" Zmodem send: 1 of 1 files, 25600 file bytes confirmed, ")) << Log();
    } else {
      EXPECT_FALSE(result.Succeeded());
      EXPECT_FALSE(result.carrier_lost);
      EXPECT_TRUE(result.delivered.empty());
      EXPECT_EQ(path, result.resumed);
      EXPECT_NE(std::string::npos, result.error.find("resumed")) << result.error;
      EXPECT_NE(std::string::npos, Log().find(" Zmodem send: 0 of 1 files, 25600 file bytes confirmed, ")) << Log();
      EXPECT_NE(std::string::npos, Log().find("; resumed by the terminal, not known whole: ICON.ICN\r\n")) << Log();
    }
  }
}

// The model resumes a file it has when that is no longer than the new one. The 300 old bytes
// outlast the 100 of SHORT.ICN, which is therefore overwritten, but they stay as the head of
// LONG.ICN and as the whole of SAME.ICN. Sending a one-byte file of the same name first makes the
// old copy the longer one, so it is replaced; the full icon then resumes at 1, behind a byte that
// is already right.
TEST_F(ZmodemSendTest, ChangedIconsReachARiptermLikeTerminalWholeOnlyBehindTheirFirstByte) {
  // The terminal holds 300-byte copies of three icons that were redrawn shorter, longer and at the same size.
  const std::vector<std::pair<std::string, size_t>> icons = {{"SHORT.ICN", 100}, {"LONG.ICN", 3000}, {"SAME.ICN", 300}};
  for (const bool first_byte_ahead : {false, true}) {
    SCOPED_TRACE(first_byte_ahead ? "first byte ahead" : "whole only");
    const std::string received = FreshReceiveDirectory();
    std::filesystem::remove_all(dir_.Path("head"));
    std::filesystem::create_directory(dir_.Path("head"));
    // The request starts without names because the loop below adds paths and resume_limits
    // together, and the two must stay in step.
    ZmodemSend send = Request({}, true);
    send.overwrite = true;
    std::map<std::string, std::string> board;
    for (const auto& [name, size] : icons) {
      WriteTestFile(received + "/" + name, std::string(300, 'o'));
      board[name] = MakeFile(name, size);
      // The one-byte file lies in a directory of its own so that it can carry the same name as the
      // full icon; the terminal has to take the two for one file.
      WriteTestFile(dir_.Path("head/" + name), board[name].substr(0, 1));
      if (first_byte_ahead) {
        send.paths.push_back(dir_.Path("head/" + name));
        send.resume_limits.push_back(0);
      }
      send.paths.push_back(dir_.Path(name));
      // The limit of 1 is valid only because the head was queued directly before this path. In the
      // other order the door would vouch for a byte the terminal does not have.
      send.resume_limits.push_back(first_byte_ahead ? 1 : 0);  // the byte just sent is the icon's
    }
    RzTerminal terminal(received, RzTerminalOptions::RiptermLike());
    const ProgramResult result = Send(terminal, send);
    terminal.Join();
    // The model's rz asks for every file from 0 and its old head goes back over the file afterwards, so the door
    // cannot tell (the real terminal's ZRPOS names the offset it resumes at: the sender's own test covers that).
    EXPECT_TRUE(result.Succeeded()) << result.error;
    EXPECT_TRUE(board["SHORT.ICN"] == Received("SHORT.ICN"));
    EXPECT_EQ(first_byte_ahead, board["LONG.ICN"] == Received("LONG.ICN"));
    EXPECT_EQ(first_byte_ahead, board["SAME.ICN"] == Received("SAME.ICN"));
    if (!first_byte_ahead) {
      EXPECT_EQ(std::string(300, 'o') + board["LONG.ICN"].substr(300), Received("LONG.ICN"));  // old head, new tail
      EXPECT_EQ(std::string(300, 'o'), Received("SAME.ICN"));
    }
  }
}

TEST_F(ZmodemSendTest, FileTheReceiverRefusesIsSkippedAndNamed) {
  const std::string received = FreshReceiveDirectory();
  WriteTestFile(received + "/OLD.ICN", "kept");
  MakeFile("OLD.ICN", 500);
  const std::string fresh = MakeFile("NEW.ICN", 700);
  RzTerminal terminal(received, {});
  // Without overwrite rz refuses a file it has (ZSKIP).
  const ProgramResult result = Send(terminal, Request({"OLD.ICN", "NEW.ICN"}, false));
  terminal.Join();
  // One refused file makes the whole send a failure even though the other arrived. The caller has
  // to look at delivered and refused to see which is which, and the log counts just the 700 bytes
  // of NEW.ICN.
  EXPECT_FALSE(result.Succeeded());
  EXPECT_FALSE(result.carrier_lost);
  EXPECT_EQ(std::vector<std::string>{dir_.Path("NEW.ICN")}, result.delivered);
  EXPECT_EQ(std::vector<std::string>{dir_.Path("OLD.ICN")}, result.refused);
  EXPECT_EQ("kept", Received("OLD.ICN"));
  EXPECT_EQ(fresh, Received("NEW.ICN"));
  EXPECT_NE(std::string::npos, Log().find("1 of 2 files, 700 file bytes confirmed, ")) << Log();
  EXPECT_NE(std::string::npos, Log().find("refused by the terminal: OLD.ICN\r\n")) << Log();
}

TEST_F(ZmodemSendTest, NoisyLineEndsByteIdenticalOrReportedFailed) {
  // A single seed may end either way, so each round only checks that the report is honest: success
  // needs identical bytes, failure must list nothing as delivered. The count over all six seeds
  // then guards against a sender that simply gives up.
  int delivered = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const std::string icon = MakeFile("NOISY.ICN", 64 * 1024, seed);
    RzTerminalOptions options;
    options.noise_faults = 4;
    options.noise_seed = seed;
    RzTerminal terminal(FreshReceiveDirectory(), options);
    const ProgramResult result = Send(terminal, Request({"NOISY.ICN"}, false, 60000, 30000, 20000));
    terminal.Join();
    const bool identical = icon == Received("NOISY.ICN");
    if (result.Succeeded()) {
      EXPECT_TRUE(identical) << "a false success";
      ++delivered;
    } else {
      EXPECT_TRUE(result.delivered.empty());
    }
  }
  EXPECT_GE(delivered, 4);  // rz's retries and the rewinds get most through
}

// The four lines fall into two groups. With the high bit gone or the bytes above 0x7F doubled, the
// sender must give up and name the cause; when 0xFF or control bytes suffer, it must find that out
// during the session, escape them and still deliver.
TEST_F(ZmodemSendTest, LineThatChangesBytesIsToldApartAndCuredWhereTheDoorCan) {
  struct Case {
    const char* line;
    RzTerminalOptions options;
    bool delivered;      ///< the door escapes around it within the session
    const char* logged;  ///< in DFRAME.LOG
    const char* error;   ///< in the result
  };
  RzTerminalOptions utf8, stripped, ff, tab;
  utf8.converts_to_utf8 = true;
  stripped.strips_high_bit = true;
  ff.eats_ff = true;
  tab.tab_blanks = 6;
  const Case cases[] = {
      {"output converted to UTF-8", utf8, false, "the line is not 8-bit clean, as on a board that converts its output "
       "to UTF-8 (ENiGMA 1/2: set term.forceOutputEncoding to cp437)\r\n",
       "failed: the line changes bytes above 0x7F (set term.forceOutputEncoding)"},
      {"bit 8 stripped", stripped, false, "bytes above 0x7F were changed on the way", "bytes above 0x7F"},
      {"0xFF eaten with the byte after it", ff, true,
       "0xFF went missing on the way with the byte after it: a telnet line on which nobody doubles 0xFF (cure: "
       "--telnet full or --telnet out, as the board's row says); the door escaped 0xFF from then on\r\n", ""},
      {"TAB expanded", tab, true,
       "control bytes were changed on the way (TAB into blanks, FF, CR NUL): the board translates them (cure: "
       "--zmodem-escape controls); the door escaped every control byte from then on\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // 8,000 random bytes hold each value about 31 times, so 0xFF, TAB and the bytes above 0x7F all
    // occur and the line's change is bound to strike.
    const std::string icon = MakeFile("ICON.ICN", 8000);
    std::filesystem::remove(dir_.Path("DFRAME.LOG"));
    RzTerminalOptions options = c.options;
    options.rz_options = {"-t", "10"};  // rz asks again after a second
    RzTerminal terminal(FreshReceiveDirectory(), options);
    const auto start = SteadyClock::now();
    const ProgramResult result = Send(terminal, Request({"ICON.ICN"}, false));
    const auto took = SteadyClock::now() - start;
    terminal.Join();
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(c.delivered, result.Succeeded()) << result.error;
    EXPECT_EQ(c.delivered, icon == Received("ICON.ICN"));
    EXPECT_FALSE(result.carrier_lost);
    EXPECT_NE(std::string::npos, result.error.find(c.error)) << result.error;
    EXPECT_NE(std::string::npos, Log().find(c.logged)) << Log();
    // The receiver of a failed session is cancelled.
    EXPECT_EQ(!c.delivered, terminal.to_terminal_.find(std::string(8, '\x18')) != std::string::npos);
  }
}

// The counterpart of the test before: random damage must not be taken for a line that changes
// certain bytes. At 1e-5 per byte, 262,144 bytes suffer two or three flips on average, which
// retries have to repair.
TEST_F(ZmodemSendTest, NoisyLineIsRetriedToItsErrorLimitAndNeverBlamedOnASetting) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    const std::string icon = MakeFile("NOISY.ICN", 256 * 1024, seed);
    std::filesystem::remove(dir_.Path("DFRAME.LOG"));
    RzTerminalOptions options;
    options.bit_error_rate = 1e-5;  // one 1 KB subpacket in a hundred spoilt
    options.noise_seed = seed;
    options.rz_options = {"-t", "10"};
    RzTerminal terminal(FreshReceiveDirectory(), options);
    const ProgramResult result = Send(terminal, Request({"NOISY.ICN"}, false));
    terminal.Join();
    EXPECT_TRUE(result.Succeeded()) << result.error << "\n" << Log();
    EXPECT_TRUE(icon == Received("NOISY.ICN"));
    // These are the settings that the log recommends for a line that changes bytes. On a merely
    // noisy line, advice to change one would mislead whoever runs the board.
    for (const char* cure : {"--telnet", "--zmodem-escape", "forceOutputEncoding"}) {
      EXPECT_EQ(std::string::npos, Log().find(cure)) << Log();
    }
  }
}

TEST_F(ZmodemSendTest, ReceiverThatFreezesOrTalksWithoutProgressIsAFailedTransferWithinThePatience) {
  // A receiver stops taking anything (Qodem's Esc, an unanswered dialog) and keeps the line, silent or saying the
  // same again and again; the caller is still there.
  struct Case {
    const char* receiver;
    std::string freeze_on;  ///< after the ZFILE header, or 100 KB into the data
    size_t freeze_after;
    std::string chatter;
    const char* end;
  };
  // The start of a binary header with a 32-bit CRC, type 4. The C stands in a literal of its own
  // because it would otherwise be read as a digit of the \x18 escape.
  const std::string zfile = "*\x18" "C\x04";
  const Case cases[] = {
      {"freezes mid-file", zfile, 100 * 1024, "", "the receiver fell silent"},
      {"freezes at the ZFILE", zfile, 0, "", "the receiver fell silent"},
      {"asks for the file's CRC again and again", zfile, 0, HexWith(13, {}), "the receiver made no progress"},
      {"sends ZCHALLENGE again and again", zfile, 0, Hex(14, 99), "the receiver made no progress"},
      {"sends a header the sender ignores", zfile, 0, Hex(15), "the receiver made no progress"},
      {"acknowledges nothing again and again", zfile, 100 * 1024, Hex(3, 0), "the receiver made no progress"},
  };
  // Handed over as the idle limit. It has to stay far below the 60 seconds of session time, so
  // that an end within 3.5 seconds can only come from the sender's patience.
  constexpr int64_t kPatienceMs = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiver);
    MakeFile("ICONS.ZIP", 1024 * 1024);
    std::filesystem::remove(dir_.Path("DFRAME.LOG"));
    RzTerminalOptions options;
    options.freeze_on = c.freeze_on;
    options.freeze_after = c.freeze_after;
    options.chatter = c.chatter;
    RzTerminal terminal(FreshReceiveDirectory(), options);
    timespec cpu_start, cpu_end;
    // Counts the processor time of the calling thread alone, which leaves out the terminal's
    // thread. The chatter comes about every millisecond, and a sender that spun on it, or on
    // silence, would use up nearly the full 2 seconds and break the 1-second bound.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
    const auto start = SteadyClock::now();
    const ProgramResult result = Send(terminal, Request({"ICONS.ZIP"}, false, 60000, 30000, kPatienceMs));
    const auto took = SteadyClock::now() - start;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
    terminal.Join();
    // The nanosecond difference may be negative, and the sum still comes out right: from 1.9 s to
    // 2.1 s gives 1 - 0.8 = 0.2 s.
    const double cpu_s = (cpu_end.tv_sec - cpu_start.tv_sec) + (cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e9;
    EXPECT_TRUE(result.ran);
    EXPECT_FALSE(result.carrier_lost);
    EXPECT_FALSE(result.Succeeded());
    EXPECT_NE(std::string::npos, result.error.find(c.end)) << result.error;
    EXPECT_NE(std::string::npos, Log().find(c.end)) << Log();
    EXPECT_LT(took, std::chrono::milliseconds(kPatienceMs + 1500));
    EXPECT_LT(cpu_s, 1.0);
    EXPECT_NE(std::string::npos, terminal.to_terminal_.find(std::string(8, '\x18')));
  }
}

// The cancel comes after 20,000 bytes of a 1 MB file, well inside the data. It must count as the
// receiver's decision and not as a lost caller, so carrier_lost stays false although the transfer
// failed.
TEST_F(ZmodemSendTest, CallersFiveCansAbort) {
  MakeFile("ICONS.ZIP", 1024 * 1024);
  RzTerminalOptions options;
  options.cancel_after = 20000;
  RzTerminal terminal(FreshReceiveDirectory(), options);
  const auto start = SteadyClock::now();
  const ProgramResult result = Send(terminal, Request({"ICONS.ZIP"}, false));
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(3));
  terminal.Join();
  EXPECT_FALSE(result.Succeeded());
  EXPECT_FALSE(result.carrier_lost);
  EXPECT_TRUE(result.delivered.empty());
  EXPECT_NE(std::string::npos, result.error.find("the receiver cancelled")) << result.error;
  EXPECT_NE(std::string::npos, Log().find("0 of 1 files, ")) << Log();
  EXPECT_NE(std::string::npos, Log().find("the receiver cancelled; delivered: none\r\n")) << Log();
}

TEST_F(ZmodemSendTest, TerminalPausingBeforeItsReceiverStillGetsTheFileAsAnIcon) {
  const std::string icon = MakeFile("ICON.ICO", 3000);
  RzTerminalOptions options;
  options.start_on_request = true;
  options.start_after_ms = 6000;  // SyncTERM's pause after a transfer, and a second more
  // This directory is separate from the receive directory, so the place where the file lands shows
  // whether the sender spoke too early. It must still be empty at the end.
  options.early_opening_directory = dir_.Path("downloads");
  std::filesystem::create_directory(options.early_opening_directory);
  RzTerminal terminal(FreshReceiveDirectory(), options);

  const ProgramResult result = Send(terminal, Request({"ICON.ICO"}, true));
  terminal.Join();
  EXPECT_TRUE(result.Succeeded()) << result.error;
  EXPECT_EQ(icon, Received("ICON.ICO"));
  EXPECT_TRUE(std::filesystem::is_empty(options.early_opening_directory));
}

TEST_F(ZmodemSendTest, TerminalThatNeverStartsItsReceiverGetsNothing) {
  MakeFile("ICON.ICO", 3000);
  RzTerminalOptions options;
  options.start_on_request = true;
  options.start_after_ms = 60'000;
  RzTerminal terminal(FreshReceiveDirectory(), options);

  const auto start = SteadyClock::now();
  // The receiver would start after 60 seconds, but the sender may wait only 1.5 seconds for the
  // ZRINIT. The 1-second margin in the check below shows that this deadline ends the wait, not the
  // session's.
  const ProgramResult result = Send(terminal, Request({"ICON.ICO"}, true, 60000, 1500));
  EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(2500));
  terminal.Join();
  EXPECT_TRUE(result.ran);
  EXPECT_FALSE(result.carrier_lost);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_NE(std::string::npos, result.error.find("did not start its Zmodem receiver")) << result.error;
  // An exact comparison: giving up must add nothing to the line, not even a cancel, since no
  // receiver is there to take it.
  EXPECT_EQ(kRequest, terminal.to_terminal_);
}

TEST_F(ZmodemSendTest, LinksThatOverrunOrRewriteLineEndsStillCarryTheFile) {
  struct Case {
    const char* link;
    size_t overrun_limit;
    bool lf_to_crlf;
  };
  for (const Case& c : {Case{"no flow control: data past 12 KB lost without traffic back", 12 * 1024, false},
                        Case{"every LF turned into CR LF", 0, true}}) {
    SCOPED_TRACE(c.link);
    const std::string archive = MakeFile("ICONS.ZIP", 64 * 1024);
    RzTerminalOptions options;
    options.overrun_limit = c.overrun_limit;
    // The limit counts bytes sent since the terminal last spoke, so the sender has to wait for
    // answers. Delaying them by 5 ms keeps quick replies from hiding a sender that runs ahead; the
    // other case needs no delay.
    options.answer_delay_ms = c.overrun_limit ? 5 : 0;  // as RIPterm, which takes its time over each subpacket
    options.lf_to_crlf = c.lf_to_crlf;
    RzTerminal terminal(FreshReceiveDirectory(), options);
    const ProgramResult result = Send(terminal, Request({"ICONS.ZIP"}, false));
    terminal.Join();
    EXPECT_TRUE(result.Succeeded()) << result.error;
    EXPECT_TRUE(archive == Received("ICONS.ZIP"));
  }
}

TEST_F(ZmodemSendTest, CallerGoneMidTransferEndsTheSendAtOnce) {
  struct Case {
    const char* how;
    size_t hang_up_after, stall_after;
    int64_t time_left_ms;
    int64_t idle_limit_ms;
    bool line_stalls;  ///< the line's buffers are small: what the terminal does not read stays with the door
  };
  // A stalled caller is ended at the time left, or once nothing has moved for the idle limit. A terminal that stops
  // reading while the line's buffers still take all the door sends is a receiver that froze: a failed transfer.
  const Case cases[] = {
      {"the caller hangs up", 16 * 1024, 0, 60000, 60000, false},
      {"the caller's time runs out", 0, 16 * 1024, 1500, 60000, false},
      {"the caller stops reading", 0, 16 * 1024, 60000, 1500, true},
      {"the terminal stops reading, the line's buffers take the rest", 0, 16 * 1024, 60000, 1500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    MakeFile("ICONS.ZIP", 1024 * 1024);
    RzTerminalOptions options;
    options.hang_up_after = c.hang_up_after;
    options.stall_after = c.stall_after;
    RzTerminal terminal(FreshReceiveDirectory(), options);
    if (c.line_stalls) {
      const int small = 4096;
      // The buffer is shrunk on the door's end after the terminal has made the socket and before
      // any data goes out. With the default size it could take in what the terminal leaves unread,
      // and the line would not appear stalled to the sender.
      ASSERT_EQ(0, setsockopt(terminal.DoorFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    }

    const auto start = SteadyClock::now();
    const ProgramResult result =
        Send(terminal, Request({"ICONS.ZIP"}, false, c.time_left_ms, 30000, c.idle_limit_ms));
    const auto end = SteadyClock::now();
    terminal.Join();
    EXPECT_TRUE(result.ran);
    // True for the first three cases: the first has hang_up_after set, the second has 1,500 ms of
    // time left against an idle limit of 60,000, the third has line_stalls. The fourth meets none
    // of these and must end as a silent receiver with the caller still there.
    const bool gone_caller = c.hang_up_after || c.time_left_ms < c.idle_limit_ms || c.line_stalls;
    EXPECT_EQ(gone_caller, result.carrier_lost) << result.error;
    if (!gone_caller) {
      EXPECT_NE(std::string::npos, result.error.find("the receiver fell silent")) << result.error;
    }
    EXPECT_FALSE(result.Succeeded());
    // The second allowed for ending runs from the moment the caller was lost: the recorded hangup,
    // which is final only after Join, or else the earlier of the two limits, 1,500 ms after the
    // start in the other three cases.
    const auto gone = c.hang_up_after
                          ? terminal.hung_up_at_
                          : start + std::chrono::milliseconds(std::min(c.time_left_ms, c.idle_limit_ms));
    EXPECT_LT(end - gone, std::chrono::seconds(1));
  }
}

// The signal is raised from the terminal's thread once 16 KB have arrived, so it meets the sender
// in the middle of the file, and the handler installed by SetUp is inherited by the fork. _exit
// passes carrier_lost on as the exit code and skips the destructors, so the child does not clear
// away the directory its parent still uses.
TEST_F(ZmodemSendTest, HangupSignalEndsTheSendWithACancel) {
  // The signal flag stays set for the process, so this runs in a child of its own: a forked one, as death tests
  // fork by default. (The "threadsafe" style runs the test binary again, which fails under an emulator that the
  // kernel does not know for the binary's machine.)
  EXPECT_EXIT(
      {
        MakeFile("ICONS.ZIP", 1024 * 1024);
        RzTerminalOptions options;
        options.stall_after = 16 * 1024;
        options.on_stall = [] { kill(getpid(), SIGHUP); };
        RzTerminal terminal(FreshReceiveDirectory(), options);
        const ProgramResult result = Send(terminal, Request({"ICONS.ZIP"}, false));
        terminal.Join();
        _exit(result.carrier_lost ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Checks both ends: the sender must treat the name as a path, and the receiver must store the file
// under it rather than read it as an option.
TEST_F(ZmodemSendTest, NameLikeAnOptionIsSentAsAFile) {
  const std::string icon = MakeFile("--help", 500);
  RzTerminal terminal(FreshReceiveDirectory(), {});
  const ProgramResult result = Send(terminal, Request({"--help"}, false));
  terminal.Join();
  EXPECT_TRUE(result.Succeeded()) << result.error;
  EXPECT_EQ(icon, Received("--help"));
}

TEST_F(ZmodemSendTest, MissingFileIsExplainedInTheLogNotOnTheLine) {
  // Text already in the log must still stand at its very beginning afterwards, which shows that
  // the sender appends and does not replace the file.
  WriteTestFile(dir_.Path("DFRAME.LOG"), "earlier\r\n");
  RzTerminal terminal(FreshReceiveDirectory(), {});
  const ProgramResult result = Send(terminal, Request({"MISSING.ICO"}, false));
  terminal.Join();
  EXPECT_TRUE(result.ran);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_FALSE(result.carrier_lost);
  const std::string log = Log();
  EXPECT_EQ(0u, log.find("earlier\r\n"));
  EXPECT_NE(std::string::npos, log.find("MISSING.ICO"));
  // Not one byte may go out, not even an opening: a terminal that saw one would start a receiver
  // for a file that does not exist.
  EXPECT_EQ("", terminal.to_terminal_);
}

TEST(ZmodemSendErrorsTest, LineWithoutAStreamIsNotRun) {
  // With a negative descriptor OpenStream returns null. The result must then say that the send did
  // not run, unlike the missing file above, where ran is true. /dev/null exists, so the path
  // cannot be the reason for the error.
  FdLine line(-1);
  std::unique_ptr<Clock> clock = Clock::CreateSystem();
  ZmodemSend send;
  send.paths = {"/dev/null"};
  const ProgramResult result = SendZmodemOverLine(line, *clock, send, "");
  EXPECT_FALSE(result.ran);
  EXPECT_FALSE(result.error.empty());
}

}  // namespace
