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
