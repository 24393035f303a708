// Open-file-description locks over fcntl.
#include "common/file_lock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct flock WholeFileWriteLock() {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;  // l_start 0, l_len 0: the whole file, however long it grows; l_pid must be 0 for OFD locks
}

}  // namespace

bool PathNamesFile(const std::string& path, int fd) {
  struct stat held = {};
  struct stat current = {};
  return fstat(fd, &held) == 0 && stat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
         held.st_ino == current.st_ino;
}

bool LockFileWaiting(int fd) {
  struct flock lock = WholeFileWriteLock();
  int locked;
  while ((locked = fcntl(fd, F_OFD_SETLKW, &lock)) < 0 && errno == EINTR) {
  }
  return locked == 0;
}

PathLock TryLockPath(const std::string& path, bool create, int* fd, std::string* err) {
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  const int opened = open(path.c_str(), flags, 0666);
  if (opened < 0) {
    *err = path + ": cannot open: " + strerror(errno);
    return PathLock::Failed;
  }
  struct flock lock = WholeFileWriteLock();
  if (fcntl(opened, F_OFD_SETLK, &lock) != 0) {
    const int lock_errno = errno;
    close(opened);
    if (lock_errno == EAGAIN || lock_errno == EACCES) return PathLock::Busy;
    *err = path + ": cannot lock: " + strerror(lock_errno);
    return PathLock::Failed;
  }
  // Whoever removed or replaced the file while we opened it owns what the path names now.
  if (!PathNamesFile(path, opened)) {
    close(opened);
    return PathLock::Busy;
  }
  *fd = opened;
  return PathLock::Taken;
}

int LockPathForRewrite(const std::string& path, std::string* err) {
  for (;;) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      *err = path + ": cannot open: " + strerror(errno);
      return -1;
    }
    if (!LockFileWaiting(fd)) {
      *err = path + ": cannot lock: " + strerror(errno);
      close(fd);
      return -1;
    }
    if (PathNamesFile(path, fd)) return fd;
    close(fd);
  }
}

bool ReadLockedFile(int fd, const std::string& path, std::string* contents, std::string* err) {
  contents->clear();
  char buffer[8192];
  for (off_t offset = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *err = path + ": cannot read: " + strerror(errno);
      return false;
    }
    if (got == 0) return true;
    contents->append(buffer, static_cast<size_t>(got));
    offset += got;
  }
}
