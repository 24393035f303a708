// The visit loop, and the steps every stage shares: title frame, the log, and the two ways out.
#include "door/visit.h"

#include <utility>

#include "common/activity_log.h"
#include "door/terminal_exchange.h"
#include "door/visit_dirs.h"

Step RunStep(Step step, Visit& visit) {
  switch (step) {  // no default: -Wswitch names any step left out
    case Step::VisitStart: return VisitStart(visit);
    case Step::CurrencyDecision: return CurrencyDecision(visit);
    case Step::DetectTerminal: return DetectTerminal(visit);
    case Step::ScanIcons: return ScanIcons(visit);
    case Step::DeliveryMenu: return DeliveryMenu(visit);
    case Step::SendArchive: return SendArchive(visit);
    case Step::AutoInstall: return AutoInstall(visit);
    case Step::NothingToSend: return NothingToSend(visit);
    case Step::ConfirmAbort: return ConfirmAbort(visit);
    case Step::FinishVisit: return FinishVisit(visit);
    case Step::AbortVisit: return AbortVisit(visit);
    case Step::ErrorExit: return ErrorExit(visit);
    case Step::Done: break;
  }
  return Step::Done;
}

namespace {

constexpr char kTitleText[] = "KAVEN v2.00 - RIPscrip Icon Update";
constexpr char kLocalNotice[] = "TO CONSERVE THE USER'S TIME, DISPLAY ON THE LOCAL SCREEN WILL BE MINIMAL!!! ";
constexpr int kLocalNoticeRow = 22;

}  // namespace

Outcome RunVisit(Visit& visit, Step first) {
  for (Step step = first; step != Step::Done;) step = RunStep(step, visit);
  return visit.outcome;
}

SendStyle TextLine(int fg) {
  SendStyle style;
  style.fg = fg;
  style.new_line = 1;
  return style;
}

void ShowTitleFrame(Visit& visit) {
  SendRip(visit, "!|1B00000200LC030F000F080700000F07000000|#");
  SendRip(visit, "!|1U0A08HI0W0000<>|#");
  SendRip(visit, "!|c01|#");
  SendRip(visit, "!|Y01000100|#");
  SendRip(visit, std::string("!|@0K08") + kTitleText + "|#");
  DoorLocal(visit.door, kLocalNoticeRow, kLocalNotice);
  DoorLocal(visit.door, 1, "");
}

bool LogEvent(Visit& visit, const std::vector<std::string>& texts, bool with_separator) {
  std::string err;
  if (AppendLogEvent(visit.door_dir + "/" + kLogFile, texts, with_separator, &err)) return true;
  visit.error_code = kErrorPathAccess;
  visit.error_message = std::move(err);
  return false;
}

Step FailVisit(Visit& visit, int error_code, std::string message) {
  visit.error_code = error_code;
  visit.error_message = std::move(message);
  return Step::ErrorExit;
}

Step AbortVisit(Visit& visit) {
  std::string err;
  // The caller is gone; a clean-up failure can only be told to the sysop.
  if (!RemoveVisitDirectories(visit, &err)) visit.door.console->ShowError(err);
  visit.outcome = Outcome::Aborted;
  return Step::Done;
}

Step ErrorExit(Visit& visit) {
  std::string err;
  if (!RemoveVisitDirectories(visit, &err)) visit.error_message += "; clean-up failed: " + err;
  visit.outcome = Outcome::Error;
  return Step::Done;
}
