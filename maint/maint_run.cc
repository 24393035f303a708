// One KVMAINT run, step by step, with its abort paths.
#include "maint/maint_run.h"

#include <chrono>
#include <thread>
#include <vector>

#include "common/activity_log.h"
#include "common/dos_files.h"
#include "common/file_lock.h"
#include "common/icon_database.h"
#include "common/icon_reconcile.h"
#include "common/icon_versions.h"
#include "common/number_text.h"
#include "common/text_items.h"
#include "maint/maint_console.h"

namespace {

constexpr char kConfigFile[] = "KAVEN.CFG";
constexpr int kConfigItems = 8;
constexpr int kRuleWidth = 75;
// Another run holds KAVEN.VER for its rewrite, milliseconds; one that holds it for minutes is stuck.
constexpr int64_t kVersionsLockLimitMinutes = 5;
const std::string kBullet = std::string("   ") + kBulletByte + " ";

enum class AbortPath { UnknownError, ConfigError, DatabaseError, VersionsError, NoIcons };

struct MaintRun {
  std::string directory;
  int32_t today_stamp = 0;
  MaintConsole* console = nullptr;

  std::string old_stamp_text;
  std::string IconDirectory;
  std::string IconFilePattern;
  std::string search_spec;
  std::vector<std::string> database_table;
  std::vector<std::string> new_name_table;
  DiskNames disk_names;  ///< what the search found, sorted out: the disk table, and the names never stored
  int entries_read = 0;
  int files_found = 0;
  int entries_removed = 0;
  int entries_added = 0;
  int freed_slots_used = 0;
  int entries_written = 0;
  int files_changed = 0;  ///< icon files KAVEN.VER knew in another size or modification time

  int versions_fd = -1;  ///< KAVEN.VER's lock, held from its reading until its rewrite
  bool versions_created = false;  ///< this run made KAVEN.VER (empty) to lock it
  std::vector<IconVersion> versions;  ///< what KAVEN.VER is to hold after the run

  bool log_usable = true;  ///< false once the log could not be created or appended to
  AbortPath abort_path = AbortPath::UnknownError;
  std::string problem;  ///< why the run aborted, for the sysop; empty when already told

  std::string PathOf(const char* name) const { return directory + "/" + name; }
};

void ShowStatus(MaintRun& run, const std::string& text) { run.console->Write(kBullet + text + "\n"); }

// A count on the console stands between blanks; in the log it only has the leading one.
std::string ConsoleCount(int count) { return NumberText(count) + " "; }

bool Fail(MaintRun& run, AbortPath path, std::string problem) {
  run.abort_path = path;
  run.problem = std::move(problem);
  return false;
}

// One open-append-close per line. After the first failure the log is left alone: the failure has been reported,
// and every later append would only fail again.
bool AppendLog(MaintRun& run, const std::string& text, bool with_separator = false) {
  if (!run.log_usable) return false;
  std::string err;
  if (AppendLogEvent(run.PathOf(kLogFile), {text}, with_separator, &err)) return true;
  run.log_usable = false;
  run.console->ReportProblem(err);
  return false;
}

// A count line of the log. From the database check on, a log that takes no line is a database error.
bool LogCount(MaintRun& run, int count, const char* what) {
  if (AppendLog(run, " ---" + NumberText(count) + what)) return true;
  return Fail(run, AbortPath::DatabaseError, "");
}

// A compare step's outcome: a line of its own when nothing changed, otherwise the count and what was done.
void ShowCompareOutcome(MaintRun& run, int count, const char* when_none, const char* what_was_done) {
  ShowStatus(run, count == 0 ? std::string(when_none) : std::to_string(count) + what_was_done);
}

// Files found but never stored: each named on the console and in the log, so the sysop can rename or remove it.
bool ReportNamesLeftOut(MaintRun& run) {
  for (const std::string& name : run.disk_names.unusable) {
    const std::string quoted = "\"" + PrintableText(name) + "\"";
    ShowStatus(run, "Not Added, Unusable Name: " + quoted);
    if (!AppendLog(run, " --- Not added, unusable name: " + quoted)) return false;
  }
  for (const CaseTwin& twin : run.disk_names.twins) {
    const std::string quoted = "\"" + PrintableText(twin.name) + "\"";
    const std::string kept = "\"" + PrintableText(twin.kept) + "\"";
    ShowStatus(run, "Not Added, Same Name as " + kept + " in Another Case: " + quoted);
    if (!AppendLog(run, " --- Not added, same name as " + kept + " in another case: " + quoted)) return false;
  }
  return true;
}

void ShowBanner(MaintRun& run) {
  run.console->Write("   KVMAINT v2.00\n");
  run.console->Write("   KAVEN Icon File Database Maintenance Utility\n");
  run.console->Write("   Keeps the KAVEN icon list in step with the board's icon files\n");
  run.console->Write(std::string(kRuleWidth, kRuleByte) + "\n");
  run.console->Write("\n");
}

bool CheckLog(MaintRun& run) {
  std::string err;
  const LogCheck check = EnsureLog(run.PathOf(kLogFile), &err);
  if (check == LogCheck::Exists) return true;
  run.console->Bell();
  ShowStatus(run, "Creating New Log File");
  if (check == LogCheck::Created) return true;
  // Neither there nor creatable: trying again could only fail the same way.
  run.log_usable = false;
  return Fail(run, AbortPath::UnknownError, err);
}

bool LogStart(MaintRun& run) {
  // An existing log that takes no line is never replaced: it may be the only record of earlier visits.
  if (AppendLog(run, " --- KVMAINT Initiated.")) return true;
  return Fail(run, AbortPath::UnknownError, "");
}

bool ReadConfiguration(MaintRun& run) {
  ShowStatus(run, "Initializing Program");
  const std::string path = run.PathOf(kConfigFile);
  std::string contents, err;
  if (!ReadWholeFile(path, kMaxConfigFileBytes, &contents, &err)) return Fail(run, AbortPath::ConfigError, err);
  TextItemReader reader(std::move(contents));
  std::string items[kConfigItems];
  for (int i = 0; i < kConfigItems; ++i) {
    if (!reader.Next(&items[i])) {
      return Fail(run, AbortPath::ConfigError,
                  path + ": ends after item " + std::to_string(i) + " of " + std::to_string(kConfigItems));
    }
  }
  run.IconDirectory = items[4];
  run.IconFilePattern = items[5];
  return true;
}

bool CheckDatabase(MaintRun& run) {
  const std::string path = run.PathOf(kIconDatabaseFile);
  std::string contents, err;
  if (!ReadWholeFile(path, kMaxIconDatabaseBytes, &contents, &err)) {
    return Fail(run, AbortPath::DatabaseError, err);
  }
  TextItemReader reader(std::move(contents));
  if (!ReadIconStamp(&reader, path, &run.old_stamp_text, &err)) return Fail(run, AbortPath::DatabaseError, err);
  run.console->Write(kBullet + "Checking Database...");
  if (!ReadIconEntries(&reader, path, &run.database_table, &err)) return Fail(run, AbortPath::DatabaseError, err);
  run.entries_read = static_cast<int>(run.database_table.size());
  run.console->Write(ConsoleCount(run.entries_read) + "Entries Found\n");
  return LogCount(run, run.entries_read, " Database Entries Found");
}

bool CheckDrive(MaintRun& run) {
  run.console->Write(kBullet + "Checking Drive...");
  // A relative icon directory, like the files themselves, is taken from the door's directory.
  run.search_spec = PathFrom(run.directory, run.IconDirectory + run.IconFilePattern);
  run.disk_names = SortDiskNames(FindMatchingFiles(run.search_spec), run.database_table);
  if (static_cast<int>(run.disk_names.table.size()) > kMaxIcons) {
    return Fail(run, AbortPath::DatabaseError,
                run.search_spec + ": more than " + std::to_string(kMaxIcons) + " icon files");
  }
  if (run.disk_names.table.empty()) {
    return Fail(run, AbortPath::NoIcons, run.search_spec + ": no ordinary file of a usable name matches");
  }
  run.files_found = static_cast<int>(run.disk_names.table.size());
  run.console->Write(ConsoleCount(run.files_found) + "Files Found\n");
  if (!LogCount(run, run.files_found, " Actual Files Found")) return false;
  return ReportNamesLeftOut(run) || Fail(run, AbortPath::DatabaseError, "");
}

bool CompareDatabaseToDisk(MaintRun& run) {
  ShowStatus(run, "Comparing Database to Disk (Do Not Interrupt)");
  run.entries_removed = RemoveEntriesNotOnDisk(&run.database_table, run.disk_names.table);
  ShowCompareOutcome(run, run.entries_removed, "All Icon Files Found",
                     " Icons Not Found on Disk... Removed From Database");
  return LogCount(run, run.entries_removed, " Database Entries Removed");
}

bool CrossCheckDiskWithDatabase(MaintRun& run) {
  ShowStatus(run, "Cross Checking Disk With Database (Do Not Interrupt)");
  run.new_name_table = NewNamesOnDisk(run.disk_names.table, run.database_table);
  run.entries_added = static_cast<int>(run.new_name_table.size());
  ShowCompareOutcome(run, run.entries_added, "No New Icon Files Found",
                     " New Icons Found on Disk...  Added to Database");
  return LogCount(run, run.entries_added, " Database Entries Added");
}

// The version of each icon file against the one KAVEN.VER recorded. A file redrawn since the last run gets today's
// date there, and the database today's stamp, so that callers brought up to date before are asked again and the door
// sends them the new version.
bool CheckVersions(MaintRun& run) {
  const std::string path = run.PathOf(kIconVersionsFile);
  std::string contents, err;
  // Only another KVMAINT run holds this lock, and only for its rewrite: wait for it, saying so at once, and give up
  // on one that seems stuck.
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::minutes(kVersionsLockLimitMinutes);
  bool told = false;
  const LockWait wait_for_other_run = [&](int64_t pause_ms) {
    if (!told) {
      ShowStatus(run, "Another KVMAINT Is Running: Waiting for It to Finish (at Most " +
                          std::to_string(kVersionsLockLimitMinutes) + " Minutes)");
      told = true;
    }
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    return true;
  };
  bool gave_up = false;
  run.versions_fd = LockPathForRewrite(path, wait_for_other_run, &gave_up, &run.versions_created, &err);
  if (gave_up) {
    const std::string waited = std::to_string(kVersionsLockLimitMinutes) + " minutes";
    AppendLog(run, " --- Gave up after " + waited + " waiting for another KVMAINT run to release KAVEN.VER");
    return Fail(run, AbortPath::VersionsError,
                path + ": another KVMAINT run has held it locked for " + waited +
                    "; if none is running, its process is stuck: end it, then run KVMAINT again");
  }
  std::vector<IconVersion> recorded;
  if (run.versions_fd < 0 || !ReadWholeFile(path, kMaxIconVersionsBytes, &contents, &err) ||
      !ParseIconVersions(path, contents, &recorded, &err)) {
    return Fail(run, AbortPath::VersionsError, err);
  }
  std::vector<IconVersion> on_disk;
  for (const std::string& name : run.disk_names.table) {
    IconVersion version;
    version.name = name;
    // A file gone since the search is left out; the next run sees it as it is then.
    if (StatIconFile(PathFrom(run.directory, run.IconDirectory + name), &version)) on_disk.push_back(version);
  }
  run.files_changed = UpdateIconVersions(recorded, recorded.empty(), std::move(on_disk), run.today_stamp,
                                         &run.versions);
  if (run.files_changed == 0) return true;
  ShowStatus(run, std::to_string(run.files_changed) + " Icon Files Changed Since the Last Run");
  return LogCount(run, run.files_changed, " Icon Files Changed Since the Last Run");
}

bool Merge(MaintRun& run) {
  run.freed_slots_used = MergeNewNames(&run.database_table, run.new_name_table);
  if (static_cast<int>(run.database_table.size()) > kMaxIcons) {
    return Fail(run, AbortPath::DatabaseError,
                run.PathOf(kIconDatabaseFile) + ": more than " + std::to_string(kMaxIcons) +
                    " entries with the new icons; nothing was changed");
  }
  return true;
}

bool Reindex(MaintRun& run) {
  run.console->Write(kBullet + "Re-Indexing Database... ");
  const bool grown_or_changed = run.entries_added > 0 || run.files_changed > 0;
  const std::string stamp_line = grown_or_changed ? DateStampText(run.today_stamp) : run.old_stamp_text;
  std::string err;
  if (!WriteIconDatabase(run.PathOf(kIconDatabaseFile), stamp_line, run.database_table, &run.entries_written, &err)) {
    return Fail(run, AbortPath::DatabaseError, err);
  }
  // After the database: versions recorded without the new stamp would never reach the callers already current.
  if (!WriteFileAtomically(run.PathOf(kIconVersionsFile), IconVersionsText(run.versions), &err)) {
    return Fail(run, AbortPath::VersionsError, err);
  }
  run.console->Write("Done!\n");
  run.console->Write(kBullet + ConsoleCount(run.entries_written) + " Database Entries Processed\n");
  return LogCount(run, run.entries_written, " Total Database Entries Processed");
}

void TakeAbortPath(MaintRun& run) {
  run.console->Bell();
  std::string log_text;
  switch (run.abort_path) {
    case AbortPath::UnknownError:
      ShowStatus(run, "Encountered Unknown Error");
      log_text = " --- Program abort! (Unknown Error)";
      break;
    case AbortPath::ConfigError:
      ShowStatus(run, "Error Accessing KAVEN.CFG File");
      log_text = " --- Program abort! (Error in KAVEN.CFG)";
      break;
    case AbortPath::DatabaseError:
      run.console->Write("\n");  // ends the status line a step may have left open
      ShowStatus(run, "Error Accessing KAVEN.DAT File");
      log_text = " --- Program abort! (Error in KAVEN.DAT)";
      break;
    case AbortPath::VersionsError:
      run.console->Write("\n");
      ShowStatus(run, "Error Accessing KAVEN.VER File");
      log_text = " --- Program abort! (Error in KAVEN.VER)";
      break;
    case AbortPath::NoIcons:
      run.console->Write("\n");
      ReportNamesLeftOut(run);
      ShowStatus(run, "No Icon Files Found on Disk!");
      log_text = " --- Program abort! (No Icons Found on Disk)";
      break;
  }
  ShowStatus(run, "Program Aborting");
  if (!run.problem.empty()) run.console->ReportProblem(run.problem);
  AppendLog(run, log_text);
}

void Finish(MaintRun& run) {
  if (run.versions_fd >= 0) {
    // An empty KAVEN.VER that this run made for its lock and then failed to write: no versions, as without the file.
    // A file it did not make is never removed, whatever it holds.
    const std::string path = run.PathOf(kIconVersionsFile);
    const PathStatus versions = StatusOf(path);
    if (run.versions_created && versions.file && versions.size == 0) RemoveFile(path);
    CloseFile(run.versions_fd);
  }
  ShowStatus(run, "KVMAINT Finished");
  // A failure here has been reported and there is nothing left to abort: the run ends either way.
  if (!AppendLog(run, " --- KVMAINT Finished", /*with_separator=*/true)) return;
  // The run's lines reach the disk with it, however soon the power goes.
  std::string err;
  if (FlushLogToDisk(run.PathOf(kLogFile), &err)) return;
  run.log_usable = false;
  run.console->ReportProblem(err);
}

}  // namespace

bool RunMaintenance(const std::string& directory, int32_t today_stamp, MaintConsole* console) {
  // Whatever a killed run or visit left half-written is only in the way now.
  RemoveAbandonedTempFiles(directory);
  MaintRun run;
  run.directory = directory;
  run.today_stamp = today_stamp;
  run.console = console;
  console->Prepare();
  ShowBanner(run);
  const bool completed = CheckLog(run) && LogStart(run) && ReadConfiguration(run) && CheckDatabase(run) &&
                         CheckDrive(run) && CompareDatabaseToDisk(run) && CrossCheckDiskWithDatabase(run) &&
                         CheckVersions(run) && Merge(run) && Reindex(run);
  if (!completed) TakeAbortPath(run);
  Finish(run);
  return completed && run.log_usable;
}
