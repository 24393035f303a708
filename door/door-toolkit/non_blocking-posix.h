// A descriptor in non-blocking mode for a while, so that no read or write of the caller's line can stall the door.
#pragma once

#include <fcntl.h>

/// Puts fd into non-blocking mode until destroyed, then back as it was (the mode belongs to the open file, which
/// the board may share).
struct NonBlocking {
  explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
    if (flags_ != -1 && !(flags_ & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags_ != -1 && !(flags_ & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

  int fd_;
  int flags_;
};
