// The sysop's check of a board: every file and program a visit needs, each judged in one line.
#include "door/board_check.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>


#include "common/activity_log.h"
#include "common/dos_files.h"
#include "common/file_lock.h"
#include "common/icon_database.h"
#include "common/icon_reconcile.h"
#include "common/icon_versions.h"
#include "door/caller_records.h"
#include "door/command_words.h"
#include "door/door-toolkit/door_config.h"
#include "door/door-toolkit/drop_file.h"
#include "door/door-toolkit/run_program.h"
#include "door/visit.h"
#include "door/visit_dirs.h"

namespace {

constexpr size_t kNamesShown = 3;
constexpr const char* kDoorLineNames[] = {"IconDirectory", "IconFilePattern", "ArchiverCommand", "ArchiveName"};

class Report {
 public:
  explicit Report(std::string* out) : out_(out) {}
  void Ok(const std::string& text) { Line("ok: ", text); }
  void Note(const std::string& text) { Line("note: ", text); }
  void Warning(const std::string& text) { Line("warning: ", text); }
  void Problem(const std::string& text) {
    Line("PROBLEM: ", text);
    ++problems_;
  }
  int problems() const { return problems_; }

 private:
  // Names on the board may hold anything; the sysop's terminal gets them shown, never obeyed.
  void Line(const char* kind, const std::string& text) { *out_ += kind + PrintableText(text) + "\n"; }

  std::string* out_;
  int problems_ = 0;
};

// What the checks hand on to each other.
struct Findings {
  std::optional<ToolkitConfig> toolkit;
  std::optional<DoorConfig> config;
  bool icons_usable = false;        ///< lines 5 and 6 are sound, so the icon search means something
  std::vector<std::string> found;   ///< the icon search's names
};

std::string InDoorDir(const BoardCheckSpec& spec, const std::string& path) {
  return path.empty() ? path : PathFrom(spec.door_dir, path);
}

// "3 … (A, B, C, …)": a count and the first few names, so one line stays one line.
std::string CountAndNames(const std::vector<std::string>& names, const std::string& what) {
  std::string text = std::to_string(names.size()) + " " + what + " (";
  for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
  return text + (names.size() > kNamesShown ? ", ...)" : ")");
}

void CheckConfiguration(const BoardCheckSpec& spec, Report& report, Findings* findings) {
  const std::string path = InDoorDir(spec, spec.config_path);
  ToolkitConfig toolkit;
  std::optional<TextItemReader> rest;
  std::string err;
  if (!ReadToolkitConfig(path, &toolkit, &rest, &err)) {
    report.Problem("configuration: " + err + "; it holds the board's four lines, then the door's four");
    return;
  }
  findings->toolkit = toolkit;
  DoorConfig config;
  if (!ReadDoorConfig(*rest, &config)) {
    const int missing = rest->items_read() + 1;
    report.Problem("configuration: " + path + ": line " + std::to_string(missing) + " (" +
                   kDoorLineNames[missing - config.first_line] + ") is missing; the door's four lines follow the "
                   "board's");
    return;
  }
  findings->config = config;
  findings->icons_usable = true;
  const std::vector<ConfigFault> faults = DoorConfigFaults(config, spec.door_dir);
  for (const ConfigFault& fault : faults) {
    report.Problem(fault.text);
    if (fault.line <= config.first_line + 1) findings->icons_usable = false;
  }
  if (faults.empty()) {
    report.Ok("configuration " + path + ": " + std::to_string(config.first_line + 3) + " lines, every one usable");
  }
}

/// How long ago a file was written, in the unit a sysop reads at a glance.
std::string AgeText(int64_t written_ns, int64_t now_ns) {
  const int64_t seconds = std::max<int64_t>(0, (now_ns - written_ns) / 1'000'000'000);
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 120 * 60) return std::to_string(seconds / 60) + " min";
  if (seconds < 48 * 3600) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " days";
}

void CheckDropFile(const BoardCheckSpec& spec, Report& report, const Findings& findings) {
  if (!findings.toolkit) return;
  const std::string path = InDoorDir(spec, spec.drop_path.empty() ? findings.toolkit->drop_path : spec.drop_path);
  const std::string source = spec.drop_path.empty() ? "line 1 names" : "--drop-file names";
  if (StatusOf(path).directory) {
    const std::vector<DropFileOnDisk> files = ListDropFiles(path);
    if (files.empty()) {
      report.Note("drop folder " + path + " holds no drop file now, which is as it should be between calls on "
                  "boards that write it for each call and remove it afterwards");
      return;
    }
    if (files.size() > 1) {
      const int64_t now_ns = WallClockNs();
      std::string listed;
      for (const DropFileOnDisk& file : files) {
        listed += (listed.empty() ? "" : ", ") + file.path.substr(FolderOf(file.path).size()) + " (" +
                  AgeText(file.written_ns, now_ns) + " old)";
      }
      report.Warning("drop folder " + path + " holds " + std::to_string(files.size()) + " drop files: " + listed +
                     "; the door takes the newest (DOOR32.SYS first on a tie), but naming the file the board "
                     "writes, in line 1 or with --drop-file, leaves no doubt");
    }
  }
  DropFile drop;
  std::string err;
  if (ReadDropFile(path, &drop, &err)) {
    report.Ok("drop file " + drop.path + " names the caller \"" + drop.caller_name + "\"");
  } else if (spec.drop_path.empty() && !StatusOf(path).Exists()) {
    // One configuration for every node: the board's --drop-file names the file, and line 1 may be anything.
    report.Note("line 1 names no drop file that is there (" + path + "), as when the board's entry passes "
                "--drop-file: give --check that --drop-file too (the node's drop file or folder) to check it; an "
                "entry without --drop-file needs line 1 to name the drop file the board writes for this node");
  } else {
    const bool no_folder = EndsWithSeparator(path) && !StatusOf(path).Exists();
    report.Problem("drop file: " + err + "; " + source +
                   " the drop file the board writes for this node, or its folder" +
                   (no_folder ? " (a board may make a node's folder only at that node's first door call: check "
                                "again after one)"
                              : ""));
  }
}

void CheckIcons(const BoardCheckSpec& spec, Report& report, Findings* findings) {
  if (!findings->icons_usable) return;
  const std::string directory = InDoorDir(spec, findings->config->IconDirectory);
  const std::string& pattern = findings->config->IconFilePattern;
  findings->found = FindMatchingFiles(directory + pattern);
  if (findings->found.empty()) {
    report.Problem("icon directory " + directory + ": no file matches " + pattern +
                   "; put the board's icons there, or correct lines 5 and 6");
  } else {
    report.Ok("icon directory " + directory + ": " + std::to_string(findings->found.size()) + " files match " +
              pattern);
  }
}

void CheckDatabase(const BoardCheckSpec& spec, Report& report, const Findings& findings) {
  const std::string path = spec.door_dir + "/" + kIconDatabaseFile;
  IconDatabase db;
  std::string err;
  if (!LoadIconList(path, &db, &err)) {
    report.Problem(err + (StatusOf(path).Exists()
                              ? "; run kvmaint"
                              : "; make it holding a stamp line such as \" 19930101\", then run kvmaint"));
    return;
  }
  const std::string listed = std::to_string(db.entries.size()) + " icons";
  if (findings.found.empty()) {
    report.Ok(std::string(kIconDatabaseFile) + " lists " + listed);
    return;
  }
  // What a maintenance run would change.
  const DiskNames disk = SortDiskNames(findings.found, db.entries);
  std::vector<std::string> entries = db.entries;
  const int gone = RemoveEntriesNotOnDisk(&entries, disk.table);
  const size_t unlisted = NewNamesOnDisk(disk.table, entries).size();
  if (gone > 0 || unlisted > 0) {
    report.Problem(std::string(kIconDatabaseFile) + " is not in step with the icon directory (entries without their " +
                   "file there: " + std::to_string(gone) + ", files there not listed: " + std::to_string(unlisted) +
                   "); run kvmaint");
  } else {
    report.Ok(std::string(kIconDatabaseFile) + " lists " + listed + ", in step with the icon directory");
  }
  if (!disk.unusable.empty()) {
    report.Problem(CountAndNames(disk.unusable, "icon file names cannot be listed") +
                   ": a comma, a double quote, \"|\", a control character or a blank at either end; rename them");
  }
  if (!disk.twins.empty()) {
    std::vector<std::string> twins;
    for (const CaseTwin& twin : disk.twins) twins.push_back(twin.name);
    report.Problem(CountAndNames(twins, "icon files differ from another only in case") +
                   ", and terminals take the two for one file; remove or rename them");
  }
}

// KAVEN.VER is KVMAINT's, absent until its first run; the door refuses one it cannot use.
void CheckIconVersions(const BoardCheckSpec& spec, Report& report) {
  const std::string path = spec.door_dir + "/" + kIconVersionsFile;
  std::vector<IconVersion> versions;
  std::string err;
  if (NothingAt(path)) return;
  switch (ReadIconVersions(path, &versions, &err)) {
    case VersionsRead::Read: report.Ok(path + ": " + std::to_string(versions.size()) + " icon versions"); return;
    case VersionsRead::Damaged:
    case VersionsRead::Unusable: report.Problem(err + "; remove it and run kvmaint"); return;
  }
}

void CheckRecords(const BoardCheckSpec& spec, Report& report) {
  int callers = 0;
  int files = 0;
  int full = 0;
  bool damaged = false;
  for (int n = 1; n <= kRecordFiles; ++n) {
    const std::string path = spec.door_dir + "/" + RecordFileName(n);
    if (NothingAt(path)) continue;
    std::string contents, err;
    std::vector<CallerRecord> records;
    if (!ReadWholeFile(path, kMaxRecordFileBytes, &contents, &err) ||
        !ParseRecordFile(path, contents, &records, &err)) {
      report.Problem(err + "; restore it from a backup, or cut off its damaged end");
      damaged = true;
      continue;
    }
    ++files;
    callers += static_cast<int>(records.size());
    if (static_cast<int>(records.size()) >= kMaxRecordsPerFile) ++full;
  }
  if (full == kRecordFiles) {
    report.Problem("all " + std::to_string(kRecordFiles) +
                   " record files are full, so no new caller can be added; remove callers who no longer call");
  } else if (!damaged) {
    report.Ok("record files: " + std::to_string(callers) + " callers in " + std::to_string(files) + " of " +
              std::to_string(kRecordFiles) + " files");
  }
}

void CheckPrograms(const BoardCheckSpec& spec, Report& report, const Findings& findings) {
  if (!findings.config) return;
  const std::string line = "configuration line " + std::to_string(findings.config->first_line + 2) + ": ";
  std::vector<std::string> words;
  std::string err;
  if (!SplitCommandWords(findings.config->ArchiverCommand, &words, &err)) {
    report.Problem(line + "ArchiverCommand: " + err + "; correct the line");
    return;
  }
  if (words.empty()) {
    report.Problem(line + "no ArchiverCommand; give one such as zip -j -q");
    return;
  }
  // The archiver runs in the door's directory, so a program named with a "/" is found from there.
  const std::string& program = words[0];
  const std::string candidate = InDoorDir(spec, program);
  const std::string found = LastPathSeparator(program) != std::string::npos
                                ? (MayRun(candidate) ? candidate : "")
                                : FindInPath(program, spec.path_list);
  if (found.empty()) {
    report.Problem(line + "the archiver " + program + " is not on PATH; install it, or correct the line");
  } else {
    report.Ok("archiver: " + found);
  }
}

bool CheckWritable(const BoardCheckSpec& spec, Report& report) {
  if (!MayWrite(spec.door_dir)) {
    report.Problem("the door's directory " + spec.door_dir + " is not writable (" + SystemErrorText(errno) +
                   "); the board's user must be able to write there");
    return false;
  }
  const std::string log = spec.door_dir + "/" + kLogFile;
  if (StatusOf(log).Exists() && !MayWrite(log)) {
    report.Problem(log + " is not writable (" + SystemErrorText(errno) +
                   "); the board's user must be able to append to it");
    return false;
  }
  report.Ok("the door's directory " + spec.door_dir + " is writable");
  return true;
}

// Every visit needs them: without, the door refuses to start.
void CheckLocks(const BoardCheckSpec& spec, Report& report) {
  std::string err;
  if (LocksWork(spec.door_dir, &err)) {
    report.Ok("file locks work in the door's directory");
  } else {
    report.Problem(err);
  }
}

void CheckLeftovers(const BoardCheckSpec& spec, Report& report) {
  std::vector<std::string> pairs;
  for (const std::string& suffix : FindStalePairs(spec.door_dir)) pairs.push_back("WORK" + suffix + "/SEND" + suffix);
  const std::vector<std::string> temps = FindAbandonedTempFiles(spec.door_dir);
  // Neither needs the sysop: the lock a killed process held is free, so the next visit or start removes them.
  const bool one_pair = pairs.size() == 1;
  if (!pairs.empty()) {
    report.Note(CountAndNames(pairs, one_pair ? "pair of work folders is left by a visit that was killed"
                                              : "pairs of work folders are left by visits that were killed") +
                "; the next visit removes " + (one_pair ? "it" : "them"));
  }
  const bool one_temp = temps.size() == 1;
  if (!temps.empty()) {
    report.Note(CountAndNames(temps, one_temp ? "temporary file is left by a writer that was killed"
                                              : "temporary files are left by writers that were killed") +
                "; the next start of the door or of kvmaint removes " + (one_temp ? "it" : "them"));
  }
  if (pairs.empty() && temps.empty()) report.Ok("nothing is left behind by killed visits or writers");
}

}  // namespace

int CheckBoard(const BoardCheckSpec& spec, std::string* out) {
  Report report(out);
  Findings findings;
  CheckConfiguration(spec, report, &findings);
  CheckDropFile(spec, report, findings);
  CheckIcons(spec, report, &findings);
  CheckDatabase(spec, report, findings);
  CheckIconVersions(spec, report);
  CheckRecords(spec, report);
  CheckPrograms(spec, report, findings);
  if (CheckWritable(spec, report)) CheckLocks(spec, report);
  CheckLeftovers(spec, report);
  *out += report.problems() == 0 ? std::string("kaven --check: no problem found\n")
                                 : "kaven --check: " + std::to_string(report.problems()) + " problem(s) found\n";
  return report.problems();
}

int BoardCheckMain(const std::vector<std::string>& args) {
  BoardCheckSpec spec;
  bool usable = true;
  for (size_t i = 0; i < args.size(); ++i) {
    constexpr std::string_view kDropFileEquals = "--drop-file=";
    if (args[i] == "--drop-file" && i + 1 < args.size()) {
      spec.drop_path = args[++i];
    } else if (args[i].rfind(kDropFileEquals, 0) == 0) {
      spec.drop_path = args[i].substr(kDropFileEquals.size());
    } else if (args[i].rfind("--", 0) == 0 || !spec.config_path.empty()) {
      usable = false;
    } else {
      spec.config_path = args[i];
    }
  }
  if (!usable || spec.config_path.empty() || (spec.drop_path.empty() && args.size() > 1)) {
    std::fprintf(stderr, "usage: kaven --check CONFIG-FILE [--drop-file PATH]   (run in the door's directory)\n");
    return 2;
  }
  std::error_code ec;
  spec.door_dir = std::filesystem::current_path(ec).string();
  if (ec) {
    std::fprintf(stderr, "kaven --check: cannot tell the current directory: %s\n", ec.message().c_str());
    return 2;
  }
  spec.path_list = ProgramPathList();
  std::string out;
  const int problems = CheckBoard(spec, &out);
  std::fputs(out.c_str(), stdout);
  return problems == 0 ? 0 : 1;
}
