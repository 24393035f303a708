// Loaded into a real program (LD_PRELOAD) to play a forked child that never reaches its program, as one does now and
// then under an emulator: execve never returns. The child first appends its process id, as a line, to the file that
// $KAVEN_STUCK_EXEC_PIDS names (when set), so a test can tell whether it is still there afterwards.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

extern "C" int execve(const char* /*path*/, char* const* /*argv*/, char* const* /*envp*/) {
  if (const char* pids = getenv("KAVEN_STUCK_EXEC_PIDS")) {
    const int fd = open(pids, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    char line[32];
    const int length = snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
    if (fd >= 0 && length > 0) {
      [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<size_t>(length));
      close(fd);
    }
  }
  for (;;) pause();
}
