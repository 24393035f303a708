// How far the caller's terminal has read what the door sent, judged from the answers to the file queries.
#include "door/screen_pace.h"

#include <algorithm>

namespace {

// The screen takes at most an eighth of the line: a frame goes at least eight times its line time after the one
// before.
constexpr int kFrameTimesBetweenFrames = 8;

}  // namespace

void ScreenPace::QuerySent(int64_t begin, int64_t end, int64_t now_ms) {
  Carry(end, now_ms);
  unanswered_.push_back(Query{begin, end, now_ms, batch_});
}

void ScreenPace::Answered(int64_t now_ms) {
  if (unanswered_.empty()) return;
  const Query query = unanswered_.front();
  unanswered_.pop_front();
  ++batch_;
  const bool same_batch = have_answered_ && last_answered_.batch == query.batch;
  if (same_batch) {
    rate_bytes_ += query.end - last_answered_.end;
    rate_ms_ += now_ms - last_answered_ms_;
  } else if (now_ms - query.sent_ms < shortest_wait_ms_) {
    shortest_wait_ms_ = now_ms - query.sent_ms;
    shortest_wait_bytes_ = query.end - query.begin;
  }
  // The terminal had read the query one round trip ago; what was sent after it is read at the line's rate from then.
  const double read_ms = static_cast<double>(now_ms) - RoundTripMs();
  all_read_ms_ = read_ms + LineMs(sent_ - query.end);
  frame_read_ms_ = frame_end_ > query.end ? read_ms + LineMs(frame_end_ - query.end)
                                          : std::min(frame_read_ms_, static_cast<double>(now_ms));
  last_answered_ = query;
  last_answered_ms_ = now_ms;
  have_answered_ = true;
}

void ScreenPace::FrameSent(int64_t end, int64_t now_ms) {
  Carry(end, now_ms);
  frame_end_ = end;
  frame_read_ms_ = all_read_ms_;
  last_frame_ms_ = now_ms;
}

bool ScreenPace::FitsInRoundTrip(int64_t bytes) const { return LineMs(bytes) <= RoundTripMs(); }

bool ScreenPace::FrameDue(int64_t bytes, int64_t now_ms) const {
  const auto now = static_cast<double>(now_ms);
  return frame_read_ms_ <= now && now - static_cast<double>(last_frame_ms_) >= kFrameTimesBetweenFrames * LineMs(bytes);
}

double ScreenPace::LineMs(int64_t bytes) const {
  if (rate_ms_ <= 0 || rate_bytes_ <= 0) return 0;
  return static_cast<double>(bytes) * static_cast<double>(rate_ms_) / static_cast<double>(rate_bytes_);
}

double ScreenPace::RoundTripMs() const {
  if (shortest_wait_ms_ == std::numeric_limits<int64_t>::max()) return 0;
  return std::max(0.0, static_cast<double>(shortest_wait_ms_) - LineMs(shortest_wait_bytes_));
}

void ScreenPace::Carry(int64_t end, int64_t now_ms) {
  if (end <= sent_) return;
  all_read_ms_ = std::max(all_read_ms_, static_cast<double>(now_ms)) + LineMs(end - sent_);
  sent_ = end;
}
