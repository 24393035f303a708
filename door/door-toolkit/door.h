// The door toolkit: the operations and globals the door reaches its caller through.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_items.h"
#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/console.h"
#include "door/door-toolkit/line.h"
#include "door/door-toolkit/programs.h"
#include "door/door-toolkit/telnet.h"

/// The ten display integers of DoorSend, in the table's order. All zero: the text goes out byte for byte.
struct SendStyle {
  int fg = 0;
  int bg = 0;
  int blink = 0;
  int beep = 0;
  int row = 0;     ///< 0 = where the cursor is
  int column = 0;  ///< 0 = where the cursor is
  int new_line = 0;
  int centre = 0;     ///< 1 centres on an 80-column line
  int text_case = 0;  ///< 1 upper-cases, -1 lower-cases
  int colour_codes = 0;  ///< non-zero: pipe codes "|00".."|23" in the text change colour
};

/// The arguments of DoorInput, in the table's order.
struct InputSpec {
  int max_length = 1;
  int32_t timeout_s = 0;  ///< 0 = no time-out of its own
  int input_fg = 0;
  int input_bg = 0;
  int auto_end = 0;  ///< 1: the answer ends by itself at max_length characters
  std::string prompt;
  int prompt_fg = 0;
  int prompt_bg = 0;
  int prompt_row = 0;
  int prompt_column = 0;
  int echo = 0;
  /// true: a Zmodem hex header also ends the wait (TransferClosed tells): the terminal was still in a transfer when
  /// the screen went out, and may have read the screen as Zmodem bytes.
  bool end_at_transfer_close = false;
  /// When the caller's silence began, for a prompt asked again each time its wait runs out: the inactivity limit
  /// then counts from there, not from this wait's start. -1: from this wait's start.
  int64_t idle_since_ms = -1;
};

/// What --line asks for as the caller's line.
struct LineRequest {
  enum class Kind {
    FromDropFile,  ///< not asked: DOOR32.SYS's socket or terminal when it really is one, otherwise stdio
    Stdio,         ///< "stdio"
    Fd,            ///< "fd:N": an inherited socket or terminal
    Connect,       ///< "connect:HOST:PORT": a connection the door makes to a board that listens for it
  };
  Kind kind = Kind::FromDropFile;
  int fd = -1;
  std::string host;  ///< a numeric IPv4 or IPv6 address (without brackets), or "localhost"
  std::string port;
};

/// The door's command line, after the program's name.
struct DoorArgs {
  std::string config_path;
  std::string drop_path;  ///< "--drop-file PATH": the drop file or its folder, in place of configuration line 1
  bool local = false;  ///< "LOCAL": a test visit at the console, which is then the line whatever --line says
  LineRequest line;
  TelnetMode telnet = TelnetMode::Off;
  bool zmodem_escape_controls = false;  ///< "--zmodem-escape controls" (the default is "lines")
};

/// The first word that is not "LOCAL" (any case) or an option is the configuration file; "--line VALUE",
/// "--telnet VALUE", "--connection TYPE", "--drop-file PATH" and "--zmodem-escape lines|controls" (or
/// "--line=VALUE") may come anywhere. With
/// --connection, --telnet applies only when TYPE is "Telnet" (any case): a board's connection-type code says so per
/// caller. False with *err naming the option and what it takes, for a bad or missing value, an unknown option, or no
/// configuration file.
bool ParseDoorArgs(const std::vector<std::string>& args, DoorArgs* parsed, std::string* err);

struct Door {
  // Globals the door sets before DoorStart.
  std::string DoorTitle;
  std::string DoorShortName;
  std::string DoorVersion;

  // Globals DoorStart fills.
  std::string CallerName;
  int ComPort = 0;
  bool ExitOnCarrierLoss = true;  ///< the toolkit itself ends the program (status 1) when the carrier drops
  bool CarrierLost = false;
  std::string InputAnswer;
  std::string InputBeforeTimeout;  ///< what DoorInput had read when its time-out ran out; "" otherwise
  bool TransferClosed = false;     ///< the last DoorInput dropped a Zmodem header: the terminal closed a transfer

  // What the drop file and start-up told.
  bool local = false;     ///< a local visit: the console is the line
  /// Zmodem sends escape every control byte, not only those a line needs (--zmodem-escape controls).
  bool zmodem_escape_controls = false;
  bool ansi = false;      ///< set by DoorDetectAnsi
  int node = 0;           ///< 0 when the drop file holds none
  std::string board_name;
  std::string sysop_name;
  std::string door_dir;   ///< where DFRAME.ERR and the toolkit's log go
  int64_t time_left_deadline_ms = std::numeric_limits<int64_t>::max();  ///< on clock's timeline
  int64_t inactivity_limit_ms = 5 * 60 * 1000;

  // The seams. DoorStart fills them with the real ones (owned below); tests point them at fakes.
  Line* line = nullptr;
  Clock* clock = nullptr;
  Console* console = nullptr;
  Programs* programs = nullptr;

  // Owned real seams, and the toolkit's own state.
  std::unique_ptr<Clock> owned_clock;  ///< before the line: the line uses it until it is gone
  std::unique_ptr<Line> owned_line;
  std::unique_ptr<Console> owned_console;
  std::unique_ptr<Programs> owned_programs;
  int current_fg = -1;  ///< ANSI colours last sent (-1 unknown), so only changes go out
  int current_bg = -1;
  bool current_blink = false;
  bool pending_lf_skip = false;  ///< the last Enter was a CR: a following LF or NUL belongs to it
  std::deque<char> pending_keys;  ///< keys that arrived during DoorDetectAnsi's wait (a line's worth at most), read
                                  ///< before the line
};

/// What a caller is shown when the door cannot start for want of its configuration or drop file, after the door's
/// short name.
inline constexpr char kNotSetUpNotice[] = " is not set up for this node; please tell the sysop.\r\n";

/// Start-up: args are the command line's words after the program name (ParseDoorArgs); "LOCAL" makes a local visit,
/// which reads no drop file. Reads configuration lines 1 to 4 (and up to two numeric lines after them, port and node,
/// when the drop file is GTUSER.BBS), the drop file, opens the line (connecting first for --line connect:, at most
/// 20 s) with the telnet layer --telnet asks for, and fills the globals; *config_rest is left positioned after the
/// toolkit's lines. --drop-file names the drop file (or its folder) in place of line 1, so that one configuration
/// serves every node. Seams already set are kept, the others are made real. On failure *err says which file, option
/// or connection and what is wrong, an entry is added to DFRAME.ERR, the same text goes to standard error unless that
/// is the caller's line (StderrIsCallersLine), and nothing else is done, except that when the configuration or the
/// drop file cannot be read the caller is told so in one line (kNotSetUpNotice) on the line the command line asks
/// for, when that line can be opened: otherwise the board would take the caller back without a word. The door then
/// waits until the line has left it, then for a key, at most 10 s each (a hang-up ends the wait), as boards redraw
/// their menu, or stop reading the line, the moment the door exits. A connection that cannot be made is a caller
/// already gone: CarrierLost is set as well.
bool DoorStart(Door& door, const std::vector<std::string>& args, std::optional<TextItemReader>* config_rest,
               std::string* err);

/// Asks the caller's terminal for its cursor position; ANSI when it reports within 2 seconds, and the wait ends as
/// soon as it does. The report is consumed; keys typed meanwhile are kept for the next wait.
void DoorDetectAnsi(Door& door);

/// Clears the caller's screen (and the local one); the cursor goes home.
void DoorClear(Door& door, int bg);

void DoorSend(Door& door, std::string_view text, const SendStyle& style = {});

/// Ends the current line count times.
void DoorNewLines(Door& door, int count);

/// DoorInput's answer when its time ran out.
inline constexpr char kInputTimedOut[] = "-1";

/// Fills door.InputAnswer as the table says: "-1" on time-out (no line end); a line end after an echoed answer ended
/// by Enter or auto-end. Escape sequences, and Zmodem hex headers with their CR, are never part of an answer. Without
/// echo there is none: those waits are a terminal's own replies and clicks, and on a RIPscrip screen every line end
/// moves the text cursor, until the whole screen scrolls. A carrier lost, or the caller's time left or the inactivity
/// limit running out (the caller is told in one line), sets CarrierLost and returns at once with what was typed, no
/// line end.
void DoorInput(Door& door, const InputSpec& spec);

/// Drops what the caller has sent and the door has not read yet (keys typed ahead, a late reply, what a transfer left
/// on the line), without sending what is queued: the next wait then reads only what comes after the output queued so
/// far. An LF or NUL that follows a dropped CR still belongs to it.
void DoorDiscardInput(Door& door);

enum class DoorRead { Byte, TimedOut, Ended };  ///< Ended: the caller is gone or out of time; CarrierLost is set

/// One byte from the caller as it came, for replies that are read byte by byte, waiting at most until deadline_ms
/// (the clock's timeline) after flushing output. The caller's time left is watched as in DoorInput. An LF or NUL right
/// after a CR belongs to it, as DoorInput takes them, and is left out, also when the CR was read by DoorInput.
DoorRead DoorReadByte(Door& door, int64_t deadline_ms, char* byte);

enum class DoorWait { Again, Ended, GaveUp };

/// Between two tries at something another process holds (a lock): flushes output, pauses pause_ms on the clock and
/// says whether to try again. Ended (CarrierLost set) when the caller is gone, SIGHUP or SIGTERM came, or the caller's
/// time ran out (the caller is told in one line); GaveUp once limit_ms on the clock's timeline has passed.
DoorWait DoorWaitToRetry(Door& door, int64_t limit_ms, int64_t pause_ms);

/// " Press (ENTER) to Continue " and one key.
void DoorPause(Door& door);

/// Local-only text for the sysop on a row of the local screen (see Console::ShowLocal).
void DoorLocal(Door& door, int row, std::string_view text);

/// Runs a program (never a shell) in directory after flushing output; CarrierLost is tested when it returns. A caller
/// who hangs up meanwhile ends it at once; one who runs out of time ends it and is told so (CarrierLost); it is given
/// up, as failed, after as long as a caller may sit idle.
ProgramResult DoorRun(Door& door, const std::vector<std::string>& argv, const std::string& directory);

/// Sends a file by Zmodem over the caller's line after flushing output, within the caller's time left; every wait for
/// the terminal lasts DoorTransferPatienceMs, and a terminal silent that long is a caller gone. On a telnet line it
/// first waits up to 2 s for BINARY to be agreed or refused both ways (refused, the send goes out escaped). A caller
/// lost meanwhile sets CarrierLost; the result's delivered lists the files the terminal took whole.
ProgramResult DoorSendFile(Door& door, const std::string& path, bool after_block_request);

/// How long a terminal may take to act before or after a transfer: as long as a caller may sit idle, and never less
/// than half a minute, as terminals pause around a transfer (SyncTERM waits 5 s for a key and reads nothing meanwhile).
int64_t DoorTransferPatienceMs(const Door& door);

/// DoorSendFile for several files in one Zmodem session, in order; overwrite asks the receiver to replace files it
/// already has (ZmodemSend::overwrite); resume_limits are ZmodemSend's.
ProgramResult DoorSendFiles(Door& door, const std::vector<std::string>& paths, bool after_block_request, bool overwrite,
                            const std::vector<uint64_t>& resume_limits = {});

/// Hands the caller back: flushes, restores the line, leaves the drop file, does not hang up. Returns the program's
/// exit status (0); only main exits.
int DoorExit(Door& door, char mode);

/// Reports an error: on the local screen (see CreateSystemConsole: never the caller's) and as one line in DFRAME.ERR
/// (date, time, door name, line, code, text); the line is released. Returns the program's non-zero exit status.
int DoorError(Door& door, int line, int code, std::string_view text);

/// One DFRAME.ERR line: date, time, door name, line, code and the text, ended by CR LF.
std::string ErrorFileEntry(const LocalTime& when, std::string_view door_name, int line, int code,
                           std::string_view text);
