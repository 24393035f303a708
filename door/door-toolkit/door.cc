// The toolkit's operations on the caller's line: output, answers, pauses and the programs run for the caller.
#include "door/door-toolkit/door.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

constexpr int kScreenWidth = 80;
constexpr int64_t kAnsiReportWaitMs = 2000;
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();
constexpr int kCarrierLostExitStatus = 1;
constexpr char kEsc = '\x1b';
constexpr char kZdle = '\x18';           // Zmodem's escape: ZDLE 'B' starts a hex header
constexpr int kZmodemHeaderDigits = 14;  // a hex header's type, four data bytes and CRC, before its CR
constexpr char kLineEnd[] = "\r\n";
constexpr char kPausePrompt[] = " Press (ENTER) to Continue ";
constexpr int64_t kLeastTransferPatienceMs = 30'000;
// How long a transfer waits for the caller's telnet to agree (or refuse) binary both ways.
constexpr int64_t kBinaryWaitMs = 2000;
constexpr char kTimeUpNotice[] = "\r\nYour time online has run out; back to the board.\r\n";

/// PC text colours 0-7 in the order ANSI numbers them.
constexpr int kAnsiOfPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void LoseCarrier(Door& door) {
  door.CarrierLost = true;
  if (!door.ExitOnCarrierLoss) return;
  if (door.line) door.line->Release();
  std::exit(kCarrierLostExitStatus);
}

// Keys typed ahead of the questions: a line's worth is kept, the rest is dropped.
constexpr size_t kTypeAheadKept = 80;

void KeepTypedAhead(Door& door, std::string_view keys) {
  for (char key : keys) {
    if (door.pending_keys.size() >= kTypeAheadKept) return;
    door.pending_keys.push_back(key);
  }
}

// Once the caller is gone nothing more is sent.
bool Put(Door& door, std::string_view bytes) {
  if (door.CarrierLost) return false;
  door.sent_bytes += static_cast<int64_t>(bytes.size());
  if (door.line->Write(bytes)) return true;
  LoseCarrier(door);
  return false;
}

bool FlushLine(Door& door) {
  if (door.CarrierLost) return false;
  // A caller who takes no byte for as long as one may sit idle is gone, and so is one whose time has run out.
  door.line->LimitWrites(door.inactivity_limit_ms, door.time_left_deadline_ms);
  if (door.line->Flush()) return true;
  LoseCarrier(door);
  return false;
}

// Tells the caller why the visit ends and lets the door take its carrier-loss road.
void EndWait(Door& door, std::string_view notice) {
  Put(door, notice);
  FlushLine(door);
  LoseCarrier(door);
}

bool IsPlain(const SendStyle& s) {
  return s.fg == 0 && s.bg == 0 && s.blink == 0 && s.beep == 0 && s.row == 0 && s.column == 0 && s.new_line == 0 &&
         s.centre == 0 && s.text_case == 0 && s.colour_codes == 0;
}

/// The SGR sequence that takes the caller's terminal from the colours last sent to these; "" when nothing changes.
std::string ColourChange(Door& door, int fg, int bg, bool blink) {
  fg &= 15;
  bg &= 7;
  const bool known = door.current_fg >= 0;
  if (known && fg == door.current_fg && bg == door.current_bg && blink == door.current_blink) return "";
  // Bold and blink can only be switched off by a reset of every attribute.
  const bool reset = !known || (door.current_fg >= 8 && fg < 8) || (door.current_blink && !blink);
  std::string params;
  auto add = [&params](int param) {
    if (!params.empty()) params += ';';
    params += std::to_string(param);
  };
  if (reset) add(0);
  if (fg >= 8 && (reset || door.current_fg < 8)) add(1);
  if (blink && (reset || !door.current_blink)) add(5);
  if (reset || fg % 8 != door.current_fg % 8) add(30 + kAnsiOfPcColour[fg % 8]);
  if (reset ? bg != 0 : bg != door.current_bg) add(40 + kAnsiOfPcColour[bg]);
  door.current_fg = fg;
  door.current_bg = bg;
  door.current_blink = blink;
  return std::string(1, kEsc) + "[" + params + "m";
}

/// The colour a pipe code at text[i] stands for: 0-15 foreground, 16-23 background; -1 when it is plain text.
int PipeCodeAt(std::string_view text, size_t i) {
  if (i + 2 >= text.size() || text[i] != '|') return -1;
  if (!std::isdigit(static_cast<unsigned char>(text[i + 1])) || !std::isdigit(static_cast<unsigned char>(text[i + 2])))
    return -1;
  int code = (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
  return code <= 23 ? code : -1;
}

/// The text with its pipe codes turned into colour changes (ANSI) or left out (no ANSI).
std::string ApplyPipeCodes(Door& door, std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int code = PipeCodeAt(text, i);
    if (code < 0) {
      out += text[i];
      continue;
    }
    if (door.ansi) {
      int fg = door.current_fg < 0 ? 7 : door.current_fg;
      int bg = door.current_bg < 0 ? 0 : door.current_bg;
      out += code < 16 ? ColourChange(door, code, bg, door.current_blink)
                       : ColourChange(door, fg, code - 16, door.current_blink);
    }
    i += 2;
  }
  return out;
}

size_t VisibleLength(std::string_view text, bool colour_codes) {
  if (!colour_codes) return text.size();
  size_t length = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (PipeCodeAt(text, i) >= 0) {
      i += 2;
    } else {
      ++length;
    }
  }
  return length;
}

std::string CursorTo(int row, int column) {
  const std::string csi = std::string(1, kEsc) + "[";
  if (row > 0 && column > 0) return csi + std::to_string(row) + ";" + std::to_string(column) + "H";
  if (row > 0) return csi + std::to_string(row) + "d";
  if (column > 0) return csi + std::to_string(column) + "G";
  return "";
}

enum class Got { Key, TimedOut, Ended };  ///< Ended: the caller is gone or out of time; CarrierLost is set

/// Ends the wait when the caller's time left or the inactivity limit has run out; false then.
bool WithinLimits(Door& door, int64_t now_ms, int64_t idle_deadline_ms) {
  if (now_ms >= door.time_left_deadline_ms) {
    EndWait(door, kTimeUpNotice);
    return false;
  }
  if (now_ms >= idle_deadline_ms) {
    EndWait(door, "\r\nNo key pressed for " + std::to_string(door.inactivity_limit_ms / 60000) +
                      " minutes; back to the board.\r\n");
    return false;
  }
  return true;
}

/// The next byte of a wait, with the caller's time left and the inactivity limit watched; *idle_from_ms is when the
/// caller last pressed a key. Bytes that arrived before own_deadline_ms are taken even once it has passed.
Got NextByte(Door& door, int64_t own_deadline_ms, int64_t* idle_from_ms, char* byte) {
  for (;;) {
    // Before every byte: keys that come faster than they are judged must not hold the door past its limits.
    const int64_t idle_deadline_ms = SaturatingAdd(*idle_from_ms, door.inactivity_limit_ms);
    if (!WithinLimits(door, door.clock->NowMs(), idle_deadline_ms)) return Got::Ended;
    if (!door.pending_keys.empty()) {
      *byte = door.pending_keys.front();
      door.pending_keys.pop_front();
      return Got::Key;
    }
    if (!FlushLine(door)) return Got::Ended;
    const int64_t deadline_ms = std::min({own_deadline_ms, idle_deadline_ms, door.time_left_deadline_ms});
    switch (door.line->ReadByte(deadline_ms, byte)) {
      case LineRead::Byte:
        *idle_from_ms = door.clock->NowMs();
        return Got::Key;
      case LineRead::Hangup:
        LoseCarrier(door);
        return Got::Ended;
      case LineRead::TimedOut:
        break;
    }
    if (door.clock->NowMs() >= own_deadline_ms) return Got::TimedOut;
  }
}

/// The next byte with CR LF and CR NUL taken as the CR alone, even when the second byte comes in a later wait.
Got NextByteOfLine(Door& door, int64_t own_deadline_ms, int64_t* idle_from_ms, char* byte) {
  for (;;) {
    Got got = NextByte(door, own_deadline_ms, idle_from_ms, byte);
    if (got != Got::Key) return got;
    const bool belongs_to_enter = door.pending_lf_skip && (*byte == '\n' || *byte == '\0');
    door.pending_lf_skip = *byte == '\r';
    if (!belongs_to_enter) return Got::Key;
  }
}

/// The next key: CR LF and CR NUL are one Enter (CR); a lone LF is an Enter too; a lone NUL is no key.
Got NextKey(Door& door, int64_t own_deadline_ms, int64_t* idle_from_ms, char* key) {
  for (;;) {
    Got got = NextByteOfLine(door, own_deadline_ms, idle_from_ms, key);
    if (got != Got::Key) return got;
    if (*key == '\0') continue;
    if (*key == '\n') *key = '\r';
    return Got::Key;
  }
}

}  // namespace

void DoorDetectAnsi(Door& door) {
  if (door.local) {
    door.ansi = true;
    return;
  }
  if (!Put(door, "\x1b[6n") || !FlushLine(door)) return;
  const int64_t deadline_ms = std::min(door.clock->NowMs() + kAnsiReportWaitMs, door.time_left_deadline_ms);
  std::string report;  // ESC [ rows ; columns R, as far as it has come
  for (;;) {
    char byte;
    switch (door.line->ReadByte(deadline_ms, &byte)) {
      case LineRead::Hangup:
        LoseCarrier(door);
        return;
      case LineRead::TimedOut:
        return;  // a report cut short is dropped with the wait
      case LineRead::Byte:
        break;
    }
    if (report.empty()) {
      if (byte == kEsc) {
        report = byte;
      } else {
        KeepTypedAhead(door, std::string_view(&byte, 1));  // the next answer's
      }
      continue;
    }
    report += byte;
    if (report.size() == 2 && byte == '[') continue;
    if (report.size() > 2 && (std::isdigit(static_cast<unsigned char>(byte)) || byte == ';')) continue;
    if (report.size() > 2 && byte == 'R') {
      door.ansi = true;
      return;
    }
    KeepTypedAhead(door, report);  // some other sequence: a key of the caller's
    report.clear();
  }
}

void DoorClear(Door& door, int bg) {
  if (!door.ansi) {
    Put(door, "\f");
    return;
  }
  Put(door, ColourChange(door, door.current_fg < 0 ? 7 : door.current_fg, bg, false) + "\x1b[2J\x1b[H");
}

void DoorSend(Door& door, std::string_view text, const SendStyle& style) {
  if (IsPlain(style)) {
    Put(door, text);
    return;
  }
  std::string body(text);
  if (style.text_case != 0) {
    for (char& c : body) {
      auto u = static_cast<unsigned char>(c);
      c = static_cast<char>(style.text_case > 0 ? std::toupper(u) : std::tolower(u));
    }
  }
  std::string out;
  if (door.ansi) {
    out += CursorTo(style.row, style.column);
    if (style.fg != 0 || style.bg != 0 || style.blink != 0) out += ColourChange(door, style.fg, style.bg, style.blink);
  }
  if (style.centre == 1) {
    size_t visible = VisibleLength(body, style.colour_codes != 0);
    if (visible < static_cast<size_t>(kScreenWidth)) out.append((kScreenWidth - visible) / 2, ' ');
  }
  out += style.colour_codes != 0 ? ApplyPipeCodes(door, body) : body;
  if (style.beep != 0) out += '\a';
  if (style.new_line != 0) out += kLineEnd;
  Put(door, out);
}

void DoorNewLines(Door& door, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kLineEnd;
  Put(door, out);
}

void DoorInput(Door& door, const InputSpec& spec) {
  door.InputAnswer.clear();
  door.InputBeforeTimeout.clear();
  door.TransferClosed = false;
  if (!spec.prompt.empty()) {
    SendStyle prompt;
    prompt.fg = spec.prompt_fg;
    prompt.bg = spec.prompt_bg;
    prompt.row = spec.prompt_row;
    prompt.column = spec.prompt_column;
    prompt.colour_codes = 1;
    DoorSend(door, spec.prompt, prompt);
  }
  if (door.ansi && (spec.input_fg != 0 || spec.input_bg != 0)) {
    Put(door, ColourChange(door, spec.input_fg, spec.input_bg, false));
  }
  if (!FlushLine(door)) return;
  // The time-out runs from here, once the prompt and everything before it are on their way.
  const int64_t start_ms = door.clock->NowMs();
  const int64_t own_deadline_ms = spec.timeout_s > 0 ? start_ms + int64_t{spec.timeout_s} * 1000 : kNoDeadline;
  int64_t idle_from_ms = spec.idle_since_ms >= 0 ? std::min(spec.idle_since_ms, start_ms) : start_ms;
  // An escape sequence (a cursor key, a late cursor report) is never part of an answer; nor is a Zmodem hex header
  // with its line end, which a terminal may send when it closes a transfer long after the sender has gone (SyncTERM,
  // once its caller answers one of its dialogs).
  enum { Text, AfterEsc, InSequence, LastOfSequence, AfterZdle, InZmodemHeader } sequence = Text;
  int header_digits = 0;
  std::string& answer = door.InputAnswer;
  for (;;) {
    char key;
    switch (NextKey(door, own_deadline_ms, &idle_from_ms, &key)) {
      case Got::TimedOut:
        door.InputBeforeTimeout = answer;
        answer = kInputTimedOut;
        return;
      case Got::Ended:
        return;
      case Got::Key:
        break;
    }
    const auto byte = static_cast<unsigned char>(key);
    if (sequence == AfterEsc) {
      // CSI runs to its final byte, SS3 (ESC O) takes one more; a lone Escape key leaves the next key alone.
      sequence = key == '[' ? InSequence : key == 'O' ? LastOfSequence : Text;
      if (sequence != Text) continue;
    } else if (sequence == InSequence) {
      if (byte >= 0x40 && byte <= 0x7e) sequence = Text;
      continue;
    } else if (sequence == LastOfSequence) {
      sequence = Text;
      continue;
    } else if (sequence == AfterZdle) {
      sequence = key == 'B' ? InZmodemHeader : Text;
      header_digits = 0;
      if (sequence != Text) continue;
    } else if (sequence == InZmodemHeader) {
      if (header_digits < kZmodemHeaderDigits && std::isxdigit(byte)) {
        ++header_digits;
        continue;
      }
      // The header's own CR is dropped; after a header cut short this key counts like any other.
      sequence = Text;
      if (key == '\r' && header_digits == kZmodemHeaderDigits) {
        door.TransferClosed = true;
        if (spec.end_at_transfer_close) return;
        continue;
      }
    }
    if (key == kEsc || key == kZdle) {
      sequence = key == kEsc ? AfterEsc : AfterZdle;
      continue;
    }
    if (key == '\r') {
      if (spec.echo == 1) Put(door, kLineEnd);
      return;
    }
    if (key == '\b' || byte == 0x7f) {
      if (!answer.empty()) {
        answer.pop_back();
        if (spec.echo == 1) Put(door, "\b \b");
      }
      continue;
    }
    if (byte < 0x20 || static_cast<int>(answer.size()) >= spec.max_length) continue;
    answer += key;
    if (spec.echo == 1) Put(door, std::string_view(&key, 1));
    if (spec.auto_end == 1 && static_cast<int>(answer.size()) >= spec.max_length) {
      if (spec.echo == 1) Put(door, kLineEnd);
      return;
    }
  }
}

void DoorDiscardInput(Door& door) {
  const std::string arrived = door.line->TakeArrived();
  if (!arrived.empty() || !door.pending_keys.empty()) {
    door.pending_lf_skip = (arrived.empty() ? door.pending_keys.back() : arrived.back()) == '\r';
  }
  door.pending_keys.clear();
}

DoorRead DoorReadByte(Door& door, int64_t deadline_ms, char* byte) {
  int64_t idle_from_ms = door.clock->NowMs();
  switch (NextByteOfLine(door, deadline_ms, &idle_from_ms, byte)) {
    case Got::Key: return DoorRead::Byte;
    case Got::TimedOut: return DoorRead::TimedOut;
    case Got::Ended: break;
  }
  return DoorRead::Ended;
}

void DoorPause(Door& door) {
  // The prompt is the toolkit's own: plain colours once anything was coloured, whatever was left blinking.
  const bool coloured = door.ansi && door.current_fg >= 0;
  const std::string prompt = (coloured ? ColourChange(door, 7, 0, false) : std::string()) + kPausePrompt;
  if (!Put(door, prompt)) return;
  int64_t idle_from_ms = door.clock->NowMs();
  char key;
  if (NextKey(door, kNoDeadline, &idle_from_ms, &key) == Got::Key) Put(door, kLineEnd);
}

DoorWait DoorWaitToRetry(Door& door, int64_t limit_ms, int64_t pause_ms) {
  if (!FlushLine(door)) return DoorWait::Ended;
  const int64_t now_ms = door.clock->NowMs();
  if (!WithinLimits(door, now_ms, kNoDeadline)) return DoorWait::Ended;
  if (now_ms >= limit_ms) return DoorWait::GaveUp;
  door.clock->SleepMs(std::min({pause_ms, limit_ms - now_ms, door.time_left_deadline_ms - now_ms}));
  return DoorWait::Again;
}

void DoorLocal(Door& door, int row, std::string_view text) {
  if (door.console) door.console->ShowLocal(row, text);
}

ProgramResult DoorRun(Door& door, const std::vector<std::string>& argv, const std::string& directory) {
  FlushLine(door);
  const int64_t deadline_ms =
      std::min(SaturatingAdd(door.clock->NowMs(), door.inactivity_limit_ms), door.time_left_deadline_ms);
  ProgramResult result = door.programs->Run(argv, directory, deadline_ms);
  if (result.carrier_lost || !FlushLine(door)) {
    LoseCarrier(door);
  } else if (!WithinLimits(door, door.clock->NowMs(), kNoDeadline)) {
    result.carrier_lost = true;
  }
  return result;
}

int64_t DoorTransferPatienceMs(const Door& door) { return std::max(door.inactivity_limit_ms, kLeastTransferPatienceMs); }

ProgramResult DoorSendFile(Door& door, const std::string& path, bool after_block_request) {
  return DoorSendFiles(door, {path}, after_block_request, /*overwrite=*/false);
}

ProgramResult DoorSendFiles(Door& door, const std::vector<std::string>& paths, bool after_block_request,
                            bool overwrite, const std::vector<uint64_t>& resume_limits) {
  const int64_t binary_deadline_ms = std::min(door.clock->NowMs() + kBinaryWaitMs, door.time_left_deadline_ms);
  if (FlushLine(door) && !door.line->AwaitOptions(binary_deadline_ms)) LoseCarrier(door);
  if (door.CarrierLost) {
    ProgramResult gone;
    gone.carrier_lost = true;
    gone.error = "the caller is no longer on the line";
    return gone;
  }
  ZmodemSend send;
  send.paths = paths;
  send.resume_limits = resume_limits;
  send.after_block_request = after_block_request;
  send.overwrite = overwrite;
  send.deadline_ms = door.time_left_deadline_ms;
  // A terminal may pause before it starts its receiver (SyncTERM waits up to 5 s after each transfer).
  send.zrinit_deadline_ms = door.clock->NowMs() + DoorTransferPatienceMs(door);
  send.idle_limit_ms = DoorTransferPatienceMs(door);
  send.escape_controls = door.zmodem_escape_controls;
  send.node = door.node;
  ProgramResult result = door.programs->SendZmodem(send);
  if (result.carrier_lost || !FlushLine(door)) LoseCarrier(door);
  return result;
}
