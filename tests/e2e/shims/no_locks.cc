// Loaded into a real program (LD_PRELOAD) to play a filesystem whose locks fail, as a network share without its
// lock service does: every fcntl lock request answers ENOLCK; everything else goes to the C library.
//
// The shim defines the C library's names as they are: the headers' 64-bit redirections, which rename fcntl to
// __fcntl_time64 on 32-bit machines, would rename these definitions too.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <fcntl.h>

namespace {

bool IsLockRequest(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_SETLK64 || cmd == F_SETLKW64 ||
         cmd == F_GETLK64 || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
}

using FcntlFunction = int (*)(int, int, ...);

/// The call as the C library's function of that name makes it, unless it asks for a lock.
int Forward(const char* name, FcntlFunction* real, int fd, int cmd, void* arg) {
  if (IsLockRequest(cmd)) {
    errno = ENOLCK;
    return -1;
  }
  if (!*real) *real = reinterpret_cast<FcntlFunction>(dlsym(RTLD_NEXT, name));
  return (*real)(fd, cmd, arg);
}

}  // namespace

// Every fcntl command takes at most one argument, an int or a pointer; both fit a pointer on this platform.
#define KAVEN_FCNTL_SHIM(name)                        \
  extern "C" int name(int fd, int cmd, ...) {         \
    static FcntlFunction real = nullptr;              \
    va_list args;                                     \
    va_start(args, cmd);                              \
    void* arg = va_arg(args, void*);                  \
    va_end(args);                                     \
    return Forward(#name, &real, fd, cmd, arg);       \
  }

KAVEN_FCNTL_SHIM(fcntl)
KAVEN_FCNTL_SHIM(fcntl64)
#if __TIMESIZE == 32
KAVEN_FCNTL_SHIM(__fcntl_time64)  // what a 32-bit program built with 64-bit time_t calls
#endif
