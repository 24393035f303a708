// The file-system seam on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/dos_files.h"
#include "common/system_files.h"

// Sizes and modification times go from stat on as 64-bit numbers; a build without 64-bit time_t and off_t would
// refuse or cut those of files dated after 2038 or larger than 2 GB.
static_assert(sizeof(time_t) == 8 && sizeof(off_t) == 8, "build with _TIME_BITS=64 and _FILE_OFFSET_BITS=64");

int OpenFile(const std::string& path, FileAccess access, FileCreate create, int mode) {
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  switch (access) {
    case FileAccess::Read:
      flags |= O_RDONLY;
      break;
    case FileAccess::ReadWrite:
      flags |= O_RDWR;
      break;
    case FileAccess::Append:
      flags |= O_WRONLY | O_APPEND;
      break;
    case FileAccess::ReadAppend:
      flags |= O_RDWR | O_APPEND;
      break;
  }
  switch (create) {
    case FileCreate::Never:
      break;
    case FileCreate::IfAbsent:
      flags |= O_CREAT;
      break;
    case FileCreate::New:
      flags |= O_CREAT | O_EXCL;
      break;
    case FileCreate::Empty:
      flags |= O_CREAT | O_TRUNC;
      break;
  }
  const int fd = open(path.c_str(), flags, static_cast<mode_t>(mode));
  // O_NONBLOCK only kept the open from waiting on a FIFO; reads and writes of an ordinary file wait as usual.
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool CloseFile(int fd) { return close(fd) == 0; }

namespace {

std::string KindOf(mode_t mode) {
  return S_ISREG(mode)    ? ""
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISDIR(mode)  ? "a directory"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISSOCK(mode) ? "a socket"
                          : "of an unknown type";
}

}  // namespace

std::string PathKind(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 ? KindOf(st.st_mode) : "";
}

bool OpenFileKind(int fd, std::string* kind, int64_t* size) {
  struct stat st = {};
  if (fstat(fd, &st) != 0) return false;
  *kind = KindOf(st.st_mode);
  *size = st.st_size;
  return true;
}

unsigned FileModeBits(int fd) {
  struct stat st = {};
  return fstat(fd, &st) == 0 ? static_cast<unsigned>(st.st_mode & 0107777) : 0100644;
}

int64_t ReadFileAt(int fd, uint64_t offset, char* buffer, size_t count) {
  ssize_t got;
  while ((got = pread(fd, buffer, count, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
  }
  return got;
}

int64_t WriteFileSome(int fd, const char* bytes, size_t count) {
  ssize_t written;
  while ((written = write(fd, bytes, count)) < 0 && errno == EINTR) {
  }
  return written;
}

bool FlushFileToDisk(int fd) { return fsync(fd) == 0; }

bool FlushFileData(int fd) { return fdatasync(fd) == 0; }

bool RenameOver(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

bool RenameToNewName(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Filesystems without the flag (and old kernels) still make a hard link atomically, or refuse it.
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

void FlushDirectory(const std::string& directory) {
  const int fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void KeepPermissionsOf(const std::string& path, int fd) {
  struct stat previous = {};
  if (stat(path.c_str(), &previous) == 0) fchmod(fd, previous.st_mode & 07777);
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool MakeDirectory(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

bool MayWrite(const std::string& path) {
  // A directory takes new files only when it can also be searched.
  return access(path.c_str(), StatusOf(path).directory ? W_OK | X_OK : W_OK) == 0;
}

bool MayRun(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string SystemErrorText(int error_number) { return strerror(error_number); }

int64_t ProcessId() { return getpid(); }

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path[0] == '/'; }

size_t LastPathSeparator(std::string_view path) { return path.rfind('/'); }

std::string_view PathSeparatorsText() { return "\"/\""; }

PathStatus StatusOf(const std::string& path) {
  PathStatus status;
  struct stat st = {};
  if (stat(path.c_str(), &st) != 0) {
    status.error = errno;
    return status;
  }
  status.file = S_ISREG(st.st_mode);
  status.directory = S_ISDIR(st.st_mode);
  status.size = st.st_size;
  status.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return status;
}

int64_t WallClockNs() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool RemoveTree(const std::string& path, std::string* why) {
  struct stat st = {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *why = strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = opendir(path.c_str());
    if (!dir) {
      *why = strerror(errno);
      return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
      if (!RemoveTree(path + "/" + name, why)) return false;
    }
    if (rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  } else if (unlink(path.c_str()) == 0 || errno == ENOENT) {
    return true;
  }
  *why = strerror(errno);
  return false;
}

bool IsLinkToNothing(const std::string& path) {
  struct stat link = {};
  struct stat target = {};
  return lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && stat(path.c_str(), &target) != 0 &&
         errno == ENOENT;
}

bool NothingAt(const std::string& path) {
  struct stat st = {};
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}
