// What the steps share besides the terminal exchanges.
#include "door/delivery_common.h"

#include <filesystem>
#include <system_error>

#include "common/dos_files.h"
#include "common/number_text.h"

// Gives the delivery steps their shared failure handling: work files are deleted by pattern, a
// program's result becomes words for the log, and an undelivered visit is flagged so that
// FinishVisit leaves the caller's stamp alone.
bool DeleteMatchingFiles(const std::string& directory, const std::string& pattern, std::string* err) {
  for (const std::string& name : FindMatchingFilesIn(directory, pattern)) {
    std::error_code ec;
    if (!std::filesystem::remove(directory + "/" + name, ec) && ec) {
      *err = directory + "/" + name + ": cannot delete: " + ec.message();
      return false;
    }
  }
  return true;
}

std::string ProgramFailure(const ProgramResult& result) {
  if (!result.ran) return "could not be started (" + result.error + ")";
  // Comes before the exit status, so a run that started and then met an error is described by that
  // error.
  if (!result.error.empty()) return result.error;
  if (result.exit_status != 0) return "ended with status" + NumberText(result.exit_status);
  return "";
}

Step DeliveryFailed(Visit& visit, const std::string& log_text) {
  visit.delivery_failed = true;
  if (!LogEvent(visit, {log_text})) return Step::ErrorExit;
  return Step::FinishVisit;
}
