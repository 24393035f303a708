// Sending files by Zmodem over the caller's line: the door's own sender (zmodem_sender.h) driven on the line's
// stream (Line::OpenStream).
#pragma once

#include <string>

#include "door/door-toolkit/programs.h"

struct Clock;
struct Line;

/// Sends send.paths in one session over line, through the line's telnet layer (Line::Telnet), reading what the
/// terminal answers. With send.after_block_request nothing goes out before the terminal's ZRINIT, and a terminal with
/// none by send.zrinit_deadline_ms gets nothing (the result's error says why); otherwise the session opens with "rz"
/// CR and ZRQINIT. The session may go send.idle_limit_ms without progress: a terminal that is silent or takes nothing
/// further that long, on a line that still takes bytes, fails the send (the error says which); send.deadline_ms (the
/// time left), SIGHUP, SIGTERM, a lost carrier or a line that takes nothing for send.idle_limit_ms end it at once
/// (carrier_lost). Every abnormal end cancels the terminal's receiver. One line per session goes to log_path ("" =
/// none): node, files, file bytes confirmed and bytes on the line, seconds, how it ended, and what the line was found
/// to do with its cure. line's buffered output must have been flushed before, and SIGPIPE ignored
/// (InstallHangupSignals). result.delivered lists the paths the terminal took whole (from no further than their
/// send.resume_limits), result.resumed those it took the rest of from further. Not ran, with the reason in error, for
/// a line without a stream.
ProgramResult SendZmodemOverLine(Line& line, Clock& clock, const ZmodemSend& send, const std::string& log_path);
