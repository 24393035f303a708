// Loaded into a real program (LD_PRELOAD) to put its wall clock on 2039-01-01, past the end of a 32-bit time_t:
// time, clock_gettime(CLOCK_REALTIME) and gettimeofday answer 12:00 UTC of that day at the first reading and run on
// from there, which is 2039-01-01 in every time zone from UTC-11 to UTC+11.
//
// The shim defines the C library's names as they are, and on 32-bit machines also the 64-bit ones that a program
// built with 64-bit time_t calls: the headers' redirections would otherwise rename these definitions.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <cstdint>

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

namespace {

constexpr int64_t kNoon20390101 = 2177496000;  // seconds since 1970, UTC

/// The real wall clock in nanoseconds, read with the C library's own 64-bit call where it has one.
int64_t RealNs() {
  timespec now;
  using ClockGettime = int (*)(clockid_t, timespec*);
  static ClockGettime real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  real(CLOCK_MONOTONIC, &now);  // a monotonic reading fits 32 bits on every machine
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

/// 2039-01-01 12:00 UTC at the first reading, on from there.
int64_t ShiftedNs() {
  static const int64_t first_ns = RealNs();
  return kNoon20390101 * 1'000'000'000 + (RealNs() - first_ns);
}

template <typename Timespec>
int ShiftedClock(const char* name, clockid_t id, Timespec* now) {
  using ClockGettime = int (*)(clockid_t, Timespec*);
  static ClockGettime real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, name));
  if (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE) return real(id, now);
  const int64_t ns = ShiftedNs();
  now->tv_sec = static_cast<decltype(now->tv_sec)>(ns / 1'000'000'000);
  now->tv_nsec = static_cast<decltype(now->tv_nsec)>(ns % 1'000'000'000);
  return 0;
}

template <typename Time>
Time ShiftedTime(Time* out) {
  const Time seconds = static_cast<Time>(ShiftedNs() / 1'000'000'000);
  if (out) *out = seconds;
  return seconds;
}

template <typename Timeval>
int ShiftedTimeOfDay(Timeval* now) {
  const int64_t ns = ShiftedNs();
  if (now) {
    now->tv_sec = static_cast<decltype(now->tv_sec)>(ns / 1'000'000'000);
    now->tv_usec = static_cast<decltype(now->tv_usec)>(ns % 1'000'000'000 / 1000);
  }
  return 0;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* now) { return ShiftedClock("clock_gettime", id, now); }
extern "C" time_t time(time_t* out) { return ShiftedTime(out); }
extern "C" int gettimeofday(timeval* now, void*) { return ShiftedTimeOfDay(now); }

#if __TIMESIZE == 32
/// The C library's 64-bit timespec and timeval of a 32-bit machine.
struct Timespec64 {
  int64_t tv_sec;
  int32_t tv_nsec;
  int32_t padding;
};
struct Timeval64 {
  int64_t tv_sec;
  int64_t tv_usec;
};

extern "C" int __clock_gettime64(clockid_t id, Timespec64* now) { return ShiftedClock("__clock_gettime64", id, now); }
extern "C" int64_t __time64(int64_t* out) { return ShiftedTime(out); }
extern "C" int __gettimeofday64(Timeval64* now, void*) { return ShiftedTimeOfDay(now); }
#endif
