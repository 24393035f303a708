// The program seam: running outside programs (the archiver), never through a shell, and sending files by Zmodem.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

struct ProgramResult {
  bool ran = false;           ///< the program was started and waited for
  int exit_status = -1;       ///< its exit status; 128 + the signal when a signal ended it
  bool carrier_lost = false;  ///< the caller vanished (or ran out of time) while it ran, and it was ended
  std::string error;          ///< why it could not be started, when !ran; why it was given up, when it ran
  std::vector<std::string> delivered;  ///< a Zmodem send: the paths the receiver took whole, in order
  /// A Zmodem send: the paths the receiver took the rest of from further than their resume limit, in order: its
  /// copies are not known whole.
  std::vector<std::string> resumed;
  std::vector<std::string> refused;  ///< a Zmodem send: the paths the receiver passed over (ZSKIP), in order

  bool Succeeded() const { return ran && exit_status == 0 && !carrier_lost; }
};

struct ZmodemSend {
  /// The files to send, in order, in one Zmodem session; each goes under its own name, without its directory.
  std::vector<std::string> paths;
  bool after_block_request = false;  ///< a RIPscrip block-transfer request was just sent: nothing goes out before
                                     ///< the terminal's ZRINIT (no "rz" CR, no ZRQINIT)
  int64_t deadline_ms = std::numeric_limits<int64_t>::max();  ///< the caller's time left, on the Clock's timeline
  /// When a terminal that has not started its receiver yet (no ZRINIT) is given up on.
  int64_t zrinit_deadline_ms = std::numeric_limits<int64_t>::max();
  /// Asks the receiver to replace a file it already has (ZMCLOB) rather than skip it; not every one honours it.
  bool overwrite = false;
  /// Every wait for the terminal within the session lasts this long; a line that takes no byte for this long is gone.
  int64_t idle_limit_ms = std::numeric_limits<int64_t>::max();
  /// Escape every control byte, for a line that changes some of them (--zmodem-escape controls).
  bool escape_controls = false;
  /// Beside paths (empty: all 0): the most the terminal may already hold of each file for its copy to count as the
  /// file delivered (ZmodemFile::resume_limit).
  std::vector<uint64_t> resume_limits;
  int node = 0;  ///< named in the session's log line (0: none known)
};

struct Programs {
  virtual ~Programs() = default;
  /// Runs argv[0] (found on PATH) with argv in directory and waits for it. Its standard output and error go to the
  /// toolkit's log file or nowhere, never to the caller's line.
  /// A caller who hangs up meanwhile ends it (carrier_lost); at deadline_ms on the Clock's timeline it is given up.
  virtual ProgramResult Run(const std::vector<std::string>& argv, const std::string& directory,
                            int64_t deadline_ms) = 0;
  /// Sends files to the caller by Zmodem, with the door's own sender on the line.
  virtual ProgramResult SendZmodem(const ZmodemSend& send) = 0;
};

struct Clock;
struct Line;

/// The real seam: programs run in a process group (a job) of their own; Zmodem sends go out on line
/// (SendZmodemOverLine). stderr_log is the file programs' diagnostics and each Zmodem session's line are appended to
/// ("" = nowhere).
std::unique_ptr<Programs> CreateSystemPrograms(Line* line, Clock* clock,
                                               std::string stderr_log);  // programs.cc
