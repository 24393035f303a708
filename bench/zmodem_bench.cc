// The door's Zmodem sender against lrzsz's sz, on a socketpair to the same rz-based terminal: throughput and the
// sender's CPU time per MB sent, each as a ratio to sz's, measured in one run with the two taking turns.
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <time.h>

#include <benchmark/benchmark.h>

#include "bench/bare_sz.h"
#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/signals.h"
#include "door/door-toolkit/zmodem_send.h"
#include "tests/common/test_files.h"
#include "tests/toolkit/zmodem_rz_terminal.h"

namespace {

constexpr size_t kFileSize = 8 * 1024 * 1024;

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Each iteration sends the same 8 MB of random bytes (every value) once by the door's sender and once by each sz;
// rz receives every time behind the same test terminal. The counters are per sender over all iterations.
void BM_ZmodemLoopback(benchmark::State& state) {
  InstallHangupSignals();
  ScopedTempDir dir;
  std::mt19937 random(1);
  std::string bytes(kFileSize, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  WriteTestFile(dir.Path("DATA.ZIP"), bytes);
  std::unique_ptr<Clock> clock = Clock::CreateSystem();
  struct Sender {
    const char* name;
    std::vector<std::string> sz_options;  ///< empty: the door's sender
    double wall_s = 0, cpu_s = 0;
  };
  std::vector<Sender> senders = {{"door", {}}, {"sz", {"-b"}}, {"sz_e", {"-b", "-e", "-w", "4096"}}};
  int failed = 0;
  for (auto _ : state) {
    for (Sender& sender : senders) {
      std::filesystem::remove_all(dir.Path("in"));
      std::filesystem::create_directory(dir.Path("in"));
      RzTerminal terminal(dir.Path("in"), {});
      bool sent;
      double cpu_s = 0;
      const auto start = std::chrono::steady_clock::now();
      if (sender.sz_options.empty()) {
        FdLine line(terminal.DoorFd());
        ZmodemSend send;
        send.paths = {dir.Path("DATA.ZIP")};
        const double cpu_start = ThreadCpuSeconds();
        sent = SendZmodemOverLine(line, *clock, send, "").Succeeded();
        cpu_s = ThreadCpuSeconds() - cpu_start;
      } else {
        std::vector<std::string> args = sender.sz_options;
        args.push_back(dir.Path("DATA.ZIP"));
        sent = RunSzOnLine(terminal.DoorFd(), args, &cpu_s);
      }
      terminal.Join();
      sender.wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      sender.cpu_s += cpu_s;
      if (!sent || TestFileContents(dir.Path("in/DATA.ZIP")) != bytes) ++failed;
    }
  }
  const double mb = double(state.iterations()) * kFileSize / (1024 * 1024);
  for (const Sender& sender : senders) {
    state.counters[std::string(sender.name) + "_MBps"] = mb / sender.wall_s;
    state.counters[std::string(sender.name) + "_cpu_ms_per_MB"] = 1000 * sender.cpu_s / mb;
  }
  // Above 1 the door's sender is faster than sz; below 1 it spends less CPU per MB.
  state.counters["throughput_vs_sz"] = senders[1].wall_s / senders[0].wall_s;
  state.counters["cpu_per_MB_vs_sz"] = senders[0].cpu_s / senders[1].cpu_s;
  state.counters["throughput_vs_sz_e"] = senders[2].wall_s / senders[0].wall_s;
  state.counters["cpu_per_MB_vs_sz_e"] = senders[0].cpu_s / senders[2].cpu_s;
  state.counters["failed"] = failed;
}

BENCHMARK(BM_ZmodemLoopback)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
