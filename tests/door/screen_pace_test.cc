// The line as the answers to the file queries show it: how fast the terminal reads, its round trip, and when a
// status frame may go.
#include "door/screen_pace.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kStart = 1'000'000;
constexpr int64_t kQueryBytes = 24;

/// Sends a batch of 8 queries at now_ms after sent bytes, answered round_trip_ms after the terminal has read each at
/// ms_per_query; returns the time of the last answer.
int64_t AnsweredBatch(ScreenPace& pace, int64_t* sent, int64_t now_ms, int64_t ms_per_query, int64_t round_trip_ms) {
  for (int i = 0; i < 8; ++i, *sent += kQueryBytes) pace.QuerySent(*sent, *sent + kQueryBytes, now_ms);
  int64_t answered_ms = now_ms;
  for (int i = 1; i <= 8; ++i) pace.Answered(answered_ms = now_ms + i * ms_per_query + round_trip_ms);
  return answered_ms;
}

TEST(ScreenPaceTest, ATerminalThatReadsAtOnceTakesEveryFrame) {
  ScreenPace pace;
  int64_t sent = 1000;
  const int64_t now_ms = AnsweredBatch(pace, &sent, kStart, 0, 1);
  EXPECT_TRUE(pace.FitsInRoundTrip(8 * 230));
  pace.FrameSent(sent + 230, now_ms);
  EXPECT_TRUE(pace.FrameDue(230, now_ms));
}

TEST(ScreenPaceTest, OnASlowLineFramesWaitForTheLine) {
  // 12 bytes a millisecond (a 120,000 bps line), 10 ms of round trip.
  ScreenPace pace;
  int64_t sent = 1000;
  int64_t now_ms = AnsweredBatch(pace, &sent, kStart, 2, 10);
  now_ms = AnsweredBatch(pace, &sent, now_ms, 2, 10);
  EXPECT_TRUE(pace.FitsInRoundTrip(100));  // 8 ms: read before the next answers can be back
  EXPECT_FALSE(pace.FitsInRoundTrip(200));
  ASSERT_TRUE(pace.FrameDue(200, now_ms));

  // A frame behind the next batch: the next may go only once the terminal has read it, and the frame's 17 ms are at
  // most an eighth of the time since the one before.
  for (int i = 0; i < 8; ++i, sent += kQueryBytes) pace.QuerySent(sent, sent + kQueryBytes, now_ms);
  sent += 200;
  pace.FrameSent(sent, now_ms);
  EXPECT_FALSE(pace.FrameDue(200, now_ms + 20));  // the queries and the frame take 33 ms to read
  for (int i = 1; i <= 8; ++i) pace.Answered(now_ms + 2 * i + 10);
  EXPECT_FALSE(pace.FrameDue(200, now_ms + 26));  // the answers show the frame is still on the line
  EXPECT_FALSE(pace.FrameDue(200, now_ms + 130));  // read, but 130 ms is not eight times the frame's time
  EXPECT_TRUE(pace.FrameDue(200, now_ms + 140));
}

}  // namespace
