// The delivery menu and the archive road: the archive built by the sysop's archiver and sent by Zmodem.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/dos_files.h"
#include "common/number_text.h"
#include "door/command_words.h"
#include "door/delivery_common.h"
#include "door/steps.h"
#include "door/terminal_exchange.h"

namespace {

constexpr int32_t kMenuSeconds = 240;
constexpr int32_t kUnpackSeconds = 300;
constexpr int kHiddenOpeningRow = 20;  // below the title frame and above the status line, on a text screen of any height

void SendMenu(Visit& visit) {
  static constexpr std::string_view kMenu[] = {
      "!|1B00000200LC030F000F080700000F07000000|#",
      "!|1U286W6E7K0000<>|#",
      "!|1U6O6WAU7K0000<>|#",
      "!|1U281KFA200000<>|#",
      "!|1U2828FA6O0000<>|#",
      "!|1UB46WFA7K0000<>|#",
      "!|c00|#",
      "!|Y02000500|#",
      "!|@4Q1KYOUR FILES ARE READY TO BE DOWNLOADED|#",
      "!|@2I2GPlease select one of the following options...|#",
      "!|Y00000100|#",
      "!|@2I34(D)OWNLOAD: This option sends you a compressed archive|#",
      "!|@2I3C(usually a *.ZIP file), which contains your new icons.|#",
      "!|@2I3KOnce the download is complete, you may jump to DOS (by|#",
      "!|@2I3Shitting ALT+J) and unzip your icons into the directory|#",
      "!|@2I40all your other icons for this system are located in.|#",
      "!|@2I4GAUTO-(I)NSTALL: This option sends each individual icon|#",
      "!|@2I4Oseparately and moves it into the appropriate directory|#",
      "!|@2I4Wautomatically, eliminating the need to shell to DOS.|#",
      "!|@2I5C(A)BORT: This (obviously) aborts icon the transfer. By|#",
      "!|@2I5Kselecting the ABORT button you cancel the results from|#",
      "!|@2I5Sthe last icon search that was performed, then you exit|#",
      "!|@2I60from KAVEN.  Be careful when selecting this option.|#",
      "!|Y01000100|#",
      "!|@326W_|#",
      "!|@786W      _|#",
      "!|@CI6W_|#",
      "!|@326WDownload|#",
      "!|@786WAuto-Install|#",
      "!|@CI6WAbort|#",
      "!|1M00286W6E7K1100000D|#",
      "!|1M016O6WAU7K1100000I|#",
      "!|1M02B46WFA7K1100000A|#",
  };
  for (std::string_view command : kMenu) SendRip(visit, command);
}

void SendCompressingNotice(Visit& visit) {
  SendRip(visit, "!|1U5U3KBO5S0000<>|#");
  SendRip(visit, "!|Y01000200|#");
  SendRip(visit, "!|c00|#");
  SendRip(visit, "!|@643SCompressing icons.|#");
  SendRip(visit, "!|@6Y4OPlease wait...|#");
}

void SendCompletedScreen(Visit& visit) {
  static constexpr std::string_view kScreen[] = {
      "!|1U4G34D2680000<>|#",
      "!|1U4G6GD2740000<>|#",
      "!|Y02000800|#",
      "!|c01|#",
      "!|@4Q34DOWNLOAD COMPLETED!!!|#",
      "!|Y02000500|#",
      "!|c00|#",
      "!|@4Q3ZAT THIS TIME, YOU MAY JUMP TO DOS (BY|#",
      "!|@4Q4DHITTING ALT+J) AND INSTALL YOUR ICONS.|#",
      "!|@4Q4RWHEN DECOMPRESSING, MAKE SURE THE NEW|#",
      "!|@4Q55ICONS ARE IN THE CORRECT DIRECTORY....|#",
      "!|@4Q5JKAVEN WILL PAUSE FOR UP TO 5 MINUTES.|#",
      "!|Y01000100|#",
      "!|c0E|#",
      "!|@4Q6GClick this bar when you finish.|#",
      "!|1M004G6GD2741100000^M|#",
  };
  for (std::string_view command : kScreen) SendRip(visit, command);
}

// Builds the archive: the sysop's command as words, then the archive's path and every work file by its name, the
// archiver running in the work directory. So every archiver stores the bare names (Windows' tar, unlike zip -j,
// keeps the folders of the names it is given), and the archive goes as "../SEND_nnn/NAME", which no archiver takes
// for an option or (as one report has Windows' tar do with "D:\...") for a remote host; a name that begins with "-"
// goes as "./-...". A program named by a relative path is found from the door's directory, as ever. "" on success,
// otherwise what went wrong.
std::string BuildArchive(Visit& visit, const std::string& archive_path, ProgramResult* result) {
  std::vector<std::string> argv;
  std::string err;
  if (!SplitCommandWords(visit.config.ArchiverCommand, &argv, &err)) return err;
  if (argv.empty()) return "no archiver command is configured";
  if (LastPathSeparator(argv[0]) != std::string::npos) argv[0] = PathFrom(visit.door_dir, argv[0]);
  std::error_code ec;
  const std::string from_work_dir = std::filesystem::relative(archive_path, visit.WorkDir, ec).generic_string();
  argv.push_back(ec || from_work_dir.empty() ? archive_path : from_work_dir);
  for (const std::string& name : FindMatchingFilesIn(visit.WorkDir, "*.*")) {
    argv.push_back(name[0] == '-' ? "./" + name : name);
  }
  *result = DoorRun(visit.door, argv, visit.WorkDir);
  if (visit.door.CarrierLost || result->carrier_lost) return "";
  std::string failure = ProgramFailure(*result);
  if (!failure.empty()) return "the archiver " + failure;
  if (!StatusOf(archive_path).file) return "the archiver made no " + visit.config.ArchiveName;
  return "";
}

// Text with its colours as pipe codes, at the cursor or at row (row > 0): positions and colours go only to a
// terminal with ANSI.
void SendText(Visit& visit, const std::string& text, int row = 0) {
  SendStyle style;
  style.colour_codes = 1;
  style.row = row;
  style.column = row > 0 ? 1 : 0;
  DoorSend(visit.door, text, style);
}

// SyncTERM draws what comes of a Zmodem opening before it knows it for one ("rz" CR, "**", CAN, "B0") as text, and it
// stays while its receiver runs: in black on black, on a row of the screen where this road draws nothing (the top
// left is the title frame's), it leaves no mark.
void HideTheZmodemOpening(Visit& visit) { SendText(visit, "|00|16", kHiddenOpeningRow); }

// Every one of paths went through whole, however the session's close went.
bool DeliveredAll(const ProgramResult& sent, const std::vector<std::string>& paths) {
  return std::all_of(paths.begin(), paths.end(), [&](const std::string& path) {
    return std::find(sent.delivered.begin(), sent.delivered.end(), path) != sent.delivered.end();
  });
}

}  // namespace

Step DeliveryMenu(Visit& visit) {
  // A time-out only draws the menu again, so the caller's silence counts over the redraws.
  for (int64_t silent_since_ms = -1;;) {
    ShowTitleFrame(visit);
    SendMenu(visit);
    const int64_t asked_ms = visit.door.clock->NowMs();
    AwaitCaller(visit, kMenuSeconds, 1, silent_since_ms);
    if (visit.door.CarrierLost) return Step::AbortVisit;
    silent_since_ms = SilentSince(visit, silent_since_ms, asked_ms);
    visit.door.InputAnswer = UpperCased(visit.door.InputAnswer);
    if (visit.door.InputAnswer == "D") return Step::SendArchive;
    if (visit.door.InputAnswer == "I") return Step::AutoInstall;
    if (visit.door.InputAnswer == "A") return Step::ConfirmAbort;
  }
}

Step SendArchive(Visit& visit) {
  const std::string& archive_name = visit.config.ArchiveName;
  if (!LogEvent(visit, {" --- Sending " + archive_name + " To Remote"})) return Step::ErrorExit;
  SendRip(visit, "!|*|#");
  ShowTitleFrame(visit);
  SendCompressingNotice(visit);

  const std::string archive_path = visit.SendDir + "/" + archive_name;
  ProgramResult archiver;
  const std::string archive_failure = BuildArchive(visit, archive_path, &archiver);
  if (visit.door.CarrierLost || archiver.carrier_lost) return Step::AbortVisit;
  if (!archive_failure.empty()) {
    return DeliveryFailed(visit, " --- Transfer failed: " + archive_failure + "; " + archive_name + " not sent");
  }
  std::string err;
  if (!DeleteMatchingFiles(visit.WorkDir, visit.config.IconFilePattern, &err)) {
    return FailVisit(visit, kErrorPathAccess, err);
  }

  // The archive is built anew for every visit, so an older one the terminal holds is never the start of this one: it
  // is replaced, first byte first (see WriteHeadCopy), and the archive counts as sent only when the terminal took
  // that byte and then the rest behind it.
  std::string head_path;
  if (!WriteHeadCopy(visit, archive_path, &head_path, &err)) return FailVisit(visit, kErrorPathAccess, err);
  std::vector<std::string> paths = {archive_path};
  std::vector<uint64_t> resume_limits = {0};
  if (!head_path.empty()) {
    paths.insert(paths.begin(), head_path);
    resume_limits = {0, 1};
  }

  SendRip(visit, "!|*|#");
  ShowTitleFrame(visit);
  HideTheZmodemOpening(visit);
  const ProgramResult sent =
      DoorSendFiles(visit.door, paths, /*after_block_request=*/false, /*overwrite=*/true, resume_limits);
  if (visit.door.CarrierLost || sent.carrier_lost) return Step::AbortVisit;
  SendText(visit, "|07|16");
  if (!DeliveredAll(sent, paths)) {
    const bool resumed = std::find(sent.resumed.begin(), sent.resumed.end(), archive_path) != sent.resumed.end();
    const std::string send_failure = ProgramFailure(sent);
    return DeliveryFailed(visit,
                          " --- Transfer failed: " +
                              (resumed ? "the terminal resumed an older " + archive_name +
                                             " of its own instead of replacing it; the caller must delete that copy"
                                       : "the Zmodem send of " + archive_name + " " +
                                             (send_failure.empty() ? "was refused by the terminal" : send_failure)));
  }

  SendRip(visit, "!|*|#");
  ShowTitleFrame(visit);
  SendCompletedScreen(visit);
  AwaitCaller(visit, kUnpackSeconds, 0);
  if (visit.door.CarrierLost) return Step::AbortVisit;
  if (!LogEvent(visit, {" --- Archive Sent"})) return Step::ErrorExit;
  return Step::FinishVisit;
}
