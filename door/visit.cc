// What every step shares: text lines, the log, and the way to an error.
#include "door/visit.h"

#include <utility>

#include "common/activity_log.h"

SendStyle TextLine(int fg) {
  SendStyle style;
  style.fg = fg;
  style.new_line = 1;
  return style;
}

bool LogEvent(Visit& visit, const std::vector<std::string>& texts, bool with_separator) {
  std::string err;
  if (AppendLogEvent(visit.door_dir + "/" + kLogFile, texts, with_separator, &err)) return true;
  visit.error_code = kErrorPathAccess;
  visit.error_message = std::move(err);
  return false;
}

bool FlushLog(Visit& visit) {
  std::string err;
  if (FlushLogToDisk(visit.door_dir + "/" + kLogFile, &err)) return true;
  visit.error_code = kErrorPathAccess;
  visit.error_message = std::move(err);
  return false;
}

Step FailVisit(Visit& visit, int error_code, std::string message) {
  visit.error_code = error_code;
  visit.error_message = std::move(message);
  return Step::ErrorExit;
}
