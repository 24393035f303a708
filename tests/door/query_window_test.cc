// Queries kept ahead: groups, when answers become verdicts, and how the window gives up and drains the line.
#include "door/query_window.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

void PrintTo(IconVerdict verdict, std::ostream* os) {
  *os << (verdict == IconVerdict::Present ? "P" : verdict == IconVerdict::Missing ? "M" : "U");
}

namespace {

constexpr int64_t kStart = 1'000'000;

IconVerdict P = IconVerdict::Present;
IconVerdict M = IconVerdict::Missing;
IconVerdict U = IconVerdict::Unknown;

std::vector<IconVerdict> Verdicts(const QueryWindow& window, int icons) {
  std::vector<IconVerdict> verdicts;
  for (int icon = 0; icon < icons; ++icon) verdicts.push_back(window.verdict(icon));
  return verdicts;
}

void FeedAll(QueryWindow& window, const std::string& bytes, int64_t now_ms) {
  for (char byte : bytes) window.Feed(byte, now_ms);
}

TEST(QueryWindowTest, GroupsGoOutWhenTheLastOneIsAnsweredAndCountOnlyThen) {
  // Icon 0 was asked before the window; icon 3 is never asked.
  std::vector<bool> asked(12, true);
  asked[3] = false;
  QueryWindow window(asked, 1);
  EXPECT_EQ((std::vector<int>{1, 2, 4, 5, 6, 7, 8, 9}), window.TakeQueries(kStart));
  EXPECT_EQ(std::vector<int>{}, window.TakeQueries(kStart));
  EXPECT_EQ((std::vector<IconVerdict>{U, U, U, M, U, U, U, U, U, U, U, U}), Verdicts(window, 12));

  FeedAll(window, "1\r0\r1\r1\r0\r0\r1\r1", kStart + 20);
  EXPECT_EQ(std::vector<int>{}, window.TakeQueries(kStart + 20));
  EXPECT_EQ(U, window.verdict(1));  // one answer short: any of them could be the one lost
  window.Feed('\r', kStart + 30);
  EXPECT_EQ((std::vector<IconVerdict>{U, P, M, M, P, P, M, M, P, P, U, U}), Verdicts(window, 12));

  EXPECT_EQ((std::vector<int>{10, 11}), window.TakeQueries(kStart + 30));
  FeedAll(window, "0\r1\r", kStart + 40);
  EXPECT_FALSE(window.ended());
  EXPECT_EQ(std::vector<int>{}, window.TakeQueries(kStart + 40));
  EXPECT_TRUE(window.ended());
  EXPECT_EQ(M, window.verdict(10));
  EXPECT_EQ(P, window.verdict(11));
}

TEST(QueryWindowTest, EachAnswerHasThreeSecondsFromTheOneBefore) {
  QueryWindow window(std::vector<bool>(8, true), 0);
  window.TakeQueries(kStart);
  EXPECT_EQ(kStart + 3000, window.deadline_ms());
  FeedAll(window, "1\r", kStart + 2500);
  EXPECT_EQ(kStart + 5500, window.deadline_ms());
  window.Feed('0', kStart + 5000);  // half an answer is no answer yet
  EXPECT_EQ(kStart + 5500, window.deadline_ms());
}

TEST(QueryWindowTest, SizedAnswersAndALongFirstWait) {
  QueryWindow window(std::vector<bool>(3, true), 0, /*first_answer_wait_ms=*/30'000);
  window.TakeQueries(kStart);
  EXPECT_EQ(kStart + 30'000, window.deadline_ms());  // a terminal pausing after a transfer answers late
  FeedAll(window, "1.1536\r", kStart + 5000);
  EXPECT_EQ(kStart + 8000, window.deadline_ms());  // the later ones come at once
  FeedAll(window, "0\r1\r", kStart + 5010);
  ASSERT_TRUE(window.TakeQueries(kStart + 5010).empty());
  EXPECT_TRUE(window.ended());
  EXPECT_EQ(FileAnswer::Kind::Held, window.answer(0).kind);
  EXPECT_EQ(1536, window.answer(0).size);
  EXPECT_EQ(FileAnswer::Kind::Missing, window.answer(1).kind);
  EXPECT_EQ(-1, window.answer(2).size);  // a bare "1": held, its size unknown
}

TEST(QueryWindowTest, FileAnswersAsRead) {
  struct Case {
    const char* text;
    FileAnswer::Kind kind;
    int64_t size;
  } cases[] = {
      {"0", FileAnswer::Kind::Missing, -1}, {"1", FileAnswer::Kind::Held, -1},
      {"1.0", FileAnswer::Kind::Held, 0},   {"1.65536", FileAnswer::Kind::Held, 65536},
      {"1.", FileAnswer::Kind::Unclear, -1}, {"0.12", FileAnswer::Kind::Unclear, -1},
      {"1.2x", FileAnswer::Kind::Unclear, -1}, {"", FileAnswer::Kind::Unclear, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FileAnswer answer = ReadFileAnswer(c.text);
    EXPECT_EQ(c.kind, answer.kind);
    EXPECT_EQ(c.size, answer.size);
  }
}

TEST(QueryWindowTest, AnythingButWellFormedAnswersGivesUpAndDrains) {
  struct Case {
    const char* name;
    std::string second_group;  ///< what comes in for icons 8 to 15 (the first group, 0 to 7, was answered)
    bool wait_runs_out;        ///< then the wait for the next answer runs out
  } cases[] = {
      {"malformed digit", "1\r2\r1\r", false},
      {"an empty answer", "1\r\r", false},
      {"two digits", "11\r", false},
      {"a size without digits", "1.\r", false},
      {"a stray byte", "1\rx", false},
      {"an LF of no CR", "\n", false},
      {"answers lost", "1\r0\r1\r0\r1\r0\r", true},
      {"no answer at all", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryWindow window(std::vector<bool>(20, true), 0);
    window.TakeQueries(kStart);
    FeedAll(window, "1\r1\r1\r1\r0\r0\r0\r0\r", kStart + 100);
    window.TakeQueries(kStart + 100);
    FeedAll(window, c.second_group, kStart + 200);
    int64_t now_ms = kStart + 200;
    if (c.wait_runs_out) {
      now_ms = window.deadline_ms();
      window.WaitRanOut(now_ms);
    }
    EXPECT_FALSE(window.ended());
    EXPECT_EQ(std::vector<int>{}, window.TakeQueries(now_ms));
    // Late answers still come: each pushes the end of the drain back.
    EXPECT_EQ(now_ms + 3000, window.deadline_ms());
    FeedAll(window, "1\r", now_ms + 1000);
    EXPECT_EQ(now_ms + 4000, window.deadline_ms());
    window.WaitRanOut(now_ms + 4000);
    EXPECT_TRUE(window.ended());
    std::vector<IconVerdict> expected = {P, P, P, P, M, M, M, M};
    expected.resize(20, U);
    EXPECT_EQ(expected, Verdicts(window, 20));
  }
}

TEST(QueryWindowTest, DrainLastsAtMostThreeSecondsPerQueryUnanswered) {
  QueryWindow window(std::vector<bool>(8, true), 0);
  window.TakeQueries(kStart);
  FeedAll(window, "1\r1\r1\r1\r1\r1\r2", kStart + 100);  // two queries left unanswered
  for (int64_t t = kStart + 100; t < kStart + 100 + 6000; t += 500) window.Feed('x', t);  // a line that never rests
  EXPECT_EQ(kStart + 100 + 6000, window.deadline_ms());
  window.WaitRanOut(window.deadline_ms());
  EXPECT_TRUE(window.ended());
}

}  // namespace
