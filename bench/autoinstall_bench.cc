// Auto-installing 20 small icons to an rz-based terminal: one batch behind one request, against a request per icon
// through the door's sender and sz handed the line itself.
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/bare_sz.h"
#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/signals.h"
#include "door/door-toolkit/zmodem_send.h"
#include "tests/common/test_files.h"
#include "tests/toolkit/zmodem_rz_terminal.h"

namespace {

constexpr int kIcons = 20;
constexpr size_t kIconSize = 1500;

// SyncTERM 1.10a waits this long for a key after each transfer, reading nothing: a caller who presses none pays it
// once per transfer.
constexpr double kSynctermPauseS = 5.0;

// Batch: one request and one session of every icon, as Auto-Install sends. The others go a request per icon: the
// door's sender; the bare roads hand the line to sz with and without -e, which changes the
// handshake (with -e sz opens with a ZSINIT, and a doubled ZRINIT then doubles that instead of costing the ZFILE).
enum Road { Batch, Relay, BareSz, BareSzUnescaped };

enum TerminalKind { RiptermLike, SynctermLike };

// Arguments: the road and the terminal. Both start their receivers as soon as the request has arrived. RIPterm 1.54
// sends its ZRINIT about 500 ms later and loses the ZFILE that follows an unasked-for ZRQINIT; SyncTERM answers at
// once and takes whatever comes, and then pauses (pause_s_per_icon: what that adds for a caller who presses no key).
void BM_AutoInstall(benchmark::State& state) {
  InstallHangupSignals();
  const Road road = static_cast<Road>(state.range(0));
  ScopedTempDir dir;
  std::mt19937 random(1);
  std::vector<std::string> icons;
  for (int i = 0; i < kIcons; ++i) {
    std::string bytes(kIconSize, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    icons.push_back("ICON" + std::to_string(i) + ".ICN");
    WriteTestFile(dir.Path(icons.back()), bytes);
  }
  std::unique_ptr<Clock> clock = Clock::CreateSystem();
  int failed = 0;
  int transfers = 0;
  const auto options = [&] {
    RzTerminalOptions chosen = state.range(1) == RiptermLike ? RzTerminalOptions::RiptermLike() : RzTerminalOptions{};
    chosen.start_on_request = true;
    return chosen;
  };
  const auto request = [](const std::string& name) { return "\r!|9\x1b" "07020000" + name + "<>\r\n"; };
  for (auto _ : state) {
    std::filesystem::remove_all(dir.Path("ICONS"));
    std::filesystem::create_directory(dir.Path("ICONS"));
    bool all_sent = true;
    if (road == Batch) {
      RzTerminal terminal(dir.Path("ICONS"), options());
      const std::string line_bytes = request(icons.front());
      all_sent = write(terminal.DoorFd(), line_bytes.data(), line_bytes.size()) == ssize_t(line_bytes.size());
      ZmodemSend send;
      for (const std::string& icon : icons) send.paths.push_back(dir.Path(icon));
      send.after_block_request = true;
      send.overwrite = true;
      FdLine line(terminal.DoorFd());
      all_sent = all_sent && SendZmodemOverLine(line, *clock, send, "").Succeeded();
      terminal.Join();
      all_sent = all_sent && terminal.rz_status_ == 0;
      ++transfers;
    }
    for (const std::string& icon : road == Batch ? std::vector<std::string>{} : icons) {
      RzTerminal terminal(dir.Path("ICONS"), options());
      const std::string line_bytes = request(icon);
      bool sent = write(terminal.DoorFd(), line_bytes.data(), line_bytes.size()) == ssize_t(line_bytes.size());
      if (road == Relay) {
        FdLine line(terminal.DoorFd());
        sent = sent && SendZmodemOverLine(line, *clock, ZmodemSend{{dir.Path(icon)}, true}, "").Succeeded();
      } else {
        std::vector<std::string> args = {"-b", "-w", "4096", dir.Path(icon)};
        if (road == BareSz) args.insert(args.begin() + 1, "-e");
        sent = sent && RunSzOnLine(terminal.DoorFd(), args);
      }
      terminal.Join();
      all_sent = all_sent && sent && terminal.rz_status_ == 0;
      ++transfers;
    }
    for (const std::string& icon : icons) {
      if (!all_sent || TestFileContents(dir.Path("ICONS/" + icon)) != TestFileContents(dir.Path(icon))) ++failed;
    }
  }
  const double icons_sent = double(state.iterations()) * kIcons;
  state.counters["s_per_icon"] =
      benchmark::Counter(icons_sent, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (state.range(1) == SynctermLike) {
    // The pause after each transfer, spread over the icons: what a caller who presses no key waits on top.
    state.counters["pause_s_per_icon"] = kSynctermPauseS * transfers / icons_sent;
  }
  state.counters["failed"] = failed;
}

BENCHMARK(BM_AutoInstall)
    ->ArgNames({"road", "terminal"})
    ->ArgsProduct({{Batch, Relay, BareSz, BareSzUnescaped}, {RiptermLike, SynctermLike}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
