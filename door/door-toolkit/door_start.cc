// The toolkit's start and end: command line, configuration, drop file and line; the hand-back and the error report.
#include "door/door-toolkit/door.h"

#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "common/ascii_case.h"
#include "common/dos_files.h"
#include "door/door-toolkit/door_config.h"
#include "door/door-toolkit/drop_file.h"
#include "door/door-toolkit/signals.h"

namespace {

constexpr int kStartFailedCode = 1;
constexpr int kErrorExitStatus = 1;
constexpr char kErrorFile[] = "DFRAME.ERR";
constexpr char kProgramLog[] = "DFRAME.LOG";

bool IsLocalWord(const std::string& word) {
  return UpperCased(word) == "LOCAL";
}

std::string ErrorFilePath(const Door& door) {
  return door.door_dir.empty() ? kErrorFile : door.door_dir + "/" + kErrorFile;
}

void AppendErrorEntry(const Door& door, int line, int code, std::string_view text) {
  const int fd = open(ErrorFilePath(door).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, ErrorFileEntry(LocalNow(), door.DoorShortName, line, code, text));
  close(fd);
}

bool FailStart(Door& door, const std::string& message, std::string* err) {
  AppendErrorEntry(door, 0, kStartFailedCode, message);
  *err = message;
  return false;
}

}  // namespace

std::string ErrorFileEntry(const LocalTime& when, std::string_view door_name, int line, int code,
                           std::string_view text) {
  return LogDateText(when.date) + " " + LogTimeText(when) + " " + std::string(door_name.empty() ? "DOOR" : door_name) +
         " line " + std::to_string(line) + " code " + std::to_string(code) + ": " + std::string(text) + "\r\n";
}

bool DoorStart(Door& door, const std::vector<std::string>& args, std::optional<TextItemReader>* config_rest,
               std::string* err) {
  InstallHangupSignals();
  if (door.door_dir.empty()) {
    std::error_code ec;
    door.door_dir = std::filesystem::current_path(ec).string();
  }
  std::string config_path;
  door.local = false;
  for (const std::string& arg : args) {
    if (IsLocalWord(arg)) {
      door.local = true;
    } else if (config_path.empty()) {
      config_path = arg;
    }
  }
  if (config_path.empty()) {
    return FailStart(door, "no configuration file named on the command line (kaven CONFIG-FILE [LOCAL])", err);
  }
  ToolkitConfig config;
  std::optional<TextItemReader> config_after;
  std::string read_err;
  if (!ReadToolkitConfig(config_path, &config, &config_after, &read_err)) return FailStart(door, read_err, err);

  DropFile drop;
  if (!door.local) {
    std::string drop_err;
    if (!ReadDropFile(config.drop_path, &drop, &drop_err)) return FailStart(door, drop_err, err);
    if (drop.format == "GTUSER.BBS") {
      drop.com_port = config.gtuser_port;
      drop.node = config.gtuser_node;
    }
  }

  if (!door.clock) {
    door.owned_clock = Clock::CreateSystem();
    door.clock = door.owned_clock.get();
  }
  if (!door.line) {
    LineChoice choice = door.local || drop.format != "DOOR32.SYS" ? LineChoice{}
                                                                   : ChooseLine(drop.comm_type, drop.comm_handle);
    door.owned_line = OpenLine(choice, door.clock);
    door.line = door.owned_line.get();
  }
  if (!door.console) {
    door.owned_console = CreatePosixConsole(door.line, door.local);
    door.console = door.owned_console.get();
  }
  if (!door.programs) {
    door.owned_programs = CreatePosixPrograms(door.line, door.clock, door.door_dir + "/" + kProgramLog);
    door.programs = door.owned_programs.get();
  }

  door.CallerName = door.local ? "SysOp" : drop.caller_name;
  door.ComPort = door.local ? 0 : drop.com_port;
  door.node = door.local ? 0 : drop.node;
  door.board_name = config.board_name;
  door.sysop_name = config.sysop_last.empty() ? config.sysop_first : config.sysop_first + " " + config.sysop_last;
  door.time_left_deadline_ms = drop.minutes_left > 0 ? door.clock->NowMs() + int64_t{drop.minutes_left} * 60'000
                                                     : std::numeric_limits<int64_t>::max();
  door.ansi = door.local;  // the sysop's own console
  door.ExitOnCarrierLoss = true;
  door.CarrierLost = false;
  *config_rest = std::move(config_after);
  return true;
}

int DoorExit(Door& door, char /*mode*/) {
  if (door.line) {
    if (!door.CarrierLost) door.line->Flush();
    door.line->Release();
  }
  return 0;
}

int DoorError(Door& door, int line, int code, std::string_view text) {
  if (door.line) {
    if (!door.CarrierLost) door.line->Flush();
    door.line->Release();
  }
  const std::string message = std::string(door.DoorShortName.empty() ? "DOOR" : door.DoorShortName) + ": error " +
                              std::to_string(code) + " at line " + std::to_string(line) + ": " + std::string(text);
  if (door.console) {
    door.console->ShowError(message);
  } else {
    WriteAll(STDERR_FILENO, message + "\n");
  }
  AppendErrorEntry(door, line, code, text);
  return kErrorExitStatus;
}
