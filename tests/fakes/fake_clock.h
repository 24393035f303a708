// A clock that moves only when told to (or when a fake line waits out a deadline).
#pragma once

#include "door/door-toolkit/clock.h"

struct FakeClock : Clock {
  int64_t NowMs() override { return now_ms_; }
  CivilDate Today() override { return today_; }
  void SleepMs(int64_t ms) override { now_ms_ += ms; }
  void Advance(int64_t ms) { now_ms_ += ms; }

  int64_t now_ms_ = 1'000'000;
  CivilDate today_{2026, 12, 20};
};
