// The sender on its own, on virtual time: a receiver's headers in, the sender's frames read back out.
#include "door/door-toolkit/zmodem_sender.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/toolkit/zmodem_hex_header.h"

namespace {

constexpr char kZdle = '\x18';
enum {
  ZRQINIT = 0, ZRINIT = 1, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZNAK = 6, ZABORT = 7, ZFIN = 8, ZRPOS = 9, ZDATA = 10,
  ZEOF = 11, ZFERR = 12, ZCRC = 13, ZCHALLENGE = 14, ZCOMPL = 15,
};

struct MemoryFiles : ZmodemFileSource {
  bool Read(size_t index, uint64_t offset, size_t max, std::string* out) override {
    ++reads_;
    out->append(contents_[index].substr(offset, max));
    return offset + max <= contents_[index].size();
  }
  std::vector<std::string> contents_;
  int reads_ = 0;
};

/// ZRINIT with its capability flags in ZF0 (0x23: full duplex, overlapped I/O, CRC-32) and its buffer size.
std::string Zrinit(unsigned flags = 0x23, unsigned buffer = 0) {
  return HexWith(ZRINIT, {static_cast<unsigned char>(buffer), static_cast<unsigned char>(buffer >> 8), 0,
                          static_cast<unsigned char>(flags)});
}

/// What the sender sent, read back: headers (type and position) and subpackets (data and end), CRCs checked.
struct Frame {
  int type = -1;  ///< -1 for a subpacket
  uint32_t position = 0;
  std::string data;
  char end = 0;
  bool sound = true;
};

struct Reader {
  std::vector<Frame> frames;
  std::string raw;
  bool wide = false;
  bool in_data = false;  ///< a header with a subpacket behind it (ZFILE, ZDATA) came last

  /// Takes one escaped byte; false when a ZDLE frame end came instead (*end).
  bool Unescape(const std::string& s, size_t* at, unsigned char* byte, char* end) {
    unsigned char c = static_cast<unsigned char>(s[(*at)++]);
    if (c != kZdle) {
      *byte = c;
      return true;
    }
    c = static_cast<unsigned char>(s[(*at)++]);
    if (c >= 'h' && c <= 'k') {
      *end = static_cast<char>(c);
      return false;
    }
    *byte = c == 'l' ? 0x7f : c == 'm' ? 0xff : c ^ 0x40;
    return true;
  }

  void Read(const std::string& s) {
    raw += s;
    size_t at = 0;
    while (at < s.size()) {
      if (in_data) {
        Frame packet;
        unsigned char byte = 0;
        char end = 0;
        while (at < s.size() && Unescape(s, &at, &byte, &end)) packet.data += static_cast<char>(byte);
        packet.end = end;
        std::string crc;
        for (int i = 0; i < (wide ? 4 : 2); ++i) {
          Unescape(s, &at, &byte, &end);
          crc += static_cast<char>(byte);
        }
        if (wide) {
          uint32_t value = ~Crc32Update(Crc32Update(0xFFFFFFFFu, packet.data), std::string(1, end));
          packet.sound = crc == std::string(reinterpret_cast<const char*>(&value), 4);
        } else {
          const unsigned value = Crc16Xmodem(packet.data + end);
          packet.sound = static_cast<unsigned char>(crc[0]) == (value >> 8) &&
                         static_cast<unsigned char>(crc[1]) == (value & 0xff);
        }
        frames.push_back(packet);
        in_data = end == 'i' || end == 'j';
        if (end == 'k' && at < s.size() && s[at] == '\x11') ++at;
        continue;
      }
      if (s.compare(at, 4, "**\x18" "B") == 0) {
        Frame header;
        header.type = std::stoi(s.substr(at + 4, 2), nullptr, 16);
        for (int i = 0; i < 4; ++i) header.position |= std::stoul(s.substr(at + 6 + 2 * i, 2), nullptr, 16) << (8 * i);
        frames.push_back(header);
        at += 4 + 14 + 2;
        if (at < s.size() && s[at] == '\x11') ++at;
        continue;
      }
      if (s.compare(at, 3, "*\x18" "A") == 0 || s.compare(at, 3, "*\x18" "C") == 0) {
        wide = s[at + 2] == 'C';
        at += 3;
        std::string body;
        unsigned char byte = 0;
        char end;
        for (int i = 0; i < 5 + (wide ? 4 : 2); ++i) {
          Unescape(s, &at, &byte, &end);
          body += static_cast<char>(byte);
        }
        Frame header;
        header.type = static_cast<unsigned char>(body[0]);
        for (int i = 0; i < 4; ++i) {
          header.position |= static_cast<uint32_t>(static_cast<unsigned char>(body[1 + i])) << (8 * i);
        }
        frames.push_back(header);
        in_data = header.type == ZFILE || header.type == ZDATA;
        continue;
      }
      frames.push_back({-2, 0, std::string(1, s[at]), 0, true});  // a byte outside any frame
      ++at;
    }
  }

  /// The types in order, subpackets as their end letter.
  std::string Types() const {
    std::string types;
    for (const Frame& f : frames) {
      if (f.type == -2) continue;
      types += f.type == -1 ? std::string(1, f.end) : "<" + std::to_string(f.type) + ">";
    }
    return types;
  }
  std::string Data() const {
    std::string data;
    bool file_info = false;
    for (const Frame& f : frames) {
      if (f.type >= 0) file_info = f.type == ZFILE;
      if (f.type == -1 && !file_info) data += f.data;
    }
    return data;
  }
};

struct ZmodemSenderTest : testing::Test {
  void Start(std::vector<std::string> contents, ZmodemSenderOptions options = {},
             std::vector<uint64_t> resume_limits = {}) {
    files_.contents_ = contents;
    std::vector<ZmodemFile> files;
    for (size_t i = 0; i < contents.size(); ++i) {
      files.push_back({"F" + std::to_string(i) + ".ICN", contents[i].size()});
      if (i < resume_limits.size()) files.back().resume_limit = resume_limits[i];
    }
    std::string out;
    sender_.emplace(files, &files_, options, now_, &out);
    reader_.Read(out);
  }
  void Say(const std::string& bytes) {
    std::string out;
    sender_->Receive(bytes, now_, &out);
    reader_.Read(out);
    Run();
  }
  /// Pumps until the sender waits for the receiver.
  void Run() {
    for (int i = 0; i < 100000 && !sender_->Ended() && sender_->WakeMs() <= now_; ++i) {
      std::string out;
      sender_->Pump(now_, 16384, &out);
      reader_.Read(out);
    }
  }
  void Pass(int64_t ms) {
    const int64_t until = now_ + ms;
    while (!sender_->Ended() && std::min(sender_->WakeMs(), until) > now_) {
      now_ = std::max(now_, std::min(sender_->WakeMs(), until));
      Run();
      if (now_ >= until) break;
    }
    now_ = until;
  }

  MemoryFiles files_;
  std::optional<ZmodemSender> sender_;
  Reader reader_;
  int64_t now_ = 1000;
};

std::string EveryByte(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
  return bytes;
}

TEST_F(ZmodemSenderTest, SessionFromZrinitToOo) {
  const std::string icon = EveryByte(5000);
  ZmodemSenderOptions options;
  options.overwrite = true;
  Start({icon, ""}, options);
  EXPECT_EQ("", reader_.raw);  // after a request nothing goes out before the terminal's ZRINIT
  Say(Zrinit());
  Say(Hex(ZRPOS, 0));
  // A 4 KB window, a ZACK asked for at each quarter of it.
  EXPECT_EQ("<4>k<10>jjjj", reader_.Types());
  Say(Hex(ZACK, 1024));
  EXPECT_EQ("<4>k<10>jjjjh<11>", reader_.Types());
  Say(Zrinit());
  Say(Hex(ZRPOS, 0));
  Say(Zrinit());
  Say(Hex(ZFIN));
  EXPECT_EQ(ZmodemEnd::Completed, sender_->End());
  EXPECT_EQ(icon, reader_.Data());
  EXPECT_EQ("OO", reader_.raw.substr(reader_.raw.size() - 2));
  for (const Frame& f : reader_.frames) EXPECT_TRUE(f.sound);
  // ZFILE: binary and replace, then name, size, mode and the files and bytes still to come.
  EXPECT_EQ(std::string("F0.ICN\0" "5000 0 100644 0 2 5000\0", 30), reader_.frames[1].data);
  EXPECT_EQ(0x01040000u, reader_.frames[0].position);
  EXPECT_EQ((std::vector<ZmodemFileOutcome>{ZmodemFileOutcome::Delivered, ZmodemFileOutcome::Delivered}),
            sender_->Outcomes());
  EXPECT_EQ(5000u, sender_->BytesConfirmed());
}

TEST_F(ZmodemSenderTest, DownloadOpensWithRzAndZrqinitAgainUntilAnswered) {
  ZmodemSenderOptions options;
  options.open_with_rz = true;
  options.zrinit_deadline_ms = now_ + 30'000;
  Start({"x"}, options);
  EXPECT_EQ(0u, reader_.raw.find("rz\r**\x18" "B00"));
  Pass(10'000);
  EXPECT_EQ("<0><0>", reader_.Types());
  Pass(20'000);
  EXPECT_EQ(ZmodemEnd::NoReceiver, sender_->End());
  EXPECT_NE(std::string::npos, reader_.raw.find("\x18\x18\x18\x18\x18\x18\x18\x18"));
}

TEST_F(ZmodemSenderTest, EscapesWhatLinesNeedAndNoMoreUnlessAsked) {
  const std::string icon = EveryByte(256 * 8) + "@\r@\r\xc0\x8d";
  struct Case {
    const char* what;
    bool option;
    unsigned flags;
    std::string raw_allowed;  ///< control bytes that may go raw (0x8d does but after '@' or 0xc0)
  };
  const std::string required_free = [] {
    std::string allowed;
    for (int c = 0; c < 256; ++c) {
      if ((c & 0x60) == 0 && c != 0x18 && (c & 0x7f) != 0x10 && (c & 0x7f) != 0x11 && (c & 0x7f) != 0x13 &&
          c != 0x0d && c != 0x0a) {
        allowed += static_cast<char>(c);
      }
    }
    return allowed;
  }();
  const Case cases[] = {
      {"by line", false, 0x23, required_free},
      {"the receiver asks for ESCCTL", false, 0x63, ""},
      {"the door's option", true, 0x23, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reader_ = Reader();
    ZmodemSenderOptions options;
    options.escape_controls = c.option;
    options.window = 0;
    Start({icon}, options);
    Say(Zrinit(c.flags));
    Say(Hex(ZRPOS, 0));
    EXPECT_EQ(icon, reader_.Data());
    std::string data_wire;
    for (size_t at = reader_.raw.find("*\x18" "C\x18" "J"); at < reader_.raw.size(); ++at) data_wire += reader_.raw[at];
    std::map<unsigned char, int> raw;
    for (size_t i = 0; i < data_wire.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(data_wire[i]);
      if (b == static_cast<unsigned char>(kZdle)) {
        ++i;
        continue;
      }
      if ((b & 0x60) == 0 && b != 0x11) ++raw[b];  // XON may follow a ZCRCW
    }
    for (const auto& [byte, count] : raw) {
      EXPECT_NE(std::string::npos, c.raw_allowed.find(static_cast<char>(byte))) << int(byte);
    }
    if (!c.raw_allowed.empty()) {
      EXPECT_GT(raw[0x00], 0);
    }
    EXPECT_NE(std::string::npos, data_wire.find("@\x18M"));  // CR after '@'
    EXPECT_NE(std::string::npos, data_wire.find("\xc0\x18\xcd"));
  }
}

TEST_F(ZmodemSenderTest, ReceiverSilentForNinetySecondsThenAnsweringStillGetsTheFile) {
  // A terminal's "Overwrite?" dialog: nothing comes after the ZFILE until the caller answers.
  for (const int64_t patience_ms : {300'000, 60'000}) {
    SCOPED_TRACE(patience_ms);
    reader_ = Reader();
    ZmodemSenderOptions options;
    options.patience_ms = patience_ms;
    Start({EveryByte(3000)}, options);
    Say(Zrinit());
    Pass(90'000);
    if (patience_ms < 90'000) {
      EXPECT_EQ(ZmodemEnd::ReceiverSilent, sender_->End());
      EXPECT_NE(std::string::npos, reader_.raw.find(std::string(8, '\x18')));
      continue;
    }
    EXPECT_EQ("<4>k", reader_.Types());  // no second ZFILE piles up behind the dialog
    Say(Hex(ZRPOS, 0));
    Say(Hex(ZACK, 3000));
    Say(Zrinit());
    Say(Hex(ZFIN));
    EXPECT_EQ(ZmodemEnd::Completed, sender_->End());
    EXPECT_EQ(EveryByte(3000), reader_.Data());
  }
}

TEST_F(ZmodemSenderTest, ResumesAtTheOffsetTheReceiverNamesButDeliversOnlyWithinTheResumeLimit) {
  // The receiver decides where the data starts; only the door knows how much of the terminal's copy is right.
  struct Case {
    uint64_t resume_limit;
    uint32_t asked;
    size_t size;
    ZmodemFileOutcome outcome;
  };
  const Case cases[] = {
      {0, 0, 3000, ZmodemFileOutcome::Delivered},    {0, 1, 3000, ZmodemFileOutcome::Resumed},
      {1, 1, 3000, ZmodemFileOutcome::Delivered},    {1, 2048, 3000, ZmodemFileOutcome::Resumed},
      {0, 3000, 3000, ZmodemFileOutcome::Resumed},   {0, 9000, 3000, ZmodemFileOutcome::Resumed},
      {3000, 3000, 3000, ZmodemFileOutcome::Delivered}, {0, 0, 0, ZmodemFileOutcome::Delivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.resume_limit << " " << c.asked << " " << c.size);
    reader_ = Reader();
    const std::string icon = EveryByte(c.size);
    Start({icon}, {}, {c.resume_limit});
    Say(Zrinit());
    Say(Hex(ZRPOS, c.asked));
    const size_t from = std::min<size_t>(c.asked, c.size);
    EXPECT_EQ(from, reader_.frames[2].position);
    Say(Hex(ZACK, static_cast<uint32_t>(c.size)));
    Say(Zrinit());
    Say(Hex(ZFIN));
    EXPECT_EQ(ZmodemEnd::Completed, sender_->End());
    EXPECT_EQ(c.outcome, sender_->Outcomes()[0]);
    EXPECT_EQ(icon.substr(from), reader_.Data());
    EXPECT_EQ(c.size - from, sender_->BytesConfirmed());
  }
}

TEST_F(ZmodemSenderTest, ReceiverAnswers) {
  struct Case {
    const char* what;
    std::vector<std::string> replies;  ///< after its ZRINIT
    ZmodemEnd end;
    ZmodemFileOutcome first;
    bool cancels;
  };
  const Case cases[] = {
      {"ZSKIP: the file is refused, the next goes", {Hex(ZSKIP), Hex(ZRPOS), Hex(ZACK, 10), Zrinit(), Hex(ZFIN)},
       ZmodemEnd::Completed, ZmodemFileOutcome::Skipped, false},
      {"ZNAK sends the ZFILE again", {Hex(ZNAK), Hex(ZSKIP), Hex(ZSKIP), Hex(ZFIN)}, ZmodemEnd::Completed,
       ZmodemFileOutcome::Skipped, false},
      {"five CANs", {"\x18\x18\x18\x18\x18"}, ZmodemEnd::ReceiverCancelled, ZmodemFileOutcome::NotSent, false},
      {"four CANs are noise", {"\x18\x18\x18\x18", Hex(ZSKIP), Hex(ZSKIP), Hex(ZFIN)}, ZmodemEnd::Completed,
       ZmodemFileOutcome::Skipped, false},
      {"CANs during data", {Hex(ZRPOS), std::string(5, '\x18')}, ZmodemEnd::ReceiverCancelled,
       ZmodemFileOutcome::NotSent, false},
      {"rewinds without end", std::vector<std::string>(14, Hex(ZRPOS)), ZmodemEnd::TooManyErrors,
       ZmodemFileOutcome::NotSent, true},
      {"a garbled header is ignored", {Hex(ZSKIP).replace(5, 1, "9"), Hex(ZSKIP), Hex(ZSKIP), Hex(ZFIN)},
       ZmodemEnd::Completed, ZmodemFileOutcome::Skipped, false},
      // Once every file is in, a receiver that will not close properly has still got them.
      {"ZFERR for the ZFIN", {Hex(ZRPOS), Zrinit(), Hex(ZRPOS), Zrinit(), Hex(ZFERR)}, ZmodemEnd::Completed,
       ZmodemFileOutcome::Delivered, false},
      {"ZABORT for the ZFIN", {Hex(ZRPOS), Zrinit(), Hex(ZRPOS), Zrinit(), Hex(ZABORT)}, ZmodemEnd::Completed,
       ZmodemFileOutcome::Delivered, false},
      {"CANs for the ZFIN", {Hex(ZRPOS), Zrinit(), Hex(ZRPOS), Zrinit(), std::string(5, '\x18')},
       ZmodemEnd::Completed, ZmodemFileOutcome::Delivered, false},
      {"ZFERR before the last file is in", {Hex(ZRPOS), Zrinit(), Hex(ZRPOS), Hex(ZFERR)},
       ZmodemEnd::ReceiverCancelled, ZmodemFileOutcome::Delivered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reader_ = Reader();
    Start({EveryByte(100), EveryByte(10)});
    Say(Zrinit());
    for (const std::string& reply : c.replies) Say(reply);
    EXPECT_EQ(c.end, sender_->End());
    EXPECT_EQ(c.first, sender_->Outcomes()[0]);
    EXPECT_EQ(c.cancels, reader_.raw.find(std::string(8, '\x18')) != std::string::npos);
  }
}

TEST_F(ZmodemSenderTest, ZcrcIsAnsweredWithTheCrcOfAsManyFirstBytesAsAsked) {
  // A receiver that holds a file of that name compares its copy before it asks its caller.
  const std::string icon = EveryByte(3000);
  Start({icon});
  Say(Zrinit());
  for (const uint32_t asked : {3u, 0u, 5000u}) {
    SCOPED_TRACE(asked);
    Say(Hex(ZCRC, asked));
    const Frame& answer = reader_.frames.back();
    EXPECT_EQ(ZCRC, answer.type);
    EXPECT_EQ(~Crc32Update(0xFFFFFFFFu, icon.substr(0, asked == 0 ? icon.size() : asked)), answer.position);
  }
  Say(Hex(ZRPOS, 3));
  EXPECT_EQ(ZDATA, reader_.frames[reader_.frames.size() - 5].type);
}

TEST_F(ZmodemSenderTest, ReceiverThatTalksWithoutProgressIsGivenUpAfterThePatience) {
  // Sound headers every 10 ms that take nothing further: each may get an answer, but none renews the wait, and a
  // file's ZCRC and ZCHALLENGE answers are few, each a read of the file at most.
  struct Case {
    const char* what;
    bool in_data;  ///< said once the data has started (and 8 KB are acknowledged), else after the ZFILE
    std::string said;
    int most_answers;
  };
  const Case cases[] = {
      {"ZCRC of the whole file", false, Hex(ZCRC, 0), 8},
      {"ZCHALLENGE", false, Hex(ZCHALLENGE, 1234), 8},
      {"ZCHALLENGE during data, never answered inside a frame", true, Hex(ZCHALLENGE, 1234), 0},
      {"a header type the sender ignores", false, Hex(ZCOMPL), 0},
      {"ZACKs that acknowledge nothing", true, Hex(ZACK, 8192), 0},
      {"ZRQINITs during data", true, Hex(ZRQINIT), 0},
  };
  constexpr int64_t kPatienceMs = 300'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reader_ = Reader();
    files_.reads_ = 0;
    ZmodemSenderOptions options;
    options.patience_ms = kPatienceMs;
    Start({EveryByte(1 << 20)}, options);
    Say(Zrinit());
    if (c.in_data) {
      Say(Hex(ZRPOS, 0));
      Say(Hex(ZACK, 4096));
      Say(Hex(ZACK, 8192));
    }
    const int64_t progress_ms = now_;
    const size_t frames = reader_.frames.size();
    const int reads = files_.reads_;
    while (!sender_->Ended() && now_ < progress_ms + 2 * kPatienceMs) {
      Pass(10);
      if (!sender_->Ended()) Say(c.said);
    }
    EXPECT_EQ(ZmodemEnd::NoProgress, sender_->End());
    EXPECT_LE(now_, progress_ms + kPatienceMs + 10);
    int answers = 0;
    for (size_t i = frames; i < reader_.frames.size(); ++i) {
      answers += reader_.frames[i].type == ZCRC || reader_.frames[i].type == ZACK;
    }
    EXPECT_EQ(c.most_answers, answers);
    EXPECT_LE(files_.reads_ - reads, 16 + 40);  // one read of the 1 MB file in 64 KB blocks, and the resends
    EXPECT_LE(sender_->BytesResent(), 1u << 20);
  }
}

TEST_F(ZmodemSenderTest, FrozenReceiverIsGivenUpAfterThePatienceWithLittleSentAgain) {
  // A receiver that stops answering mid-file and keeps the line: the data goes again from what it holds, less and
  // less often, and never more in all than the file's size.
  for (const int64_t patience_ms : {30'000, 300'000, 3'600'000}) {
    SCOPED_TRACE(patience_ms);
    reader_ = Reader();
    ZmodemSenderOptions options;
    options.patience_ms = patience_ms;
    const std::string archive = EveryByte(1 << 20);
    Start({archive}, options);
    Say(Zrinit());
    Say(Hex(ZRPOS, 0));
    for (uint32_t at = 4096; at <= 256 * 1024; at *= 2) Say(Hex(ZACK, at));  // the window has grown
    const int64_t silent_from = now_;
    while (!sender_->Ended() && now_ < silent_from + 2 * patience_ms) Pass(1000);
    EXPECT_EQ(ZmodemEnd::ReceiverSilent, sender_->End());
    EXPECT_EQ(silent_from + patience_ms, now_);
    EXPECT_NE(std::string::npos, reader_.raw.find(std::string(8, '\x18')));
    EXPECT_LE(sender_->BytesResent(), archive.size());
    if (patience_ms == 300'000) {
      // Again after 10, 30, 70 and 150 s, each the first window's 4 KB.
      EXPECT_EQ(4u * 4096, sender_->BytesResent());
    }
  }
}

TEST_F(ZmodemSenderTest, FramesRejectedWheneverTheyHoldHighBytesNameALineThatChangesThem) {
  // A receiver behind a line that changes bytes above 0x7F rejects every frame that holds one as it is (the ZFILE,
  // whose CRC may, or the data); one that rejects all the data whatever it holds is on a line that is just bad.
  for (const bool high_line : {true, false}) {
    SCOPED_TRACE(high_line ? "bytes above 0x7F changed" : "every subpacket spoilt");
    reader_ = Reader();
    Start({std::string(2000, high_line ? '\xc4' : 'a')});
    Say(Zrinit());
    size_t seen = 0;
    for (int i = 0; i < 40 && !sender_->Ended(); ++i) {
      const std::string sent = reader_.raw.substr(seen);
      seen = reader_.raw.size();
      const bool holds_high =
          std::any_of(sent.begin(), sent.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      int last_header = -1;
      for (const Frame& f : reader_.frames) last_header = f.type >= 0 ? f.type : last_header;
      if (last_header == ZFILE) {
        Say(high_line && holds_high ? Hex(ZNAK) : Hex(ZRPOS, 0));
      } else {
        Say(!high_line || holds_high ? Hex(ZRPOS, 0) : Hex(ZACK, 2000));
      }
    }
    EXPECT_EQ(ZmodemEnd::TooManyErrors, sender_->End());
    EXPECT_EQ(high_line ? ZmodemLineFault::HighBytesChanged : ZmodemLineFault::Noise, sender_->LineFault());
  }
}

TEST_F(ZmodemSenderTest, ZfileAskedForAgainOnlyAfterTheReceiversTimeOutWasLostNotChanged) {
  // A receiver answers a ZFILE it could not read at once; one it never got, only once it has waited for it.
  Start({std::string(2000, '\xc4')});
  Say(Zrinit());
  for (int i = 0; i < 14 && !sender_->Ended(); ++i) {
    Pass(10'000);
    Say(Zrinit());
  }
  EXPECT_EQ(ZmodemEnd::TooManyErrors, sender_->End());
  EXPECT_EQ(ZmodemLineFault::Noise, sender_->LineFault());
}

TEST_F(ZmodemSenderTest, LostAcknowledgementIsAskedForAgain) {
  const std::string icon = EveryByte(9000);
  Start({icon});
  Say(Zrinit());
  Say(Hex(ZRPOS, 0));
  const size_t frames = reader_.frames.size();
  Pass(10'000);
  // The frame is closed, and the data goes again from what the receiver is known to hold.
  ASSERT_GT(reader_.frames.size(), frames + 1);
  EXPECT_EQ('h', reader_.frames[frames].end);
  EXPECT_EQ("", reader_.frames[frames].data);
  EXPECT_EQ(ZDATA, reader_.frames[frames + 1].type);
  EXPECT_EQ(0u, reader_.frames[frames + 1].position);
}

TEST_F(ZmodemSenderTest, WindowGrowsOnlyForAReceiverThatAcknowledgesAtOnce) {
  // A terminal that takes its time over each subpacket keeps the 4 KB window; one that answers within a
  // millisecond lets the sender put more on the line.
  for (const int64_t ack_after_ms : {0, 110}) {
    SCOPED_TRACE(ack_after_ms);
    reader_ = Reader();
    Start({EveryByte(1 << 20)});
    Say(Zrinit());
    Say(Hex(ZRPOS, 0));
    uint64_t acked = 0;
    for (int round = 0; round < 6; ++round) {
      Pass(ack_after_ms);
      acked = reader_.Data().size();  // everything out so far
      Say(Hex(ZACK, static_cast<uint32_t>(acked)));
    }
    const uint64_t sent = reader_.Data().size();
    if (ack_after_ms == 0) {
      EXPECT_GT(sent - acked, 4096u * 16);
    } else {
      EXPECT_EQ(4096u, sent - acked);
    }
  }
}

TEST_F(ZmodemSenderTest, ReceiverBufferAndHalfDuplexGetZcrcw) {
  Start({EveryByte(5000)});
  Say(Zrinit(0x21, 2048));  // full duplex, no overlapped I/O, a 2 KB buffer
  Say(Hex(ZRPOS, 0));
  EXPECT_EQ("<4>k<10>k", reader_.Types());
  Say(Hex(ZACK, 1024));
  EXPECT_EQ("<4>k<10>k<10>k", reader_.Types());
}

TEST_F(ZmodemSenderTest, TimeLeftAndCancelEndWithCans) {
  ZmodemSenderOptions options;
  options.deadline_ms = now_ + 5000;
  Start({EveryByte(100000)}, options);
  Say(Zrinit());
  Pass(5000);
  EXPECT_EQ(ZmodemEnd::TimeUp, sender_->End());
  EXPECT_NE(std::string::npos, reader_.raw.find(std::string(10, '\x18') + std::string(10, '\b')));
  std::string out;
  sender_->Pump(now_, 16384, &out);
  EXPECT_EQ("", out);  // nothing more once it has ended
}

TEST_F(ZmodemSenderTest, WaitOnALaterSmallerFileCountsFromItsOwnData) {
  // No window, so only the data going out keeps the wait alive: 1 KB a second, longer than the patience in all.
  ZmodemSenderOptions options;
  options.window = 0;
  options.patience_ms = 30'000;
  Start({EveryByte(100'000), EveryByte(50'000)}, options);
  Say(Zrinit());
  for (int file = 0; file < 2; ++file) {
    SCOPED_TRACE(file);
    std::string out;
    sender_->Receive(Hex(ZRPOS, 0), now_, &out);
    reader_.Read(out);
    for (int i = 0; i < 200 && !sender_->Ended() && sender_->WakeMs() <= now_; ++i) {
      out.clear();
      sender_->Pump(now_, 1024, &out);
      reader_.Read(out);
      now_ += 1000;
    }
    out.clear();
    sender_->Pump(now_, 1024, &out);  // ZEOF is out: the wait for the receiver's ZRINIT starts now
    ASSERT_FALSE(sender_->Ended()) << ZmodemEndText(sender_->End());
    Say(Zrinit());
  }
  Say(Hex(ZFIN));
  EXPECT_EQ(ZmodemEnd::Completed, sender_->End());
}

TEST_F(ZmodemSenderTest, BytesConfirmedCountsTheFileUnderWayUpToItsAcknowledgement) {
  Start({EveryByte(100'000)});
  Say(Zrinit());
  Say(Hex(ZRPOS, 0));
  Say(Hex(ZACK, 4096));
  std::string out;
  sender_->Cancel(ZmodemEnd::CallerGone, &out);
  EXPECT_EQ(4096u, sender_->BytesConfirmed());
}

}  // namespace
