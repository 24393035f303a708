// The line seam: the caller's connection as the door sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

enum class LineRead { Byte, TimedOut, Hangup };

struct Line {
  virtual ~Line() = default;

  /// Waits, at most until deadline_ms on the Clock's timeline, for one byte from the caller. Bytes that arrived
  /// before the call are returned first. Hangup for every way a caller can vanish (end of file, read error, hang-up,
  /// lost DCD, SIGHUP or SIGTERM received).
  virtual LineRead ReadByte(int64_t deadline_ms, char* byte) = 0;

  /// Queues bytes for the caller. False once the carrier is gone.
  virtual bool Write(std::string_view bytes) = 0;

  /// Sends everything queued. False once the carrier is gone.
  virtual bool Flush() = 0;

  /// Drops the input that has arrived and not been read yet.
  virtual void DiscardInput() = 0;

  /// Bytes already taken from the connection but not yet read; handed to a program that takes the line over.
  virtual std::string TakeBuffered() = 0;

  /// The connection's descriptors, for relaying a program's input and output; -1 for lines without one.
  virtual int InputFd() const = 0;
  virtual int OutputFd() const = 0;

  /// Hands the connection back as it was found (terminal settings restored), without closing or hanging up.
  virtual void Release() {}
};

struct Clock;

enum class LineKind {
  Stdio,   ///< standard input and output: a pty or socket the board set up
  Socket,  ///< an inherited socket (DOOR32.SYS comm type 2)
  Serial,  ///< an inherited serial terminal (DOOR32.SYS comm type 1); carrier is DCD
};

struct LineChoice {
  LineKind kind = LineKind::Stdio;
  int fd = -1;  ///< the inherited descriptor; -1 for stdio
};

/// DOOR32.SYS's comm type and handle taken as a hint: the handle is used only when it really is an open socket
/// (type 2) or terminal (type 1); anything else is standard input and output.
LineChoice ChooseLine(int comm_type, int handle);  // line-posix.cc

/// Opens the chosen line on clock's timeline. A terminal is switched to raw mode until Release; SIGHUP and SIGTERM
/// must have been installed (signals.h) for the waits to notice them.
std::unique_ptr<Line> OpenLine(const LineChoice& choice, Clock* clock);  // line-posix.cc
