// A KVMAINT run at its 1000-slot limits, against the file I/O that any run must do and against a naive compare.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/activity_log.h"
#include "common/dos_files.h"
#include "common/icon_database.h"
#include "common/icon_reconcile.h"
#include "maint/maint_console.h"
#include "maint/maint_run.h"
#include "tests/common/test_files.h"

namespace {

constexpr int kGone = 10;  // entries whose files were deleted, replaced by as many new files

struct SilentConsole : MaintConsole {
  void Prepare() override {}
  void Write(std::string_view) override {}
  void Bell() override {}
  void ReportProblem(std::string_view) override {}
};

std::string IconName(int i) { return "ICON" + std::to_string(i) + ".ICN"; }

// A board whose database lists 1000 icons, 10 of them gone, and whose icon directory holds 1000 files, 10 of them
// new: every step of the run has work to do.
struct Board {
  Board() {
    std::filesystem::create_directory(directory + "/ICONS");
    std::string err;
    WriteFileAtomically(directory + "/KAVEN.CFG", "DOOR.SYS\r\nB\r\nS\r\nO\r\nICONS/\r\n*.ICN\r\nzip\r\nICONS.ZIP\r\n",
                        &err);
    database = "20240315\r\n";
    for (int i = 0; i < kMaxIcons; ++i) database += IconName(i) + "\r\n";
    for (int i = kGone; i < kMaxIcons + kGone; ++i) WriteFileAtomically(directory + "/ICONS/" + IconName(i), "", &err);
    EnsureLog(directory + "/KAVEN.LOG", &err);
  }
  void ResetDatabase() {
    std::string err;
    WriteFileAtomically(directory + "/KAVEN.DAT", database, &err);
  }

  ScopedTempDir scratch;
  const std::string& directory = scratch.path_;
  std::string database;
};

void BM_MaintenanceRun(benchmark::State& state) {
  Board board;
  SilentConsole console;
  for (auto _ : state) {
    state.PauseTiming();
    board.ResetDatabase();
    state.ResumeTiming();
    RunMaintenance(board.directory, 20261220, &console);
  }
}
BENCHMARK(BM_MaintenanceRun)->Unit(benchmark::kMillisecond);

// What no run can avoid: read KAVEN.CFG and KAVEN.DAT, list the icon directory, rewrite KAVEN.DAT, and append the
// run's eight log lines, one opening each.
void BM_UnavoidableIo(benchmark::State& state) {
  Board board;
  std::string err;
  for (auto _ : state) {
    state.PauseTiming();
    board.ResetDatabase();
    state.ResumeTiming();
    std::string config;
    ReadWholeFile(board.directory + "/KAVEN.CFG", kMaxConfigFileBytes, &config, &err);
    IconDatabase db;
    ReadIconDatabase(board.directory + "/KAVEN.DAT", &db, &err);
    const std::vector<std::string> names = FindMatchingFiles(board.directory + "/ICONS/*.ICN");
    int written = 0;
    WriteIconDatabase(board.directory + "/KAVEN.DAT", " 20261220", names, &written, &err);
    for (int line = 0; line < 8; ++line) AppendLogEvent(board.directory + "/KAVEN.LOG", {" --- line"}, false, &err);
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_UnavoidableIo)->Unit(benchmark::kMillisecond);

struct Tables {
  Tables() {
    for (int i = 0; i < kMaxIcons; ++i) database.push_back(IconName(i));
    for (int i = kGone; i < kMaxIcons + kGone; ++i) disk.push_back(IconName(i));
  }
  std::vector<std::string> database;
  std::vector<std::string> disk;
};

// The three compare steps as the run does them.
void BM_CompareSteps(benchmark::State& state) {
  const Tables tables;
  for (auto _ : state) {
    std::vector<std::string> database = tables.database;
    benchmark::DoNotOptimize(RemoveEntriesNotOnDisk(&database, tables.disk));
    const std::vector<std::string> new_names = NewNamesOnDisk(tables.disk, database);
    benchmark::DoNotOptimize(MergeNewNames(&database, new_names));
  }
}
BENCHMARK(BM_CompareSteps)->Unit(benchmark::kMicrosecond);

// The same steps as slot-by-slot scans of the other table: what the hash sets save.
void BM_NestedScanCompare(benchmark::State& state) {
  const Tables tables;
  for (auto _ : state) {
    std::vector<std::string> database = tables.database;
    for (std::string& entry : database) {
      bool found = false;
      for (const std::string& name : tables.disk) {
        if (!entry.empty() && entry == name) {
          found = true;
          break;
        }
      }
      if (!found) entry.clear();
    }
    std::vector<std::string> new_names;
    for (const std::string& name : tables.disk) {
      bool listed = false;
      for (const std::string& entry : database) {
        if (!entry.empty() && entry == name) {
          listed = true;
          break;
        }
      }
      if (!listed) new_names.push_back(name);
    }
    benchmark::DoNotOptimize(MergeNewNames(&database, new_names));
  }
}
BENCHMARK(BM_NestedScanCompare)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
