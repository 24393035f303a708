// The line seam: the caller's connection as the door sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct TelnetFilter;

enum class LineRead { Byte, TimedOut, Hangup };

/// The connection's bytes moved directly, for a protocol that streams (Zmodem): no buffering of the Line's own and
/// no waiting in a read or a write. For as long as it exists, nothing else uses the line.
struct LineStream {
  enum class Io { Done, Again, Failed };
  virtual ~LineStream() = default;
  /// Hands the connection what it takes now from the front of *pending (erased from it): Done when all of it was
  /// taken, Again when the rest must wait, Failed once the caller is gone.
  virtual Io WriteSome(std::string* pending) = 0;
  /// Appends what has arrived, without waiting: Again when nothing had, Failed at the end of the connection.
  virtual Io ReadSome(std::string* into) = 0;
  /// Waits at most timeout_ms until bytes may have arrived, the connection may take more (when for_write), or a
  /// hang-up signal comes.
  virtual void Wait(bool for_write, int64_t timeout_ms) = 0;
};

struct Line {
  virtual ~Line() = default;

  /// Waits, at most until deadline_ms on the Clock's timeline, for one byte from the caller. Bytes that arrived
  /// before the call are returned first. Hangup for every way a caller can vanish (end of file, read error, hang-up,
  /// lost DCD, SIGHUP or SIGTERM received).
  virtual LineRead ReadByte(int64_t deadline_ms, char* byte) = 0;

  /// Queues bytes for the caller. False once the carrier is gone.
  virtual bool Write(std::string_view bytes) = 0;

  /// Sends everything queued. False once the carrier is gone; a caller who takes no byte for the stall limit, or
  /// whose bytes are still not out at the deadline, is gone too (LimitWrites).
  virtual bool Flush() = 0;

  /// Sends everything queued, then waits, at most until deadline_ms on the Clock's timeline, until it has left this
  /// end: the send queue of a terminal or socket is empty (a board that stops reading when the door exits would lose
  /// what is still queued). False once the carrier is gone.
  virtual bool AwaitSent(int64_t /*deadline_ms*/) { return Flush(); }

  /// How long a send may wait for the caller to take bytes: stall_limit_ms without any taken, or until deadline_ms
  /// on the Clock's timeline. No limit until called.
  virtual void LimitWrites(int64_t /*stall_limit_ms*/, int64_t /*deadline_ms*/) {}

  /// Bytes already taken from the connection but not yet read; handed to a program that takes the line over.
  virtual std::string TakeBuffered() = 0;

  /// What has arrived and not been read yet (up to 64 KB of it), taken without waiting and without sending anything
  /// queued.
  virtual std::string TakeArrived() { return TakeBuffered(); }

  /// The connection's descriptors (on Windows its handle), watched for a hang-up while a program runs; -1 for lines
  /// without one.
  virtual int InputFd() const = 0;
  virtual int OutputFd() const = 0;

  /// The connection for a streaming protocol, after the Line's own bytes have been flushed; nullptr for a line
  /// without one. The line is used again only once the stream is gone.
  virtual std::unique_ptr<LineStream> OpenStream() { return nullptr; }

  /// Hands the connection back as it was found (terminal settings restored), without closing or hanging up.
  virtual void Release() {}

  /// The telnet layer the bytes of OpenStream must pass through; nullptr when bytes go as they are.
  virtual TelnetFilter* Telnet() { return nullptr; }

  /// Waits, at most until deadline_ms, for the line's own negotiations (telnet BINARY) to end, so that a transfer
  /// starts on an agreed path; what the caller sends meanwhile stays buffered. False once the carrier is gone.
  virtual bool AwaitOptions(int64_t /*deadline_ms*/) { return true; }
};

struct Clock;

enum class LineKind {
  Stdio,   ///< standard input and output: a pty or socket the board set up
  Socket,  ///< a stream socket: inherited (DOOR32.SYS comm type 2, --line fd:N) or the door's own connection
  Serial,  ///< an inherited terminal (DOOR32.SYS comm type 1, --line fd:N); on a serial line carrier is DCD
};

struct LineChoice {
  LineKind kind = LineKind::Stdio;
  int fd = -1;  ///< the inherited descriptor; -1 for stdio
  bool owned = false;  ///< the door's own connection (connect:), closed with the line; an inherited one never is
  std::string refused = {};  ///< why the handle named was not taken, in the system's words; "" when none was named
};

/// DOOR32.SYS's comm type and handle taken as a hint: the handle is used only when it really is an open socket
/// (type 2) or terminal (type 1, POSIX only); anything else is standard input and output, with refused saying what
/// the handle was instead (for a handle of 0 or more; on Windows also for none, type 2 naming no handle).
LineChoice ChooseLine(int comm_type, int handle);  // line-posix.cc, line-windows.cc

/// True when standard input and output can carry a caller the board did not otherwise hand over: always on POSIX
/// (boards run native doors so); on Windows only when standard input is a socket, since otherwise they are a
/// console nobody watches.
bool StandardHandlesCanBeTheLine();  // line-posix.cc, line-windows.cc

/// True when host is a numeric IPv4 or IPv6 address (no brackets).
bool IsNumericAddress(const std::string& host);  // line-posix.cc, line-windows.cc

/// Connects to host:port within timeout_ms (no name is looked up: host is numeric, or "localhost"); *fd is then the
/// connection. False with *err for a refused or unreachable connection, the time running out, or SIGHUP/SIGTERM.
bool ConnectLine(const std::string& host, const std::string& port, int64_t timeout_ms, int* fd,
                 std::string* err);  // connect_line.cc

/// A stream on a connection's own descriptors (on Windows one socket handle for both), for lines of their own.
std::unique_ptr<LineStream> OpenConnectionStream(int in_fd, int out_fd);  // line-posix.cc, line-windows.cc

/// Opens the chosen line on clock's timeline. A terminal is switched to raw mode until Release; SIGHUP and SIGTERM
/// must have been installed (signals.h) for the waits to notice them.
std::unique_ptr<Line> OpenLine(const LineChoice& choice, Clock* clock);  // line-posix.cc, line-windows.cc
