// File helpers shared by both programs.
#include "common/dos_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/ascii_case.h"
#include "common/file_lock.h"
#include "common/system_files.h"

namespace {

// One part (name or extension) the way DOS compared its blank-padded fields: "*" matches the rest of the part
// (whatever follows it in the pattern is ignored), "?" matches one character or the padding past the end.
bool DosPartMatches(std::string_view pattern, std::string_view part) {
  size_t at = 0;
  for (char p : pattern) {
    if (p == '*') return true;
    if (p == '?') {
      if (at < part.size()) ++at;
      continue;
    }
    if (at >= part.size() || UpperAscii(p) != UpperAscii(part[at])) return false;
    ++at;
  }
  return at == part.size();
}

void SplitAtLastDot(std::string_view whole, std::string_view* name, std::string_view* extension) {
  const size_t dot = whole.rfind('.');
  *name = whole.substr(0, dot);
  *extension = dot == std::string_view::npos ? std::string_view() : whole.substr(dot + 1);
}

std::string ErrnoMessage(const std::string& path, const char* doing) {
  return path + ": " + doing + ": " + SystemErrorText(errno);
}

constexpr std::string_view kTempEnd = ".tmp";
constexpr int kTempNameAttempts = 100;

// ".KAVEN.DAT.1234-0.tmp": hidden, and telling which process wrote it.
std::string TempFileName(const std::string& base, int64_t pid, int attempt) {
  return "." + base + "." + std::to_string(pid) + "-" + std::to_string(attempt) + std::string(kTempEnd);
}

// Only names of TempFileName's form are ever taken for temporary files: nothing else of the directory is touched.
bool IsTempFileName(std::string_view name) {
  if (name.size() <= kTempEnd.size() + 1 || name[0] != '.' || !name.ends_with(kTempEnd)) return false;
  name.remove_suffix(kTempEnd.size());
  const size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  const std::string_view numbers = name.substr(dot + 1);
  const size_t dash = numbers.find('-');
  auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(numbers.substr(0, dash)) && digits(numbers.substr(dash + 1));
}

std::vector<std::string> AbandonedTempFiles(const std::string& directory, bool remove) {
  std::vector<std::string> names;
  ForEachDirectoryEntry(directory, [&](const std::filesystem::directory_entry& entry) {
    std::string name = entry.path().filename().string();
    if (!IsTempFileName(name)) return;
    const std::string path = entry.path().string();
    int fd = -1;
    std::string err;
    // A live writer holds the lock: its file is busy and stays.
    if (TryLockPath(path, /*create=*/false, &fd, &err) != PathLock::Taken) return;
    const bool listed = !remove || RemoveFile(path);
    CloseFile(fd);
    if (listed) names.push_back(std::move(name));
  });
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool DosPatternMatches(std::string_view pattern, std::string_view name) {
  std::string_view pattern_name, pattern_extension, file_name, file_extension;
  SplitAtLastDot(pattern, &pattern_name, &pattern_extension);
  SplitAtLastDot(name, &file_name, &file_extension);
  return DosPartMatches(pattern_name, file_name) && DosPartMatches(pattern_extension, file_extension);
}

std::vector<std::string> FindMatchingFiles(std::string_view spec) {
  const size_t slash = LastPathSeparator(spec);
  if (slash == std::string_view::npos) return FindMatchingFilesIn(".", spec);
  return FindMatchingFilesIn(std::string(spec.substr(0, slash + 1)), spec.substr(slash + 1));
}

void ForEachDirectoryEntry(const std::string& directory,
                           const std::function<void(const std::filesystem::directory_entry&)>& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory.empty() ? "." : directory, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    visit(*it);
  }
}

std::vector<std::string> FindMatchingFilesIn(const std::string& directory, std::string_view pattern) {
  std::vector<std::string> names;
  ForEachDirectoryEntry(directory, [&](const std::filesystem::directory_entry& entry) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') return;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) return;
    if (DosPatternMatches(pattern, name)) names.push_back(std::move(name));
  });
  std::sort(names.begin(), names.end());
  return names;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const int64_t written = WriteFileSome(fd, bytes.data(), bytes.size());
    if (written < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool CopyFileContents(const std::string& from, const std::string& to, std::string* why) {
  const int in = OpenFile(from, FileAccess::Read, FileCreate::Never);
  if (in < 0) {
    *why = SystemErrorText(errno);
    return false;
  }
  const int out = OpenFile(to, FileAccess::ReadWrite, FileCreate::Empty, 0644);
  bool copied = out >= 0;
  char buffer[65536];
  for (uint64_t offset = 0; copied;) {
    const int64_t got = ReadFileAt(in, offset, buffer, sizeof buffer);
    if (got <= 0) {
      copied = got == 0;
      break;
    }
    offset += static_cast<uint64_t>(got);
    copied = WriteAll(out, std::string_view(buffer, static_cast<size_t>(got)));
  }
  if (!copied) *why = SystemErrorText(errno);
  CloseFile(in);
  if (out >= 0 && !CloseFile(out) && copied) {
    *why = SystemErrorText(errno);
    copied = false;
  }
  return copied;
}

std::string OpenFailure(const std::string& path, int open_errno) {
  if (open_errno == ENOENT && IsLinkToNothing(path)) {
    return path + ": is a symbolic link to nothing; remove it or make it name the file";
  }
  return path + ": cannot open: " + SystemErrorText(open_errno);
}

namespace {

std::string NotAnOrdinaryFile(const std::string& path, const std::string& kind) {
  return path + ": is " + (kind.empty() ? std::string("of an unknown type") : kind) +
         ", not an ordinary file; put the file itself there";
}

}  // namespace

int OpenForAppending(const std::string& path, FileCreate create, std::string* err, FileAccess access) {
  const int fd = OpenFile(path, access, create, 0644);
  if (fd < 0) {
    // A FIFO without a reader does not open for writing without waiting: ENXIO.
    const int open_errno = errno;
    *err = open_errno == ENXIO ? NotAnOrdinaryFile(path, PathKind(path)) : OpenFailure(path, open_errno);
    errno = open_errno;
    return -1;
  }
  std::string kind;
  int64_t size = 0;
  // A device (such as /dev/null) takes what is appended; a FIFO, a socket or a directory is refused.
  if (!OpenFileKind(fd, &kind, &size) || kind == "a FIFO" || kind == "a socket" || kind == "a directory") {
    *err = NotAnOrdinaryFile(path, kind);
    CloseFile(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool CheckOrdinaryFile(int fd, const std::string& path, size_t max_bytes, std::string* err) {
  std::string kind;
  int64_t size = 0;
  if (!OpenFileKind(fd, &kind, &size)) {
    *err = ErrnoMessage(path, "cannot tell its type");
    return false;
  }
  if (!kind.empty()) {
    *err = NotAnOrdinaryFile(path, kind);
    return false;
  }
  if (static_cast<uintmax_t>(size) > max_bytes) {
    *err = path + ": is " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) +
           " a file of its kind can need; put the right file there";
    return false;
  }
  return true;
}

namespace {

int OpenWithoutWaiting(const std::string& path, std::string* err) {
  const int fd = OpenFile(path, FileAccess::Read, FileCreate::Never);
  if (fd < 0) *err = OpenFailure(path, errno);
  return fd;
}

// Up to limit bytes of fd from offset 0; *more tells whether the file held another byte after them.
bool ReadUpTo(int fd, const std::string& path, size_t limit, std::string* contents, bool* more, std::string* err) {
  contents->clear();
  *more = false;
  char buffer[65536];
  while (contents->size() <= limit) {
    // One byte past the limit tells whether there is more; written so that a limit of SIZE_MAX cannot wrap.
    const size_t room = limit - contents->size();
    const size_t want = room >= sizeof buffer ? sizeof buffer : room + 1;
    const int64_t got = ReadFileAt(fd, contents->size(), buffer, want);
    if (got < 0) {
      *err = ErrnoMessage(path, "cannot read");
      return false;
    }
    if (got == 0) return true;
    contents->append(buffer, static_cast<size_t>(got));
  }
  contents->resize(limit);
  *more = true;
  return true;
}

// Reads the file open on fd from its start, checked as by ReadWholeFile.
bool ReadOpenFile(int fd, const std::string& path, size_t max_bytes, std::string* contents, std::string* err) {
  contents->clear();
  if (!CheckOrdinaryFile(fd, path, max_bytes, err)) return false;
  bool more = false;
  if (!ReadUpTo(fd, path, max_bytes, contents, &more, err)) return false;
  if (!more) return true;
  // It grew between the check and the read.
  *err = path + ": is more than the " + std::to_string(max_bytes) + " bytes a file of its kind can need";
  contents->clear();
  return false;
}

}  // namespace

bool ReadWholeFile(const std::string& path, size_t max_bytes, std::string* contents, std::string* err) {
  contents->clear();
  const int fd = OpenWithoutWaiting(path, err);
  if (fd < 0) return false;
  const bool read = ReadOpenFile(fd, path, max_bytes, contents, err);
  CloseFile(fd);
  return read;
}

bool ReadFileStart(const std::string& path, size_t count, std::string* contents, std::string* err) {
  contents->clear();
  const int fd = OpenWithoutWaiting(path, err);
  if (fd < 0) return false;
  bool more = false;
  const bool read = CheckOrdinaryFile(fd, path, SIZE_MAX, err) && ReadUpTo(fd, path, count, contents, &more, err);
  CloseFile(fd);
  return read;
}

std::string PathFrom(const std::string& directory, const std::string& path) {
  return IsAbsolutePath(path) ? path : PathInFolder(directory, path);
}

std::string FolderOf(std::string_view path) {
  const size_t separator = LastPathSeparator(path);
  return separator == std::string_view::npos ? "" : std::string(path.substr(0, separator + 1));
}

bool EndsWithSeparator(std::string_view path) { return !path.empty() && LastPathSeparator(path) == path.size() - 1; }

std::string PathInFolder(const std::string& folder, std::string_view name) {
  if (folder.empty() || EndsWithSeparator(folder)) return folder + std::string(name);
  return folder + "/" + std::string(name);
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c == '|' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

namespace {

// WriteFileAtomically, or with replace unset WriteNewFileAtomically (*taken set when something is at path).
bool WriteThroughTempFile(const std::string& path, std::string_view contents, bool replace, bool* taken,
                          std::string* err) {
  const std::string directory = FolderOf(path);
  const std::string base = path.substr(directory.size());
  // A dot name keeps the temporary file out of every wildcard search while it exists.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    if (attempt > kTempNameAttempts) {
      *err = path + ": cannot create a temporary file: every name tried was taken";
      return false;
    }
    temp = directory + TempFileName(base, ProcessId(), attempt);
    fd = OpenFile(temp, FileAccess::ReadWrite, FileCreate::New);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      *err = ErrnoMessage(path, "cannot create a temporary file");
      return false;
    }
    const PathLock lock = TryLockFile(fd);
    if (lock == PathLock::Failed) {
      *err = ErrnoMessage(temp, "cannot lock");
      RemoveFile(temp);
      CloseFile(fd);
      return false;
    }
    // Between the create and the lock, whoever reclaims abandoned files may take this one for a dead writer's and
    // remove it (holding its lock meanwhile): then it is, or soon is, no longer the file at that name, and another
    // name is tried.
    if (lock == PathLock::Busy || !PathNamesFile(temp, fd)) {
      // The name holds this process's id, so no other writer makes it: whatever is at it now is ours to remove.
      if (lock == PathLock::Busy) RemoveFile(temp);
      CloseFile(fd);
      fd = -1;
    }
  }
  if (replace) KeepPermissionsOf(path, fd);
  const char* failed = nullptr;
  int failed_errno = 0;
  auto fail = [&](const char* what) {
    failed = what;
    failed_errno = errno;
  };
  if (!WriteAll(fd, contents))
    fail("cannot write");
  else if (!FlushFileToDisk(fd))
    fail("cannot flush");
  else if (replace ? !RenameOver(temp, path) : !RenameToNewName(temp, path))
    fail(replace ? "cannot replace" : "cannot create");
  if (failed) RemoveFile(temp);
  // Only now, so the lock covers the temporary file for as long as it has its name; the flush has already told
  // whether the contents were written.
  CloseFile(fd);
  if (failed) {
    *taken = !replace && failed_errno == EEXIST;
    *err = path + ": " + failed + ": " + SystemErrorText(failed_errno);
    return false;
  }
  // The rename itself is durable only once the directory is flushed; the new contents are already whole.
  FlushDirectory(directory);
  return true;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, std::string_view contents, std::string* err) {
  bool taken = false;
  return WriteThroughTempFile(path, contents, /*replace=*/true, &taken, err);
}

bool WriteNewFileAtomically(const std::string& path, std::string_view contents, bool* taken, std::string* err) {
  *taken = false;
  return WriteThroughTempFile(path, contents, /*replace=*/false, taken, err);
}

std::vector<std::string> FindAbandonedTempFiles(const std::string& directory) {
  return AbandonedTempFiles(directory, /*remove=*/false);
}

std::vector<std::string> RemoveAbandonedTempFiles(const std::string& directory) {
  return AbandonedTempFiles(directory, /*remove=*/true);
}
