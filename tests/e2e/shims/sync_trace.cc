// Loaded into a real program (LD_PRELOAD) to record the calls that decide what a power cut keeps: each write to
// KAVEN.LOG, each fsync and fdatasync, each rename and link, one line apiece ("fdatasync KAVEN.LOG", "rename
// .KAVEN001.USR.12-0.tmp KAVEN001.USR"; files by their names, without their folders), appended to the file that
// $KAVEN_SYNC_TRACE names. Everything goes on to the C library.
//
// The shim defines the C library's names as they are, not as the headers' 64-bit redirections would rename them.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string NameOf(int fd) {
  char target[4096];
  const ssize_t got = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return got > 0 ? BaseName(std::string(target, static_cast<size_t>(got))) : "?";
}

void Record(const std::string& line) {
  const char* trace = getenv("KAVEN_SYNC_TRACE");
  if (!trace) return;
  const int fd = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static auto real_write = Real<ssize_t (*)(int, const void*, size_t)>("write");
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = real_write(fd, text.data(), text.size());
  close(fd);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
  static auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t written = real(fd, bytes, count);
  if (written > 0 && NameOf(fd) == "KAVEN.LOG") Record("write KAVEN.LOG");
  return written;
}

extern "C" int fsync(int fd) {
  static auto real = Real<int (*)(int)>("fsync");
  Record("fsync " + NameOf(fd));
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static auto real = Real<int (*)(int)>("fdatasync");
  Record("fdatasync " + NameOf(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static auto real = Real<int (*)(const char*, const char*)>("rename");
  const int renamed = real(from, to);
  if (renamed == 0) Record("rename " + BaseName(from) + " " + BaseName(to));
  return renamed;
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static auto real = Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  const int renamed = real(from_dir, from, to_dir, to, flags);
  if (renamed == 0) Record("rename " + BaseName(from) + " " + BaseName(to));
  return renamed;
}

extern "C" int link(const char* from, const char* to) {
  static auto real = Real<int (*)(const char*, const char*)>("link");
  const int linked = real(from, to);
  if (linked == 0) Record("link " + BaseName(from) + " " + BaseName(to));
  return linked;
}
