// File queries kept ahead of their answers: which icons to ask next, and which answers are sure.
#include "door/query_window.h"

#include <algorithm>
#include <charconv>
#include <utility>

// Matches a terminal's nameless answers to icons by position, one group of queries at a time.
// TakeQueries fills a group and sets its deadline; Feed gathers bytes into answers and copies them
// to their icons only when the group's last one is in. A malformed answer or a wait that runs out
// goes through GiveUp into draining, and the next wait that runs out ends the window. The clock is
// the caller's: each call that moves the deadline is given the time.
FileAnswer ReadFileAnswer(std::string_view answer) {
  FileAnswer read;
  read.kind = FileAnswer::Kind::Unclear;
  if (answer == "0") {
    read.kind = FileAnswer::Kind::Missing;
  } else if (answer == "1") {
    read.kind = FileAnswer::Kind::Held;
  } else if (answer.starts_with("1.") && answer.size() > 2 &&
             std::all_of(answer.begin() + 2, answer.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // The digits are already checked, so only a number too large for int64_t fails here, and the
    // answer then stays Unclear.
    int64_t size = 0;
    const auto [end, ec] = std::from_chars(answer.data() + 2, answer.data() + answer.size(), size);
    if (ec == std::errc() && end == answer.data() + answer.size()) {
      read.kind = FileAnswer::Kind::Held;
      read.size = size;
    }
  }
  return read;
}

namespace {

constexpr char kCancel = 0x18;  // CAN, Zmodem's ZDLE

// Whether text can still grow into "0", "1" or "1.<size>": a bad byte gives the pipelining up at once.
bool BeginsFileAnswer(const std::string& text) {
  // The limit counts the "1." too, so a size may have ten digits; an eleventh makes 13 characters
  // and fails.
  if (text.size() > FileAnswer::kLongest) return false;
  if (text.size() == 1) return text == "0" || text == "1";
  if (!text.starts_with("1.")) return false;
  // A bare "1." passes, as its digits may still come; if a CR comes instead, ReadFileAnswer finds
  // it Unclear.
  return std::all_of(text.begin() + 2, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

QueryWindow::QueryWindow(std::vector<bool> asked, int first, int64_t first_answer_wait_ms)
    : asked_(std::move(asked)), answers_(asked_.size()), next_(first), first_answer_wait_ms_(first_answer_wait_ms) {
  // Icons before first keep kind None, so their verdict stays Unknown.
  for (size_t icon = static_cast<size_t>(first); icon < asked_.size(); ++icon) {
    if (!asked_[icon]) answers_[icon].kind = FileAnswer::Kind::Missing;
  }
}

IconVerdict QueryWindow::verdict(int icon) const {
  switch (answers_[icon].kind) {
    case FileAnswer::Kind::Held: return IconVerdict::Present;
    case FileAnswer::Kind::Missing: return IconVerdict::Missing;
    case FileAnswer::Kind::None:
    case FileAnswer::Kind::Unclear: break;
  }
  return IconVerdict::Unknown;
}

std::vector<int> QueryWindow::TakeQueries(int64_t now_ms) {
  if (phase_ != Phase::Asking || !group_.empty()) return {};
  const int icon_count = static_cast<int>(asked_.size());
  for (; next_ < icon_count && static_cast<int>(group_.size()) < kQueriesAhead; ++next_) {
    if (asked_[next_]) group_.push_back(next_);
  }
  // An empty group here means no asked icon was left, since icons with a false asked entry are
  // stepped over without filling a place.
  if (group_.empty()) phase_ = Phase::Ended;
  deadline_ms_ = now_ms + (first_group_ ? first_answer_wait_ms_ : kAnswerWaitMs);
  first_group_ = false;
  return group_;
}

void QueryWindow::Feed(char byte, int64_t now_ms) {
  heard_ = true;
  if (phase_ == Phase::Draining) {
    deadline_ms_ = std::min(now_ms + kAnswerWaitMs, drain_limit_ms_);
    return;
  }
  if (phase_ != Phase::Asking || byte == kCancel || byte == '\b') return;
  if (group_.empty()) {
    GiveUp(now_ms);  // nothing was asked, so it answers nothing
    return;
  }
  if (byte != '\r') {
    answer_text_ += byte;
    if (!BeginsFileAnswer(answer_text_)) GiveUp(now_ms);
    return;
  }
  const FileAnswer answer = ReadFileAnswer(answer_text_);
  answer_text_.clear();
  if (answer.kind != FileAnswer::Kind::Held && answer.kind != FileAnswer::Kind::Missing) {
    GiveUp(now_ms);
    return;
  }
  group_answers_.push_back(answer);
  ++answers_in_;
  // Only a complete answer moves the deadline: the bytes of a half-sent one do not extend the
  // wait.
  deadline_ms_ = now_ms + kAnswerWaitMs;
  if (group_answers_.size() < group_.size()) return;
  for (size_t i = 0; i < group_.size(); ++i) answers_[group_[i]] = group_answers_[i];
  group_.clear();
  group_answers_.clear();
}

void QueryWindow::WaitRanOut(int64_t now_ms) {
  if (phase_ == Phase::Asking) {
    GiveUp(now_ms);
  } else {
    phase_ = Phase::Ended;
  }
}

void QueryWindow::GiveUp(int64_t now_ms) {
  // With 8 queries out and 3 answers in, draining may last 5 * 3000 = 15000 ms. The minimum of 1
  // serves a byte that came with no group out.
  const int64_t unanswered = std::max<int64_t>(1, static_cast<int64_t>(group_.size() - group_answers_.size()));
  phase_ = Phase::Draining;
  drain_limit_ms_ = now_ms + unanswered * kAnswerWaitMs;
  deadline_ms_ = now_ms + kAnswerWaitMs;
  group_.clear();
  group_answers_.clear();
  answer_text_.clear();
}
