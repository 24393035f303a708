// Loaded into a real program (LD_PRELOAD) to play a filesystem whose locks fail, as a network share without its
// lock service does: every fcntl lock request answers ENOLCK; everything else goes to the C library.
#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <fcntl.h>

namespace {

bool IsLockRequest(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW ||
         cmd == F_OFD_GETLK;
}

using FcntlFunction = int (*)(int, int, ...);

int Forward(const char* name, int fd, int cmd, void* arg) {
  static FcntlFunction real_fcntl = reinterpret_cast<FcntlFunction>(dlsym(RTLD_NEXT, "fcntl"));
  static FcntlFunction real_fcntl64 = reinterpret_cast<FcntlFunction>(dlsym(RTLD_NEXT, "fcntl64"));
  if (IsLockRequest(cmd)) {
    errno = ENOLCK;
    return -1;
  }
  FcntlFunction real = name[5] == '6' && real_fcntl64 ? real_fcntl64 : real_fcntl;
  return real(fd, cmd, arg);
}

}  // namespace

// Every fcntl command takes at most one argument, an int or a pointer; both fit a pointer on this platform.
extern "C" int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return Forward("fcntl", fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return Forward("fcntl64", fd, cmd, arg);
}
