// A board laid out in a fresh temporary directory, with a door and a visit wired to the fakes.
#include "tests/door/board_fixture.h"

#include <filesystem>
#include <regex>
#include <system_error>

#include "common/activity_log.h"
#include "common/dos_files.h"
#include "common/icon_database.h"
#include "tests/fakes/door_on_fakes.h"

Board::Board() {
  dir_ = temp_.path_;
  icon_dir_ = dir_ + "/ICONS/";
  std::filesystem::create_directory(icon_dir_);
  config_rest_ = icon_dir_ + "\r\n*.ICN\r\nzip -q -j\r\nICONS.ZIP\r\n";

  WriteFile(kLogFile, LogHeader(LocalTime{{2026, 11, 1}, 9, 0, 0}));
  log_before_ = ReadFile(kLogFile);
  WriteDatabase(" " + std::to_string(kDatabaseStamp), {"ALPHA.ICN", "BRAVO.ICN"});
  WriteIcon("ALPHA.ICN", "alpha icon");
  WriteIcon("BRAVO.ICN", "bravo icon");

  term_.cursor_report = "";
  SetUpDoorOnFakes(door_, dir_, kCaller, &term_, &clock_, &console_, &programs_);
  visit_.door_dir = dir_;
}

void Board::WriteFile(const std::string& name, const std::string& contents) const {
  std::string err;
  ASSERT_TRUE(WriteFileAtomically(dir_ + "/" + name, contents, &err)) << err;
}

void Board::WriteDatabase(const std::string& stamp_text, const std::vector<std::string>& names) const {
  std::string text = stamp_text + "\r\n";
  for (const std::string& name : names) text += name + "\r\n";
  WriteFile(kIconDatabaseFile, text);
}

void Board::WriteIcon(const std::string& name, const std::string& contents) const {
  std::string err;
  ASSERT_TRUE(WriteFileAtomically(icon_dir_ + name, contents, &err)) << err;
}

void Board::WriteRecords(int file_number, const std::vector<std::pair<std::string, std::string>>& records) const {
  std::string text;
  for (const auto& [stamp, name] : records) text += stamp + "\r\n" + name + "\r\n";
  WriteFile("KAVEN00" + std::to_string(file_number) + ".USR", text);
}

std::vector<std::pair<std::string, std::string>> Board::NumberedCallers(int count, const std::string& stamp_line) {
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 1; i <= count; ++i) records.emplace_back(stamp_line, "Caller " + std::to_string(i));
  return records;
}

void Board::RemoveFile(const std::string& name) const {
  std::error_code ec;
  std::filesystem::remove(dir_ + "/" + name, ec);
}

bool Board::Exists(const std::string& name) const {
  std::error_code ec;
  return std::filesystem::exists(dir_ + "/" + name, ec);
}

std::string Board::ReadFile(const std::string& name) const { return TestFileContents(dir_ + "/" + name); }

std::vector<std::string> Board::NewLogLines() const {
  const std::string log = Exists(kLogFile) ? ReadFile(kLogFile) : "";
  if (log.compare(0, log_before_.size(), log_before_) != 0) {
    ADD_FAILURE() << "KAVEN.LOG lost what it held before the visit";
    return {};
  }
  static const std::regex kEventPrefix(R"(^ \+ \d\d-\d\d-\d{4}, \d\d:\d\d:\d\d)");
  std::vector<std::string> lines;
  for (size_t at = log_before_.size(); at < log.size();) {
    const size_t end = log.find("\r\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "KAVEN.LOG ends without CR LF: " << log.substr(at);
      break;
    }
    std::string line = log.substr(at, end - at);
    std::smatch prefix;
    if (std::regex_search(line, prefix, kEventPrefix)) line.erase(0, prefix.length());
    lines.push_back(std::move(line));
    at = end + 2;
  }
  return lines;
}

Step Board::Start() {
  // Positioned as DoorStart leaves it: after the toolkit's four lines, which count for the door's line numbers.
  TextItemReader config("DOOR.SYS\r\nTest Board\r\nSam\r\nSysop\r\n" + config_rest_);
  std::string toolkit_line;
  for (int line = 1; line <= 4; ++line) config.Next(&toolkit_line);
  return StartVisit(visit_, config);
}

Outcome Board::RunWholeVisit() {
  const Outcome outcome = RunVisit(visit_, Start());
  term_.Flush();  // as DoorExit or DoorError would
  return outcome;
}

Step Board::RunUntil(Step first, Step stop) {
  Step step = first;
  while (step != stop && step != Step::Done) step = RunStep(step, visit_);
  term_.Flush();
  return step;
}

std::string Board::AnsiProbeBytes() {
  FakeClock clock;
  ScriptedTerminal terminal(&clock);
  terminal.cursor_report = term_.cursor_report;
  Door door;
  door.line = &terminal;
  door.clock = &clock;
  door.console = &console_;
  door.programs = &programs_;
  DoorDetectAnsi(door);
  return terminal.sent_;
}
