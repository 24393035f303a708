// The icon check on a TCP connection whose terminal writes each answer on its own with Nagle on, as SyncTERM does.
// Its answers after the first of a group then wait until the door acknowledges what it has read: a door that leaves
// that to the system's delayed acknowledgement (40 ms or more on Linux) pays it for every group of queries kept ahead.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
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

// One whole icon check of a board whose icons the terminal all holds, on real time; how long ScanIcons took.
std::chrono::duration<double, std::milli> TimeScan(bool keep_ahead) {
  ScopedTempDir board;
  std::string err;
  EnsureLog(board.Path(kLogFile), &err);
  int fds[2];
  if (!LoopbackTcpPair(fds)) {
    ADD_FAILURE() << "no TCP connection on 127.0.0.1";
    return {};
  }
  Exchange exchange;
  std::thread terminal(AnswerAll, fds[1], 0, &exchange);
  std::chrono::duration<double, std::milli> took{};
  {
    std::unique_ptr<Clock> clock = Clock::CreateSystem();
    std::unique_ptr<Line> line = OpenLine(LineChoice{LineKind::Socket, fds[0]}, clock.get());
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
  }
  shutdown(fds[0], SHUT_RDWR);
  close(fds[0]);
  terminal.join();
  close(fds[1]);
  EXPECT_EQ(static_cast<size_t>(kIcons) + 1, exchange.requests.size());  // every query and the panel answered
  return took;
}

TEST(ScanOverTcpTest, QueriesKeptAheadAreNeverSlowerThanOneAtATime) {
  const auto one_at_a_time = TimeScan(false);
  const auto kept_ahead = TimeScan(true);
  // The slack allows for a busy machine's scheduler; a delayed acknowledgement per group costs 1.3 s or more here.
  EXPECT_LE(kept_ahead.count(), one_at_a_time.count() + 100) << "one at a time: " << one_at_a_time.count() << " ms";
}

}  // namespace
