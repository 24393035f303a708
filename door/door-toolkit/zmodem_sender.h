// The door's Zmodem sender: a state machine fed the receiver's bytes and the time, handing bytes for the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

/// One file of a session as ZFILE announces it.
struct ZmodemFile {
  std::string name;  ///< without its directory
  uint64_t size = 0;
  int64_t mtime = 0;  ///< seconds since 1970
  unsigned mode = 0100644;
  /// The most the receiver may already hold of the file for its copy to count as the file sent: what the door knows
  /// to be the start of this file on the terminal (the first byte sent just before, for a changed icon). A receiver
  /// that resumes further gets the rest, but its copy is not known whole (ZmodemFileOutcome::Resumed).
  uint64_t resume_limit = 0;
};

/// Where the sender's file bytes come from; the driver reads the disk, tests hand strings.
struct ZmodemFileSource {
  virtual ~ZmodemFileSource() = default;
  /// Up to max bytes of file index from offset, appended to *out; false when the file cannot be read.
  virtual bool Read(size_t index, uint64_t offset, size_t max, std::string* out) = 0;
};

struct ZmodemSenderOptions {
  /// An ordinary download: the session opens with "rz" CR and ZRQINIT. Otherwise (after a block-transfer request)
  /// nothing goes out before the terminal's own ZRINIT.
  bool open_with_rz = false;
  bool overwrite = false;        ///< ZFILE asks the receiver to replace a file it has (ZMCLOB)
  bool escape_controls = false;  ///< escape every control byte, as though the receiver asked for ESCCTL
  /// Unacknowledged data the sender allows at first when the receiver streams: terminals that cannot hold a sender
  /// back over TCP lose data past a few KB without traffic back. It doubles (up to 64 times) each time it held the
  /// sender back for no more than a millisecond, and falls back on a rewind. 0 = no limit.
  size_t window = 4096;
  size_t subpacket = 1024;  ///< data bytes in one subpacket
  /// The first ZRINIT is awaited until then (the Clock's timeline).
  int64_t zrinit_deadline_ms = std::numeric_limits<int64_t>::max();
  /// How long the session may go without progress (a file's bytes taken further, the next file, the close),
  /// whatever the receiver says meanwhile: as long as a caller may sit idle, so that a terminal's own dialog is
  /// waited out.
  int64_t patience_ms = std::numeric_limits<int64_t>::max();
  /// The caller's time left: at that moment the receiver is cancelled.
  int64_t deadline_ms = std::numeric_limits<int64_t>::max();
  /// Rewinds (ZRPOS, ZNAK) one file may take in a row, with the receiver holding no more of it, before the session
  /// is given up.
  int max_errors = 12;
};

enum class ZmodemEnd {
  Running,
  Completed,          ///< every file went through or was skipped, and the session closed
  NoReceiver,         ///< no ZRINIT by the deadline: nothing of a file went out
  ReceiverCancelled,  ///< five CANs, ZABORT, ZFERR or an early ZFIN from the receiver
  ReceiverSilent,     ///< the receiver said nothing for the whole patience, though the line took the sender's bytes
  NoProgress,         ///< the receiver talked for the whole patience, but took nothing further
  TooManyErrors,      ///< a file took more rewinds than allowed
  TimeUp,             ///< the caller's time ran out
  FileUnreadable,     ///< a file could not be read on the way
  CallerGone,         ///< the driver cancelled: hang-up, a stalled line
};

/// The text a log gives for each end ("completed", "the receiver cancelled", ...).
std::string ZmodemEndText(ZmodemEnd end);

enum class ZmodemFileOutcome {
  NotSent,
  Delivered,  ///< the receiver took it whole, or from no further than its resume_limit
  Skipped,    ///< the receiver refused it (ZSKIP)
  Resumed,    ///< the receiver took the rest of it from further than its resume_limit: its copy is not known whole
};

/// What the line does to the sender's bytes, as told apart from what the receiver rejected and what it accepted.
enum class ZmodemLineFault {
  None,
  HighBytesChanged,  ///< bytes above 0x7F are changed (a board converting output to UTF-8, or stripping bit 8)
  FfEaten,           ///< 0xFF goes with the byte after it (a telnet line on which nobody doubles 0xFF)
  ControlsChanged,   ///< control bytes are changed (TAB expanded into blanks, FF, CR NUL)
  Noise,             ///< errors that come and go: a noisy line
};

/// The fault, its cause and its cure, for the door's own log; cured: the sender escaped around it in the session.
std::string ZmodemLineFaultText(ZmodemLineFault fault, bool cured);
/// The same in one short clause ("the line changes ..."), for the caller's log.
std::string ZmodemLineFaultBrief(ZmodemLineFault fault);

/// Bytes go to the receiver only through the out parameters, in order. Once it has ended (Ended()) it sends nothing
/// more and ignores what comes.
struct ZmodemSender {
  ZmodemSender(std::vector<ZmodemFile> files, ZmodemFileSource* source, const ZmodemSenderOptions& options,
               int64_t now_ms, std::string* out);

  /// Bytes from the receiver; answers go to *out.
  void Receive(std::string_view bytes, int64_t now_ms, std::string* out);
  /// Time passes and the line has room: appends up to about room bytes of data to *out (a header always whole).
  void Pump(int64_t now_ms, size_t room, std::string* out);
  /// Ends the session from outside (CallerGone, TimeUp): the receiver is cancelled.
  void Cancel(ZmodemEnd why, std::string* out);

  /// When Pump next has something to do unless bytes come first; max() = nothing but bytes.
  int64_t WakeMs() const;
  bool Ended() const { return end_ != ZmodemEnd::Running; }
  ZmodemEnd End() const { return end_; }
  const std::vector<ZmodemFileOutcome>& Outcomes() const { return outcomes_; }
  /// File bytes the receiver has taken, over the files it took and the one under way up to its last acknowledgement.
  uint64_t BytesConfirmed() const;
  /// File bytes sent again for offsets sent before (rewinds and lost acknowledgements).
  uint64_t BytesResent() const { return bytes_resent_; }
  /// What the line was found to do to the sender's bytes: a fault the sender escaped around (LineFaultCured), or
  /// once the session has ended on too many errors, what they came from.
  ZmodemLineFault LineFault() const { return line_fault_; }
  bool LineFaultCured() const { return line_fault_cured_; }

 private:
  enum class State {
    AwaitZrinit,   ///< before the session
    AwaitZfileReply,
    Streaming,     ///< data subpackets go out as room and the window allow
    AwaitAck,      ///< a ZCRCW or the window waits for the receiver's ZACK
    AwaitEofReply,
    AwaitFin,
  };
  struct Header {
    int type = -1;
    unsigned char data[4] = {};
    uint32_t Position() const;
  };
  /// The bytes of a frame that went on the line as they are, of the kinds a line may change.
  struct WireBytes {
    bool high = false;      ///< 0x80 to 0xFE
    bool ff = false;        ///< 0xFF
    uint32_t controls = 0;  ///< one bit for each of 0x00 to 0x1F
    void Add(const WireBytes& other);
  };
  /// A data subpacket on its way: the file offsets it carries and what it put on the line.
  struct InFlight {
    uint64_t start = 0, end = 0;
    WireBytes wire;
  };
  /// A change of escaping tried on a frame the receiver rejected again and again, to learn what the line changes.
  enum class Probe { None, Ff, Controls };

  void Feed(char c, int64_t now_ms, std::string* out);
  void OnHeader(const Header& header, int64_t now_ms, std::string* out);
  void StartFile(int64_t now_ms, std::string* out);
  void NextFile(ZmodemFileOutcome outcome, int64_t now_ms, std::string* out);
  void StartData(uint64_t offset, int64_t now_ms);
  void SendSubpackets(size_t room, int64_t now_ms, std::string* out);
  bool CountError(std::string* out);
  /// The receiver holds at least this much of the file: progress when it is more than before.
  void Held(uint64_t at, int64_t now_ms);
  /// A frame (key: its offset, or kZfileKey) the receiver rejected, with what it put on the line.
  void Rejected(uint64_t key, const WireBytes& wire);
  /// The receiver accepted what it put on the line (and, for key, the frame a probe went with).
  void Accepted(const WireBytes& wire, uint64_t key);
  /// The subpackets in flight up to at were accepted; the one at at, when rejected, was (and the rest are gone).
  void DataAnswered(uint64_t at, bool rejected);
  void StartProbe(const WireBytes& wire);
  void EndProbe(bool helped);
  /// What the session's many errors came from.
  ZmodemLineFault FaultOfErrors() const;
  void AnswerZcrc(uint32_t asked, std::string* out);
  /// Too many errors: the session ends, and what they came from is named.
  void GiveUp(std::string* out);
  static WireBytes Scan(std::string_view wire);
  void Finish(ZmodemEnd end, bool cancel, std::string* out);
  void Wait(State state, int64_t now_ms);

  void HexHeader(int type, const unsigned char data[4], std::string* out) const;
  void BinaryHeader(int type, const unsigned char data[4], std::string* out) const;
  void Subpacket(std::string_view data, char frame_end, std::string* out) const;
  /// The CRC of body then tail, in the frames' width, escaped.
  void AppendCrc(std::string_view body, std::string_view tail, std::string* out) const;
  void Escape(std::string_view bytes, std::string* out) const;

  std::vector<ZmodemFile> files_;
  ZmodemFileSource* source_;
  ZmodemSenderOptions options_;
  std::vector<ZmodemFileOutcome> outcomes_;
  ZmodemEnd end_ = ZmodemEnd::Running;
  State state_ = State::AwaitZrinit;
  int64_t progress_ms_ = 0;  ///< when the session last made progress (or began)
  int64_t heard_ms_ = 0;     ///< when the receiver last sent a sound header
  int64_t resend_at_ms_ = std::numeric_limits<int64_t>::max();
  int64_t retry_ms_ = 0;     ///< the wait before the next resend: doubles while the receiver says nothing
  uint64_t session_bytes_ = 0;  ///< the sizes of all the files: the most that lost acknowledgements send again
  uint64_t bytes_resent_ = 0;
  uint64_t timed_resent_ = 0;   ///< of which sent again because the receiver said nothing

  // What the receiver told in its ZRINIT.
  bool crc32_ = false;
  bool full_duplex_ = true;
  bool overlapped_io_ = true;
  size_t receiver_buffer_ = 0;
  size_t window_;
  int64_t stalled_ms_ = 0;  ///< when the window last held the sender back
  unsigned char escape_[256] = {};  ///< 1: always escaped; 2: escaped after '@' (either high bit)
  mutable unsigned char last_sent_ = 0;

  size_t file_ = 0;
  uint64_t position_ = 0;       ///< next file byte to send
  uint64_t acknowledged_ = 0;   ///< the receiver has this much of the file
  uint64_t frame_start_ = 0;    ///< where the current ZDATA frame began
  bool frame_open_ = false;     ///< a ZDATA frame goes on: the next subpacket needs no header
  uint64_t furthest_sent_ = 0;  ///< of this file
  uint64_t since_query_ = 0;    ///< data bytes since the last ZCRCQ
  uint64_t data_start_ = 0;     ///< the lowest offset this file's data began at (its first ZRPOS, or a rewind below)
  uint64_t held_ = 0;           ///< the most of this file the receiver is known to hold
  bool resumed_ = false;        ///< data_start_ is past the file's resume_limit
  uint64_t bytes_confirmed_ = 0;
  int errors_ = 0;              ///< rewinds of this file since the receiver last held more of it
  int answers_ = 0;             ///< ZCRC and ZCHALLENGE answers for this file
  std::vector<std::pair<uint64_t, uint32_t>> crcs_;  ///< this file's CRCs answered, by length
  int zfile_sends_ = 0;
  int64_t zfile_sent_ms_ = 0;
  bool zfile_questioned_ = false;  ///< the receiver has asked again since the ZFILE went
  bool zfile_zrinit_ = false;      ///< ... with a ZRINIT
  WireBytes zfile_wire_;           ///< what the last ZFILE frame put on the line
  int fin_sends_ = 0;
  std::string chunk_;

  // What the line is learnt to do.
  std::deque<InFlight> in_flight_;
  WireBytes proven_;                 ///< went as it is in frames the receiver accepted
  uint64_t rejected_key_ = 0;        ///< the frame rejected last
  int rejections_here_ = 0;          ///< ... that many times in a row
  bool rejected_high_only_ = false;  ///< ... each time with bytes above 0x7F never seen accepted
  Probe probe_ = Probe::None;
  uint64_t probe_key_ = 0;
  unsigned char probe_saved_[256] = {};  ///< the escapes before the probe
  bool tried_ff_ = false, tried_controls_ = false;
  ZmodemLineFault line_fault_ = ZmodemLineFault::None;
  bool line_fault_cured_ = false;

  // The receiver's header being read.
  enum class Reading { Hunt, Pad, Zdle, Hex, Binary } reading_ = Reading::Hunt;
  char header_format_ = 0;
  std::string header_bytes_;
  bool header_escape_ = false;
  int cans_ = 0;
};

/// CRC-16/XMODEM (polynomial 0x1021, initial value 0), as hex and 16-bit headers and subpackets carry it.
unsigned Crc16Xmodem(std::string_view bytes);
/// Continues a CRC-16/XMODEM over more bytes.
unsigned Crc16Update(unsigned crc, std::string_view bytes);
/// The CRC-32 of 32-bit frames: reflected polynomial 0xEDB88320, starting from and ending with all bits flipped.
uint32_t Crc32Update(uint32_t crc, std::string_view bytes);
