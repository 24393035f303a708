// AutoInstall: every icon to send in one Zmodem batch behind one block-transfer request, so the terminal files them as
// icons; each confirmed by a file query, and any the terminal does not hold sent once more behind a request of its own.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>


#include "common/dos_files.h"
#include "common/number_text.h"
#include "door/delivery_common.h"
#include "door/steps.h"
#include "door/terminal_exchange.h"

namespace {

// After a batch that broke off the terminal has no transfer pause to wait out that a send that went through would
// not have had; the first confirmation answer is awaited this long (SyncTERM pauses 5 s after every transfer).
constexpr int64_t kAfterFailedBatchWaitMs = 10'000;

// Mode 0 (to the terminal), protocol 7 (Zmodem), file type 02 (icons), four reserved zeros, the name, "<>". The
// terminal files every file of the Zmodem session that follows as an icon, whatever the name says.
void SendBlockTransferRequest(Visit& visit, const std::string& name) {
  SendStyle line_end;
  line_end.new_line = 1;
  DoorSend(visit.door, "\r!|9\x1b" "07020000" + name + "<>", line_end);
}

// The work copies that match the pattern, in KAVEN.DAT's order (any other after them, by name).
std::vector<std::string> InstallOrder(const Visit& visit) {
  std::vector<std::string> work = FindMatchingFilesIn(visit.WorkDir, visit.config.IconFilePattern);
  std::vector<std::string> order;
  for (const std::string& name : visit.IconList) {
    const auto found = std::find(work.begin(), work.end(), name);
    if (found == work.end()) continue;
    order.push_back(name);
    work.erase(found);
  }
  order.insert(order.end(), work.begin(), work.end());
  return order;
}

// What became of an icon in the last session that carried it.
enum class Fate {
  Delivered,       ///< the terminal took it whole
  Resumed,         ///< the terminal kept the start of a copy of its own: not the board's icon
  Refused,         ///< the terminal passed it over, and the session went on
  BrokeOffDuring,  ///< the first icon the session did not finish: it broke off before this one was through
  BrokeOffBefore,  ///< the session broke off before this icon
};

// Held means in the terminal's icon directory, at the board's size when the terminal gives one.
bool Confirmed(const Visit& visit, const std::string& name, const FileAnswer& answer) {
  if (answer.kind != FileAnswer::Kind::Held) return false;
  if (answer.size < 0) return true;
  const PathStatus sent = StatusOf(visit.SendDir + "/" + name);
  return sent.file && answer.size == sent.size;
}

enum class Sent {
  Done,
  Failed,  ///< the send did not go through (logged)
  CarrierLost,
  Stopped,  ///< the visit cannot go on: *err says why, or (empty) the log could not be written
};

// The fate of each name, whose whole file is paths[whole[name]], from what the session says it did. Files go in
// order, so one not taken before a file the session finished was passed over; after the last file finished, the
// first was under way (or next) when the session broke off, and the rest never began.
void TakeFates(const std::vector<std::string>& names, const std::vector<std::string>& paths,
               const std::vector<size_t>& whole, const ProgramResult& sent, std::map<std::string, Fate>* fates) {
  auto in = [](const std::vector<std::string>& list, const std::string& path) {
    return std::find(list.begin(), list.end(), path) != list.end();
  };
  size_t finished = 0;  // files before this one ended one way or the other
  for (size_t i = 0; i < paths.size(); ++i) {
    if (in(sent.delivered, paths[i]) || in(sent.resumed, paths[i]) || in(sent.refused, paths[i])) finished = i + 1;
  }
  bool broke_off_during_one = false;
  for (size_t n = 0; n < names.size(); ++n) {
    const std::string& path = paths[whole[n]];
    Fate& fate = (*fates)[names[n]];
    if (in(sent.delivered, path)) {
      fate = Fate::Delivered;
    } else if (in(sent.resumed, path)) {
      fate = Fate::Resumed;
    } else if (in(sent.refused, path) || whole[n] < finished) {
      fate = Fate::Refused;
    } else {
      fate = broke_off_during_one ? Fate::BrokeOffBefore : Fate::BrokeOffDuring;
      broke_off_during_one = true;
    }
  }
}

// One block-transfer request and one Zmodem session for names, new icons first: a terminal that stops to ask about a
// file it has then holds back only the changed ones. A changed icon goes as its first byte, then whole (see
// WriteHeadCopy), the whole one taken at most behind that byte. What became of each name goes into *fates. A
// session whose every icon went through has done its job, however its close went.
Sent SendBatch(Visit& visit, std::vector<std::string> names, std::map<std::string, Fate>* fates, std::string* err) {
  std::stable_partition(names.begin(), names.end(),
                        [&](const std::string& name) { return !visit.ChangedIcons.count(name); });
  std::vector<std::string> paths;
  std::vector<uint64_t> resume_limits;
  std::vector<size_t> whole;
  for (const std::string& name : names) {
    const std::string path = visit.SendDir + "/" + name;
    std::string head;
    if (visit.ChangedIcons.count(name) && !WriteHeadCopy(visit, path, &head, err)) return Sent::Stopped;
    if (!head.empty()) {
      paths.push_back(head);
      resume_limits.push_back(0);
    }
    whole.push_back(paths.size());
    paths.push_back(path);
    resume_limits.push_back(head.empty() ? 0 : 1);
  }
  SendBlockTransferRequest(visit, names.front());
  const ProgramResult sent =
      DoorSendFiles(visit.door, paths, /*after_block_request=*/true, /*overwrite=*/true, resume_limits);
  TakeFates(names, paths, whole, sent, fates);
  if (visit.door.CarrierLost || sent.carrier_lost) return Sent::CarrierLost;
  const std::string failure = ProgramFailure(sent);
  const bool all_delivered = std::all_of(names.begin(), names.end(),
                                         [&](const std::string& name) { return fates->at(name) == Fate::Delivered; });
  if (failure.empty() || all_delivered) return Sent::Done;
  const std::string what =
      names.size() == 1 ? " " + names.front() : NumberText(static_cast<int>(names.size())) + " icons";
  if (!LogEvent(visit, {" --- Transfer failed: the Zmodem send of" + what + " " + failure})) return Sent::Stopped;
  return Sent::Failed;
}

// The names the terminal does not hold as sent, asked with first_wait_ms for the first answer (a terminal may pause
// after its transfer). An icon the terminal resumed from a copy of its own is not the board's, whatever its size.
// *answered tells whether the terminal answered any of the queries; *unanswered gains the names it gave no answer for
// and loses those it answered.
std::vector<std::string> Unconfirmed(Visit& visit, const std::vector<std::string>& names,
                                     const std::map<std::string, Fate>& fates, int64_t first_wait_ms, bool* answered,
                                     std::set<std::string>* unanswered) {
  const std::vector<FileAnswer> answers = AskTerminalForFiles(visit, names, first_wait_ms);
  std::vector<std::string> missing;
  *answered = false;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool answer = answers[i].kind != FileAnswer::Kind::None;
    *answered = *answered || answer;
    if (answer) {
      unanswered->erase(names[i]);
    } else {
      unanswered->insert(names[i]);
    }
    if (fates.at(names[i]) == Fate::Resumed || !Confirmed(visit, names[i], answers[i])) missing.push_back(names[i]);
  }
  return missing;
}

// How long to wait for the first confirmation after a send that went (Done) or did not: a send that failed has first
// its receiver's own cancel to wait out.
int64_t FirstAnswerWaitMs(Visit& visit, Sent sent) {
  if (sent == Sent::Done) return DoorTransferPatienceMs(visit.door);
  AwaitQuietLine(visit);
  return std::min(DoorTransferPatienceMs(visit.door), kAfterFailedBatchWaitMs);
}

// A terminal that gave no answer about an icon it took (a dialog of its own still up, say) has not said it lacks it.
std::string WhyNotHeld(Fate fate, bool answered) {
  switch (fate) {
    case Fate::Delivered:
      return answered ? " was sent but the terminal does not hold it as an icon"
                      : " was sent, but the terminal did not say whether it holds it";
    case Fate::Resumed:
      return " was not replaced: the terminal kept the start of its own older copy";
    case Fate::Refused:
      return " was refused by the terminal";
    case Fate::BrokeOffDuring:
      return " did not arrive: the transfer broke off before it was through";
    case Fate::BrokeOffBefore:
      break;
  }
  return " was not sent: the transfer broke off before it";
}

}  // namespace

Step AutoInstall(Visit& visit) {
  if (!LogEvent(visit, {" --- Automatically Installing Icons"})) return Step::ErrorExit;
  SendRip(visit, "!|*|#");
  ShowTitleFrame(visit);
  const std::vector<std::string> names = InstallOrder(visit);
  for (const std::string& name : names) {
    std::error_code ec;
    std::filesystem::rename(visit.WorkDir + "/" + name, visit.SendDir + "/" + name, ec);
    if (ec) {
      return FailVisit(visit, kErrorPathAccess,
                       visit.WorkDir + "/" + name + ": cannot move to " + visit.SendDir + ": " + ec.message());
    }
  }

  std::vector<std::string> missing;
  std::map<std::string, Fate> fates;
  std::set<std::string> unanswered;  // icons whose last file query the terminal left unanswered
  if (!names.empty()) {
    std::string err;
    const Sent batch = SendBatch(visit, names, &fates, &err);
    if (batch == Sent::CarrierLost) return Step::AbortVisit;
    if (batch == Sent::Stopped) return err.empty() ? Step::ErrorExit : FailVisit(visit, kErrorPathAccess, err);
    // A batch that went through, or broke off part-way, may still have left files elsewhere or not at all: only the
    // terminal can say which icons are where the board's screens look for them. One that never answers file queries
    // cannot say; none of its icons is confirmed, and nothing is sent again.
    bool answered = false;
    missing = names;
    unanswered.insert(names.begin(), names.end());
    if (visit.answers_file_queries)
      missing = Unconfirmed(visit, names, fates, FirstAnswerWaitMs(visit, batch), &answered, &unanswered);
    if (visit.door.CarrierLost) return Step::AbortVisit;
    // Each icon not held gets one more try behind a request of its own, until a send fails; not from a terminal that
    // answered none of the queries, which would only keep the caller waiting for each.
    std::vector<std::string> still_missing;
    bool retrying = answered;
    for (const std::string& name : missing) {
      bool held = false;
      if (retrying) {
        const Sent again = SendBatch(visit, {name}, &fates, &err);
        if (again == Sent::CarrierLost) return Step::AbortVisit;
        if (again == Sent::Stopped) return err.empty() ? Step::ErrorExit : FailVisit(visit, kErrorPathAccess, err);
        retrying = again == Sent::Done;
        held = retrying &&
               Unconfirmed(visit, {name}, fates, FirstAnswerWaitMs(visit, again), &answered, &unanswered).empty();
        if (visit.door.CarrierLost) return Step::AbortVisit;
      }
      if (!held) still_missing.push_back(name);
    }
    missing = std::move(still_missing);
  }
  for (const std::string& name : missing) {
    // A terminal that never answers file queries cannot say; what the session says then stands.
    if (!LogEvent(visit, {" --- " + name + WhyNotHeld(fates.at(name), !unanswered.count(name))})) {
      return Step::ErrorExit;
    }
  }
  std::string err;
  std::string why;
  const bool head_removed = RemoveTree(visit.SendDir + "/" + kHeadFolder, &why);
  if (!head_removed || !DeleteMatchingFiles(visit.SendDir, "*.*", &err)) {
    return FailVisit(visit, kErrorPathAccess, !head_removed ? visit.SendDir + "/" + kHeadFolder + ": " + why : err);
  }
  if (missing.empty()) {
    if (!LogEvent(visit, {" --- Auto-Install Complete"})) return Step::ErrorExit;
  } else {
    visit.delivery_failed = true;
  }
  SendRip(visit, "!|*|#");
  return Step::FinishVisit;
}
