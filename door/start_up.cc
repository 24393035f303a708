// Start-up after the toolkit's own, the start of the visit with its banner, and the currency decision.
#include "door/steps.h"

#include <cstring>

#include "common/activity_log.h"
#include "common/date_stamp.h"
#include "common/dos_files.h"
#include "common/file_lock.h"
#include "common/icon_database.h"
#include "door/terminal_exchange.h"
#include "door/visit_dirs.h"

namespace {

// Takes a visit from its configuration to the caller's choice between going on to
// Step::DetectTerminal and returning to the board. StartVisit must come first: it checks the
// configuration, the locks and the log, then fills visit with the icon list, the database stamp
// and the caller's record. VisitStart logs and greets the caller from that record, and
// CurrencyDecision compares the two stamps to pick one of two questions. Every stage hands back
// the next Step, and an invalid answer to the second question leads back to VisitStart, not to
// StartVisit.
constexpr char kThankYou[] = "Thank you for using KAVEN v2.00";
constexpr char kTerminated[] = " --- KAVEN terminated and returned caller to host";
constexpr int32_t kQuestionTimeoutS = 240;
// Each restart logs the visit's start again: a caller sending nothing but invalid answers would fill the disk.
constexpr int kMostRestarts = 10;

// The one-key answer upper-cased; the time-out answer "-1" is no key at all.
char UpperAnswer(const std::string& answer, char if_empty) {
  // An answer of two or more characters becomes '?', which no case of either question matches, so
  // a time-out is handled like a wrong key.
  if (answer.empty()) return if_empty;
  return answer.size() == 1 ? UpperCased(answer)[0] : '?';
}

Step LoadIcons(Visit& visit) {
  const std::string path = visit.door_dir + "/" + kIconDatabaseFile;
  IconDatabase db;
  std::string err;
  if (!LoadIconList(path, &db, &err)) {
    // Tells a database that is not there from one that is there but cannot be loaded, so that the
    // visit fails with the fitting error code.
    const bool missing = NothingAt(path);
    return FailVisit(visit, missing ? kErrorFileNotFound : kErrorPastEnd, err);
  }
  visit.IconList = std::move(db.entries);
  visit.DatabaseStamp = DatabaseStampValue(db.stamp_text);
  // Here VisitStart only means success: StartVisit goes on to the caller's record when it sees
  // this value, and passes on any other step as the visit's result.
  return Step::VisitStart;
}

// A full user database ends the visit as an ordinary return to the board, not through FailVisit.
// The outcome is set only after the pause, so a caller who hangs up during it takes the AbortVisit
// path with the outcome untouched.
Step RecordsOverflow(Visit& visit) {
  DoorSend(visit.door, "FATAL ERROR IN KAVEN v2.00 --- OVERFLOW IN USER DATABASE!!!", TextLine(15));
  DoorSend(visit.door, "PLEASE NOTIFY THE SYSOP IMMEDIATELY!!!", TextLine(12));
  DoorPause(visit.door);
  if (visit.door.CarrierLost) return Step::AbortVisit;
  visit.outcome = Outcome::Returned;
  return Step::Done;
}

Step FindCallerRecord(Visit& visit) {
  std::string err;
  // A caller just added goes the same way as one already on record; only Failed leaves the switch
  // for the FailVisit below it.
  switch (FindOrAddCaller(visit.door_dir, visit.door.CallerName, &visit.records, &err)) {
    case FindCaller::Found:
    case FindCaller::Added: return Step::VisitStart;
    case FindCaller::AllFull: return RecordsOverflow(visit);
    case FindCaller::Failed: break;
  }
  return FailVisit(visit, kErrorPastEnd, err);
}

Step QuestionOne(Visit& visit) {
  InputSpec spec;
  spec.max_length = 1;
  spec.timeout_s = kQuestionTimeoutS;
  spec.input_fg = 14;
  spec.auto_end = 1;
  spec.prompt = "Check for missing icons anyway(y/N)? ";
  spec.prompt_fg = 15;
  spec.echo = 1;
  // A time-out asks again, so the caller's silence counts over the askings.
  for (;;) {
    const int64_t asked_ms = visit.door.clock->NowMs();
    DoorInput(visit.door, spec);
    if (visit.door.CarrierLost) return Step::AbortVisit;
    // spec lives outside the loop, so the start of the silence found after one asking is handed to
    // the next. Building spec anew each time would restart the count with every time-out.
    spec.idle_since_ms = SilentSince(visit, spec.idle_since_ms, asked_ms);
    // Enter alone counts as N here, as the capital in the prompt shows; in QuestionTwo it counts
    // as Y.
    switch (UpperAnswer(visit.door.InputAnswer, 'N')) {
      case 'N':
        DoorSend(visit.door, kThankYou, TextLine(11));
        if (!LogEvent(visit, {kTerminated}, true)) return Step::ErrorExit;
        visit.outcome = Outcome::Returned;
        return Step::Done;
      case 'Y':
        if (!LogEvent(visit, {" --- User elected to scan database anyway"})) return Step::ErrorExit;
        return Step::DetectTerminal;
      default:
        DoorSend(visit.door, "INVALID SELECTION!", TextLine(12));
    }
  }
}

Step QuestionTwo(Visit& visit) {
  InputSpec spec;
  spec.max_length = 1;
  spec.timeout_s = kQuestionTimeoutS;
  spec.input_fg = 15;
  spec.auto_end = 1;
  spec.prompt = "Retrieve new icons now (Y/n)? ";
  spec.prompt_fg = 14;
  spec.echo = 1;
  DoorInput(visit.door, spec);
  if (visit.door.CarrierLost) return Step::AbortVisit;
  switch (UpperAnswer(visit.door.InputAnswer, 'Y')) {
    case 'N':
      if (!LogEvent(visit, {" --- User elected to exit KAVEN anyway", kTerminated}, true)) return Step::ErrorExit;
      DoorSend(visit.door, kThankYou, TextLine(11));
      visit.outcome = Outcome::Returned;
      return Step::Done;
    case 'Y': return Step::DetectTerminal;
  }
  SendStyle invalid = TextLine(12);
  invalid.blink = 1;
  invalid.beep = 1;
  DoorSend(visit.door, "INVALID RESPONSE!", invalid);
  // Counting from 0, the first ten invalid answers each raise restarts by one and start over. The
  // eleventh finds it at 10 and ends the visit, which is why the log line gives kMostRestarts + 1.
  if (visit.restarts >= kMostRestarts) {
    DoorSend(visit.door, "Too many invalid answers; back to the board.", TextLine(12));
    if (!LogEvent(visit, {" --- " + std::to_string(kMostRestarts + 1) +
                              " invalid answers: KAVEN timed out and returned caller to host"},
                  true)) {
      return Step::ErrorExit;
    }
    visit.outcome = Outcome::Returned;
    return Step::Done;
  }
  DoorPause(visit.door);
  if (visit.door.CarrierLost) return Step::AbortVisit;
  ++visit.restarts;
  return Step::VisitStart;  // the whole started phase again: start lines, banner, decision
}

}  // namespace

bool ReadDoorConfig(TextItemReader& config_rest, DoorConfig* config) {
  config->first_line = config_rest.items_read() + 1;
  return config_rest.Next(&config->IconDirectory) && config_rest.Next(&config->IconFilePattern) &&
         config_rest.Next(&config->ArchiverCommand) && config_rest.Next(&config->ArchiveName);
}

std::vector<ConfigFault> DoorConfigFaults(const DoorConfig& config, const std::string& door_dir) {
  std::vector<ConfigFault> faults;
  auto fault = [&](int code, int line_offset, const std::string& what) {
    const int line = config.first_line + line_offset;
    faults.push_back({line, code, "configuration line " + std::to_string(line) + ": " + what});
  };
  const std::string& icons = config.IconDirectory;
  const std::string quoted_icons = "IconDirectory \"" + icons + "\"";
  if (!EndsWithSeparator(icons)) {
    fault(kErrorBadFileName, 0,
          quoted_icons + " does not end with " + std::string(PathSeparatorsText()) +
              "; add it (names are appended directly)");
  }
  const PathStatus icons_status = StatusOf(PathFrom(door_dir, icons));
  // An empty value is not looked up as a directory, so it gets no second fault from this check.
  if (!icons.empty() && !icons_status.directory) {
    fault(kErrorPathNotFound, 0,
          quoted_icons + (icons_status.error ? ": " + std::string(strerror(icons_status.error)) +
                                                   "; make the directory, or correct the line"
                                             : " is not a directory; correct the line"));
  }
  // A separator is refused because the pattern may name files only; the directory comes from
  // IconDirectory.
  if (config.IconFilePattern.empty() || LastPathSeparator(config.IconFilePattern) != std::string::npos) {
    fault(kErrorBadFileName, 1,
          "IconFilePattern \"" + config.IconFilePattern + "\" is not a file-name pattern; give one such as *.ICN");
  }
  if (!IsPlainFileName(config.ArchiveName)) {
    fault(kErrorBadFileName, 3,
          "ArchiveName \"" + config.ArchiveName + "\" is not a plain file name; give one such as ICONS.ZIP");
  }
  return faults;
}

Step StartVisit(Visit& visit, TextItemReader& config_rest) {
  if (!ReadDoorConfig(config_rest, &visit.config)) {
    return FailVisit(visit, kErrorPastEnd,
                     "configuration file: ends before the door's four lines (IconDirectory, IconFilePattern, "
                     "ArchiverCommand, ArchiveName)");
  }
  // A visit that cannot serve must not get as far as stamping its caller current.
  const std::vector<ConfigFault> faults = DoorConfigFaults(visit.config, visit.door_dir);
  // The faults are joined into one message, but the visit can carry only one error code, so the
  // first fault gives it.
  if (!faults.empty()) {
    std::string text = faults.front().text;
    for (size_t i = 1; i < faults.size(); ++i) text += "; " + faults[i].text;
    return FailVisit(visit, faults.front().error_code, text);
  }
  // Without working locks nodes overwrite each other's records; better no visit than one that loses callers.
  std::string lock_err;
  if (!LocksWork(visit.door_dir, &lock_err)) return FailVisit(visit, kErrorPathAccess, lock_err);
  visit.door.ExitOnCarrierLoss = false;
  DoorDetectAnsi(visit.door);
  // Taken once per visit: a restart goes back to VisitStart and does not take the date again.
  visit.TodayStamp = DateStampOf(visit.door.clock->Today());
  visit.DirSuffix = "_000";

  visit.armed_trap = ErrorTrap::NewLog;
  std::string err;
  const LogCheck log = EnsureLog(visit.door_dir + "/" + kLogFile, &err);
  // Set before the result is looked at, so the NewLog trap covers EnsureLog alone, whether it
  // succeeds or fails.
  visit.armed_trap = ErrorTrap::ErrorExit;  // for the rest of the visit, but for ScanIcons' directory trap
  if (log == LogCheck::Failed) return FailVisit(visit, kErrorPathAccess, err);

  // What killed visits and writers left behind is only in the way now.
  RemoveAbandonedTempFiles(visit.door_dir);
  // Both clean-ups come after the checks above, so a visit refused by one of those removes
  // nothing.
  RemoveStalePairs(visit.door_dir);

  const Step next = LoadIcons(visit);
  // On a failed load the caller's record is not looked up, so no new caller is added by a visit
  // that cannot go on.
  if (next != Step::VisitStart) return next;
  return FindCallerRecord(visit);
}

Step VisitStart(Visit& visit) {
  if (!LogEvent(visit, {" --- KAVEN Initialized", " --- " + CallerStoredName(visit.records) + " entered KAVEN"})) {
    return Step::ErrorExit;
  }
  DoorClear(visit.door, 0);
  DoorSend(visit.door, "KAVEN - Version 2.00", TextLine(15));
  DoorSend(visit.door, "The Kaven for any BBS supporting RIPscrip", TextLine(11));
  DoorSend(visit.door, "Copyright (C) The KAVEN Team.  All rights reserved.", TextLine(14));
  // This line changes colour within its text: |15 sets off the name and |09 goes back to the
  // colour the line starts in.
  SendStyle where = TextLine(9);
  where.colour_codes = 1;
  DoorSend(visit.door, "The latest version of |15KAVEN|09 is always available from your sysop.", where);
  DoorNewLines(visit.door, 2);
  return Step::CurrencyDecision;
}

Step CurrencyDecision(Visit& visit) {
  // Equal stamps count as up to date; only a caller stamp below the database's leads to
  // QuestionTwo.
  if (CallerStamp(visit.records) >= visit.DatabaseStamp) {
    if (!LogEvent(visit, {" --- User has all necessary icons"})) return Step::ErrorExit;
    DoorSend(visit.door, "All your icon files are up to date.", TextLine(14));
    return QuestionOne(visit);
  }
  DoorSend(visit.door, "The Icon Database has been updated since your last use of KAVEN", TextLine(14));
  if (!LogEvent(visit, {" --- Database updated since user's last check"})) return Step::ErrorExit;
  return QuestionTwo(visit);
}
