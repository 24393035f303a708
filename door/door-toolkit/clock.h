// The clock seam: monotonic milliseconds for deadlines, the local date for stamps.
#pragma once

#include <cstdint>
#include <memory>

#include "common/date_stamp.h"

struct Clock {
  virtual ~Clock() = default;
  /// Monotonic milliseconds: every deadline of the toolkit is on this timeline (wall time can jump).
  virtual int64_t NowMs() = 0;
  /// The local calendar date, for `TodayStamp`.
  virtual CivilDate Today() = 0;
  /// Lets about ms pass (less when a signal arrives): the pause between two tries at something another process holds.
  virtual void SleepMs(int64_t ms) = 0;

  static std::unique_ptr<Clock> CreateSystem();  // in clock-posix.cc
};
