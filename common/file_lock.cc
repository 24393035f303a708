// Open-file-description locks over fcntl.
#include "common/file_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/dos_files.h"

namespace {

constexpr int64_t kFirstLockPauseMs = 1;
constexpr int64_t kLastLockPauseMs = 20;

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

PathLock TryLockFile(int fd) {
  struct flock lock = WholeFileWriteLock();
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return PathLock::Taken;
  return errno == EAGAIN || errno == EACCES ? PathLock::Busy : PathLock::Failed;
}

bool LocksWork(const std::string& directory, std::string* err) {
  const std::string where = directory.empty() ? "." : directory;
  int fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  std::string named;
  if (fd < 0 && errno != EACCES && errno != EROFS) {
    // Filesystems without unnamed files get a named one, gone again at once.
    named = where + "/.KAVEN.LCK." + std::to_string(getpid()) + "-0.tmp";
    fd = open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    *err = "cannot make a file in " + where + " to test its locks: " + strerror(errno);
    return false;
  }
  // The process-owned kind first and released again: the two kinds exclude each other even on one descriptor.
  struct flock lock = WholeFileWriteLock();
  int failed_errno = 0;
  if (fcntl(fd, F_SETLK, &lock) != 0) failed_errno = errno;
  lock.l_type = F_UNLCK;
  if (failed_errno == 0 && fcntl(fd, F_SETLK, &lock) != 0) failed_errno = errno;
  lock = WholeFileWriteLock();
  if (failed_errno == 0 && fcntl(fd, F_OFD_SETLK, &lock) != 0) failed_errno = errno;
  if (!named.empty()) unlink(named.c_str());
  close(fd);
  if (failed_errno != 0) {
    *err = "file locks do not work in " + where + " (" + strerror(failed_errno) +
           "); nodes would overwrite each other's records: give the door a directory on a filesystem whose locks work";
    return false;
  }
  return true;
}

namespace {

// Opens path (making it first when create says so) and locks it without waiting; *created says whether this call
// made the file.
PathLock OpenAndLock(const std::string& path, bool create, int* fd, bool* created, std::string* err) {
  *created = false;
  int opened = -1;
  if (create) {
    opened = open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0666);
    *created = opened >= 0;
  }
  // O_NONBLOCK: a FIFO opens at once, to be refused by its type.
  if (opened < 0 && (!create || errno == EEXIST)) {
    opened = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // Gone between the two opens: whoever removed it owns the path now. A link to nothing is refused by name.
    if (opened < 0 && create && errno == ENOENT && !IsLinkToNothing(path)) return PathLock::Busy;
  }
  if (opened < 0) {
    *err = OpenFailure(path, errno);
    return PathLock::Failed;
  }
  if (!CheckOrdinaryFile(opened, path, SIZE_MAX, err)) {
    close(opened);
    return PathLock::Failed;
  }
  const PathLock lock = TryLockFile(opened);
  if (lock == PathLock::Busy) {
    close(opened);
    return PathLock::Busy;
  }
  if (lock == PathLock::Failed) {
    const int lock_errno = errno;
    // A lock file nobody can lock only misleads whoever looks later; one that was there before is left alone.
    if (*created && PathNamesFile(path, opened)) unlink(path.c_str());
    close(opened);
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

}  // namespace

PathLock TryLockPath(const std::string& path, bool create, int* fd, std::string* err) {
  bool created = false;
  return OpenAndLock(path, create, fd, &created, err);
}

int LockPathForRewrite(const std::string& path, const LockWait& wait_for_lock, bool* gave_up, bool* created,
                       std::string* err) {
  *gave_up = false;
  // Tries close together at first (a rewrite takes milliseconds), then further apart; every try after the first
  // waits, so nothing on the disk can make this loop spin.
  for (int64_t pause_ms = kFirstLockPauseMs;; pause_ms = std::min(pause_ms * 2, kLastLockPauseMs)) {
    int fd = -1;
    switch (OpenAndLock(path, true, &fd, created, err)) {
      case PathLock::Taken: return fd;
      case PathLock::Failed: return -1;
      case PathLock::Busy: break;
    }
    if (!wait_for_lock(pause_ms)) {
      *gave_up = true;
      *err = path + ": another node has held it locked for too long";
      return -1;
    }
  }
}
