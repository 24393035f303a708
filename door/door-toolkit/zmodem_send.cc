// Driving the Zmodem sender on the line's stream: files read at offsets, bytes through the telnet layer.
#include "door/door-toolkit/zmodem_send.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/date_stamp.h"
#include "common/dos_files.h"
#include "common/system_files.h"
#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/line.h"
#include "door/door-toolkit/signals.h"
#include "door/door-toolkit/telnet.h"
#include "door/door-toolkit/zmodem_sender.h"

namespace {

constexpr size_t kChunk = 16384;
// The line's queue the sender keeps filled: enough to stream, little enough that a rewind wastes little.
constexpr size_t kQueueBytes = 65536;
// How long the last bytes (a cancel, "OO") may take to leave once the session is over.
constexpr int64_t kLastBytesMs = 2000;
// ... and how long the line may take none of them meanwhile.
constexpr int64_t kLastStallMs = 500;

// The files, read ahead a block at a time: the sender asks for a subpacket's worth at once.
struct OpenFiles : ZmodemFileSource {
  ~OpenFiles() override {
    for (const int fd : fds) CloseFile(fd);
  }
  bool Read(size_t index, uint64_t offset, size_t max, std::string* out) override {
    if (index != block_index_ || offset < block_offset_ || offset + max > block_offset_ + block_.size()) {
      block_.resize(std::max(max, kReadAhead));
      size_t got = 0;
      while (got < block_.size()) {
        const int64_t n = ReadFileAt(fds[index], offset + got, block_.data() + got, block_.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      block_.resize(got);
      block_index_ = index;
      block_offset_ = offset;
    }
    const size_t from = offset - block_offset_;
    const size_t take = std::min(max, block_.size() - std::min(from, block_.size()));
    out->append(block_, std::min(from, block_.size()), take);
    return take == max;
  }
  std::vector<int> fds;

 private:
  static constexpr size_t kReadAhead = 65536;
  std::string block_;
  size_t block_index_ = SIZE_MAX;
  uint64_t block_offset_ = 0;
};

std::string BaseName(const std::string& path) {
  const size_t slash = LastPathSeparator(path);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// Opens every file and describes it for ZFILE; false with *err for one that is missing or no ordinary file.
bool OpenAll(const ZmodemSend& send, OpenFiles* open_files, std::vector<ZmodemFile>* files, std::string* err) {
  for (size_t i = 0; i < send.paths.size(); ++i) {
    const std::string& path = send.paths[i];
    // Opened without waiting, so that a FIFO in its place is refused by its type rather than waited on.
    const int fd = OpenFile(path, FileAccess::Read, FileCreate::Never);
    if (fd < 0) {
      *err = "cannot send " + OpenFailure(path, errno);
      return false;
    }
    const PathStatus status = StatusOf(path);
    if (!CheckOrdinaryFile(fd, path, SIZE_MAX, err) || !status.Exists()) {
      *err = "cannot send " + (status.Exists() ? *err : OpenFailure(path, status.error));
      CloseFile(fd);
      return false;
    }
    open_files->fds.push_back(fd);
    constexpr int64_t kNsPerSecond = 1'000'000'000;
    files->push_back({BaseName(path), static_cast<uint64_t>(status.size), status.modified_ns / kNsPerSecond,
                      FileModeBits(fd), i < send.resume_limits.size() ? send.resume_limits[i] : 0});
  }
  return true;
}

using Io = LineStream::Io;

/// Sends what is left within a short while, and gives up sooner on a line that has stopped taking bytes (a caller who
/// stopped reading is gone already); false when the line would not take it.
bool FlushLast(LineStream& stream, std::string* pending) {
  constexpr int kStepMs = 50;
  int64_t idle_ms = 0;
  for (int64_t waited_ms = 0; !pending->empty() && waited_ms < kLastBytesMs && idle_ms < kLastStallMs;
       waited_ms += kStepMs) {
    const size_t before = pending->size();
    if (stream.WriteSome(pending) == Io::Failed) return false;
    if (pending->empty()) break;
    idle_ms = pending->size() < before ? 0 : idle_ms + kStepMs;
    stream.Wait(/*for_write=*/true, kStepMs);
  }
  return pending->empty();
}

void AppendLog(const std::string& log_path, const std::string& text) {
  if (log_path.empty()) return;
  std::string err;
  const int fd = OpenForAppending(log_path, FileCreate::IfAbsent, &err);
  if (fd < 0) return;
  const LocalTime now = LocalNow();
  WriteAll(fd, LogDateText(now.date) + " " + LogTimeText(now) + " " + text + "\r\n");
  CloseFile(fd);
}

/// A name may go twice in a session (a changed icon's first byte, then the whole icon): its last file tells.
bool LastOfItsName(const std::vector<ZmodemFile>& files, size_t i) {
  for (size_t j = i + 1; j < files.size(); ++j) {
    if (files[j].name == files[i].name) return false;
  }
  return true;
}

/// The names whose last file ended so, once each.
std::string NamesEnded(const std::vector<ZmodemFile>& files, const ZmodemSender& sender, ZmodemFileOutcome outcome,
                       size_t* count) {
  std::string names;
  *count = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!LastOfItsName(files, i) || sender.Outcomes()[i] != outcome) continue;
    ++*count;
    names += (names.empty() ? "" : " ") + files[i].name;
  }
  return names;
}

/// The session's line in the log: node, files, file bytes confirmed and bytes on the line, seconds, how it ended,
/// what arrived when it did not complete, and what the line was found to do.
std::string SessionText(const ZmodemSend& send, const std::vector<ZmodemFile>& files, const ZmodemSender& sender,
                        ZmodemEnd end, uint64_t line_bytes, int64_t elapsed_ms) {
  size_t delivered = 0, resumed = 0, skipped = 0, names = 0;
  const std::string delivered_names = NamesEnded(files, sender, ZmodemFileOutcome::Delivered, &delivered);
  const std::string resumed_names = NamesEnded(files, sender, ZmodemFileOutcome::Resumed, &resumed);
  const std::string skipped_names = NamesEnded(files, sender, ZmodemFileOutcome::Skipped, &skipped);
  for (size_t i = 0; i < files.size(); ++i) names += LastOfItsName(files, i);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(elapsed_ms) / 1000);
  std::string text = "Zmodem send";
  if (send.node > 0) text += ", node " + std::to_string(send.node);
  text += ": " + std::to_string(delivered) + " of " + std::to_string(names) + " files, " +
          std::to_string(sender.BytesConfirmed()) + " file bytes confirmed, " + std::to_string(line_bytes) +
          " bytes on the line";
  if (sender.BytesResent() > 0) text += " (" + std::to_string(sender.BytesResent()) + " file bytes sent again)";
  text += std::string(", ") + seconds + " s, " + ZmodemEndText(end);
  if (end != ZmodemEnd::Completed) {
    text += "; delivered: " + (delivered_names.empty() ? "none" : delivered_names);
  }
  if (resumed > 0) text += "; resumed by the terminal, not known whole: " + resumed_names;
  if (skipped > 0) text += "; refused by the terminal: " + skipped_names;
  if (sender.LineFault() != ZmodemLineFault::None) {
    text += "; " + ZmodemLineFaultText(sender.LineFault(), sender.LineFaultCured());
  }
  return text;
}

}  // namespace

ProgramResult SendZmodemOverLine(Line& line, Clock& clock, const ZmodemSend& send, const std::string& log_path) {
  ProgramResult result;
  std::string from_line = line.TakeBuffered();
  const std::unique_ptr<LineStream> stream = line.OpenStream();
  if (!stream) {
    result.error = "the line has no connection to send by Zmodem over";
    return result;
  }
  if (send.paths.empty()) {
    result.error = "no file to send";
    return result;
  }
  OpenFiles open_files;
  std::vector<ZmodemFile> files;
  result.ran = true;
  result.exit_status = 1;
  if (!OpenAll(send, &open_files, &files, &result.error)) {
    AppendLog(log_path, "Zmodem send: " + result.error);
    return result;
  }

  const int64_t start_ms = clock.NowMs();
  ZmodemSenderOptions options;
  options.open_with_rz = !send.after_block_request;
  options.overwrite = send.overwrite;
  options.escape_controls = send.escape_controls;
  options.zrinit_deadline_ms = send.zrinit_deadline_ms;
  options.patience_ms = send.idle_limit_ms;
  options.deadline_ms = send.deadline_ms;

  TelnetFilter as_is(TelnetMode::Off);
  TelnetFilter& telnet = line.Telnet() ? *line.Telnet() : as_is;

  std::string for_line;  // the sender's bytes, before the telnet layer
  std::string to_line;   // as they go on the line
  std::string decoded;
  ZmodemSender sender(files, &open_files, options, start_ms, &for_line);
  bool line_gone = false;
  bool line_stalled = false;  // when the sender ended: the line had taken nothing queued for a while
  uint64_t line_bytes = 0;  // taken by the line
  int64_t taken_ms = start_ms;  // when the line last took a byte, or had nothing to take
  auto give = [&] {
    telnet.Encode(for_line, &to_line);
    for_line.clear();
  };
  auto take = [&](int64_t now) {
    decoded.clear();
    telnet.Decode(from_line, &decoded, &to_line);
    from_line.clear();
    sender.Receive(decoded, now, &for_line);
  };
  take(start_ms);
  give();

  while (!sender.Ended()) {
    if (HangupSignalReceived()) {
      sender.Cancel(ZmodemEnd::CallerGone, &for_line);
      break;
    }
    const int64_t now = clock.NowMs();
    line_stalled = !to_line.empty() && now - taken_ms >= send.idle_limit_ms / 2;
    if (to_line.size() < kQueueBytes) sender.Pump(now, kQueueBytes - to_line.size(), &for_line);
    give();
    if (sender.Ended()) break;
    const size_t queued = to_line.size();
    if (!to_line.empty() && stream->WriteSome(&to_line) == Io::Failed) {
      line_gone = true;
      sender.Cancel(ZmodemEnd::CallerGone, &for_line);
      break;
    }
    line_bytes += queued - to_line.size();
    if (to_line.size() < queued || to_line.empty()) taken_ms = now;
    // A caller whose terminal takes nothing all that while has stopped reading, or is gone.
    if (now - taken_ms >= send.idle_limit_ms) {
      sender.Cancel(ZmodemEnd::CallerGone, &for_line);
      break;
    }
    const bool more_now = to_line.size() < kQueueBytes && sender.WakeMs() <= now;
    // A sender that would go on now but finds the queue full waits for the line to take some of it.
    const int64_t wake_ms = sender.WakeMs() <= now ? send.deadline_ms : std::min(sender.WakeMs(), send.deadline_ms);
    int64_t wait_ms = more_now ? 0 : wake_ms - now;
    if (!to_line.empty()) wait_ms = std::min(wait_ms, SaturatingAdd(taken_ms, send.idle_limit_ms) - now);
    stream->Wait(!to_line.empty(), wait_ms);
    const Io read = stream->ReadSome(&from_line);
    if (read == Io::Failed) {
      line_gone = true;
      sender.Cancel(ZmodemEnd::CallerGone, &for_line);
      break;
    }
    if (read == Io::Done) {
      take(clock.NowMs());
      give();
    }
  }
  give();
  // A cancel goes behind whatever is queued: the receiver reads it after the data it is still taking.
  if (!line_gone) {
    const size_t queued = to_line.size();
    FlushLast(*stream, &to_line);
    line_bytes += queued - to_line.size();
  }

  for (size_t i = 0; i < files.size(); ++i) {
    const ZmodemFileOutcome outcome = sender.Outcomes()[i];
    if (outcome == ZmodemFileOutcome::Delivered) result.delivered.push_back(send.paths[i]);
    if (outcome == ZmodemFileOutcome::Resumed) result.resumed.push_back(send.paths[i]);
    if (outcome == ZmodemFileOutcome::Skipped) result.refused.push_back(send.paths[i]);
  }
  // A receiver that waited the patience out on a line that has stopped taking bytes has a caller who is gone.
  const bool silent = sender.End() == ZmodemEnd::ReceiverSilent || sender.End() == ZmodemEnd::NoProgress;
  const ZmodemEnd end = silent && line_stalled ? ZmodemEnd::CallerGone : sender.End();
  AppendLog(log_path, SessionText(send, files, sender, end, line_bytes, clock.NowMs() - start_ms));
  if (end == ZmodemEnd::Completed) {
    result.exit_status = result.delivered.size() == files.size() ? 0 : 1;
    if (!result.refused.empty()) {
      result.error = "was refused by the terminal for some files";
    } else if (!result.resumed.empty()) {
      result.error = "was resumed by the terminal for some files, whose copies are not known whole";
    }
  } else if (end == ZmodemEnd::NoReceiver) {
    result.error = send.after_block_request
                       ? "was given up: the terminal did not start its Zmodem receiver after the block-transfer request"
                       : "was given up: the terminal did not answer the Zmodem opening";
  } else if (end == ZmodemEnd::CallerGone || end == ZmodemEnd::TimeUp) {
    result.carrier_lost = true;
  } else if (end == ZmodemEnd::TooManyErrors && sender.LineFault() != ZmodemLineFault::None) {
    result.error = "failed: " + ZmodemLineFaultBrief(sender.LineFault());
  } else {
    // A receiver that froze, or talks without taking anything, on a line that is still there: a failed transfer.
    result.error = "failed: " + ZmodemEndText(end);
  }
  return result;
}
