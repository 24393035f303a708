// AutoInstall: every icon to send in one Zmodem batch behind one block-transfer request, so the terminal files them as
// icons; each confirmed by a file query, and any the terminal does not hold sent once more behind a request of its own.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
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

// The folder in SendDir for the first bytes of changed icons (a file may not stand twice in one directory). A dot
// name, which no icon has: directory searches, KVMAINT's among them, never find one.
constexpr char kHeadFolder[] = ".HEAD";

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

// What goes out for one icon. A terminal resumes a file it has already when the new one is no shorter (RIPterm
// leaves old head + new tail, or a same-size file as it was), so a changed icon goes first as its first byte alone,
// which overwrites the old copy from 0, and then whole, resumed behind that byte. Empty (with *err) when the first
// byte cannot be read or written.
std::vector<std::string> PathsFor(const Visit& visit, const std::string& name, std::string* err) {
  const std::string path = visit.SendDir + "/" + name;
  if (!visit.ChangedIcons.count(name)) return {path};
  std::string contents;
  if (!ReadFileStart(path, 2, &contents, err)) return {};
  if (contents.size() < 2) return {path};
  const std::string folder = visit.SendDir + "/" + kHeadFolder;
  // The folder is made for the first changed icon of the batch; the others find it there.
  if (!MakeDirectory(folder) && (errno != EEXIST || !StatusOf(folder).directory)) {
    *err = folder + ": cannot make: " + SystemErrorText(errno);
    return {};
  }
  if (!WriteFileAtomically(folder + "/" + name, contents.substr(0, 1), err)) return {};
  return {folder + "/" + name, path};
}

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

// One block-transfer request and one Zmodem session for names, new icons first: a terminal that stops to ask about a
// file it has then holds back only the changed ones. The names the terminal took whole go into *delivered.
Sent SendBatch(Visit& visit, std::vector<std::string> names, std::set<std::string>* delivered, std::string* err) {
  std::stable_partition(names.begin(), names.end(),
                        [&](const std::string& name) { return !visit.ChangedIcons.count(name); });
  std::vector<std::string> paths;
  std::vector<uint64_t> resume_limits;
  for (const std::string& name : names) {
    const std::vector<std::string> icon_paths = PathsFor(visit, name, err);
    if (icon_paths.empty()) return Sent::Stopped;
    paths.insert(paths.end(), icon_paths.begin(), icon_paths.end());
    // A changed icon's whole file goes behind its first byte: the terminal may resume it at that byte.
    for (size_t i = 0; i < icon_paths.size(); ++i) resume_limits.push_back(i > 0 ? 1 : 0);
  }
  SendBlockTransferRequest(visit, names.front());
  const ProgramResult sent =
      DoorSendFiles(visit.door, paths, /*after_block_request=*/true, /*overwrite=*/true, resume_limits);
  for (const std::string& name : names) {
    if (std::count(sent.delivered.begin(), sent.delivered.end(), visit.SendDir + "/" + name)) delivered->insert(name);
  }
  if (visit.door.CarrierLost || sent.carrier_lost) return Sent::CarrierLost;
  const std::string failure = ProgramFailure(sent);
  if (failure.empty()) return Sent::Done;
  const std::string what =
      names.size() == 1 ? " " + names.front() : NumberText(static_cast<int>(names.size())) + " icons";
  if (!LogEvent(visit, {" --- Transfer failed: the Zmodem send of" + what + " " + failure})) return Sent::Stopped;
  return Sent::Failed;
}

// The names the terminal does not hold as sent, asked with the long first wait that a terminal pausing after its
// transfer needs. *answered tells whether the terminal answered any of the queries.
std::vector<std::string> Unconfirmed(Visit& visit, const std::vector<std::string>& names, bool* answered) {
  const std::vector<FileAnswer> answers = AskTerminalForFiles(visit, names, DoorTransferPatienceMs(visit.door));
  std::vector<std::string> missing;
  *answered = false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (answers[i].kind != FileAnswer::Kind::None) *answered = true;
    if (!Confirmed(visit, names[i], answers[i])) missing.push_back(names[i]);
  }
  return missing;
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
  std::set<std::string> delivered;
  if (!names.empty()) {
    std::string err;
    const Sent batch = SendBatch(visit, names, &delivered, &err);
    if (batch == Sent::CarrierLost) return Step::AbortVisit;
    if (batch == Sent::Stopped) return err.empty() ? Step::ErrorExit : FailVisit(visit, kErrorPathAccess, err);
    // A batch that went through, or broke off part-way, may still have left files elsewhere or not at all: only the
    // terminal can say which icons are where the board's screens look for them. One that never answers file queries
    // cannot say; none of its icons is confirmed, and nothing is sent again.
    bool answered = false;
    missing = names;
    if (visit.answers_file_queries) missing = Unconfirmed(visit, names, &answered);
    if (visit.door.CarrierLost) return Step::AbortVisit;
    // Each icon not held gets one more try behind a request of its own, until a send fails; not from a terminal that
    // answered none of the queries, which would only keep the caller waiting for each.
    std::vector<std::string> still_missing;
    bool retrying = answered;
    for (const std::string& name : missing) {
      bool held = false;
      if (retrying) {
        const Sent again = SendBatch(visit, {name}, &delivered, &err);
        if (again == Sent::CarrierLost) return Step::AbortVisit;
        if (again == Sent::Stopped) return err.empty() ? Step::ErrorExit : FailVisit(visit, kErrorPathAccess, err);
        retrying = again == Sent::Done;
        held = retrying && Unconfirmed(visit, {name}, &answered).empty();
        if (visit.door.CarrierLost) return Step::AbortVisit;
      }
      if (!held) still_missing.push_back(name);
    }
    missing = std::move(still_missing);
  }
  for (const std::string& name : missing) {
    const std::string what = delivered.count(name) ? " was sent but the terminal does not hold it as an icon"
                                                   : " was not sent: the transfer broke off before it";
    if (!LogEvent(visit, {" --- " + name + what})) {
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
