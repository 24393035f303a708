// The toolkit's start and end: command line, configuration, drop file and line; the hand-back and the error report.
#include "door/door-toolkit/door.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include <cstdio>

#include "common/ascii_case.h"
#include "common/dos_files.h"
#include "door/door-toolkit/door_config.h"
#include "door/door-toolkit/drop_file.h"
#include "door/door-toolkit/signals.h"
#include "door/door-toolkit/telnet_line.h"

namespace {

constexpr int kStartFailedCode = 1;
constexpr int kErrorExitStatus = 1;
constexpr char kErrorFile[] = "DFRAME.ERR";
constexpr char kProgramLog[] = "DFRAME.LOG";
// Boards that listen for the door give it 20 s to connect.
constexpr int64_t kConnectTimeoutMs = 20'000;
// How long a caller who is told that the node is not set up has to read it.
constexpr int64_t kNotSetUpWaitMs = 10'000;

bool IsLocalWord(const std::string& word) {
  return UpperCased(word) == "LOCAL";
}

bool IsNumber(std::string_view text) {
  return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

struct OptionSpec {
  const char* name;
  const char* values;
  const char* hint;  ///< after the values, in the message about a bad one
};
constexpr OptionSpec kOptions[] = {
    {"--line", "stdio, fd:N or connect:HOST:PORT",
     " (HOST a numeric IPv4 or IPv6 address, or localhost; PORT 1 to 65535)"},
    {"--telnet", "full, out or off", ""},
    {"--connection", "the caller's connection as the board names it (Telnet, SSH, RLogin ...)", ""},
    {"--drop-file", "the drop file's path, or the folder it is in", ""},
    {"--zmodem-escape", "lines or controls", ""},
};

/// HOST:PORT, HOST being an IPv4 address, an IPv6 address (in brackets, or bare: the port follows the last colon)
/// or "localhost".
bool ParseHostPort(std::string_view text, LineRequest* request) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  request->host = std::string(host);
  request->port = std::string(port);
  return (UpperCased(request->host) == "LOCALHOST" || IsNumericAddress(request->host)) && IsNumber(port) &&
         std::stoi(request->port) >= 1 && std::stoi(request->port) <= 65535;
}

bool ParseLineRequest(std::string_view value, LineRequest* request) {
  constexpr std::string_view kFd = "fd:", kConnect = "connect:";
  if (value == "stdio") {
    request->kind = LineRequest::Kind::Stdio;
    return true;
  }
  if (value.substr(0, kFd.size()) == kFd && IsNumber(value.substr(kFd.size()))) {
    request->kind = LineRequest::Kind::Fd;
    request->fd = std::stoi(std::string(value.substr(kFd.size())));
    return true;
  }
  request->kind = LineRequest::Kind::Connect;
  return value.substr(0, kConnect.size()) == kConnect && ParseHostPort(value.substr(kConnect.size()), request);
}

bool ParseTelnetMode(std::string_view value, TelnetMode* mode) {
  if (value == "full") {
    *mode = TelnetMode::Full;
  } else if (value == "out") {
    *mode = TelnetMode::Out;
  } else if (value == "off") {
    *mode = TelnetMode::Off;
  } else {
    return false;
  }
  return true;
}

std::string ErrorFilePath(const Door& door) { return PathInFolder(door.door_dir, kErrorFile); }

void AppendErrorEntry(const Door& door, int line, int code, std::string_view text) {
  std::string err;
  const int fd = OpenForAppending(ErrorFilePath(door), FileCreate::IfAbsent, &err);
  if (fd < 0) return;  // an error file that takes nothing (a FIFO, a full disk) cannot be helped here
  WriteAll(fd, ErrorFileEntry(LocalNow(), door.DoorShortName, line, code, text));
  CloseFile(fd);
}

/// The line as asked for, in *choice (for connect: a socket, its descriptor still to be made). False with *err when
/// the descriptor of fd:N is no line, or when DOOR32.SYS names a socket that is none and standard input and output
/// cannot be the line instead; *note says why a handle DOOR32.SYS names was passed over for them.
bool ChooseRequestedLine(const LineRequest& request, const DropFile& drop, LineChoice* choice, std::string* note,
                         std::string* err) {
  switch (request.kind) {
    case LineRequest::Kind::FromDropFile:
      if (drop.format != "DOOR32.SYS") return true;
      *choice = ChooseLine(drop.comm_type, drop.comm_handle);
      if (choice->refused.empty()) return true;
      *note = drop.path + ": comm type " + std::to_string(drop.comm_type) + " with " + choice->refused;
      if (StandardHandlesCanBeTheLine()) return true;
      // A visit at a console window that nobody watches would leave the caller before a silent door.
      *err = *note +
             "; no line to the caller: the board must hand the door the caller's socket (a native socket door), "
             "or the command line must name the line (--line)";
      return false;
    case LineRequest::Kind::Stdio:
      return true;
    case LineRequest::Kind::Fd:
      *choice = ChooseLine(2, request.fd);
      if (choice->kind == LineKind::Stdio) *choice = ChooseLine(1, request.fd);
      if (choice->kind != LineKind::Stdio) return true;
      *err = "--line fd:" + std::to_string(request.fd) + ": descriptor " + std::to_string(request.fd) +
             " is not an open stream socket or terminal";
      return false;
    case LineRequest::Kind::Connect:
      choice->kind = LineKind::Socket;
      return true;
  }
  return false;
}

/// Opens the line the command line asks for as door.line (for a remote visit; the console for a local one), with
/// the telnet layer --telnet asks for when with_telnet. False with *err when the descriptor of fd:N is no line, or
/// when a connection cannot be made (a caller already gone: CarrierLost is set).
bool OpenRequestedLine(Door& door, const DoorArgs& parsed, const DropFile& drop, bool with_telnet, std::string* err) {
  LineChoice choice;
  if (!door.local) {
    std::string passed_over;
    if (!ChooseRequestedLine(parsed.line, drop, &choice, &passed_over, err)) return false;
    if (!passed_over.empty()) {
      // Served on standard input and output, as boards run native doors; the sysop may still want to know.
      AppendErrorEntry(door, 0, 0, passed_over + "; the caller is served on standard input and output");
    }
    if (parsed.line.kind == LineRequest::Kind::Connect &&
        !ConnectLine(parsed.line.host, parsed.line.port, kConnectTimeoutMs, &choice.fd, err)) {
      door.CarrierLost = true;
      *err = "--line connect: " + *err + "; the caller is taken as gone";
      return false;
    }
    choice.owned = parsed.line.kind == LineRequest::Kind::Connect;
  }
  std::unique_ptr<Line> line = OpenLine(choice, door.clock);
  if (door.local || !with_telnet || parsed.telnet == TelnetMode::Off) {
    door.owned_line = std::move(line);
  } else {
    Line* carrier = line.get();
    door.owned_line = std::make_unique<TelnetLine>(carrier, parsed.telnet, std::move(line), door.clock);
  }
  door.line = door.owned_line.get();
  return true;
}

/// A door that ends at start-up is shown by no board: the caller is told in one plain line (no telnet is needed for
/// it) before the board takes them back. Boards redraw their menu over it, or stop reading the door's line, as soon
/// as the door exits, so the door waits until the line has left it and then for a key, at most
/// kNotSetUpWaitMs each; a hang-up ends the wait.
void TellCallerNotSetUp(Door& door, const DoorArgs& parsed) {
  if (door.local) return;
  std::string ignored;
  if (!door.line && !OpenRequestedLine(door, parsed, DropFile{}, false, &ignored)) return;
  if (door.line->Write(door.DoorShortName + kNotSetUpNotice) &&
      door.line->AwaitSent(door.clock->NowMs() + kNotSetUpWaitMs)) {
    char key;
    door.line->ReadByte(door.clock->NowMs() + kNotSetUpWaitMs, &key);
  }
  door.line->Release();
}

/// The descriptors that are, or may be, the caller's line: standard input and output, and the one --line fd:N or
/// DOOR32.SYS names.
std::vector<int> CallerLineFds(const DoorArgs& parsed, const DropFile& drop) {
  std::vector<int> fds = {STDIN_FILENO, STDOUT_FILENO};
  if (parsed.line.kind == LineRequest::Kind::Fd) fds.push_back(parsed.line.fd);
  if (drop.format == "DOOR32.SYS" && drop.comm_handle >= 0) fds.push_back(drop.comm_handle);
  return fds;
}

/// Records why the door cannot start in DFRAME.ERR, and says so on standard error unless that is the caller's line.
bool FailStart(Door& door, const std::vector<int>& caller_fds, const std::string& message, std::string* err) {
  AppendErrorEntry(door, 0, kStartFailedCode, message);
  if (door.local || !StderrIsCallersLine(caller_fds)) {
    WriteAll(STDERR_FILENO, std::string(door.DoorShortName.empty() ? "DOOR" : door.DoorShortName) + ": " + message +
                                "\n");
  }
  *err = message;
  return false;
}

}  // namespace

bool ParseDoorArgs(const std::vector<std::string>& args, DoorArgs* parsed, std::string* err) {
  *parsed = DoorArgs{};
  std::optional<std::string> connection;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      if (IsLocalWord(arg)) {
        parsed->local = true;
      } else if (parsed->config_path.empty()) {
        parsed->config_path = arg;
      }
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string option = arg.substr(0, equals);
    const auto known = std::find_if(std::begin(kOptions), std::end(kOptions),
                                    [&](const OptionSpec& spec) { return option == spec.name; });
    if (known == std::end(kOptions)) {
      *err = arg + ": unknown option (kaven --help lists them)";
      return false;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      *err = option + " needs a value: " + known->values;
      return false;
    }
    bool good = true;
    if (option == "--line") {
      good = ParseLineRequest(value, &parsed->line);
    } else if (option == "--telnet") {
      good = ParseTelnetMode(value, &parsed->telnet);
    } else if (option == "--drop-file") {
      parsed->drop_path = value;
      good = !value.empty();
    } else if (option == "--zmodem-escape") {
      good = value == "lines" || value == "controls";
      parsed->zmodem_escape_controls = value == "controls";
    } else {
      connection = value;
    }
    if (!good) {
      *err = option + " " + value + ": not " + known->values + known->hint;
      return false;
    }
  }
  if (parsed->config_path.empty()) {
    *err = "no configuration file named on the command line (kaven CONFIG-FILE [LOCAL])";
    return false;
  }
  // A board that does telnet for telnet callers only says which kind this caller is; SSH and RLogin carry no telnet.
  if (connection && UpperCased(*connection) != "TELNET") parsed->telnet = TelnetMode::Off;
  return true;
}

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
  DoorArgs parsed;
  std::string args_err;
  if (!ParseDoorArgs(args, &parsed, &args_err)) return FailStart(door, CallerLineFds({}, {}), args_err, err);
  const std::string& config_path = parsed.config_path;
  door.local = parsed.local;
  door.zmodem_escape_controls = parsed.zmodem_escape_controls;
  if (!door.clock) {
    door.owned_clock = Clock::CreateSystem();
    door.clock = door.owned_clock.get();
  }
  ToolkitConfig config;
  std::optional<TextItemReader> config_after;
  std::string read_err;
  if (!ReadToolkitConfig(config_path, &config, &config_after, &read_err)) {
    TellCallerNotSetUp(door, parsed);
    return FailStart(door, CallerLineFds(parsed, {}), read_err, err);
  }

  DropFile drop;
  if (!door.local) {
    std::string drop_err;
    if (!ReadDropFile(parsed.drop_path.empty() ? config.drop_path : parsed.drop_path, &drop, &drop_err)) {
      TellCallerNotSetUp(door, parsed);
      return FailStart(door, CallerLineFds(parsed, drop), drop_err, err);
    }
    if (drop.format == "GTUSER.BBS") {
      drop.com_port = config.gtuser_port;
      drop.node = config.gtuser_node;
    }
  }

  if (!door.line) {
    std::string line_err;
    if (!OpenRequestedLine(door, parsed, drop, true, &line_err)) {
      return FailStart(door, CallerLineFds(parsed, drop), line_err, err);
    }
  }
  if (!door.console) {
    door.owned_console = CreateSystemConsole(door.line, door.local);
    door.console = door.owned_console.get();
  }
  if (!door.programs) {
    door.owned_programs = CreateSystemPrograms(door.line, door.clock, PathInFolder(door.door_dir, kProgramLog));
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
