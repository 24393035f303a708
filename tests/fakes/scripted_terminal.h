// A RIPscrip terminal on the door's line, scripted with data and living on a FakeClock's timeline.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "door/door-toolkit/line.h"
#include "tests/fakes/fake_clock.h"
#include "tools/telnet_peer.h"

/// What the door sends is seen when the door flushes, or on a line of a set rate (line_bps) as the line carries it.
/// The terminal answers the cursor-position request (ESC [ 6 n), the version query (ESC [ 0 !) and file queries
/// ("!|1F" + mode + "0000" + name + "|#", modes 01 and 02) reply_delay_ms, the round trip, after it has read them,
/// and types the keys queued for any marker once it has read it. Queries flushed together are all answered, in
/// order. When nothing is due before a read's deadline, the clock jumps to the deadline and the read times out, so
/// long waits cost nothing.
class ScriptedTerminal : public Line {
 public:
  explicit ScriptedTerminal(FakeClock* clock) : clock_(clock) {}

  // How it answers.
  std::string cursor_report = "\x1b[24;80R";  ///< "" = not an ANSI terminal
  std::string version_reply = "RIPSCRIP015410";  ///< "" = silent (not a RIPscrip terminal)
  std::string version_reply_suffix;               ///< bytes after the reply, e.g. "\r" or a NUL
  /// Held without known contents: answered "1", in mode 02 too (as a terminal that ignores the mode answers);
  /// compared without regard to case.
  std::set<std::string> held_icons;
  /// The files of its icon directory by upper-cased name: held, and answered "1.<size>" in mode 02.
  std::map<std::string, std::string> icon_files;
  /// The files of its download folder by upper-cased name: where an ordinary download (the archive) lands.
  std::map<std::string, std::string> downloads;
  bool ignores_query_mode = false;  ///< answers every file query as mode 01 ("1" or "0")
  /// Like RIPterm 1.54, a received file that exists already is resumed at its length when it is no longer than the
  /// new one (old head + new tail; the same size leaves it as it was), and overwritten otherwise. false: replaced.
  bool resumes_existing_files = true;
  /// Reads nothing for this long after each transfer (SyncTERM 1.10a waits 5 s for a key): what the door sends
  /// meanwhile is seen, and answered, only once the pause is over.
  int64_t pause_after_transfer_ms = 0;
  bool answers_file_queries = true;
  std::string file_reply_end = "\r";  ///< after the "1" or "0"; SyncTERM sends "\r\n"
  int64_t reply_delay_ms = 10;
  /// The line's rate in bits a second, 10 bits a byte, each way; 0: no limit. The terminal reads what the door
  /// flushes no faster than the line carries it (what the door flushes queues up on the line meanwhile), and its own
  /// bytes reach the door no faster either.
  int64_t line_bps = 0;
  /// The n-th file query (1-based, counted over the whole visit) gets this reply instead: "" loses the answer.
  std::map<int, std::string> file_replies;
  /// The n-th file query's answer comes this much later. Answers keep their order, as on a serial line: a late one
  /// holds back the answers after it.
  std::map<int, int64_t> file_reply_delays_ms;

  /// Types keys (a click is the region's text) reply_delay_ms after output containing marker has been flushed.
  /// Only output flushed after the call counts. Several calls with one marker are used in order, one per occurrence.
  void TypeAfter(std::string marker, std::string keys);
  /// Types keys now: they are pending before the door's next read.
  void TypeNow(std::string keys);
  /// Drops the carrier at the n-th read (1-based) and every later one.
  void HangUpAtRead(int n) { hang_up_at_read_ = n; }
  /// Drops the carrier once output containing marker has been flushed (output flushed after the call).
  void HangUpAfter(std::string marker);
  /// Files what one Zmodem session after a block-transfer request brought, in order, in icon_files under each
  /// file's own name (its directory is not sent), then starts the pause after a transfer. Returns, for each file,
  /// where the terminal took it from: 0 whole, otherwise the length of the copy it resumed (resumes_existing_files).
  std::vector<uint64_t> ReceiveBatch(const std::vector<std::string>& paths);
  /// The same for an ordinary download (no block-transfer request): the files land in downloads.
  std::vector<uint64_t> ReceiveDownload(const std::vector<std::string>& paths);
  /// The receiver's own reply to a sender's cancel, as lrzsz rz gives it after a batch broke off: ten CANs and ten
  /// BSs, arriving each of delays_ms after now, whatever the door has read or dropped meanwhile.
  void ReplyToCancelAfter(const std::vector<int64_t>& delays_ms);
  /// A transfer has just ended, however it went: the pause after it begins now.
  void EndTransfer();
  /// Takes nothing the door flushes for the next ms milliseconds, as a Zmodem receiver that gives up on a failed
  /// transfer drops what arrives behind the sender's abort (RIPterm).
  void DropOutputFor(int64_t ms) { drop_output_until_ms_ = clock_->NowMs() + ms; }
  /// Speaks telnet from now on, as a peer with these options: its opening is pending at once, the door's bytes are
  /// decoded before anything else looks at them, and everything the terminal sends is escaped.
  void SpeakTelnet(TelnetPeerOptions options);

  // Line
  LineRead ReadByte(int64_t deadline_ms, char* byte) override;
  bool Write(std::string_view bytes) override;
  bool Flush() override;
  std::string TakeBuffered() override;
  int InputFd() const override { return -1; }
  int OutputFd() const override { return -1; }

  /// When the terminal had read sent_ up to end (the byte before it), in whole milliseconds on the clock's timeline.
  int64_t ReadByMs(size_t end) const { return (ReadByNs(end) + 999'999) / 1'000'000; }
  /// When the door flushed the first output holding marker (-1: never).
  int64_t SentAtMs(std::string_view marker) const;

  // What happened.
  std::string sent_;  ///< every byte the door flushed, in order (decoded, when speaking telnet)
  std::string wire_;  ///< when speaking telnet: every byte the door flushed, as it came
  std::unique_ptr<TelnetPeer> telnet_;
  int reads_ = 0;     ///< ReadByte calls so far
  int flushes_ = 0;
  int file_queries_ = 0;  ///< file queries seen so far
  bool hung_up_ = false;

 private:
  struct Pending {
    int64_t due_ms;
    char byte;
  };
  struct Cue {
    std::string marker;
    std::string keys;
    bool used = false;
  };
  struct Event {
    size_t at;  ///< where in sent_ the output that caused it begins
    std::string bytes;
    int64_t due_ms;
  };
  /// One flush as the line carries it: sent_ from begin to end, read from start_ns to end_ns.
  struct Carried {
    size_t begin;
    size_t end;
    int64_t start_ns;
    int64_t end_ns;
  };
  std::vector<uint64_t> Receive(const std::vector<std::string>& paths, std::map<std::string, std::string>* folder);
  /// The terminal's bytes, escaped when it speaks telnet.
  void Schedule(std::string_view bytes, int64_t due_ms);
  void ScheduleWire(std::string_view bytes, int64_t due_ms);
  /// Scans sent_ from the scan positions on; a query or marker split over two flushes is found after the second.
  void React();
  void ScanFor(std::string_view pattern, size_t* pos, const std::string& reply, std::vector<Event>* events);
  void ScanFileQueries(std::vector<Event>* events);
  void ScanMarker(const std::string& marker, size_t* pos, std::vector<Event>* events);
  size_t TailStart(size_t pattern_size) const;
  int64_t ReadByNs(size_t end) const;
  /// Nanoseconds the line takes for bytes bytes, each way (0: no limit).
  int64_t LineNs(size_t bytes) const {
    return line_bps > 0 ? static_cast<int64_t>(bytes) * 10'000'000'000 / line_bps : 0;
  }
  std::string FileReply(std::string_view mode, const std::string& name) const;

  FakeClock* clock_;
  std::string unflushed_;
  std::deque<Pending> input_;
  std::vector<Cue> cues_;
  std::vector<std::pair<std::string, size_t>> marker_scan_;  ///< each cue marker and where its scan goes on
  size_t cursor_scan_ = 0;
  size_t version_scan_ = 0;
  size_t query_scan_ = 0;
  int64_t last_file_reply_due_ms_ = 0;
  std::vector<Carried> carried_;
  int64_t line_free_ns_ = 0;  ///< when the line to the terminal has carried everything flushed so far
  int64_t back_free_ns_ = 0;  ///< when the line to the door has carried everything the terminal sent so far
  int64_t paused_until_ms_ = 0;
  int hang_up_at_read_ = 0;
  std::string hang_up_marker_;
  int64_t drop_output_until_ms_ = 0;
  size_t hang_up_scan_ = 0;
  std::vector<std::pair<size_t, int64_t>> flushed_at_;  ///< where sent_ ended after each flush, and when
};
