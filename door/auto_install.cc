// AutoInstall: each missing icon sent by Zmodem behind a block-transfer request, so the terminal files it as an icon.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/dos_files.h"
#include "door/delivery.h"
#include "door/scan_icons.h"
#include "door/visit.h"

namespace {

// Mode 0 (to the terminal), protocol 7 (Zmodem), file type 02 (icons), four reserved zeros, the name, "<>".
void SendBlockTransferRequest(Visit& visit, const std::string& name) {
  SendStyle line_end;
  line_end.new_line = 1;
  DoorSend(visit.door, "\r!|9\x1b" "07020000" + name + "<>", line_end);
}

}  // namespace

Step AutoInstall(Visit& visit) {
  if (!LogEvent(visit, {" --- Automatically Installing Icons"})) return Step::ErrorExit;
  SendRip(visit, "!|*|#");
  ShowTitleFrame(visit);
  const std::string& pattern = visit.config.IconFilePattern;
  bool all_installed = true;
  for (;;) {
    const std::vector<std::string> work_names = FindMatchingFilesIn(visit.WorkDir, pattern);
    if (work_names.empty()) break;
    const std::string& work_name = work_names.front();
    std::error_code ec;
    std::filesystem::rename(visit.WorkDir + "/" + work_name, visit.SendDir + "/" + work_name, ec);
    if (ec) {
      return FailVisit(visit, kErrorPathAccess,
                       visit.WorkDir + "/" + work_name + ": cannot move to " + visit.SendDir + ": " + ec.message());
    }
    const std::vector<std::string> send_names = FindMatchingFilesIn(visit.SendDir, pattern);
    if (send_names.empty()) return FailVisit(visit, kErrorPathAccess, visit.SendDir + ": " + work_name + " is gone");
    const std::string& send_name = send_names.front();
    const std::string send_path = visit.SendDir + "/" + send_name;
    SendBlockTransferRequest(visit, send_name);
    const ProgramResult sent = DoorSendFile(visit.door, send_path, true);
    if (visit.door.CarrierLost || sent.carrier_lost) return Step::AbortVisit;
    const std::string send_failure = ProgramFailure(sent);
    if (!send_failure.empty()) {
      return DeliveryFailed(visit, " --- Transfer failed: the Zmodem send of " + send_name + " " + send_failure);
    }
    if (!std::filesystem::remove(send_path, ec)) {
      return FailVisit(visit, kErrorPathAccess, send_path + ": cannot delete: " + ec.message());
    }
    // A transfer that went through may still have been filed elsewhere (as an ordinary download): only the terminal
    // can say whether the icon is where the board's screens look for it.
    if (!AskTerminalForIcon(visit, send_name)) {
      if (visit.door.CarrierLost) return Step::AbortVisit;
      all_installed = false;
      if (!LogEvent(visit, {" --- " + send_name + " was sent but the terminal does not hold it as an icon"})) {
        return Step::ErrorExit;
      }
    }
  }
  if (all_installed) {
    if (!LogEvent(visit, {" --- Auto-Install Complete"})) return Step::ErrorExit;
  } else {
    visit.delivery_failed = true;
  }
  SendRip(visit, "!|*|#");
  return Step::FinishVisit;
}
