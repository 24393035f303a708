// A RIPscrip terminal on the door's line, scripted with data and living on a FakeClock's timeline.
#include "tests/fakes/scripted_terminal.h"

#include <algorithm>
#include <filesystem>

#include "common/ascii_case.h"
#include "common/dos_files.h"

// Turns what the door flushes into replies, keystrokes and hang-ups on a simulated clock. Write
// collects bytes; Flush moves them to sent_, works out when the line has carried them and calls
// React, which scans for queries and cue markers and schedules the answers in input_, ordered by
// due time. ReadByte takes bytes from that queue and moves the clock on to their due time or to
// the deadline. Each scan keeps its own position in sent_, so an occurrence is not answered twice.
void ScriptedTerminal::TypeAfter(std::string marker, std::string keys) {
  auto known = std::find_if(marker_scan_.begin(), marker_scan_.end(),
                            [&](const auto& entry) { return entry.first == marker; });
  // Only output flushed from now on can trigger the cue.
  if (known == marker_scan_.end()) marker_scan_.emplace_back(marker, sent_.size());
  cues_.push_back(Cue{std::move(marker), std::move(keys)});
}

void ScriptedTerminal::TypeNow(std::string keys) { Schedule(keys, clock_->NowMs()); }

// Holds one marker at a time: a later call replaces one that has not been seen yet.
void ScriptedTerminal::HangUpAfter(std::string marker) {
  hang_up_marker_ = std::move(marker);
  hang_up_scan_ = sent_.size();
}

std::vector<uint64_t> ScriptedTerminal::ReceiveBatch(const std::vector<std::string>& paths) {
  return Receive(paths, &icon_files);
}

std::vector<uint64_t> ScriptedTerminal::ReceiveDownload(const std::vector<std::string>& paths) {
  return Receive(paths, &downloads);
}

std::vector<uint64_t> ScriptedTerminal::Receive(const std::vector<std::string>& paths,
                                                std::map<std::string, std::string>* folder) {
  std::vector<uint64_t> taken_from;
  for (const std::string& path : paths) {
    std::string received, err;
    // Entered before the read, so that an unreadable file still has its place and the result lines
    // up with paths.
    taken_from.push_back(0);
    if (!ReadWholeFile(path, SIZE_MAX, &received, &err)) continue;
    std::string& file = (*folder)[UpperCased(std::filesystem::path(path).filename().string())];
    // A new name starts as an empty entry and is thus taken from 0, whole. A copy of 300 bytes
    // with 1000 on offer is taken from 300 and gains bytes 300 to 999; a copy of 1200 bytes is
    // replaced.
    if (resumes_existing_files && file.size() <= received.size()) {
      taken_from.back() = file.size();
      file += received.substr(file.size());
    } else {
      file = std::move(received);
    }
  }
  EndTransfer();
  return taken_from;
}

void ScriptedTerminal::ReplyToCancelAfter(const std::vector<int64_t>& delays_ms) {
  for (int64_t delay_ms : delays_ms)
    Schedule(std::string(10, '\x18') + std::string(10, '\b'), clock_->NowMs() + delay_ms);
}

void ScriptedTerminal::EndTransfer() { paused_until_ms_ = clock_->NowMs() + pause_after_transfer_ms; }

void ScriptedTerminal::SpeakTelnet(TelnetPeerOptions options) {
  telnet_ = std::make_unique<TelnetPeer>(std::move(options));
  // The opening is in wire form already; Schedule would escape it again.
  ScheduleWire(telnet_->Opening(), clock_->NowMs());
}

LineRead ScriptedTerminal::ReadByte(int64_t deadline_ms, char* byte) {
  ++reads_;
  if (hang_up_at_read_ > 0 && reads_ >= hang_up_at_read_) hung_up_ = true;
  // Checked before the queue, so input still pending when the carrier drops is not delivered here.
  if (hung_up_) return LineRead::Hangup;
  // A byte already due is handed over even if the deadline has passed. At 500 with a deadline of
  // 700, a byte due at 600 moves the clock to 600.
  if (!input_.empty() && input_.front().due_ms <= std::max(deadline_ms, clock_->NowMs())) {
    if (input_.front().due_ms > clock_->NowMs()) clock_->now_ms_ = input_.front().due_ms;
    *byte = input_.front().byte;
    input_.pop_front();
    return LineRead::Byte;
  }
  if (deadline_ms > clock_->NowMs()) clock_->now_ms_ = deadline_ms;
  return LineRead::TimedOut;
}

bool ScriptedTerminal::Write(std::string_view bytes) {
  if (hung_up_) return false;
  unflushed_.append(bytes);
  return true;
}

bool ScriptedTerminal::Flush() {
  ++flushes_;
  if (hung_up_) return false;
  if (unflushed_.empty()) return true;
  // The door is told that the flush succeeded, but sent_ stays as it is, so nothing in this output
  // is answered later either.
  if (clock_->NowMs() < drop_output_until_ms_) {
    unflushed_.clear();
    return true;
  }
  const size_t begin = sent_.size();
  if (telnet_) {
    std::string answers;
    // Decoding may add fewer bytes to sent_ than were flushed, or none when they were all telnet
    // commands.
    telnet_->FromDoor(unflushed_, &sent_, &answers);
    wire_ += unflushed_;
    ScheduleWire(answers, clock_->NowMs());
  } else {
    sent_ += unflushed_;
  }
  // What the line still carries, and a pause after a transfer, hold back the reading of what comes now.
  const int64_t start_ns = std::max({clock_->NowMs(), paused_until_ms_}) * 1'000'000;
  // Counts the raw bytes, since escapes take up the line too. At 9600 bps, 960 bytes flushed at
  // 1000 ms are carried until 2000 ms; a flush at 1500 ms then starts at 2000 ms.
  line_free_ns_ = std::max(line_free_ns_, start_ns) + LineNs(unflushed_.size());
  // Skipped when nothing was decoded: ReadByNs divides by the length of the range, which must not
  // be zero.
  if (sent_.size() > begin) carried_.push_back(Carried{begin, sent_.size(), line_free_ns_ - LineNs(unflushed_.size()),
                                                        line_free_ns_});
  unflushed_.clear();
  flushed_at_.emplace_back(sent_.size(), clock_->NowMs());
  // Needs the entry in carried_ made above to time its answers. If it drops the carrier, this
  // flush still succeeds and the next call fails.
  React();
  return true;
}

int64_t ScriptedTerminal::SentAtMs(std::string_view marker) const {
  const size_t at = sent_.find(marker);
  if (at == std::string::npos) return -1;
  // Ends only grow, so the first one at or past the marker's end is the flush that completed it.
  for (const auto& [end, when] : flushed_at_) {
    if (end >= at + marker.size()) return when;
  }
  return -1;
}

std::string ScriptedTerminal::TakeBuffered() {
  std::string arrived;
  // Leaves the clock alone: bytes due later stay queued.
  while (!input_.empty() && input_.front().due_ms <= clock_->NowMs()) {
    arrived += input_.front().byte;
    input_.pop_front();
  }
  return arrived;
}

void ScriptedTerminal::Schedule(std::string_view bytes, int64_t due_ms) {
  ScheduleWire(telnet_ ? telnet_->ToDoor(bytes) : std::string(bytes), due_ms);
}

void ScriptedTerminal::ScheduleWire(std::string_view bytes, int64_t due_ms) {
  for (char c : bytes) {
    int64_t byte_due_ms = due_ms;
    if (line_bps > 0) {
      // Each byte starts when it is due or when the one before it is through, whichever is later.
      // At 9600 bps, two bytes due at 10 ms on an idle line arrive at 12 and 13 ms; rounding up
      // keeps them from coming early.
      back_free_ns_ = std::max(back_free_ns_, due_ms * 1'000'000) + LineNs(1);
      byte_due_ms = (back_free_ns_ + 999'999) / 1'000'000;
    }
    // Keeps input_ ordered by due time; bytes due together keep the order they were scheduled in.
    auto at = std::upper_bound(input_.begin(), input_.end(), byte_due_ms,
                               [](int64_t due, const Pending& pending) { return due < pending.due_ms; });
    input_.insert(at, Pending{byte_due_ms, c});
  }
}

int64_t ScriptedTerminal::ReadByNs(size_t end) const {
  const auto carried = std::lower_bound(carried_.begin(), carried_.end(), end,
                                        [](const Carried& c, size_t at) { return c.end < at; });
  // Nothing on record covers this position, so it counts as read now.
  if (end == 0 || carried == carried_.end()) return clock_->NowMs() * 1'000'000;
  // Spreads a flush evenly over its time on the line: for output from 100 to 200 carried in one
  // second, position 150 is read after half a second.
  const auto share = static_cast<int64_t>(end - carried->begin);
  return carried->start_ns +
         (carried->end_ns - carried->start_ns) * share / static_cast<int64_t>(carried->end - carried->begin);
}

size_t ScriptedTerminal::TailStart(size_t pattern_size) const {
  // The last pattern_size - 1 bytes may be the start of a pattern: with 10 bytes sent and a
  // pattern of 4, scanning resumes at 7.
  return sent_.size() >= pattern_size ? sent_.size() - pattern_size + 1 : 0;
}

void ScriptedTerminal::ScanFor(std::string_view pattern, size_t* pos, const std::string& reply,
                               std::vector<Event>* events) {
  for (size_t at; (at = sent_.find(pattern, *pos)) != std::string::npos;) {
    // With an empty reply the occurrence is passed over all the same.
    if (!reply.empty()) events->push_back(Event{at, reply, ReadByMs(at + pattern.size()) + reply_delay_ms});
    *pos = at + pattern.size();
  }
  *pos = std::max(*pos, TailStart(pattern.size()));
}

std::string ScriptedTerminal::FileReply(std::string_view mode, const std::string& name) const {
  const auto file = icon_files.find(name);
  const bool held = file != icon_files.end() ||
                    std::any_of(held_icons.begin(), held_icons.end(),
                                [&](const std::string& icon) { return UpperCased(icon) == name; });
  if (!held) return "0";
  // A size needs known contents, so a name found only in held_icons gets a plain "1".
  const bool sized = mode == "02" && !ignores_query_mode && file != icon_files.end();
  return sized ? "1." + std::to_string(file->second.size()) : "1";
}

void ScriptedTerminal::ScanFileQueries(std::vector<Event>* events) {
  static constexpr std::string_view kQuery = "!|1F";
  static constexpr size_t kMode = 2;
  static constexpr size_t kReserved = 4;
  for (size_t at; (at = sent_.find(kQuery, query_scan_)) != std::string::npos;) {
    size_t name_at = at + kQuery.size() + kMode + kReserved;
    size_t end = sent_.find("|#", at + kQuery.size());
    if (end == std::string::npos) {
      query_scan_ = at;  // the rest of the query comes with a later flush
      return;
    }
    const std::string mode = sent_.substr(at + kQuery.size(), kMode);
    // A query that ends before its name field yields an empty name; the check keeps the
    // subtraction from wrapping around.
    std::string name = end > name_at ? UpperCased(std::string_view(sent_).substr(name_at, end - name_at)) : "";
    query_scan_ = end + 2;
    // Counted even when no answer is given, so the keys of file_replies and file_reply_delays_ms
    // match the queries as sent.
    const int query = ++file_queries_;
    if (!answers_file_queries) continue;
    const auto replaced = file_replies.find(query);
    const std::string reply =
        replaced != file_replies.end() ? replaced->second : FileReply(mode, name) + file_reply_end;
    const auto late = file_reply_delays_ms.find(query);
    int64_t due_ms = ReadByMs(end + 2) + reply_delay_ms + (late != file_reply_delays_ms.end() ? late->second : 0);
    // If one answer is due at 1510 ms and the next would be at 1020 ms, the second waits until
    // 1510 ms. A lost answer holds back later ones in the same way.
    due_ms = std::max(due_ms, last_file_reply_due_ms_);
    last_file_reply_due_ms_ = due_ms;
    if (!reply.empty()) events->push_back(Event{at, reply, due_ms});
  }
  query_scan_ = std::max(query_scan_, TailStart(kQuery.size()));
}

void ScriptedTerminal::ScanMarker(const std::string& marker, size_t* pos, std::vector<Event>* events) {
  for (size_t at; (at = sent_.find(marker, *pos)) != std::string::npos;) {
    auto cue = std::find_if(cues_.begin(), cues_.end(),
                            [&](const Cue& c) { return !c.used && c.marker == marker; });
    // Occurrences without an unused cue are skipped by the final step below, so a cue queued later
    // does not fire on them.
    if (cue == cues_.end()) break;
    cue->used = true;
    events->push_back(Event{at, cue->keys, ReadByMs(at + marker.size()) + reply_delay_ms});
    *pos = at + marker.size();
  }
  *pos = std::max(*pos, TailStart(marker.size()));
}

void ScriptedTerminal::React() {
  std::vector<Event> events;
  ScanFor("\x1b[6n", &cursor_scan_, cursor_report, &events);
  // The suffix goes only with a reply; a silent terminal must not send it alone.
  ScanFor("\x1b[0!", &version_scan_, version_reply.empty() ? "" : version_reply + version_reply_suffix, &events);
  ScanFileQueries(&events);
  for (auto& [marker, pos] : marker_scan_) ScanMarker(marker, &pos, &events);
  // The scans run pattern by pattern, so the events are put back in the order of the door's
  // output; bytes due together are read in the order they are scheduled.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  for (const Event& event : events) Schedule(event.bytes, event.due_ms);

  // Comes after the answers are scheduled, but ReadByte reports the hang-up first, so answers to
  // this same flush do not reach the door through it.
  if (!hang_up_marker_.empty()) {
    if (sent_.find(hang_up_marker_, hang_up_scan_) != std::string::npos) {
      hung_up_ = true;
      hang_up_marker_.clear();
    } else {
      hang_up_scan_ = std::max(hang_up_scan_, TailStart(hang_up_marker_.size()));
    }
  }
}
