// Many nodes on one door directory: 1, 32 and 99 whole visits of build/kaven at once, each with the simulated
// RIPscrip caller on its line, auto-installing its missing icons by the door's Zmodem and real rz. The round's wall
// time against one visit alone tells what the door's shared files and work folders cost when the nodes meet.
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/dos_files.h"
#include "tests/common/test_files.h"
#include "tools/rip_caller.h"

namespace {

constexpr int kIcons = 10;
constexpr int kHeld = 8;  // so each visit sends two icons
constexpr size_t kIconSize = 1500;

std::string DoorSys(const std::string& caller) {
  std::string text = "COM1:\r\n38400\r\n8\r\n1\r\n38400\r\nY\r\nY\r\nY\r\nY\r\n" + caller + "\r\n";
  for (int line = 11; line <= 20; ++line) text += line == 19 ? "60\r\n" : "0\r\n";
  return text;
}

/// A board with up to nodes nodes: NODEn/DOOR.SYS for "Caller n", KAVENn.CFG, and a folder of its own per caller.
struct NodesBoard {
  explicit NodesBoard(int nodes) {
    std::filesystem::create_directory(scratch.Path("ICONS"));
    std::string database = " 20261201\r\n";
    for (int i = 1; i <= kIcons; ++i) {
      const std::string name = "ICON" + std::to_string(i) + ".ICN";
      WriteTestFile(scratch.Path("ICONS/" + name), std::string(kIconSize, static_cast<char>('A' + i)));
      database += name + "\r\n";
      if (i <= kHeld) held.insert(name);
    }
    WriteTestFile(scratch.Path("KAVEN.DAT"), database);
    for (int n = 1; n <= nodes; ++n) {
      const std::string node = "NODE" + std::to_string(n);
      std::filesystem::create_directory(scratch.Path(node));
      std::filesystem::create_directory(scratch.Path("received" + std::to_string(n)));
      WriteTestFile(scratch.Path(node + "/DOOR.SYS"), DoorSys("Caller " + std::to_string(n)));
      WriteTestFile(scratch.Path("KAVEN" + std::to_string(n) + ".CFG"),
                    node + "/DOOR.SYS\r\nBench Board\r\nSam\r\nSysop\r\nICONS/\r\n*.ICN\r\nzip -j -q\r\nICONS.ZIP\r\n");
    }
  }

  /// Every caller new again, and nothing received yet, so each round does the same work.
  void Reset(int nodes) {
    std::error_code ec;
    std::filesystem::remove(scratch.Path("KAVEN001.USR"), ec);
    for (int n = 1; n <= nodes; ++n) {
      for (const std::string& name : FindMatchingFilesIn(scratch.Path("received" + std::to_string(n)), "*.*")) {
        std::filesystem::remove(scratch.Path("received" + std::to_string(n) + "/" + name), ec);
      }
    }
  }

  /// Node n's whole visit; false when it did not end as served.
  bool Visit(int n) {
    CallerScript script;
    script.held_icons = held;
    script.receive_dir = scratch.Path("received" + std::to_string(n));
    int fd = -1;
    std::string err;
    const pid_t pid = StartDoor({KAVEN_BINARY, "KAVEN" + std::to_string(n) + ".CFG"}, scratch.path_, &fd, &err);
    if (pid < 0) return false;
    CallerReport report;
    RunCaller(fd, script, &report);
    // Both missing icons come in the one Zmodem batch of Auto-Install.
    const bool received = FindMatchingFilesIn(script.receive_dir, "*.*").size() == kIcons - kHeld;
    return WaitForExit(pid) == 0 && report.error.empty() && report.rz_statuses == std::vector<int>{0} && received;
  }

  ScopedTempDir scratch;
  std::set<std::string> held;
};

// Argument: how many nodes start their visit at the same moment.
void BM_VisitsAtOnce(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  NodesBoard board(nodes);
  int failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    board.Reset(nodes);
    std::vector<char> served(nodes, 0);
    state.ResumeTiming();
    std::vector<std::thread> callers;
    for (int n = 1; n <= nodes; ++n) callers.emplace_back([&, n] { served[n - 1] = board.Visit(n); });
    for (std::thread& caller : callers) caller.join();
    for (char ok : served) failed += ok ? 0 : 1;
  }
  state.counters["per_visit"] = benchmark::Counter(static_cast<double>(nodes) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["not_served"] = failed;
}

BENCHMARK(BM_VisitsAtOnce)->Arg(1)->Arg(32)->Arg(99)->MinTime(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
