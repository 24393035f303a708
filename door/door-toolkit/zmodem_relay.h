// Sending a file by Zmodem: lrzsz's sz runs on pipes and the toolkit relays its bytes to and from the caller's line.
#pragma once

#include <string>

#include "door/door-toolkit/programs.h"

struct Clock;
struct Line;

/// Runs sz for send.paths in one session (binary, control characters escaped, a 4096-byte window, -y with
/// send.overwrite) and relays both ways between it and line until it exits, through the line's telnet layer
/// (Line::Telnet); the terminal's ZRINIT reaches sz asking for the escaping, so sz sends no ZSINIT. With
/// send.after_block_request sz's opening "rz" CR and ZRQINIT are held back until the terminal's ZRINIT; a terminal
/// with none by send.zrinit_deadline_ms gets nothing, and the result's error says why. Watches the carrier, SIGHUP
/// and SIGTERM, send.deadline_ms and send.idle_limit_ms (no byte to or from the caller for that long); on any of them
/// sz is ended at once and the result says carrier_lost. sz's standard error is appended to stderr_log ("" =
/// nowhere). line's buffered output must have been flushed before, and SIGPIPE ignored (InstallHangupSignals). Not
/// ran, with the reason in error, for a line without descriptors or without sz.
ProgramResult SendZmodemOverLine(Line& line, Clock& clock, const ZmodemSend& send, const std::string& stderr_log);
