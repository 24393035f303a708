// Loaded into a real program (LD_PRELOAD) to run its monotonic clock 60 times fast: its waits on poll() shrink to
// match, so a one-minute time limit passes in one second of the test's time.
//
// The shim defines the C library's names as they are: the headers' 64-bit redirections, which rename clock_gettime
// to __clock_gettime64 on 32-bit machines, would rename these definitions too.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <cstdint>

#include <dlfcn.h>
#include <poll.h>
#include <time.h>

namespace {

constexpr int64_t kSpeed = 60;

using Poll = int (*)(pollfd*, nfds_t, int);

/// clock_gettime as the C library's function of that name answers it, CLOCK_MONOTONIC sped up.
template <typename Timespec>
int WarpedClock(const char* name, clockid_t id, Timespec* now) {
  using ClockGettime = int (*)(clockid_t, Timespec*);
  static ClockGettime real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, name));
  static int64_t start_ns = -1;
  const int got = real(id, now);
  if (got != 0 || id != CLOCK_MONOTONIC) return got;
  const int64_t real_ns = int64_t{now->tv_sec} * 1'000'000'000 + now->tv_nsec;
  if (start_ns < 0) start_ns = real_ns;
  const int64_t warped_ns = start_ns + (real_ns - start_ns) * kSpeed;
  now->tv_sec = warped_ns / 1'000'000'000;
  now->tv_nsec = warped_ns % 1'000'000'000;
  return 0;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* now) { return WarpedClock("clock_gettime", id, now); }

#if __TIMESIZE == 32
/// The C library's 64-bit timespec of a 32-bit machine, which a program built with 64-bit time_t passes.
struct Timespec64 {
  int64_t tv_sec;
  int32_t tv_nsec;
  int32_t padding;
};

extern "C" int __clock_gettime64(clockid_t id, Timespec64* now) { return WarpedClock("__clock_gettime64", id, now); }
#endif

extern "C" int poll(pollfd* fds, nfds_t count, int timeout_ms) {
  static Poll real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  return real(fds, count, timeout_ms <= 0 ? timeout_ms : static_cast<int>((timeout_ms + kSpeed - 1) / kSpeed));
}
