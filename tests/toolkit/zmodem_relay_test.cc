// End to end: real sz behind the relay, real rz behind a test terminal, a socketpair for the caller's line.
#include "door/door-toolkit/zmodem_relay.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/line.h"
#include "door/door-toolkit/signals.h"
#include "tests/common/test_files.h"
#include "tests/toolkit/zmodem_rz_terminal.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

/// Our children named sz, zombies included.
int SzChildren() {
  int count = 0;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string pid, comm, state;
    pid_t parent = 0;
    if (stat >> pid >> comm >> state >> parent && comm == "(sz)" && parent == getpid()) ++count;
  }
  closedir(proc);
  return count;
}

/// The bytes up to the end of the first hex header that arrives on fd.
std::string ReadHeader(int fd) {
  std::string bytes;
  char c;
  pollfd pfd = {fd, POLLIN, 0};
  while (bytes.find("\r\x8a") == std::string::npos && poll(&pfd, 1, 5000) > 0 && read(fd, &c, 1) == 1) bytes += c;
  return bytes;
}

const std::string kRequest = "\r!|9\x1b" "07020000ICON.ICO<>\r\n";
const std::string kZrqinit = "**\x18" "B00";
const std::string kZsinit = "*\x18" "B02";

struct ZmodemRelayTest : testing::Test {
  void SetUp() override { InstallHangupSignals(); }

  /// An empty directory for the terminal: rz skips a file it already has.
  std::string FreshReceiveDirectory() {
    std::filesystem::remove_all(dir_.Path("received"));
    std::filesystem::create_directory(dir_.Path("received"));
    return dir_.Path("received");
  }

  /// A file of random bytes (every value, so escaping is exercised) to send.
  std::string MakeFile(const std::string& name, size_t size) {
    std::mt19937 random(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    WriteTestFile(dir_.Path(name), bytes);
    return bytes;
  }

  /// Sends name to terminal, with the request line before it when after_block_request.
  /// With read_ahead, the door has already read the terminal's first header off the line when sz starts.
  ProgramResult Send(RzTerminal& terminal, const std::string& name, bool after_block_request,
                     int64_t time_left_ms = 60000, bool read_ahead = false, int64_t zrinit_wait_ms = 30000,
                     int64_t idle_limit_ms = 60000) {
    if (after_block_request) {
      EXPECT_EQ(ssize_t(kRequest.size()), write(terminal.DoorFd(), kRequest.data(), kRequest.size()));
    }
    FdLine line(terminal.DoorFd(), read_ahead ? ReadHeader(terminal.DoorFd()) : "");
    ZmodemSend send{{dir_.Path(name)}, after_block_request, clock_->NowMs() + time_left_ms,
                    clock_->NowMs() + zrinit_wait_ms};
    send.idle_limit_ms = idle_limit_ms;
    return SendZmodemOverLine(line, *clock_, send, dir_.Path("sz.log"));
  }

  std::string Received(const std::string& name) { return TestFileContents(dir_.Path("received/" + name)); }

  ScopedTempDir dir_;
  std::unique_ptr<Clock> clock_ = Clock::CreateSystem();
};

TEST_F(ZmodemRelayTest, BlockRequestRoadKeepsTheOpeningFromTheTerminal) {
  struct Case {
    const char* terminal;
    int64_t reply_delay_ms;
    bool read_ahead;
  };
  const Case cases[] = {
      {"announces its receiver at once", 0, false},
      {"announces it after half a second", 500, false},
      {"announced it before sz started", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal);
    const std::string icon = MakeFile("ICON.ICO", 3000);
    RzTerminalOptions options = RzTerminalOptions::RiptermLike();
    options.reply_delay_ms = c.reply_delay_ms;
    RzTerminal terminal(FreshReceiveDirectory(), options);

    const auto start = SteadyClock::now();
    const ProgramResult result = Send(terminal, "ICON.ICO", true, 60000, c.read_ahead);
    // Without a stall: sz's own time-outs are ten seconds.
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
    terminal.Join();
    EXPECT_TRUE(result.Succeeded()) << result.error << " exit " << result.exit_status;
    EXPECT_EQ(0, terminal.rz_status_);
    EXPECT_EQ(icon, Received("ICON.ICO"));
    ASSERT_NE(std::string::npos, terminal.before_reply_);
    EXPECT_EQ(kRequest, terminal.to_terminal_.substr(0, terminal.before_reply_));
    EXPECT_EQ(std::string::npos, terminal.to_terminal_.find(kZrqinit));
    EXPECT_EQ(std::string::npos, terminal.to_terminal_.find("rz\r"));
    EXPECT_EQ(std::string::npos, terminal.to_terminal_.find(kZsinit));
  }
}

TEST_F(ZmodemRelayTest, ChangedIconsReachARiptermLikeTerminalWholeOnlyBehindTheirFirstByte) {
  // The terminal holds 300-byte copies of three icons that were redrawn shorter, longer and at the same size.
  const std::vector<std::pair<std::string, size_t>> icons = {{"SHORT.ICN", 100}, {"LONG.ICN", 3000}, {"SAME.ICN", 300}};
  for (const bool first_byte_ahead : {false, true}) {
    SCOPED_TRACE(first_byte_ahead ? "first byte ahead" : "whole only");
    const std::string received = FreshReceiveDirectory();
    std::filesystem::remove_all(dir_.Path("head"));
    std::filesystem::create_directory(dir_.Path("head"));
    ZmodemSend send{{}, true, clock_->NowMs() + 60000, clock_->NowMs() + 30000, /*overwrite=*/true};
    std::map<std::string, std::string> board;
    for (const auto& [name, size] : icons) {
      WriteTestFile(received + "/" + name, std::string(300, 'o'));
      board[name] = MakeFile(name, size);
      WriteTestFile(dir_.Path("head/" + name), board[name].substr(0, 1));
      if (first_byte_ahead) send.paths.push_back(dir_.Path("head/" + name));
      send.paths.push_back(dir_.Path(name));
    }
    RzTerminal terminal(received, RzTerminalOptions::RiptermLike());
    ASSERT_EQ(ssize_t(kRequest.size()), write(terminal.DoorFd(), kRequest.data(), kRequest.size()));
    FdLine line(terminal.DoorFd());
    const ProgramResult result = SendZmodemOverLine(line, *clock_, send, dir_.Path("sz.log"));
    terminal.Join();
    EXPECT_TRUE(result.Succeeded()) << result.error << " exit " << result.exit_status;  // it says nothing either way
    EXPECT_TRUE(board["SHORT.ICN"] == Received("SHORT.ICN"));
    EXPECT_EQ(first_byte_ahead, board["LONG.ICN"] == Received("LONG.ICN"));
    EXPECT_EQ(first_byte_ahead, board["SAME.ICN"] == Received("SAME.ICN"));
    if (!first_byte_ahead) {
      EXPECT_EQ(std::string(300, 'o') + board["LONG.ICN"].substr(300), Received("LONG.ICN"));  // old head, new tail
      EXPECT_EQ(std::string(300, 'o'), Received("SAME.ICN"));
    }
  }
}

TEST_F(ZmodemRelayTest, ArchiveReachesARiptermLikeTerminalWithoutARequest) {
  const std::string archive = MakeFile("ICONS.ZIP", 64 * 1024);
  RzTerminalOptions options = RzTerminalOptions::RiptermLike();
  // An ordinary download: sz's opening is what starts its receiver, so it loses nothing after it.
  options.start_on_request = false;
  options.loses_zfile_after_zrqinit = false;
  RzTerminal terminal(FreshReceiveDirectory(), options);

  const ProgramResult result = Send(terminal, "ICONS.ZIP", false);
  terminal.Join();
  EXPECT_TRUE(result.Succeeded()) << result.error << " exit " << result.exit_status;
  EXPECT_EQ(archive, Received("ICONS.ZIP"));
  EXPECT_EQ(std::string::npos, terminal.to_terminal_.find(kZsinit));
}

TEST_F(ZmodemRelayTest, TerminalPausingBeforeItsReceiverStillGetsTheFileAsAnIcon) {
  const std::string icon = MakeFile("ICON.ICO", 3000);
  RzTerminalOptions options;
  options.start_on_request = true;
  options.start_after_ms = 6000;  // SyncTERM's pause after a transfer, and a second more
  options.early_opening_directory = dir_.Path("downloads");
  std::filesystem::create_directory(options.early_opening_directory);
  RzTerminal terminal(FreshReceiveDirectory(), options);

  const ProgramResult result = Send(terminal, "ICON.ICO", true);
  terminal.Join();
  EXPECT_TRUE(result.Succeeded()) << result.error << " exit " << result.exit_status;
  EXPECT_EQ(icon, Received("ICON.ICO"));
  EXPECT_TRUE(std::filesystem::is_empty(options.early_opening_directory));
}

TEST_F(ZmodemRelayTest, TerminalThatNeverStartsItsReceiverGetsNothing) {
  MakeFile("ICON.ICO", 3000);
  RzTerminalOptions options;
  options.start_on_request = true;
  options.start_after_ms = 60'000;
  RzTerminal terminal(FreshReceiveDirectory(), options);

  const auto start = SteadyClock::now();
  const ProgramResult result = Send(terminal, "ICON.ICO", true, 60000, false, 1500);
  EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(2500));
  terminal.Join();
  EXPECT_TRUE(result.ran);
  EXPECT_FALSE(result.carrier_lost);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_NE(std::string::npos, result.error.find("did not start its Zmodem receiver")) << result.error;
  EXPECT_EQ(kRequest, terminal.to_terminal_);
  EXPECT_EQ(0, SzChildren());
}

TEST_F(ZmodemRelayTest, WindowKeepsALinkWithoutFlowControlFromOverrunning) {
  const std::string archive = MakeFile("ICONS.ZIP", 64 * 1024);
  RzTerminalOptions options;
  options.overrun_limit = 12 * 1024;
  RzTerminal terminal(FreshReceiveDirectory(), options);

  const ProgramResult result = Send(terminal, "ICONS.ZIP", false);
  terminal.Join();
  EXPECT_TRUE(result.Succeeded()) << result.error << " exit " << result.exit_status;
  EXPECT_EQ(archive, Received("ICONS.ZIP"));
}

TEST_F(ZmodemRelayTest, LinkTurningLfIntoCrLfCorruptsOnlyAnUnescapedSend) {
  const std::string archive = MakeFile("ICONS.ZIP", 16 * 1024);
  RzTerminalOptions options;
  options.lf_to_crlf = true;
  {
    RzTerminal terminal(FreshReceiveDirectory(), options);
    const ProgramResult result = Send(terminal, "ICONS.ZIP", false);
    terminal.Join();
    EXPECT_TRUE(result.Succeeded()) << result.error << " exit " << result.exit_status;
    EXPECT_EQ(archive, Received("ICONS.ZIP"));
  }
  // The link itself: sz without escaping, straight on it, gets nothing through intact.
  RzTerminal terminal(FreshReceiveDirectory(), options);
  const pid_t sz = fork();
  if (sz == 0) {
    dup2(terminal.DoorFd(), STDIN_FILENO);
    dup2(terminal.DoorFd(), STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    execlp("sz", "sz", "-b", dir_.Path("ICONS.ZIP").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  kill(sz, SIGKILL);
  waitpid(sz, nullptr, 0);
  terminal.Join();
  EXPECT_NE(archive, Received("ICONS.ZIP"));
}

TEST_F(ZmodemRelayTest, CallerGoneMidTransferEndsSzAtOnce) {
  struct Case {
    const char* how;
    size_t hang_up_after, stall_after;
    int64_t time_left_ms;
    int64_t idle_limit_ms;
  };
  // A stalled caller is ended at the time left, or once nothing has moved for the idle limit.
  const Case cases[] = {
      {"the caller hangs up", 16 * 1024, 0, 60000, 60000},
      {"the caller's time runs out", 0, 16 * 1024, 1500, 60000},
      {"the caller stops reading", 0, 16 * 1024, 60000, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    MakeFile("ICONS.ZIP", 256 * 1024);
    RzTerminalOptions options;
    options.hang_up_after = c.hang_up_after;
    options.stall_after = c.stall_after;
    RzTerminal terminal(FreshReceiveDirectory(), options);

    const auto start = SteadyClock::now();
    const ProgramResult result = Send(terminal, "ICONS.ZIP", false, c.time_left_ms, false, 30000, c.idle_limit_ms);
    const auto end = SteadyClock::now();
    terminal.Join();
    EXPECT_TRUE(result.ran);
    EXPECT_TRUE(result.carrier_lost);
    EXPECT_FALSE(result.Succeeded());
    const auto gone = c.hang_up_after
                          ? terminal.hung_up_at_
                          : start + std::chrono::milliseconds(std::min(c.time_left_ms, c.idle_limit_ms));
    EXPECT_LT(end - gone, std::chrono::seconds(1));
    EXPECT_EQ(0, SzChildren());
  }
}

TEST_F(ZmodemRelayTest, HangupSignalEndsSz) {
  // The signal flag stays set for the process, so this runs in a child of its own: a forked one, as death tests
  // fork by default. (The "threadsafe" style runs the test binary again, which fails under an emulator that the
  // kernel does not know for the binary's machine.)
  EXPECT_EXIT(
      {
        MakeFile("ICONS.ZIP", 256 * 1024);
        RzTerminalOptions options;
        options.stall_after = 16 * 1024;
        options.on_stall = [] { kill(getpid(), SIGHUP); };
        RzTerminal terminal(FreshReceiveDirectory(), options);
        const ProgramResult result = Send(terminal, "ICONS.ZIP", false);
        terminal.Join();
        _exit(result.carrier_lost && SzChildren() == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ZmodemRelayTest, NameLikeAnOptionIsSentAsAFile) {
  const std::string icon = MakeFile("--help", 500);
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path_);
  RzTerminal terminal(FreshReceiveDirectory(), {});
  FdLine line(terminal.DoorFd());
  const ProgramResult result = SendZmodemOverLine(line, *clock_, ZmodemSend{{"--help"}}, "");
  std::filesystem::current_path(previous);
  terminal.Join();
  EXPECT_TRUE(result.Succeeded()) << result.error << " exit " << result.exit_status;
  EXPECT_EQ(icon, Received("--help"));
}

TEST_F(ZmodemRelayTest, FailedSendIsExplainedInTheLogNotOnTheLine) {
  WriteTestFile(dir_.Path("sz.log"), "earlier\n");
  RzTerminal terminal(FreshReceiveDirectory(), {});
  const ProgramResult result = Send(terminal, "MISSING.ICO", false);
  terminal.Join();
  EXPECT_TRUE(result.ran);
  EXPECT_FALSE(result.carrier_lost);
  EXPECT_NE(0, result.exit_status);
  const std::string log = TestFileContents(dir_.Path("sz.log"));
  EXPECT_EQ(0u, log.find("earlier\n"));
  EXPECT_NE(std::string::npos, log.find("MISSING.ICO"));
  EXPECT_EQ(std::string::npos, terminal.to_terminal_.find("MISSING.ICO"));
}

TEST(ZmodemRelayErrorsTest, LineWithoutDescriptorsIsNotRun) {
  FdLine line(-1);
  std::unique_ptr<Clock> clock = Clock::CreateSystem();
  const ProgramResult result = SendZmodemOverLine(line, *clock, ZmodemSend{{"/dev/null"}}, "");
  EXPECT_FALSE(result.ran);
  EXPECT_FALSE(result.error.empty());
}

}  // namespace
