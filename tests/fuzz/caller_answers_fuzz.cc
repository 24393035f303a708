// Whole visits in-process on virtual time against a terminal whose every answer comes from the input: its reply to
// the RIPscrip version query, its answers to the mode 02 file queries, and the caller's keys at each prompt and
// screen. The board is laid out once; each input is one visit by one caller.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/activity_log.h"
#include "common/dos_files.h"
#include "common/text_items.h"
#include "door/door-toolkit/door.h"
#include "door/steps.h"
#include "door/visit_loop.h"
#include "tests/fakes/door_on_fakes.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_programs.h"
#include "tests/fakes/scripted_terminal.h"

namespace {

constexpr char kSeparator = '\x1f';
constexpr int kIcons = 10;
constexpr int64_t kLongestVisitMs = 4 * 60 * 60 * 1000;
constexpr char kCaller[] = "Fuzz Caller";
// Where the caller's keys go: the two questions, the information and continue screens, the delivery menu and the
// closing screen's OK.
constexpr const char* kKeyMarkers[] = {"(Y/n)? ",
                                       "(y/N)? ",
                                       "!|1M006Y60AU6O1100000^M|#",
                                       "!|1M005U7CBY801100000^M|#",
                                       "!|1M02B46WFA7K1100000A|#",
                                       "!|1M007880A08O1100000^M|#"};

std::string board_dir;

void Write(const std::string& path, const std::string& contents) {
  std::string err;
  if (!WriteFileAtomically(path, contents, &err)) abort();
}

std::string IconName(int i) { return "ICON" + std::to_string(10 + i) + ".ICN"; }

void LayOutBoard() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kaven-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) abort();
  board_dir = pattern;
  std::filesystem::create_directory(board_dir + "/ICONS");
  std::string database = " 20261201\r\n";
  std::string versions;
  for (int i = 0; i < kIcons; ++i) {
    const size_t icon_size = static_cast<size_t>(1 + i * 37);
    Write(board_dir + "/ICONS/" + IconName(i), std::string(icon_size, static_cast<char>('A' + i)));
    database += IconName(i) + "\r\n";
    versions += IconName(i) + "," + std::to_string(1 + i * 37) + ",0," + (i % 3 == 0 ? "20261210" : "0") + "\r\n";
  }
  Write(board_dir + "/KAVEN.DAT", database);
  Write(board_dir + "/KAVEN.VER", versions);
}

std::vector<std::string> Segments(std::string_view data) {
  std::vector<std::string> segments;
  for (;;) {
    const size_t at = data.find(kSeparator);
    segments.emplace_back(data.substr(0, at));
    if (at == std::string_view::npos) return segments;
    data.remove_prefix(at + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LayOutBoard();
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(board_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return -1;
  const uint8_t flags = data[0];
  const std::vector<std::string> segments =
      Segments(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  auto segment = [&](size_t i) { return i < segments.size() ? segments[i] : std::string(); };

  // The caller: new, or brought up to date before or after the board last grew.
  std::error_code ec;
  std::filesystem::remove(board_dir + "/KAVEN001.USR", ec);
  if (flags & 1) {
    const std::string stamp = flags & 2 ? " 20261215" : " 20261205";
    Write(board_dir + "/KAVEN001.USR", stamp + "\r\n" + kCaller + "\r\n");
  }
  Write(board_dir + "/KAVEN.LOG", LogHeader(LocalTime{{2026, 11, 1}, 9, 0, 0}));

  FakeClock clock;
  ScriptedTerminal term(&clock);
  FakeConsole console;
  FakePrograms programs;
  term.cursor_report = flags & 4 ? "\x1b[24;80R" : "";
  term.ignores_query_mode = (flags & 8) != 0;
  term.version_reply = segment(0);
  term.version_reply_suffix = segment(1);
  for (size_t i = 0; i < std::size(kKeyMarkers); ++i) {
    if (!segment(2 + i).empty()) term.TypeAfter(kKeyMarkers[i], segment(2 + i));
  }
  for (size_t i = 2 + std::size(kKeyMarkers); i < segments.size(); ++i) {
    term.file_replies[static_cast<int>(i - 1 - std::size(kKeyMarkers))] = segments[i];
  }
  programs.on_send = [&term](const ZmodemSend& send) {
    term.ReceiveBatch(send.paths);
    ProgramResult sent;
    sent.ran = true;
    sent.exit_status = 0;
    return sent;
  };

  Door door;
  SetUpDoorOnFakes(door, board_dir, kCaller, &term, &clock, &console, &programs);
  Visit visit(door);
  visit.door_dir = board_dir;
  visit.keep_queries_ahead = (flags & 16) == 0;
  TextItemReader config_rest(board_dir + "/ICONS/\r\n*.ICN\r\nzip -q -j\r\nICONS.ZIP\r\n");
  const int64_t started_ms = clock.NowMs();
  RunVisit(visit, StartVisit(visit, config_rest));
  // No caller holds a node: every wait has its limit, and the longest road (ten restarts, every screen left to its
  // time-out) ends well inside this.
  if (clock.NowMs() - started_ms > kLongestVisitMs) abort();
  // Every road through a visit takes its directories with it.
  ForEachDirectoryEntry(board_dir, [](const std::filesystem::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("WORK_", 0) == 0 || name.rfind("SEND_", 0) == 0) abort();
  });
  return 0;
}
