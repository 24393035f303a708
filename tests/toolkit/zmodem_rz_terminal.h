// A caller's terminal for Zmodem tests: lrzsz's rz behind a tap that records, delays, loses or hangs up; a line over
// its socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "door/door-toolkit/line.h"
#include "tools/telnet_peer.h"

struct RzTerminalOptions {
  /// The receiver starts only once a block-transfer request line (ending "<>" CR LF) has arrived; the request itself
  /// does not reach rz.
  bool start_on_request = false;
  int64_t start_after_ms = 0;   ///< then rz starts this much later; the door's bytes wait for it
  int64_t reply_delay_ms = 0;   ///< rz's first bytes reach the door this long after it started
  int64_t answer_delay_ms = 0;  ///< every later answer of rz's reaches the door this long after rz gave it
  size_t overrun_limit = 0;     ///< > 0: door bytes are lost while this many went out since the terminal last sent
  size_t hang_up_after = 0;     ///< > 0: the line drops once this many door bytes have arrived
  size_t stall_after = 0;       ///< > 0: the terminal stops reading once this many door bytes have arrived
  std::function<void()> on_stall;  ///< called (on the terminal's thread) when it stops reading
  /// Like RIPterm 1.54: a ZRQINIT that comes while the receiver runs is answered (rz sends a second ZRINIT), and the
  /// ZFILE frame after it is lost.
  bool loses_zfile_after_zrqinit = false;
  /// Like RIPterm 1.54: a ZSINIT never reaches rz; the terminal answers every one with its ZRINIT again, never ZACK.
  bool answers_zsinit_with_zrinit = false;
  /// Like SyncTERM: when the sender's opening reaches the terminal before its receiver has started on a request, the
  /// file is taken as an ordinary download and lands in this directory instead ("" = not modelled).
  std::string early_opening_directory;
  /// Like RIPterm 1.54: a file it has already is resumed at its length when that is no more than the new file's (old
  /// head + new tail; a same-size file stays as it was), and overwritten from 0 when it is longer, whatever the sender
  /// asks (sz -y changes nothing).
  bool resumes_existing_files = false;
  /// More options for rz: "-r" resumes a file it has already at its length (ZRPOS there), as a receiver recovering a
  /// broken transfer does; "-t" "N" waits N tenths of a second before it asks again.
  std::vector<std::string> rz_options;
  /// A board's link that turns every LF the door sends into CR LF.
  bool lf_to_crlf = false;
  /// A line that is not 8-bit clean: every byte the door sends loses its high bit.
  bool strips_high_bit = false;
  /// A board that converts its output to UTF-8: every byte above 0x7F the door sends arrives as two.
  bool converts_to_utf8 = false;
  /// A telnet line on which nobody doubles 0xFF: 0xFF and the byte after it vanish (0xFF 0xFF arrives as one 0xFF).
  bool eats_ff = false;
  /// > 0: a board that expands every TAB the door sends into this many blanks.
  int tab_blanks = 0;
  /// > 0: each byte the door sends has one bit flipped with this chance (seeded with noise_seed).
  double bit_error_rate = 0;
  /// > 0: a noisy line in the door's direction, seeded with noise_seed: this many faults, each a changed byte, a
  /// lost byte or a pause of up to 300 ms, spread over the session.
  int noise_faults = 0;
  uint32_t noise_seed = 1;
  /// > 0: once this many door bytes have arrived the caller cancels: eight CANs to the door, and rz is ended.
  size_t cancel_after = 0;
  /// Not empty: a receiver that freezes once freeze_after door bytes have arrived after the first of these bytes
  /// (a ZFILE header, say). It keeps reading the line but takes nothing in and, but for chatter, says nothing.
  std::string freeze_on;
  size_t freeze_after = 0;
  /// What the frozen receiver says again and again, every chatter_every_ms ("" = nothing).
  std::string chatter;
  int64_t chatter_every_ms = 1;
  /// The terminal's telnet: the door's bytes are decoded before anything else sees them, the terminal's are escaped.
  std::optional<TelnetPeerOptions> telnet;

  /// RIPterm 1.54 as measured: receiver on the request, its ZRINIT (flags 0x27, no ESCCTL) about 0.5 s later, the
  /// ZFILE lost after an unasked ZRQINIT, ZSINIT answered with ZRINIT, data lost past 12 KB without traffic back
  /// (it acknowledges each 1 KB subpacket that a window asks about, as rz does, but never within milliseconds: it
  /// takes about 0.11 s over each), and existing files resumed.
  static RzTerminalOptions RiptermLike();
};

/// A line that is only its descriptor, with bytes the door had already read.
struct FdLine : Line {
  explicit FdLine(int fd, std::string buffered = "") : fd_(fd), buffered_(std::move(buffered)) {}
  LineRead ReadByte(int64_t, char*) override { return LineRead::Hangup; }
  bool Write(std::string_view) override { return false; }
  bool Flush() override { return false; }
  std::string TakeBuffered() override { return std::move(buffered_); }
  int InputFd() const override { return fd_; }
  int OutputFd() const override { return fd_; }
  std::unique_ptr<LineStream> OpenStream() override { return fd_ < 0 ? nullptr : OpenConnectionStream(fd_, fd_); }

  int fd_;
  std::string buffered_;
};

/// Runs on its own thread from construction until the door hangs up (Join) or the terminal drops the line.
struct RzTerminal {
  RzTerminal(const std::string& directory, const RzTerminalOptions& options);
  ~RzTerminal();
  RzTerminal(const RzTerminal&) = delete;
  RzTerminal& operator=(const RzTerminal&) = delete;

  /// The door's end of the line (one socket for both directions).
  int DoorFd() const { return door_fd_; }
  /// Hangs up the door's end and waits for the tap to finish; then the fields below are final.
  void Join();

  std::string to_terminal_;   ///< every byte the door sent, in order (decoded, when the terminal speaks telnet)
  size_t before_reply_ = std::string::npos;  ///< to_terminal_.size() when the terminal's first byte left for the door
  int rz_status_ = -1;        ///< rz's exit status, -1 when it was killed or never ran
  std::chrono::steady_clock::time_point hung_up_at_;
  std::optional<TelnetPeer> telnet_;  ///< the terminal's telnet, when it speaks it

 private:
  void Run();
  bool StartRz(const std::string& directory);
  /// Waits (briefly) for rz to end after its input has; false when it did not.
  bool FinishRz();
  /// Takes the lost ZFILE out of the door's bytes (found within one read, as sz writes a frame at once).
  std::string LoseZfile(std::string bytes);
  /// Watches for ZFILE frames and treats an existing file of that name as RIPterm does (see resumes_existing_files).
  /// rz itself always writes the new file whole; the kept head goes back over it once rz has closed the file.
  std::string ResumeExistingFiles(std::string bytes);
  /// Puts the kept heads back, once rz is done with their files.
  void RestoreHeads();
  /// Takes each ZSINIT frame (header and data subpacket) out of the door's bytes and answers it with a ZRINIT.
  std::string AnswerZsinit(std::string bytes, std::string* to_door);
  /// The noisy line's faults on one read's bytes; a pause is set in *hold_until.
  std::string AddNoise(std::string bytes, std::chrono::steady_clock::time_point* hold_until);
  /// What a board's line that is not clean does to one read's bytes (converts_to_utf8 ... bit_error_rate).
  std::string ChangeOnTheLine(std::string bytes);
  uint32_t NextRandom();

  std::string directory_;
  RzTerminalOptions options_;
  int door_fd_ = -1;
  int line_fd_ = -1;
  int rz_fd_ = -1;
  int rz_pid_ = -1;
  bool zrqinit_seen_ = false;
  bool zfile_lost_ = false;
  bool losing_ = false;
  std::string rz_directory_;
  std::string zfile_carry_;
  uint32_t noise_state_ = 1;
  int faults_left_ = 0;
  bool ff_pending_ = false;  ///< a 0xFF the line ate ended the last read: the next byte goes with it
  size_t frozen_at_ = std::string::npos;  ///< to_terminal_.size() from which the receiver freezes  ///< a ZFILE frame whose data subpacket has not all arrived yet
  std::vector<std::pair<std::string, std::string>> kept_heads_;  ///< (path, the old bytes rz is to end up behind)
  std::thread thread_;
};
