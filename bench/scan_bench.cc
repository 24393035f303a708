// The icon check over a socketpair, queries kept ahead against one at a time, with 0, 20 and 150 ms of added round
// trip; beside the first, a bare exchange of the same bytes; the same check over a TCP connection on the loopback
// interface, whose terminal writes each answer on its own with Nagle on, as SyncTERM does; and kept ahead on lines of
// 115,200, 28,800 and 14,400 bps, beside the time the file queries alone take on them.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/activity_log.h"
#include "common/dos_files.h"
#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/console.h"
#include "door/door-toolkit/door.h"
#include "door/door-toolkit/line.h"
#include "door/door-toolkit/signals.h"
#include "door/steps.h"
#include "door/visit_dirs.h"
#include "tests/common/answering_terminal.h"
#include "tests/common/test_files.h"

namespace {

constexpr int kIcons = 1000;

struct QuietConsole : Console {
  void ShowLocal(int, std::string_view) override {}
  void MoveLocalCursor(int) override {}
  void ShowError(std::string_view) override {}
};

struct ScratchBoard {
  ScratchBoard() {
    std::string err;
    EnsureLog(directory + "/" + kLogFile, &err);
    for (int i = 1; i <= kIcons; ++i) names.push_back("ICON" + std::to_string(i) + ".ICN");
  }
  ScopedTempDir scratch;
  const std::string& directory = scratch.path_;
  std::vector<std::string> names;
};

// One whole scan by the door's own code on a real line (a socketpair, or TCP on the loopback interface, or a
// socketpair whose terminal reads no faster than a line of line_bps); returns what the terminal saw.
Exchange RunDoorScan(const ScratchBoard& board, int64_t round_trip_ms, bool keep_ahead, bool tcp = false,
                     int64_t line_bps = 0) {
  int pair[2];
  if (tcp) {
    LoopbackTcpPair(pair);
  } else {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  }
  Exchange exchange;
  std::thread terminal(AnswerAll, pair[1], round_trip_ms, &exchange, line_bps);
  {
    std::unique_ptr<Clock> clock = Clock::CreateSystem();
    std::unique_ptr<Line> line = OpenLine(LineChoice{LineKind::Socket, pair[0]}, clock.get());
    QuietConsole console;
    Door door;
    door.ExitOnCarrierLoss = false;
    door.line = line.get();
    door.clock = clock.get();
    door.console = &console;
    Visit visit(door);
    visit.door_dir = board.directory;
    visit.IconList = board.names;
    visit.config.IconFilePattern = "*.ICN";
    visit.keep_queries_ahead = keep_ahead;
    std::string err;
    ScanIcons(visit);  // every icon is held: nothing to copy, so only the exchange is measured
    RemoveVisitDirectories(visit, &err);
    line->Flush();
  }
  shutdown(pair[0], SHUT_RDWR);
  close(pair[0]);
  terminal.join();
  close(pair[1]);
  return exchange;
}

void ReportExchange(benchmark::State& state, const Exchange& exchange) {
  state.SetItemsProcessed(state.iterations() * kIcons);
  state.counters["bytes_per_icon"] = static_cast<double>(exchange.bytes) / kIcons;
  state.counters["terminal_reads_per_answer"] =
      static_cast<double>(exchange.reads) / static_cast<double>(exchange.requests.size());
  state.counters["answers"] = static_cast<double>(exchange.requests.size());
}

// Arguments: the added round trip in ms, and 1 for queries kept ahead, 0 for one at a time.
void BM_DoorScan(benchmark::State& state) {
  InstallHangupSignals();
  ScratchBoard board;
  Exchange exchange;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) exchange = RunDoorScan(board, state.range(0), state.range(1) != 0);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  ReportExchange(state, exchange);
  state.counters["ms_per_icon"] = took.count() / static_cast<double>(state.iterations()) / kIcons;
}

// Arguments: 1 for queries kept ahead, 0 for one at a time.
void BM_DoorScanTcp(benchmark::State& state) {
  InstallHangupSignals();
  ScratchBoard board;
  Exchange exchange;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) exchange = RunDoorScan(board, 0, state.range(0) != 0, true);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  ReportExchange(state, exchange);
  state.counters["ms_per_icon"] = took.count() / static_cast<double>(state.iterations()) / kIcons;
}

// Arguments: the line's rate in bits a second. The terminal reads no faster than the line carries the bytes and
// answers 10 ms after it has read a query; the floor is the time the file queries alone take on that line.
void BM_DoorScanOnALine(benchmark::State& state) {
  InstallHangupSignals();
  ScratchBoard board;
  Exchange exchange;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) exchange = RunDoorScan(board, 10, true, false, state.range(0));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ReportExchange(state, exchange);
  int64_t query_bytes = 0;
  for (const std::string& request : exchange.requests) {
    const size_t query = request.rfind("\r!|1F02");
    if (query != std::string::npos) query_bytes += static_cast<int64_t>(request.size() - query);
  }
  const double floor_s = static_cast<double>(query_bytes) * 10 / static_cast<double>(state.range(0));
  const double check_s = took.count() / static_cast<double>(state.iterations());
  state.counters["check_s"] = check_s;
  state.counters["queries_alone_s"] = floor_s;
  state.counters["times_the_queries"] = check_s / floor_s;
}

// The floor for one at a time: a client that writes exactly the bytes the door wrote, round trip by round trip, and
// waits for the same answers; nothing else runs.
void BM_BareExchange(benchmark::State& state) {
  InstallHangupSignals();
  ScratchBoard board;
  const Exchange recorded = RunDoorScan(board, 0, false);
  Exchange exchange;
  for (auto _ : state) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    exchange = Exchange{};
    std::thread terminal(AnswerAll, pair[1], 0, &exchange, 0);
    char answer[2];
    for (const std::string& request : recorded.requests) {
      WriteAll(pair[0], request);
      // The answers are "1" CR or CR alone: read to the CR.
      for (ssize_t got; (got = read(pair[0], answer, 1)) == 1 && answer[0] != '\r';) {
      }
    }
    WriteAll(pair[0], recorded.tail);
    shutdown(pair[0], SHUT_RDWR);
    close(pair[0]);
    terminal.join();
    close(pair[1]);
  }
  ReportExchange(state, exchange);
}

BENCHMARK(BM_DoorScan)->ArgNames({"round_trip_ms", "ahead"})->Args({0, 0})->Args({0, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareExchange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DoorScanTcp)->ArgNames({"ahead"})->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// One iteration each: at 14,400 bps the check takes about 20 s.
BENCHMARK(BM_DoorScanOnALine)->ArgNames({"bps"})->Arg(115'200)->Arg(28'800)->Arg(14'400)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration each: one at a time over a 150 ms round trip alone takes 150 s.
BENCHMARK(BM_DoorScan)->ArgNames({"round_trip_ms", "ahead"})->Args({20, 0})->Args({20, 1})->Args({150, 0})
    ->Args({150, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
