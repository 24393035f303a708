// The Zmodem sender's state machine: headers, subpackets and escaping out, the receiver's headers in.
#include "door/door-toolkit/zmodem_sender.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include "door/door-toolkit/clock.h"

namespace {

constexpr char kZpad = '*';
constexpr char kZdle = '\x18';
constexpr char kCan = '\x18';
constexpr char kXon = '\x11';

enum FrameType {
  ZRQINIT = 0, ZRINIT = 1, ZSINIT = 2, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZNAK = 6, ZABORT = 7, ZFIN = 8,
  ZRPOS = 9, ZDATA = 10, ZEOF = 11, ZFERR = 12, ZCRC = 13, ZCHALLENGE = 14, ZCOMPL = 15, ZCAN = 16,
};

// Subpacket ends.
constexpr char kZcrce = 'h';  // the frame ends; a header follows
constexpr char kZcrcg = 'i';  // the frame goes on, nothing awaited
constexpr char kZcrcq = 'j';  // the frame goes on, a ZACK awaited
constexpr char kZcrcw = 'k';  // the frame ends, a ZACK awaited

// ZRINIT's capability flags, in ZF0.
constexpr unsigned kCanFdx = 0x01;
constexpr unsigned kCanOvio = 0x02;
constexpr unsigned kCanFc32 = 0x20;
constexpr unsigned kEscCtl = 0x40;
constexpr unsigned kEsc8 = 0x80;

// ZFILE's options: binary (ZF0) and replace (ZF1).
constexpr unsigned char kZcbin = 1;
constexpr unsigned char kZmclob = 4;

// Zmodem's cancel, then as many backspaces to wipe it from a terminal that shows it.
constexpr std::string_view kCancel = "\x18\x18\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b";
constexpr int kCansToAbort = 5;

// A ZRQINIT that got lost is sent again; an acknowledgement that got lost is asked for again, each time after twice
// as long as before while the receiver says nothing.
constexpr int64_t kRetryMs = 10'000;
constexpr int64_t kMostRetryMs = int64_t{1} << 40;
// After ZFIN every file is already confirmed: a receiver that never answers it has still got everything.
constexpr int64_t kFinWaitMs = 5'000;
constexpr int kFinSends = 3;
// ZCRC and ZCHALLENGE answers one file gets; a receiver asks once or twice.
constexpr int kMostAnswers = 8;
// A frame rejected this often in a row is sent again with more bytes escaped, to learn what the line changes: a data
// subpacket three times (noise seldom spoils one so often), the ZFILE twice (rz gives it three tries).
constexpr int kProbeAfter = 3;
constexpr int kZfileProbeAfter = 2;
// A session that ends on errors with one frame rejected this often in a row, each time holding bytes above 0x7F
// when none such ever went through, is on a line that changes them.
constexpr int kHighRejections = 3;
// Subpackets on their way that are remembered for what they put on the line.
constexpr size_t kMostInFlight = 4096;
constexpr uint64_t kZfileKey = std::numeric_limits<uint64_t>::max();
// The window grows to at most this many times its first size, with a ZACK asked for at least every so many bytes.
constexpr size_t kWindowGrowth = 64;
constexpr size_t kMostBetweenQueries = 4096;
constexpr int64_t kQuickAckMs = 1;
// A ZRINIT this soon after a ZFILE was on its way before the ZFILE arrived.
constexpr int64_t kCrossingMs = 2'000;

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();
constexpr std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void PutHex(unsigned char byte, std::string* out) {
  constexpr char kDigits[] = "0123456789abcdef";
  *out += kDigits[byte >> 4];
  *out += kDigits[byte & 15];
}

void PositionData(uint64_t position, unsigned char data[4]) {
  for (int i = 0; i < 4; ++i) data[i] = static_cast<unsigned char>(position >> (8 * i));
}

}  // namespace

unsigned Crc16Update(unsigned crc, std::string_view bytes) {
  for (const unsigned char byte : bytes) crc = (kCrc16Table[((crc >> 8) ^ byte) & 0xff] ^ (crc << 8)) & 0xffff;
  return crc;
}

unsigned Crc16Xmodem(std::string_view bytes) { return Crc16Update(0, bytes); }

uint32_t Crc32Update(uint32_t crc, std::string_view bytes) {
  for (const unsigned char byte : bytes) crc = kCrc32Table[(crc ^ byte) & 0xff] ^ (crc >> 8);
  return crc;
}

std::string ZmodemEndText(ZmodemEnd end) {
  switch (end) {
    case ZmodemEnd::Running: return "still running";
    case ZmodemEnd::Completed: return "completed";
    case ZmodemEnd::NoReceiver: return "the terminal did not start its Zmodem receiver";
    case ZmodemEnd::ReceiverCancelled: return "the receiver cancelled";
    case ZmodemEnd::ReceiverSilent: return "the receiver fell silent";
    case ZmodemEnd::NoProgress: return "the receiver made no progress";
    case ZmodemEnd::TooManyErrors: return "too many errors on the line";
    case ZmodemEnd::TimeUp: return "the caller's time ran out";
    case ZmodemEnd::FileUnreadable: return "a file could not be read";
    case ZmodemEnd::CallerGone: return "the caller is gone";
  }
  return "";
}

std::string ZmodemLineFaultText(ZmodemLineFault fault, bool cured) {
  switch (fault) {
    case ZmodemLineFault::None: return "";
    case ZmodemLineFault::HighBytesChanged:
      return "bytes above 0x7F were changed on the way: the line is not 8-bit clean, as on a board that converts its "
             "output to UTF-8 (ENiGMA 1/2: set term.forceOutputEncoding to cp437)";
    case ZmodemLineFault::FfEaten:
      return std::string("0xFF went missing on the way with the byte after it: a telnet line on which nobody doubles "
                         "0xFF (cure: --telnet full or --telnet out, as the board's row says)") +
             (cured ? "; the door escaped 0xFF from then on" : "");
    case ZmodemLineFault::ControlsChanged:
      return std::string("control bytes were changed on the way (TAB into blanks, FF, CR NUL): the board translates "
                         "them (cure: --zmodem-escape controls)") +
             (cured ? "; the door escaped every control byte from then on" : "");
    case ZmodemLineFault::Noise: return "the errors came and went: a noisy line, which no setting cures";
  }
  return "";
}

std::string ZmodemLineFaultBrief(ZmodemLineFault fault) {
  switch (fault) {
    case ZmodemLineFault::None: return "";
    case ZmodemLineFault::HighBytesChanged: return "the line changes bytes above 0x7F (set term.forceOutputEncoding)";
    case ZmodemLineFault::FfEaten: return "the line loses 0xFF (use --telnet full or --telnet out)";
    case ZmodemLineFault::ControlsChanged: return "the line changes control bytes (use --zmodem-escape controls)";
    case ZmodemLineFault::Noise: return "too many errors on a noisy line";
  }
  return "";
}

void ZmodemSender::WireBytes::Add(const WireBytes& other) {
  high = high || other.high;
  ff = ff || other.ff;
  controls |= other.controls;
}

ZmodemSender::WireBytes ZmodemSender::Scan(std::string_view wire) {
  WireBytes bytes;
  for (const char c : wire) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b == 0xff) {
      bytes.ff = true;
    } else if (b >= 0x80) {
      bytes.high = true;
    } else if (b < 0x20) {
      bytes.controls |= uint32_t{1} << b;
    }
  }
  // ZDLE and the XON after a frame go in every frame, whatever is escaped.
  bytes.controls &= ~(uint32_t{1} << 0x18 | uint32_t{1} << 0x11);
  return bytes;
}

uint32_t ZmodemSender::Header::Position() const {
  return data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
}

ZmodemSender::ZmodemSender(std::vector<ZmodemFile> files, ZmodemFileSource* source,
                           const ZmodemSenderOptions& options, int64_t now_ms, std::string* out)
    : files_(std::move(files)), source_(source), options_(options), outcomes_(files_.size()),
      window_(options.window) {
  retry_ms_ = kRetryMs;
  for (const ZmodemFile& file : files_) session_bytes_ += file.size;
  progress_ms_ = heard_ms_ = now_ms;
  // The escapes every receiver decodes and every line needs: ZDLE, the flow-control bytes and DLE, CR after '@'
  // (a Telenet escape), and CR and LF for boards that rewrite line ends.
  for (const unsigned char c : {0x18, 0x10, 0x11, 0x13, 0x0d, 0x0a}) {
    escape_[c] = 1;
    if (c != 0x0d && c != 0x0a) escape_[c | 0x80] = 1;
  }
  escape_[0x8d] = 2;
  if (options_.escape_controls) {
    for (int c = 0; c < 256; ++c) {
      if ((c & 0x60) == 0) escape_[c] = 1;
    }
  }
  if (options_.open_with_rz) {
    *out += "rz\r";
    const unsigned char none[4] = {};
    HexHeader(ZRQINIT, none, out);
  }
  Wait(State::AwaitZrinit, now_ms);
}

void ZmodemSender::Wait(State state, int64_t now_ms) {
  state_ = state;
  resend_at_ms_ = std::numeric_limits<int64_t>::max();
  if (state == State::AwaitZrinit && options_.open_with_rz) {
    resend_at_ms_ = now_ms + kRetryMs;
  } else if (state == State::AwaitAck || state == State::AwaitEofReply) {
    resend_at_ms_ = SaturatingAdd(now_ms, retry_ms_);
  } else if (state == State::AwaitFin) {
    resend_at_ms_ = now_ms + kFinWaitMs;
  }
}

int64_t ZmodemSender::WakeMs() const {
  if (Ended()) return std::numeric_limits<int64_t>::max();
  if (state_ == State::Streaming) return std::numeric_limits<int64_t>::min();
  int64_t wake = std::min(options_.deadline_ms, resend_at_ms_);
  if (state_ == State::AwaitZrinit) return std::min(wake, options_.zrinit_deadline_ms);
  return std::min(wake, SaturatingAdd(progress_ms_, options_.patience_ms));
}

void ZmodemSender::Finish(ZmodemEnd end, bool cancel, std::string* out) {
  if (cancel) *out += kCancel;
  end_ = end;
}

void ZmodemSender::Cancel(ZmodemEnd why, std::string* out) {
  if (!Ended()) Finish(why, true, out);
}

void ZmodemSender::Receive(std::string_view bytes, int64_t now_ms, std::string* out) {
  for (const char c : bytes) {
    if (Ended()) return;
    Feed(c, now_ms, out);
  }
}

void ZmodemSender::Feed(char c, int64_t now_ms, std::string* out) {
  cans_ = c == kCan ? cans_ + 1 : 0;
  if (cans_ >= kCansToAbort) {
    // After ZFIN every file is in: a receiver that cancels the close has still got them.
    Finish(state_ == State::AwaitFin ? ZmodemEnd::Completed : ZmodemEnd::ReceiverCancelled, false, out);
    return;
  }
  switch (reading_) {
    case Reading::Hunt:
      if (c == kZpad) reading_ = Reading::Pad;
      return;
    case Reading::Pad:
      if (c == kZdle) {
        reading_ = Reading::Zdle;
      } else if (c != kZpad) {
        reading_ = Reading::Hunt;
      }
      return;
    case Reading::Zdle:
      header_bytes_.clear();
      header_escape_ = false;
      header_format_ = c;
      reading_ = c == 'B' ? Reading::Hex : c == 'A' || c == 'C' ? Reading::Binary
                                       : c == kZpad             ? Reading::Pad
                                                                : Reading::Hunt;
      return;
    case Reading::Hex: {
      if (HexValue(c) < 0) {
        reading_ = c == kZpad ? Reading::Pad : Reading::Hunt;
        return;
      }
      header_bytes_ += c;
      if (header_bytes_.size() < 14) return;
      reading_ = Reading::Hunt;
      std::string decoded;
      for (size_t i = 0; i < 14; i += 2) {
        decoded += static_cast<char>(HexValue(header_bytes_[i]) << 4 | HexValue(header_bytes_[i + 1]));
      }
      const unsigned crc = static_cast<unsigned char>(decoded[5]) << 8 | static_cast<unsigned char>(decoded[6]);
      if (Crc16Xmodem(decoded.substr(0, 5)) != crc) return;  // garbled: the receiver says it again
      Header header;
      header.type = static_cast<unsigned char>(decoded[0]);
      std::copy(decoded.begin() + 1, decoded.begin() + 5, header.data);
      OnHeader(header, now_ms, out);
      return;
    }
    case Reading::Binary: {
      unsigned char byte = static_cast<unsigned char>(c);
      if (header_escape_) {
        header_escape_ = false;
        byte = c == 'l' ? 0x7f : c == 'm' ? 0xff : byte ^ 0x40;
      } else if (c == kZdle) {
        header_escape_ = true;
        return;
      } else if ((byte & 0x7f) == 0x11 || (byte & 0x7f) == 0x13) {
        return;  // flow control on the way
      }
      header_bytes_ += static_cast<char>(byte);
      const bool wide = header_format_ == 'C';
      if (header_bytes_.size() < (wide ? 9u : 7u)) return;
      reading_ = Reading::Hunt;
      const std::string_view body(header_bytes_.data(), 5);
      const auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(header_bytes_[i])); };
      const bool sound = wide ? ~Crc32Update(0xFFFFFFFFu, body) == (at(5) | at(6) << 8 | at(7) << 16 | at(8) << 24)
                              : Crc16Xmodem(body) == (at(5) << 8 | at(6));
      if (!sound) return;
      Header header;
      header.type = static_cast<unsigned char>(header_bytes_[0]);
      std::copy(header_bytes_.begin() + 1, header_bytes_.begin() + 5, header.data);
      OnHeader(header, now_ms, out);
      return;
    }
  }
}

void ZmodemSender::OnHeader(const Header& header, int64_t now_ms, std::string* out) {
  heard_ms_ = now_ms;
  if (header.type == ZABORT || header.type == ZFERR || header.type == ZCAN) {
    Finish(state_ == State::AwaitFin ? ZmodemEnd::Completed : ZmodemEnd::ReceiverCancelled, false, out);
    return;
  }
  if (header.type == ZCHALLENGE) {
    // Never inside a data frame, where the receiver would take the answer for data.
    if (!frame_open_ && ++answers_ <= kMostAnswers) HexHeader(ZACK, header.data, out);
    return;
  }
  switch (state_) {
    case State::AwaitZrinit:
      if (header.type != ZRINIT) return;
      {
        const unsigned flags = header.data[3];
        crc32_ = flags & kCanFc32;
        full_duplex_ = flags & kCanFdx;
        overlapped_io_ = flags & kCanOvio;
        receiver_buffer_ = header.data[0] | header.data[1] << 8;
        if (flags & kEscCtl) {
          for (int c = 0; c < 256; ++c) {
            if ((c & 0x60) == 0) escape_[c] = 1;
          }
        }
        if (flags & kEsc8) {
          for (int c = 0x80; c < 0xa0; ++c) escape_[c] = 1;
          escape_[0xff] = 1;
        }
      }
      progress_ms_ = now_ms;
      file_ = 0;
      errors_ = 0;
      zfile_sends_ = 0;
      if (files_.empty()) {
        NextFile(ZmodemFileOutcome::NotSent, now_ms, out);
      } else {
        StartFile(now_ms, out);
      }
      return;
    case State::AwaitZfileReply:
      if (header.type == ZRPOS) {
        Accepted(zfile_wire_, kZfileKey);
        const uint64_t at = std::min<uint64_t>(header.Position(), files_[file_].size);
        data_start_ = held_ = at;
        resumed_ = at > files_[file_].resume_limit;
        StartData(at, now_ms);
      } else if (header.type == ZSKIP) {
        Accepted(zfile_wire_, kZfileKey);
        NextFile(ZmodemFileOutcome::Skipped, now_ms, out);
      } else if (header.type == ZNAK || header.type == ZRINIT) {
        // The ZFILE did not arrive whole, or a ZRINIT crossed it (rz sends one after each ZSKIP): a first ZRINIT soon
        // after the ZFILE is answered only if the receiver asks again.
        if (!zfile_questioned_ && now_ms - zfile_sent_ms_ >= kCrossingMs) {
          // Asked again only after a while: the ZFILE was lost rather than changed on the way.
          zfile_questioned_ = true;
          rejections_here_ = 0;
        } else if (!zfile_questioned_) {
          zfile_questioned_ = true;
          Rejected(kZfileKey, zfile_wire_);
          // rz gives a garbled ZFILE three tries: a line that changes bytes above 0x7F is named at once.
          if (FaultOfErrors() == ZmodemLineFault::HighBytesChanged) {
            GiveUp(out);
            return;
          }
        }
        const bool crossed = header.type == ZRINIT && !zfile_zrinit_ && now_ms - zfile_sent_ms_ < kCrossingMs;
        zfile_zrinit_ = zfile_zrinit_ || header.type == ZRINIT;
        if (zfile_sends_ > options_.max_errors) {
          GiveUp(out);
        } else if (!crossed) {
          StartFile(now_ms, out);
        }
      } else if (header.type == ZCRC) {
        Accepted(zfile_wire_, kZfileKey);
        AnswerZcrc(header.Position(), out);
      } else if (header.type == ZFIN) {
        Finish(ZmodemEnd::ReceiverCancelled, true, out);
      }
      return;
    case State::Streaming:
    case State::AwaitAck:
    case State::AwaitEofReply:
      if (header.type == ZACK) {
        const uint64_t at = header.Position();
        const bool progress = at > acknowledged_ && at <= position_;
        if (progress) {
          acknowledged_ = at;
          DataAnswered(at, false);
          Held(at, now_ms);
        }
        if (progress && state_ == State::AwaitAck && frame_open_ && window_ > 0 &&
            now_ms - stalled_ms_ <= kQuickAckMs) {
          // The window held the sender back for next to no time: the receiver drains faster than the window lets
          // the line fill, so the window grows. A terminal that takes its time over the data never sees it grow.
          window_ = std::min(window_ * 2, options_.window * kWindowGrowth);
        }
        if (state_ == State::AwaitAck) {
          const bool window_open = frame_open_ && (window_ == 0 || position_ - acknowledged_ < window_);
          if (acknowledged_ == position_ || window_open) Wait(State::Streaming, now_ms);
        }
      } else if (header.type == ZRPOS) {
        const uint64_t at = std::min<uint64_t>(header.Position(), files_[file_].size);
        DataAnswered(at, true);
        if (at < data_start_) {
          data_start_ = at;
          resumed_ = at > files_[file_].resume_limit;
        }
        Held(std::min(at, furthest_sent_), now_ms);
        window_ = options_.window;  // a receiver that lost data gets no more than at first
        if (CountError(out)) StartData(at, now_ms);
      } else if (header.type == ZRINIT && state_ == State::AwaitEofReply) {
        DataAnswered(position_, false);
        NextFile(resumed_ ? ZmodemFileOutcome::Resumed : ZmodemFileOutcome::Delivered, now_ms, out);
      } else if (header.type == ZRINIT) {
        // The receiver started over: the file goes again from its ZFILE.
        if (CountError(out)) StartFile(now_ms, out);
      } else if (header.type == ZNAK) {
        if (!CountError(out)) return;
        if (state_ == State::AwaitEofReply) {
          unsigned char data[4];
          PositionData(position_, data);
          BinaryHeader(ZEOF, data, out);
        } else {
          StartData(acknowledged_, now_ms);
        }
      } else if (header.type == ZSKIP) {
        NextFile(ZmodemFileOutcome::Skipped, now_ms, out);
      } else if (header.type == ZFIN) {
        Finish(ZmodemEnd::ReceiverCancelled, true, out);
      }
      return;
    case State::AwaitFin:
      if (header.type == ZFIN) {
        *out += "OO";
        Finish(ZmodemEnd::Completed, false, out);
      } else if (header.type == ZRINIT || header.type == ZNAK) {
        if (++fin_sends_ > kFinSends) {
          Finish(ZmodemEnd::Completed, false, out);
        } else {
          const unsigned char none[4] = {};
          HexHeader(ZFIN, none, out);
        }
      }
      return;
  }
}

void ZmodemSender::AnswerZcrc(uint32_t asked, std::string* out) {
  // The CRC of the file's first bytes, as many as the receiver names (0: all): a receiver that holds a file of that
  // name compares it with its own copy. Each length is read once, and a receiver that keeps asking is not answered.
  if (++answers_ > kMostAnswers) return;
  const uint64_t size = files_[file_].size;
  const uint64_t length = asked == 0 ? size : std::min<uint64_t>(asked, size);
  auto known = std::find_if(crcs_.begin(), crcs_.end(), [&](const auto& entry) { return entry.first == length; });
  if (known == crcs_.end()) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint64_t at = 0; at < length;) {
      chunk_.clear();
      if (!source_->Read(file_, at, std::min<uint64_t>(65536, length - at), &chunk_) || chunk_.empty()) {
        Finish(ZmodemEnd::FileUnreadable, true, out);
        return;
      }
      crc = Crc32Update(crc, chunk_);
      at += chunk_.size();
    }
    known = crcs_.insert(crcs_.end(), {length, ~crc});
  }
  unsigned char data[4];
  PositionData(known->second, data);
  HexHeader(ZCRC, data, out);
}

bool ZmodemSender::CountError(std::string* out) {
  if (++errors_ <= options_.max_errors) return true;
  GiveUp(out);
  return false;
}

void ZmodemSender::GiveUp(std::string* out) {
  // Errors that went on whatever was escaped came from something else than a fault the sender escaped around.
  line_fault_ = FaultOfErrors();
  line_fault_cured_ = false;
  Finish(ZmodemEnd::TooManyErrors, true, out);
}

ZmodemLineFault ZmodemSender::FaultOfErrors() const {
  return rejections_here_ >= kHighRejections && rejected_high_only_ && !proven_.high
             ? ZmodemLineFault::HighBytesChanged
             : ZmodemLineFault::Noise;
}

void ZmodemSender::Held(uint64_t at, int64_t now_ms) {
  if (at <= held_) return;
  held_ = at;
  progress_ms_ = now_ms;
  retry_ms_ = kRetryMs;
  errors_ = 0;
}

void ZmodemSender::DataAnswered(uint64_t at, bool rejected) {
  while (!in_flight_.empty() && in_flight_.front().end <= at) {
    Accepted(in_flight_.front().wire, in_flight_.front().start);
    in_flight_.pop_front();
  }
  if (!rejected) return;
  if (!in_flight_.empty() && in_flight_.front().start == at) Rejected(at, in_flight_.front().wire);
  in_flight_.clear();
}

void ZmodemSender::Accepted(const WireBytes& wire, uint64_t key) {
  proven_.Add(wire);
  if (probe_ != Probe::None && key == probe_key_) EndProbe(/*helped=*/true);
}

void ZmodemSender::Rejected(uint64_t key, const WireBytes& wire) {
  const bool high_unproven = wire.high && !proven_.high;
  if (rejections_here_ > 0 && key == rejected_key_) {
    ++rejections_here_;
    rejected_high_only_ = rejected_high_only_ && high_unproven;
  } else {
    rejected_key_ = key;
    rejections_here_ = 1;
    rejected_high_only_ = high_unproven;
  }
  if (probe_ != Probe::None) EndProbe(/*helped=*/false);
  if (rejections_here_ >= (key == kZfileKey ? kZfileProbeAfter : kProbeAfter)) StartProbe(wire);
}

void ZmodemSender::StartProbe(const WireBytes& wire) {
  // Noise seldom spoils the same frame twice; a line that changes a kind of byte spoils every frame that holds one
  // as it is. The frame goes again with that kind escaped, the kinds that every frame holds first.
  Probe probe = Probe::None;
  if (!tried_ff_ && wire.ff && !proven_.ff) {
    tried_ff_ = true;
    probe = Probe::Ff;
  } else if (!tried_controls_ && (wire.controls & ~proven_.controls) != 0) {
    tried_controls_ = true;
    probe = Probe::Controls;
  }
  if (probe == Probe::None) return;
  std::copy(std::begin(escape_), std::end(escape_), probe_saved_);
  if (probe == Probe::Ff) {
    escape_[0xff] = 1;
  } else {
    for (int c = 0; c < 256; ++c) {
      if ((c & 0x60) == 0) escape_[c] = 1;
    }
  }
  probe_ = probe;
  probe_key_ = rejected_key_;
}

void ZmodemSender::EndProbe(bool helped) {
  if (helped) {
    line_fault_ = probe_ == Probe::Ff ? ZmodemLineFault::FfEaten : ZmodemLineFault::ControlsChanged;
    line_fault_cured_ = true;
  } else {
    std::copy(std::begin(probe_saved_), std::end(probe_saved_), escape_);
  }
  probe_ = Probe::None;
}

uint64_t ZmodemSender::BytesConfirmed() const {
  const bool under_way = file_ < files_.size() && acknowledged_ > data_start_;
  return bytes_confirmed_ + (under_way ? acknowledged_ - data_start_ : 0);
}

void ZmodemSender::StartFile(int64_t now_ms, std::string* out) {
  ++zfile_sends_;
  const ZmodemFile& file = files_[file_];
  const size_t start = out->size();
  unsigned char flags[4] = {0, 0, static_cast<unsigned char>(options_.overwrite ? kZmclob : 0), kZcbin};
  BinaryHeader(ZFILE, flags, out);
  uint64_t bytes_left = 0;
  for (size_t i = file_; i < files_.size(); ++i) bytes_left += files_[i].size;
  char numbers[128];
  std::snprintf(numbers, sizeof numbers, "%llu %llo %o 0 %zu %llu", static_cast<unsigned long long>(file.size),
                static_cast<unsigned long long>(std::max<int64_t>(file.mtime, 0)), file.mode, files_.size() - file_,
                static_cast<unsigned long long>(bytes_left));
  std::string info = file.name;
  info += '\0';
  info += numbers;
  info += '\0';
  Subpacket(info, kZcrcw, out);
  zfile_wire_ = Scan(std::string_view(*out).substr(start));
  zfile_sent_ms_ = now_ms;
  zfile_questioned_ = false;
  zfile_zrinit_ = false;
  Wait(State::AwaitZfileReply, now_ms);
}

void ZmodemSender::NextFile(ZmodemFileOutcome outcome, int64_t now_ms, std::string* out) {
  if (file_ < files_.size()) {
    outcomes_[file_] = outcome;
    if (outcome == ZmodemFileOutcome::Delivered || outcome == ZmodemFileOutcome::Resumed) {
      bytes_confirmed_ += files_[file_].size - data_start_;
    }
    ++file_;
    data_start_ = acknowledged_ = furthest_sent_ = held_ = 0;
    resumed_ = false;
    errors_ = 0;
    answers_ = 0;
    crcs_.clear();
    in_flight_.clear();
    rejections_here_ = 0;
    zfile_sends_ = 0;
  }
  progress_ms_ = now_ms;
  retry_ms_ = kRetryMs;
  if (file_ < files_.size()) {
    StartFile(now_ms, out);
    return;
  }
  const unsigned char none[4] = {};
  HexHeader(ZFIN, none, out);
  fin_sends_ = 1;
  Wait(State::AwaitFin, now_ms);
}

void ZmodemSender::StartData(uint64_t offset, int64_t now_ms) {
  position_ = offset;
  acknowledged_ = offset;
  frame_open_ = false;
  in_flight_.clear();
  Wait(State::Streaming, now_ms);
}

void ZmodemSender::Pump(int64_t now_ms, size_t room, std::string* out) {
  if (Ended()) return;
  if (now_ms >= options_.deadline_ms) {
    Finish(ZmodemEnd::TimeUp, true, out);
    return;
  }
  if (state_ == State::AwaitZrinit) {
    if (now_ms >= options_.zrinit_deadline_ms) {
      // After a request nothing went out, and a terminal that is not receiving would only show the cancel.
      Finish(ZmodemEnd::NoReceiver, options_.open_with_rz, out);
    } else if (now_ms >= resend_at_ms_) {
      const unsigned char none[4] = {};
      HexHeader(ZRQINIT, none, out);
      resend_at_ms_ = now_ms + kRetryMs;
    }
    return;
  }
  if (now_ms >= SaturatingAdd(progress_ms_, options_.patience_ms)) {
    // Whatever the receiver said meanwhile, nothing went further for the whole patience.
    if (FaultOfErrors() == ZmodemLineFault::HighBytesChanged) line_fault_ = ZmodemLineFault::HighBytesChanged;
    Finish(heard_ms_ > progress_ms_ ? ZmodemEnd::NoProgress : ZmodemEnd::ReceiverSilent, true, out);
    return;
  }
  if (state_ == State::Streaming) {
    SendSubpackets(room, now_ms, out);
    return;
  }
  if (now_ms < resend_at_ms_) return;
  retry_ms_ = std::min(retry_ms_ * 2, kMostRetryMs);
  resend_at_ms_ = SaturatingAdd(now_ms, retry_ms_);
  if (state_ == State::AwaitFin) {
    Finish(ZmodemEnd::Completed, false, out);
  } else if (state_ == State::AwaitEofReply) {
    unsigned char data[4];
    PositionData(position_, data);
    BinaryHeader(ZEOF, data, out);
  } else {
    // An acknowledgement lost on the way: the frame is closed, and the data goes again from what the receiver is
    // known to hold (a receiver that holds more asks for its own offset), no more than the first window of it. A
    // receiver that stays silent gets, over the session, no more again than the files' size.
    uint64_t again = files_[file_].size - acknowledged_;
    if (options_.window > 0) again = std::min<uint64_t>(again, options_.window);
    if (receiver_buffer_ > 0) again = std::min<uint64_t>(again, receiver_buffer_);
    if (timed_resent_ + again > session_bytes_) return;
    timed_resent_ += again;
    window_ = options_.window;
    if (frame_open_) Subpacket("", kZcrce, out);
    StartData(acknowledged_, now_ms);
  }
}

void ZmodemSender::SendSubpackets(size_t room, int64_t now_ms, std::string* out) {
  const ZmodemFile& file = files_[file_];
  const size_t start = out->size();
  while (state_ == State::Streaming && out->size() - start < room) {
    if (window_ > 0 && position_ - acknowledged_ >= window_) {
      stalled_ms_ = now_ms;
      Wait(State::AwaitAck, now_ms);
      return;
    }
    const size_t frame_at = out->size();
    const uint64_t from = position_;
    if (!frame_open_) {
      unsigned char data[4];
      PositionData(position_, data);
      BinaryHeader(ZDATA, data, out);
      frame_open_ = true;
      frame_start_ = position_;
      since_query_ = 0;
    }
    uint64_t n = std::min<uint64_t>(options_.subpacket, file.size - position_);
    if (receiver_buffer_ > 0) n = std::min<uint64_t>(n, frame_start_ + receiver_buffer_ - position_);
    if (window_ > 0) n = std::min<uint64_t>(n, acknowledged_ + window_ - position_);
    chunk_.clear();
    if (n > 0 && (!source_->Read(file_, position_, n, &chunk_) || chunk_.size() != n)) {
      Finish(ZmodemEnd::FileUnreadable, true, out);
      return;
    }
    position_ += n;
    since_query_ += n;
    if (from < furthest_sent_) bytes_resent_ += std::min(position_, furthest_sent_) - from;
    if (position_ > furthest_sent_) {
      furthest_sent_ = position_;
      progress_ms_ = now_ms;  // new data on its way
    }
    // What the subpacket put on the line is learnt from once the receiver answers it.
    auto remember = [&] {
      if (in_flight_.size() >= kMostInFlight) in_flight_.pop_front();
      in_flight_.push_back({from, position_, Scan(std::string_view(*out).substr(frame_at))});
    };
    if (position_ == file.size) {
      Subpacket(chunk_, kZcrce, out);
      remember();
      frame_open_ = false;
      unsigned char data[4];
      PositionData(position_, data);
      BinaryHeader(ZEOF, data, out);
      Wait(State::AwaitEofReply, now_ms);
    } else if ((receiver_buffer_ > 0 && position_ - frame_start_ >= receiver_buffer_) || !full_duplex_ ||
               !overlapped_io_) {
      // The receiver cannot take more until it has dealt with this much.
      Subpacket(chunk_, kZcrcw, out);
      remember();
      frame_open_ = false;
      Wait(State::AwaitAck, now_ms);
    } else if (window_ > 0 && since_query_ >= std::clamp<size_t>(window_ / 4, 1, kMostBetweenQueries)) {
      Subpacket(chunk_, kZcrcq, out);
      remember();
      since_query_ = 0;
    } else {
      Subpacket(chunk_, kZcrcg, out);
      remember();
    }
  }
}

void ZmodemSender::Escape(std::string_view bytes, std::string* out) const {
  out->reserve(out->size() + bytes.size() + bytes.size() / 16 + 16);
  unsigned char previous = last_sent_;
  size_t run = 0;  // where the raw bytes not yet appended begin
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    const unsigned char how = escape_[c];
    if (how == 1 || (how == 2 && (previous & 0x7f) == '@')) {
      out->append(bytes.data() + run, i - run);
      *out += kZdle;
      *out += static_cast<char>(c == 0xff ? 'm' : c ^ 0x40);
      run = i + 1;
    }
    previous = c;
  }
  out->append(bytes.data() + run, bytes.size() - run);
  last_sent_ = previous;
}

void ZmodemSender::HexHeader(int type, const unsigned char data[4], std::string* out) const {
  std::string body(1, static_cast<char>(type));
  body.append(reinterpret_cast<const char*>(data), 4);
  *out += "**";
  *out += kZdle;
  *out += 'B';
  for (const char c : body) PutHex(static_cast<unsigned char>(c), out);
  const unsigned crc = Crc16Xmodem(body);
  PutHex(static_cast<unsigned char>(crc >> 8), out);
  PutHex(static_cast<unsigned char>(crc), out);
  *out += "\r\x8a";
  if (type != ZACK && type != ZFIN) *out += kXon;
  last_sent_ = 0;
}

void ZmodemSender::BinaryHeader(int type, const unsigned char data[4], std::string* out) const {
  std::string body(1, static_cast<char>(type));
  body.append(reinterpret_cast<const char*>(data), 4);
  *out += kZpad;
  *out += kZdle;
  *out += crc32_ ? 'C' : 'A';
  last_sent_ = 0;
  Escape(body, out);
  AppendCrc(body, "", out);
}

void ZmodemSender::Subpacket(std::string_view data, char frame_end, std::string* out) const {
  Escape(data, out);
  *out += kZdle;
  *out += frame_end;
  last_sent_ = static_cast<unsigned char>(frame_end);
  AppendCrc(data, std::string_view(&frame_end, 1), out);
  if (frame_end == kZcrcw) *out += kXon;
}

void ZmodemSender::AppendCrc(std::string_view body, std::string_view tail, std::string* out) const {
  std::string crc;
  if (crc32_) {
    const uint32_t value = ~Crc32Update(Crc32Update(0xFFFFFFFFu, body), tail);
    for (int i = 0; i < 4; ++i) crc += static_cast<char>(value >> (8 * i));
  } else {
    const unsigned value = Crc16Update(Crc16Update(0, body), tail);
    crc += static_cast<char>(value >> 8);
    crc += static_cast<char>(value);
  }
  Escape(crc, out);
}
