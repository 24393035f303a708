// File queries kept ahead of their answers: which icons to ask next, and which answers are sure.
#include "door/query_window.h"

#include <algorithm>
#include <utility>

QueryWindow::QueryWindow(std::vector<bool> asked, int first)
    : asked_(std::move(asked)), verdicts_(asked_.size(), IconVerdict::Unknown), next_(first) {
  for (size_t icon = static_cast<size_t>(first); icon < asked_.size(); ++icon) {
    if (!asked_[icon]) verdicts_[icon] = IconVerdict::Missing;
  }
}

std::vector<int> QueryWindow::TakeQueries(int64_t now_ms) {
  if (phase_ != Phase::Asking || !group_.empty()) return {};
  const int icon_count = static_cast<int>(asked_.size());
  for (; next_ < icon_count && static_cast<int>(group_.size()) < kQueriesAhead; ++next_) {
    if (asked_[next_]) group_.push_back(next_);
  }
  if (group_.empty()) phase_ = Phase::Ended;
  deadline_ms_ = now_ms + kAnswerWaitMs;
  return group_;
}

void QueryWindow::Feed(char byte, int64_t now_ms) {
  if (phase_ == Phase::Draining) {
    deadline_ms_ = std::min(now_ms + kAnswerWaitMs, drain_limit_ms_);
    return;
  }
  if (phase_ != Phase::Asking) return;
  if (group_.empty()) {
    GiveUp(now_ms);  // nothing was asked, so it answers nothing
    return;
  }
  if ((byte == '0' || byte == '1') && digit_ == 0) {
    digit_ = byte;
    return;
  }
  if (byte != '\r' || digit_ == 0) {
    GiveUp(now_ms);
    return;
  }
  group_held_.push_back(digit_ == '1');
  digit_ = 0;
  deadline_ms_ = now_ms + kAnswerWaitMs;
  if (group_held_.size() < group_.size()) return;
  for (size_t i = 0; i < group_.size(); ++i) {
    verdicts_[group_[i]] = group_held_[i] ? IconVerdict::Present : IconVerdict::Missing;
  }
  group_.clear();
  group_held_.clear();
}

void QueryWindow::WaitRanOut(int64_t now_ms) {
  if (phase_ == Phase::Asking) {
    GiveUp(now_ms);
  } else {
    phase_ = Phase::Ended;
  }
}

void QueryWindow::GiveUp(int64_t now_ms) {
  const int64_t unanswered = std::max<int64_t>(1, static_cast<int64_t>(group_.size() - group_held_.size()));
  phase_ = Phase::Draining;
  drain_limit_ms_ = now_ms + unanswered * kAnswerWaitMs;
  deadline_ms_ = now_ms + kAnswerWaitMs;
  group_.clear();
  group_held_.clear();
  digit_ = 0;
}
