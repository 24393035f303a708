// Sending a file by Zmodem: lrzsz's sz runs on pipes and the toolkit relays its bytes to and from the caller's line.
#pragma once

#include <string>

#include "door/door-toolkit/programs.h"

struct Clock;
struct Line;

/// Runs sz for send.path and relays both ways between it and line until it exits. Watches the carrier, SIGHUP and
/// SIGTERM and send.deadline_ms; on any of them sz is ended at once and the result says carrier_lost. sz's standard
/// error is appended to stderr_log ("" = nowhere). line's buffered output must have been flushed before.
ProgramResult SendZmodemOverLine(Line& line, Clock& clock, const ZmodemSend& send, const std::string& stderr_log);
