// The nothing-to-send screen, the abort dialog, the common finish of every delivery, and the two ways out (the
// caller gone, an error), each cleaning up the visit's directories.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "door/delivery_common.h"
#include "door/steps.h"
#include "door/terminal_exchange.h"
#include "door/visit_dirs.h"

namespace {

constexpr int32_t kClickSeconds = 240;
constexpr int kMostLateCloses = 2;           // a screen is sent again at most this often when transfers close late
constexpr int32_t kNoticeRedrawSeconds = 15;
constexpr int kClosingCursorRow = 22;

void SendYouHaveAll(Visit& visit) {
  static constexpr std::string_view kScreen[] = {
      "!|1U643SB4540000<>|#", "!|1U645CB4600000<>|#", "!|Y01000200|#",
      "!|c0E|#",              "!|@6O3SYou have all|#", "!|@6E4Gnecessary icons.|#",
      "!|c04|#",              "!|@785CContinue!|#",    "!|1M00645CB4601100000^M|#",
  };
  for (std::string_view command : kScreen) SendRip(visit, command);
}

void SendAbortDialog(Visit& visit) {
  static constexpr std::string_view kDialog[] = {
      "!|1B00000200LC030F000F080700000F07000000|#",
      "!|1U5K3CBY680000<>|#",
      "!|1U5U5C8M600000<>|#",
      "!|1U8W5CBO600000<>|#",
      "!|c00|#",
      "!|Y01000100|#",
      "!|@6E3KDo you really wish|#",
      "!|@6E48to abort transfer?|#",
      "!|c04|#",
      "!|@6O5CYES|#",
      "!|c05|#",
      "!|@9G5C  NO|#",
      "!|1M005U5C8M601100000Y|#",
      "!|1M018W5CBO601100000N|#",
  };
  for (std::string_view command : kDialog) SendRip(visit, command);
}

// A panel over the screen with a heading, two lines of text and a Continue! button.
void SendNoticePanel(Visit& visit, std::string_view heading, std::string_view line1, std::string_view line2) {
  SendRip(visit, "!|1U3234EQ6K0000<>|#");  // panel, 110,112 to 530,236
  SendRip(visit, "!|1U6Y5KAU680000<>|#");  // frame of the Continue button, 250,200 to 390,224
  SendRip(visit, "!|c04|#");
  SendRip(visit, "!|Y01000100|#");
  SendRip(visit, heading);
  SendRip(visit, "!|c00|#");
  SendRip(visit, "!|Y00000100|#");
  SendRip(visit, line1);
  SendRip(visit, line2);
  SendRip(visit, "!|c01|#");
  SendRip(visit, "!|Y01000200|#");
  SendRip(visit, "!|@7I5KContinue!|#");
  SendRip(visit, "!|1M006Y5KAU681100000^M|#");
}

// After a delivery that did not reach the caller, which leaves the caller unstamped.
void SendNotDeliveredNotice(Visit& visit) {
  SendNoticePanel(visit, "!|@4I3GYour new icons did not all arrive.|#", "!|@5W4CKAVEN will offer them again|#",
                  "!|@6S4Qon your next visit.|#");
}

// When the board itself lacks icons it lists, which the log tells the sysop, and nothing failed on the way to the
// caller: the caller holds every other icon, and none of this is the terminal's doing.
void SendBoardLacksIconsNotice(Visit& visit) {
  SendNoticePanel(visit, "!|@5A3GThis board lacks some icons.|#", "!|@684CThe sysop has been told.|#",
                  "!|@684QYou have all the others.|#");
}

void SendClosingScreen(Visit& visit) {
  static constexpr std::string_view kScreen[] = {
      "!|1B00000200LC030F000F080700000F07000000|#",
      "!|1U3C1SE67S110000<>|#",
      "!|1U7880A08O110000<>|#",
      "!|1B000002007C030F000F080700000F07000000|#",
      "!|1U3C1SE62G110000<>|#",
      "!|1U3C2GE674110000<>|#",
      "!|1U3C74E67S110000<>|#",
      "!|c00|#",
      "!|Y01000100|#",
      "!|@3L1STHANK YOU FOR TRYING KAVEN, v2.00|#",
      "!|Y04000400|#",
      "!|@5U2GThe KAVEN Team|#",
      "!|@827QOK|#",
      "!|Y03000300|#",
      "!|@3W3CTechnical Support Available Via:|#",
      "!|c01|#",
      "!|@3W40Voice.............555-0199|#",
      "!|c03|#",
      "!|@3W4OBBS................555-0142|#",
      "!|c02|#",
      "!|@3W5CFidoNet NetMail..........1:999/1|#",
      "!|c04|#",
      "!|@3W60Compu$erve...........70000,100|#",
      "!|1M007880A08O1100000^M|#",
  };
  for (std::string_view command : kScreen) SendRip(visit, command);
}

// Sends a screen after "!|*|#" and the title frame, and waits kClickSeconds for its click, dropping first what came
// before it as AwaitCaller does. A terminal that closes a Zmodem transfer during the wait (SyncTERM, once its caller
// answers the dialog it kept over the door's screens) may have read the start of the screen as Zmodem bytes: once its
// line is quiet it gets the screen again. With redraw_s it also gets it again after that many seconds without an
// answer (a receiver still working through a failed transfer's bytes, or an error box of its own, drops the screen).
void ShowAndAwaitClick(Visit& visit, void (*send_screen)(Visit&), int32_t redraw_s = kClickSeconds) {
  Door& door = visit.door;
  const int64_t end_ms = door.clock->NowMs() + int64_t{kClickSeconds} * 1000;
  for (int late_closes = 0;;) {
    const int64_t left_ms = end_ms - door.clock->NowMs();
    if (left_ms <= 0) return;  // after a late close: the screen's whole time is up
    SendRip(visit, "!|*|#");
    ShowTitleFrame(visit);
    send_screen(visit);
    InputSpec click;
    click.max_length = 1;
    click.timeout_s = static_cast<int32_t>(std::min<int64_t>(redraw_s, (left_ms + 999) / 1000));
    click.end_at_transfer_close = late_closes < kMostLateCloses;
    DoorDiscardInput(door);
    DoorInput(door, click);
    if (door.CarrierLost) return;
    if (door.TransferClosed && click.end_at_transfer_close) {
      ++late_closes;
      AwaitQuietLine(visit);
      continue;
    }
    if (door.InputAnswer != kInputTimedOut || door.clock->NowMs() >= end_ms) return;
  }
}

}  // namespace

Step NothingToSend(Visit& visit) {
  if (!LogEvent(visit, {" --- Informed User: No files to send"}, true)) return Step::ErrorExit;
  // Not "You have all necessary icons.": FinishVisit says what is true, that the board lacks some.
  if (visit.board_lacks_icons) return Step::FinishVisit;
  SendRip(visit, "!|*|#");
  ShowTitleFrame(visit);
  SendYouHaveAll(visit);
  AwaitCaller(visit, kClickSeconds, 0);
  if (visit.door.CarrierLost) return Step::AbortVisit;
  return Step::FinishVisit;
}

Step ConfirmAbort(Visit& visit) {
  // A time-out only draws the dialog again, so the caller's silence counts over the redraws.
  for (int64_t silent_since_ms = -1;;) {
    SendRip(visit, "!|*|#");
    ShowTitleFrame(visit);
    SendAbortDialog(visit);
    const int64_t asked_ms = visit.door.clock->NowMs();
    AwaitCaller(visit, kClickSeconds, 1, silent_since_ms);
    if (visit.door.CarrierLost) return Step::AbortVisit;
    silent_since_ms = SilentSince(visit, silent_since_ms, asked_ms);
    visit.door.InputAnswer = UpperCased(visit.door.InputAnswer);
    if (visit.door.InputAnswer == "N") return Step::DeliveryMenu;
    if (visit.door.InputAnswer == "Y") break;
  }
  std::string err;
  std::error_code ec;
  const std::string archive_path = visit.SendDir + "/" + visit.config.ArchiveName;
  if (!visit.config.ArchiveName.empty() && !std::filesystem::remove(archive_path, ec) && ec) {
    return FailVisit(visit, kErrorPathAccess, archive_path + ": cannot delete: " + ec.message());
  }
  if (!DeleteMatchingFiles(visit.WorkDir, visit.config.IconFilePattern, &err)) {
    return FailVisit(visit, kErrorPathAccess, err);
  }
  if (!LogEvent(visit, {" --- Transfer Aborted"})) return Step::ErrorExit;
  return Step::FinishVisit;
}

Step FinishVisit(Visit& visit) {
  visit.door.console->MoveLocalCursor(kClosingCursorRow);
  std::string err;
  if (!RemoveVisitDirectories(visit, &err)) return FailVisit(visit, kErrorPathAccess, err);
  if (!visit.delivery_failed && !visit.board_lacks_icons) {
    // The stamp says the caller was served: the log that tells how must not be lost to a power cut that keeps it.
    if (!FlushLog(visit)) return Step::ErrorExit;
    // Another node's rewrite takes milliseconds; one that holds the file as long as a caller may sit idle is stuck.
    const int64_t limit_ms = visit.door.clock->NowMs() + visit.door.inactivity_limit_ms;
    auto wait_for_lock = [&](int64_t pause_ms) {
      return DoorWaitToRetry(visit.door, limit_ms, pause_ms) == DoorWait::Again;
    };
    switch (SaveCallerStamp(visit.door_dir, CallerStoredName(visit.records), visit.TodayStamp, &visit.records,
                            wait_for_lock, &err)) {
      case SaveStamp::Saved: break;
      case SaveStamp::GaveUp:
        if (visit.door.CarrierLost) return Step::AbortVisit;
        return FailVisit(visit, kErrorPathAccess, err + "; the caller's stamp was not saved");
      case SaveStamp::Failed: return FailVisit(visit, kErrorPathAccess, err);
    }
  }
  if (visit.delivery_failed) {
    // After a failed transfer the terminal's receiver may still be giving up, and drops what comes meanwhile (RIPterm
    // after the sender's abort): the notice waits for a quiet line.
    AwaitQuietLine(visit);
    ShowAndAwaitClick(visit, SendNotDeliveredNotice, kNoticeRedrawSeconds);
  } else if (visit.board_lacks_icons) {
    ShowAndAwaitClick(visit, SendBoardLacksIconsNotice);
  }
  // A caller lost at a notice is unstamped and unserved: the carrier-loss road, with no end line.
  if (visit.door.CarrierLost) return Step::AbortVisit;
  ShowAndAwaitClick(visit, SendClosingScreen);
  SendRip(visit, "!|*|#");
  if (!LogEvent(visit, {" --- KAVEN Terminated and returned caller to host"}, true)) return Step::ErrorExit;
  visit.outcome = Outcome::Returned;
  return Step::Done;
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
