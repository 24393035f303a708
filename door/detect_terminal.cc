// Asking the caller's terminal for its RIPscrip version, and the two roads after it.
#include "door/steps.h"

#include <string_view>

#include "common/number_text.h"
#include "door/terminal_exchange.h"

namespace {

// Asks the terminal for its RIPscrip version and picks the visit's road from the answer.
// DetectTerminal sends the query up to three times and keeps its count in visit.TestCount. A reply
// that begins with the signature goes to TerminalDetected, which turns RIPscrip on, shows what the
// reply says about the terminal and leads to the icon scan. Without one, TerminalNotDetected
// explains the matter in plain text, since RIPscrip commands would be unreadable there, and ends
// the visit as Returned.
constexpr int kDetectAttempts = 3;
// ESC [ 0 ! is the RIPscrip version query; TerminalDetected later sends ESC [ 2 !, which enables
// RIPscrip processing.
constexpr char kVersionQuery[] = "\r\x1b[0!\r";
constexpr char kRipSignature[] = "RIPSCRIP";
// The 8 characters of the signature and 6 more: positions 9 to 12 for the version, 13 for the
// vendor code and 14 for the last digit.
constexpr int kReplyLength = 14;

// Reply position (1-based); a position past the end is empty.
std::string At(const std::string& reply, size_t position) {
  return position <= reply.size() ? reply.substr(position - 1, 1) : std::string();
}

// A code other than 0, 1 or 2 leaves program and vendor as they were; the version is set in every
// case.
void TakeTerminalIdentity(Visit& visit, const std::string& reply) {
  const std::string code = At(reply, 13);
  if (code == "0") {
    visit.TerminalProgram = "Generic RIPscrip Terminal";
    visit.TerminalVendor = "Vendor Name Unknown";
  } else if (code == "1") {
    visit.TerminalProgram = "RIPterm";
    visit.TerminalVendor = "TeleGrafix Communications";
  } else if (code == "2") {
    visit.TerminalProgram = "Qmodem Pro";
    visit.TerminalVendor = "Mustang Software, Inc.";
  }
  // RIPSCRIP015410 gives "01.54.10", and its position 13, a "1", selects RIPterm. With the last
  // character missing, At returns an empty string and the text is "01.54.1".
  visit.TerminalVersion = At(reply, 9) + At(reply, 10) + "." + At(reply, 11) + At(reply, 12) + "." + At(reply, 13) +
                          At(reply, 14);
}

Step TerminalDetected(Visit& visit, const std::string& reply) {
  SendStyle enable;
  enable.new_line = 1;
  // Has to go out before the first SendRip, as a terminal with RIPscrip turned off would not carry
  // out the commands.
  DoorSend(visit.door, "\x1b[2!", enable);
  SendRip(visit, "!|*|#");
  ShowTitleFrame(visit);
  TakeTerminalIdentity(visit, reply);
  SendRip(visit, "!|1B00000200LC030F000F080700000F07000000|#");
  SendRip(visit, "!|c0F|#");
  SendRip(visit, "!|1U3W1KDW280000<>|#");
  SendRip(visit, "!|1U3W2GDW5S0000<>|#");
  SendRip(visit, "!|1U6Y60AU6O0000<>|#");
  SendRip(visit, "!|c00|#");
  SendRip(visit, "!|Y02000600|#");
  SendRip(visit, "!|@4G1KYour RIPscrip Terminal Information|#");
  SendRip(visit, "!|@4G2WProgram Name:|#");
  SendRip(visit, "!|@4G3SVersion Number:|#");
  SendRip(visit, "!|@4G4OVendor:|#");
  SendRip(visit, "!|c0E|#");
  SendRip(visit, "!|@8C2W" + visit.TerminalProgram + "|#");
  // The version is built from bytes the terminal sent, while program and vendor are fixed texts in
  // this file, so it alone passes through RipText.
  SendRip(visit, "!|@8W3S" + RipText(visit.TerminalVersion) + "|#");
  SendRip(visit, "!|@6O4O" + visit.TerminalVendor + "|#");
  SendRip(visit, "!|c01|#");
  SendRip(visit, "!|Y01000200|#");
  SendRip(visit, "!|@7I60Continue!|#");
  SendRip(visit, "!|1M006Y60AU6O1100000^M|#");

  AwaitCaller(visit, 240, 1);  // drops a late reply's trailing CR, which must not take the click's place
  if (visit.door.CarrierLost) return Step::AbortVisit;
  return Step::ScanIcons;
}

Step TerminalNotDetected(Visit& visit) {
  static constexpr std::string_view kWhy[] = {
      "This program is designed to update the icons and screens used by this",
      "particular BBS and the RIPscrip protocol it supports.  KAVEN must be",
      "able to communicate with a RIPscrip capable terminal.  It needs to be",
      "able to determine which files you already have, and if they are up to",
      "date.  If they aren't, KAVEN will create an archive containing icons",
      "and files not found on your system and send them to you.  But since a",
      "RIPscrip terminal was not detected, KAVEN cannot operate properly.",
  };
  static constexpr std::string_view kWhatNow[] = {
      "If this program failed to recognize your RIP compatible terminal, you",
      "should contact Corvane immediately.  If you aren't sure what all of",
      "this RIP stuff is, you should leave a note to your Sysop, and ask for",
      "more information on the Remote Imaging Protocol Script (RIP Graphics).",
  };
  DoorNewLines(visit.door, 1);
  for (std::string_view line : kWhy) DoorSend(visit.door, line, TextLine(11));
  DoorNewLines(visit.door, 1);
  for (std::string_view line : kWhatNow) DoorSend(visit.door, line, TextLine(11));
  DoorNewLines(visit.door, 1);
  if (!LogEvent(visit, {" --- RIPscrip terminal not detected", " --- KAVEN terminated and returned caller to host"},
                true)) {
    return Step::ErrorExit;
  }
  // Keys that arrived during the failed tests are dropped, so they cannot end the pause before the
  // caller has read the text.
  DoorDiscardInput(visit.door);
  DoorPause(visit.door);
  if (visit.door.CarrierLost) return Step::AbortVisit;
  visit.outcome = Outcome::Returned;
  return Step::Done;
}

}  // namespace

Step DetectTerminal(Visit& visit) {
  InputSpec reply_spec;
  reply_spec.max_length = kReplyLength;
  // Each silent try costs this long, so a terminal that never answers takes about 9 seconds over
  // three tries.
  reply_spec.timeout_s = 3;
  reply_spec.auto_end = 1;
  for (;;) {
    ++visit.TestCount;
    DoorSend(visit.door, "Testing for RIPscrip Protocol Capabilities...", TextLine(14));
    DoorDiscardInput(visit.door);  // keys typed ahead or an earlier late reply are not this query's answer
    DoorSend(visit.door, kVersionQuery);
    DoorInput(visit.door, reply_spec);
    if (visit.door.CarrierLost) return Step::AbortVisit;
    std::string reply = visit.door.InputAnswer;
    // A reply one character short (a NUL in place of the last, and a NUL is no key) ends its wait only by time.
    if (reply == kInputTimedOut && UpperCased(visit.door.InputBeforeTimeout).rfind(kRipSignature, 0) == 0) {
      reply = visit.door.InputBeforeTimeout;
    }
    // Both sources of the reply meet here, so the signature test below ignores case for a complete
    // reply and for a short one.
    reply = UpperCased(reply);
    visit.door.InputAnswer = reply;
    // Only the first 8 characters are compared, and a shorter reply simply fails to match. A reply
    // cut off after the signature is therefore accepted, with its missing positions read as empty.
    if (reply.compare(0, 8, kRipSignature) == 0) return TerminalDetected(visit, reply);
    DoorSend(visit.door, "Test number" + NumberText(visit.TestCount) + " failed...", TextLine(12));
    // The count went up at the top of the loop, so the third failure is reported as number 3 and
    // then ends the tests.
    if (visit.TestCount >= kDetectAttempts) return TerminalNotDetected(visit);
  }
}
