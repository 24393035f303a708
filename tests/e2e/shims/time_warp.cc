// Loaded into a real program (LD_PRELOAD) to run its monotonic clock 60 times fast: its waits on poll() shrink to
// match, so a one-minute time limit passes in one second of the test's time.
#include <cstdint>

#include <dlfcn.h>
#include <poll.h>
#include <time.h>

namespace {

constexpr int64_t kSpeed = 60;

using ClockGettime = int (*)(clockid_t, timespec*);
using Poll = int (*)(pollfd*, nfds_t, int);

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* now) {
  static ClockGettime real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  static int64_t start_ns = -1;
  const int got = real(id, now);
  if (got != 0 || id != CLOCK_MONOTONIC) return got;
  const int64_t real_ns = Nanoseconds(*now);
  if (start_ns < 0) start_ns = real_ns;
  const int64_t warped_ns = start_ns + (real_ns - start_ns) * kSpeed;
  now->tv_sec = warped_ns / 1'000'000'000;
  now->tv_nsec = warped_ns % 1'000'000'000;
  return 0;
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeout_ms) {
  static Poll real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  return real(fds, count, timeout_ms <= 0 ? timeout_ms : static_cast<int>((timeout_ms + kSpeed - 1) / kSpeed));
}
