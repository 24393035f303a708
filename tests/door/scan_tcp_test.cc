// The icon check on a TCP connection whose terminal writes each answer on its own with Nagle on, as SyncTERM does.
// Its answers after the first of a group then wait until the door acknowledges what it has read: a door that leaves
// that to the system's delayed acknowledgement (40 ms or more on Linux) pays it for every group of queries kept ahead.
// That holds whether the door names the socket or the board hands it over as standard input and output.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/activity_log.h"
#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/console.h"
#include "door/door-toolkit/door.h"
#include "door/door-toolkit/line.h"
#include "door/steps.h"
#include "door/visit_dirs.h"
#include "tests/common/answering_terminal.h"
#include "tests/common/test_files.h"

namespace {

constexpr int kIcons = 256;  // 32 groups of queries kept ahead

struct QuietConsole : Console {
  void ShowLocal(int, std::string_view) override {}
  void MoveLocalCursor(int) override {}
  void ShowError(std::string_view) override {}
};

// Puts a descriptor in place of standard input and output while it lives, as an inetd-style board does.
struct SocketAsStdio {
  explicit SocketAsStdio(int fd) {
    std::fflush(stdout);
    saved_in_ = dup(STDIN_FILENO);
    saved_out_ = dup(STDOUT_FILENO);
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
  }
  ~SocketAsStdio() {
    dup2(saved_in_, STDIN_FILENO);
    dup2(saved_out_, STDOUT_FILENO);
    close(saved_in_);
    close(saved_out_);
  }
  int saved_in_;
  int saved_out_;
};

// One whole icon check of a board whose icons the terminal all holds, on real time; how long ScanIcons took. The
// door's end of the connection is its named socket, or its standard input and output.
std::chrono::duration<double, std::milli> TimeScan(bool keep_ahead, bool as_stdio) {
  ScopedTempDir board;
  std::string err;
  EnsureLog(board.Path(kLogFile), &err);
  int fds[2];
  if (!LoopbackTcpPair(fds)) {
    ADD_FAILURE() << "no TCP connection on 127.0.0.1";
    return {};
  }
  Exchange exchange;
  std::thread terminal(AnswerAll, fds[1], 0, &exchange, 0);
  std::chrono::duration<double, std::milli> took{};
  {
    std::unique_ptr<Clock> clock = Clock::CreateSystem();
    std::optional<SocketAsStdio> stdio;
    if (as_stdio) stdio.emplace(fds[0]);
    std::unique_ptr<Line> line =
        OpenLine(as_stdio ? LineChoice{} : LineChoice{LineKind::Socket, fds[0]}, clock.get());
    QuietConsole console;
    Door door;
    door.ExitOnCarrierLoss = false;
    door.line = line.get();
    door.clock = clock.get();
    door.console = &console;
    Visit visit(door);
    visit.door_dir = board.path_;
    visit.config.IconFilePattern = "*.ICN";
    for (int i = 1; i <= kIcons; ++i) visit.IconList.push_back("ICON" + std::to_string(i) + ".ICN");
    visit.keep_queries_ahead = keep_ahead;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Step::NothingToSend, ScanIcons(visit));
    took = std::chrono::steady_clock::now() - start;
    RemoveVisitDirectories(visit, &err);
    line.reset();
  }
  shutdown(fds[0], SHUT_RDWR);
  close(fds[0]);
  terminal.join();
  close(fds[1]);
  EXPECT_EQ(static_cast<size_t>(kIcons) + 1, exchange.requests.size());  // every query and the panel answered
  return took;
}

TEST(ScanOverTcpTest, QueriesKeptAheadAreNeverSlowerThanOneAtATime) {
  for (const bool as_stdio : {false, true}) {
    SCOPED_TRACE(as_stdio ? "the socket as standard input and output" : "the socket named");
    const auto one_at_a_time = TimeScan(false, as_stdio);
    const auto kept_ahead = TimeScan(true, as_stdio);
    // The slack allows for a busy machine's scheduler; a delayed acknowledgement per group costs 1.3 s or more here.
    EXPECT_LE(kept_ahead.count(), one_at_a_time.count() + 100)
        << "one at a time: " << one_at_a_time.count() << " ms";
  }
}

// What the door writes on a TCP line goes at once, however the line came: a board that relays over a TCP socket of
// its own, with nothing to say, acknowledges late, and Nagle's algorithm would hold each small write until then.
TEST(ScanOverTcpTest, TheDoorsEndSendsAtOnce) {
  for (const bool as_stdio : {false, true}) {
    SCOPED_TRACE(as_stdio ? "the socket as standard input and output" : "the socket named");
    int fds[2];
    ASSERT_TRUE(LoopbackTcpPair(fds));
    std::unique_ptr<Clock> clock = Clock::CreateSystem();
    {
      std::optional<SocketAsStdio> stdio;
      if (as_stdio) stdio.emplace(fds[0]);
      std::unique_ptr<Line> line =
          OpenLine(as_stdio ? LineChoice{} : LineChoice{LineKind::Socket, fds[0]}, clock.get());
      int no_delay = 0;
      socklen_t length = sizeof no_delay;
      ASSERT_EQ(0, getsockopt(line->OutputFd(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &length));
      EXPECT_NE(0, no_delay);
    }
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
