// SIGHUP and SIGTERM as a flag and a self-pipe, so every wait notices a caller who is gone.
#include "door/door-toolkit/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t hangup_received = 0;
int hangup_pipe[2] = {-1, -1};

void OnHangup(int) {
  const int saved_errno = errno;
  hangup_received = 1;
  // The pipe is never drained: once written, every later poll sees it readable.
  if (hangup_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(hangup_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

void InstallHangupSignals() {
  if (hangup_pipe[0] >= 0) return;
  if (pipe2(hangup_pipe, O_CLOEXEC | O_NONBLOCK) != 0) hangup_pipe[0] = hangup_pipe[1] = -1;
  struct sigaction action = {};
  action.sa_handler = OnHangup;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocked write or wait returns EINTR and looks at the flag.
  sigaction(SIGHUP, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool HangupSignalReceived() { return hangup_received != 0; }

int HangupSignalFd() { return hangup_pipe[0]; }
