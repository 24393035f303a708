// ScanIcons: the visit's own directories, one file query per icon with the status screen, and the copies of the icons
// the caller lacks or holds in another version.
#include "door/scan_icons.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/dos_files.h"
#include "common/icon_versions.h"
#include "common/number_text.h"
#include "door/query_window.h"
#include "door/screen_pace.h"
#include "door/steps.h"
#include "door/terminal_exchange.h"
#include "door/visit_dirs.h"

namespace {

constexpr int32_t kClickSeconds = 240;
constexpr int kQueriesBeforeGivingUp = 3;  // none of the first three answered in time: the terminal never answers

// A value 0..1295 as a two-digit MegaNum (base 36, 0-9 then A-Z).
std::string MegaNum2(int value) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return {kDigits[value / 36 % 36], kDigits[value % 36]};
}

std::string IconSourcePath(const Visit& visit, const std::string& name) {
  return PathFrom(visit.door_dir, visit.config.IconDirectory + name);
}

void SendDetectionScreen(Visit& visit) {
  static constexpr std::string_view kScreen[] = {
      "!|1B00000200LC050F000F080700000F07000000|#",
      "!|1U3W20DW740000<>|#",
      "!|1B00000200LC030F000F080700000F07000000|#",
      "!|1U4628DM2W0000<>|#",
      "!|1U4634783K0000<>|#",
      "!|1U463S78480000<>|#",
      "!|1U464G784W0000<>|#",
      "!|1U4654785K0000<>|#",
      "!|1U465SDM680000<>|#",
      "!|1B000002007K030F000F080700000F07000000|#",
      "!|1U7I34DM3K0000<>|#",
      "!|1U7I3SDM480000<>|#",
      "!|1U7I4GDM4W0000<>|#",
      "!|1U7I54DM5K0000<>|#",
      "!|1U466GDM6W0000<>|#",
      "!|c00|#",
      "!|Y01000100|#",
      "!|@4G28LOCATING ICONS FOR YOUR SYSTEM|#",
      "!|Y02000500|#",
      "!|@5A34FILE|#",
      "!|@503SSTATUS|#",
      "!|@464GICONS DETECTED|#",
      "!|@4G54NOT DETECTED|#",
      "!|@645SICON DETECTION PROGRESS|#",
  };
  for (std::string_view command : kScreen) SendRip(visit, command);
}

/// RIPscrip commands, each sent as a line of its own.
using Lines = std::vector<std::string>;

void SendLines(Visit& visit, const Lines& lines) {
  for (const std::string& line : lines) SendRip(visit, line);
}

// Only a plain name is ever put into a command.
Lines NameLines(const std::string& name) { return {"!|Y02000500|#", "!|@7S34" + RipText(name) + "|#"}; }

// Copies a missing or changed icon into WorkDir. A name that cannot be used, or a board file that is gone, is logged
// once so the sysop knows to run KVMAINT; the icon still counts as missing, the caller is told that the board lacks it,
// and is not stamped. False only when the log cannot be written.
bool CopyMissingIcon(Visit& visit, const std::string& name, bool usable) {
  std::string problem;
  if (!usable) {
    problem = " --- Icon name \"" + name + "\" is not a plain file name; run KVMAINT";
  } else {
    std::string why;
    if (CopyFileContents(IconSourcePath(visit, name), visit.WorkDir + "/" + name, &why)) return true;
    problem = " --- Icon " + name + " could not be copied from " + visit.config.IconDirectory + " (" + why +
              "); run KVMAINT";
  }
  // The caller still lacks it: this visit cannot bring the caller up to date.
  visit.board_lacks_icons = true;
  return LogEvent(visit, {problem});
}

// The bar as far as the icon just judged, the value fields cleared, and both counts.
void AddProgress(const Visit& visit, Lines* lines) {
  const std::string bar_end = ProgressBarEnd(visit.IconIndex * 100 / static_cast<int>(visit.IconList.size()));
  if (!bar_end.empty()) {
    lines->insert(lines->end(), {"!|c09|#", "!|S0109|#", "!|B466G" + bar_end + "6W|#", "!|S0107|#"});
  }
  lines->insert(lines->end(), {"!|c07|#", "!|B7I34DM3K|#", "!|B7I3SDM48|#", "!|B7I4GDM4W|#", "!|B7I54DM5K|#",
                               "!|c00|#", "!|@7I4G" + NumberText(visit.FoundCount) + "|#",
                               "!|@7I54" + NumberText(visit.MissingCount) + "|#"});
}

enum class IconState { Held, Missing, Changed, Incomplete };

// A held icon is changed when the terminal's size is not the board's, or when KVMAINT first saw the board's version
// on or after the day the caller was last brought up to date: then the caller's copy may be older, whatever its
// size. A copy shorter than the board's icon that KVMAINT has seen unchanged since then is not an older version but
// a transfer cut short: incomplete on the caller's side.
IconState Judge(const Visit& visit, const std::string& name, bool usable, const FileAnswer& answer) {
  if (!usable || answer.kind != FileAnswer::Kind::Held) return IconState::Missing;
  const auto changed = visit.IconChangeDates.find(name);
  // On the caller's own day too: a redraw later that day is newer than the copy the caller took (the dates are
  // whole days), and an icon sent once more costs less than one never sent.
  const bool changed_since_caller =
      changed != visit.IconChangeDates.end() && changed->second >= CallerStamp(visit.records);
  if (answer.size >= 0) {
    const PathStatus board_icon = StatusOf(IconSourcePath(visit, name));
    if (board_icon.file && answer.size < board_icon.size && visit.IconsVersioned.count(name) && !changed_since_caller) {
      return IconState::Incomplete;
    }
    if (board_icon.file && answer.size != board_icon.size) return IconState::Changed;
  }
  return changed_since_caller ? IconState::Changed : IconState::Held;
}

// Takes the icon's verdict once its answer is known: the counts, and the copy of an icon to send. Adds the rest of
// the icon's lines to *lines: status, bar and counts. False when the log cannot be written.
bool TakeVerdict(Visit& visit, const std::string& name, bool usable, const FileAnswer& answer, Lines* lines) {
  const IconState state = Judge(visit, name, usable, answer);
  switch (state) {
    case IconState::Held:
      ++visit.FoundCount;
      lines->push_back("!|@7S3SFOUND!|#");
      break;
    case IconState::Missing:
      ++visit.MissingCount;
      lines->push_back("!|@7S3SNOT FOUND! ADDING TO LIST...|#");
      if (!CopyMissingIcon(visit, name, usable)) return false;
      break;
    case IconState::Changed:
    case IconState::Incomplete: {
      ++visit.MissingCount;
      visit.ChangedIcons.insert(name);
      lines->push_back("!|@7S3SCHANGED! ADDING TO LIST...|#");
      const std::string why = state == IconState::Changed
                                  ? " changed on the board since the caller's copy"
                                  : " is incomplete on the caller's side:" + NumberText(answer.size) + " of" +
                                        NumberText(StatusOf(IconSourcePath(visit, name)).size) + " bytes";
      if (!LogEvent(visit, {" --- " + name + why})) return false;
      if (!CopyMissingIcon(visit, name, usable)) return false;
      break;
    }
  }
  AddProgress(visit, lines);
  return true;
}

int64_t LineBytes(const Lines& lines) {
  int64_t bytes = 0;
  for (const std::string& line : lines) bytes += static_cast<int64_t>(line.size()) + 2;  // and its two CRs
  return bytes;
}

// The frames of the icons whose verdicts just came, in icon order: every one while the terminal reads them before
// the next answers are due, otherwise the newest alone when the line can spare it, and always the last icon's.
void ShowFrames(Visit& visit, ScreenPace& pace, const std::vector<Lines>& frames) {
  if (frames.empty()) return;
  int64_t bytes = 0;
  for (const Lines& frame : frames) bytes += LineBytes(frame);
  const bool last_icon = visit.IconIndex == static_cast<int>(visit.IconList.size());
  auto show = [&](const Lines& frame) {
    SendLines(visit, frame);
    pace.FrameSent(visit.door.sent_bytes, visit.door.clock->NowMs());
  };
  if (pace.FitsInRoundTrip(bytes)) {
    for (const Lines& frame : frames) show(frame);
  } else if (last_icon || pace.FrameDue(LineBytes(frames.back()), visit.door.clock->NowMs())) {
    show(frames.back());
  }
}

// How the icon check has gone so far.
struct Asking {
  std::vector<bool> usable;   ///< an unusable name is never put into a command, so it is not asked for at all
  bool keep_ahead = true;     ///< queries may still be kept ahead
  bool answered = false;      ///< a query has had an answer in time
  int unanswered = 0;         ///< queries whose 3 seconds ran out
  bool given_up = false;      ///< the terminal does not answer file queries: no more are sent
};

// Asks for the next icon one at a time and shows it. False when the log cannot be written.
bool AskOneAtATime(Visit& visit, Asking& asking) {
  const std::string& name = visit.IconList[visit.IconIndex];
  const bool usable = asking.usable[visit.IconIndex];
  ++visit.IconIndex;
  if (usable) SendLines(visit, NameLines(name));
  FileAnswer answer;
  if (usable && !asking.given_up) {
    answer = AskTerminalForFile(visit, name, QueryWindow::kAnswerWaitMs);
    if (visit.door.CarrierLost) return true;
    if (answer.kind == FileAnswer::Kind::None) {
      ++asking.unanswered;
    } else {
      asking.answered = true;
    }
    // Only a terminal that answers as it should gets queries ahead of its answers.
    if (answer.kind == FileAnswer::Kind::None || answer.kind == FileAnswer::Kind::Unclear) asking.keep_ahead = false;
    if (!asking.answered && asking.unanswered == kQueriesBeforeGivingUp) {
      asking.given_up = true;
      visit.answers_file_queries = false;
      if (!LogEvent(visit, {" --- The terminal does not answer file queries; the other icons count as missing"})) {
        return false;
      }
    }
  }
  Lines lines;
  const bool logged = TakeVerdict(visit, name, usable, answer, &lines);
  SendLines(visit, lines);
  return logged;
}

// Asks for the icons from the next one on with queries kept ahead, and takes each verdict as soon as it is sure,
// showing as many of those icons as the line can carry without holding the queries back. Icons left untaken are to be
// asked one at a time. False when the log cannot be written.
bool AskAhead(Visit& visit, Asking& asking) {
  asking.keep_ahead = false;  // runs once: whatever it leaves untaken is asked one at a time
  QueryWindow window(asking.usable, visit.IconIndex);
  ScreenPace pace;
  const int icon_count = static_cast<int>(visit.IconList.size());
  return RunQueryWindow(
      visit, window, visit.IconList,
      [&] {
        std::vector<Lines> frames;
        while (visit.IconIndex < icon_count && window.verdict(visit.IconIndex) != IconVerdict::Unknown) {
          const int icon = visit.IconIndex++;
          const std::string& name = visit.IconList[icon];
          Lines& frame = frames.emplace_back(asking.usable[icon] ? NameLines(name) : Lines{});
          if (!TakeVerdict(visit, name, asking.usable[icon], window.answer(icon), &frame)) return false;
        }
        ShowFrames(visit, pace, frames);
        return true;
      },
      &pace);
}

// The change dates KVMAINT recorded. Without them (no KAVEN.VER yet, or a damaged one, which is logged) a changed
// icon is known by its size only. A KAVEN.VER that is no file KVMAINT wrote (a FIFO, a device, a link to nothing,
// far too large) is the sysop's to mend: the visit fails naming it. False when the log cannot be written or it is
// refused.
bool ReadChangeDates(Visit& visit) {
  std::vector<IconVersion> versions;
  std::string err;
  visit.IconChangeDates.clear();
  visit.IconsVersioned.clear();
  visit.ChangedIcons.clear();
  switch (ReadIconVersions(visit.door_dir + "/" + kIconVersionsFile, &versions, &err)) {
    case VersionsRead::Read:
      visit.IconChangeDates = IconChangeDates(versions);
      for (const IconVersion& version : versions) visit.IconsVersioned.insert(version.name);
      return true;
    case VersionsRead::Unusable: FailVisit(visit, kErrorPathAccess, err); return false;
    case VersionsRead::Damaged: break;
  }
  return LogEvent(visit, {" --- " + err + "; icons redrawn at the same size are not sent again; run KVMAINT"});
}

void SendContinuePanel(Visit& visit) {
  SendRip(visit, "!|1B00000200LC030F000F080700000F07000000|#");
  SendRip(visit, "!|1U5U7CBY800000<>|#");
  SendRip(visit, "!|c01|#");
  SendRip(visit, "!|Y01000100|#");
  SendRip(visit, "!|@7I7B Continue!|#");
  SendRip(visit, "!|1M005U7CBY801100000^M|#");
}

}  // namespace

std::string ProgressBarEnd(int percent) {
  if (percent >= 100) return "DM";
  if (percent < 3) return "";
  if (percent < 7) return "4G";
  return MegaNum2(160 + 10 * ((percent - 6 + 2) / 3));
}

Step ScanIcons(Visit& visit) {
  std::string dirs_err;
  if (!MakeVisitDirectories(visit, &dirs_err)) return FailVisit(visit, kErrorPathAccess, dirs_err);
  visit.IconIndex = 0;
  visit.FoundCount = 0;
  visit.MissingCount = 0;
  visit.answers_file_queries = true;
  if (!LogEvent(visit, {" --- Comparing Icon Files With User"})) return Step::ErrorExit;
  if (!ReadChangeDates(visit)) return Step::ErrorExit;
  SendRip(visit, "!|*|#");
  ShowTitleFrame(visit);
  SendDetectionScreen(visit);

  const int icon_count = static_cast<int>(visit.IconList.size());
  Asking asking;
  for (const std::string& name : visit.IconList) asking.usable.push_back(IsPlainFileName(name));
  asking.keep_ahead = visit.keep_queries_ahead;
  // The first query goes alone, after the only discard of a check kept ahead; the terminal's answer to it decides.
  while (visit.IconIndex < icon_count) {
    const bool logged = asking.keep_ahead && asking.answered ? AskAhead(visit, asking) : AskOneAtATime(visit, asking);
    if (visit.door.CarrierLost) return Step::AbortVisit;
    if (!logged) return Step::ErrorExit;
  }

  if (!LogEvent(visit, {" ---" + NumberText(visit.MissingCount) + " Icons Not Founs"})) return Step::ErrorExit;
  SendContinuePanel(visit);
  AwaitCaller(visit, kClickSeconds, 1);
  if (visit.door.CarrierLost) return Step::AbortVisit;
  SendRip(visit, "!|*|#");
  return FindMatchingFilesIn(visit.WorkDir, "*.*").empty() ? Step::NothingToSend : Step::DeliveryMenu;
}
