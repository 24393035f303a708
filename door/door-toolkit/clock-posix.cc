// The system clock: CLOCK_MONOTONIC for deadlines, the local calendar for stamps.
#include "door/door-toolkit/clock.h"

#include <poll.h>
#include <time.h>

namespace {

struct SystemClock : Clock {
  int64_t NowMs() override {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
  }
  CivilDate Today() override { return LocalNow().date; }
  void SleepMs(int64_t ms) override { poll(nullptr, 0, static_cast<int>(ms)); }
};

}  // namespace

std::unique_ptr<Clock> Clock::CreateSystem() { return std::make_unique<SystemClock>(); }
