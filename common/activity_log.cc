// KAVEN.LOG: line format, creation and appending.
#include "common/activity_log.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "common/dos_files.h"
#include "common/file_lock.h"
#include "common/system_files.h"

namespace {

// The header's notice line: the only line of it whose wording is ours.
constexpr char kNoticeLine[] = " Activity log of the KAVEN icon update door and its KVMAINT utility";

// Another node holds the log's lock for one write, microseconds; one that holds it for seconds is stuck.
constexpr int64_t kLockLimitMs = 10'000;

// The log open for appending, its lock held.
struct LockedLog {
  int fd = -1;
  int lock_fd = -1;               ///< -1 where locks fail
  bool created = false;           ///< it was empty, and has just been given its header
  bool ends_inside_line = false;  ///< its last byte is no LF: a line torn by a crash, or NUL bytes after one

  void Unlock() {
    if (lock_fd >= 0) CloseFile(lock_fd);
    lock_fd = -1;
  }
};

// Opens the log for appending under the lock of its rewrite (file_lock.h), which every append takes, so that no other
// node's line is still being written while this one looks at the log's end. An empty log is made a new one first:
// its header is written apart and renamed into place, so that no crash can leave lines without a header; a node
// waiting meanwhile takes the new log's lock. Where locks fail (a share without its lock service) the log is opened
// unlocked, each event still one write: the door refuses to run there, and KVMAINT's log must still say why it
// stopped. False with *err.
bool OpenLockedLog(const std::string& path, LockedLog* log, std::string* err) {
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockLimitMs);
  const LockWait wait_for_lock = [&](int64_t pause_ms) {
    if (std::chrono::steady_clock::now() >= give_up_at) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    return true;
  };
  for (;;) {
    // Appending never makes the log; taking the lock would.
    if (NothingAt(path)) {
      *err = OpenFailure(path, ENOENT);
      return false;
    }
    bool gave_up = false;
    bool lock_created = false;
    std::string lock_err;
    // A file that cannot be locked is told by the open below, when it is no file to append to either.
    log->lock_fd = LockPathForRewrite(path, wait_for_lock, &gave_up, &lock_created, &lock_err);
    if (gave_up) {
      *err = path + ": another program has held it locked for " + std::to_string(kLockLimitMs / 1000) +
             " seconds; if no door or KVMAINT is stuck writing it, its filesystem is";
      return false;
    }
    // Opened after the lock, and only by its name: with the lock held, nothing renames another file there.
    log->fd = OpenForAppending(path, FileCreate::Never, err, FileAccess::ReadAppend);
    if (log->fd < 0) {
      log->Unlock();
      return false;
    }
    std::string kind;
    int64_t size = 0;
    char last = '\n';
    if (!OpenFileKind(log->fd, &kind, &size) ||
        (kind.empty() && size > 0 && ReadFileAt(log->fd, size - 1, &last, 1) != 1)) {
      *err = path + ": cannot read its end: " + SystemErrorText(errno);
      CloseFile(log->fd);
      log->Unlock();
      return false;
    }
    // Once only: a log emptied again meanwhile is only appended to. (Where a file held open cannot be renamed over,
    // this process holds none of the log's own while it renames.)
    if (kind.empty() && size == 0 && !log->created && log->lock_fd >= 0) {
      CloseFile(log->fd);
      const bool made = WriteFileAtomically(path, LogHeader(LocalNow()), err);
      log->Unlock();
      if (!made) return false;
      log->created = true;
      continue;
    }
    log->ends_inside_line = last != '\n';
    return true;
  }
}

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
      shown += '^';
      shown += static_cast<char>(c ^ 0x40);
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string LogLine(const LocalTime& when, std::string_view text) {
  return " + " + LogDateText(when.date) + ", " + LogTimeText(when) + PrintableText(text);
}

std::string LogHeader(const LocalTime& when) {
  return LogSeparator + "\r\n" + " KAVEN v2.00\r\n" + kNoticeLine + "\r\n" + " Log file created on " +
         LogDateText(when.date) + " at " + LogTimeText(when) + "\r\n" + LogSeparator + "\r\n";
}

LogCheck EnsureLog(const std::string& path, std::string* err) {
  if (NothingAt(path)) {
    // Written whole and then named: of two nodes starting together one makes the log, and the other finds it made.
    bool taken = false;
    if (WriteNewFileAtomically(path, LogHeader(LocalNow()), &taken, err)) return LogCheck::Created;
    return taken ? LogCheck::Exists : LogCheck::Failed;
  }
  // An empty log, as a crash can leave a new one, is a new log; anything else there is the log, for the appending
  // checks to judge (an unreadable one, a directory or a link to nothing included).
  const PathStatus status = StatusOf(path);
  if (!status.file || status.size != 0) return LogCheck::Exists;
  LockedLog log;
  if (!OpenLockedLog(path, &log, err)) return LogCheck::Failed;
  CloseFile(log.fd);
  log.Unlock();
  return log.created ? LogCheck::Created : LogCheck::Exists;
}

bool AppendLogEvent(const std::string& path, const std::vector<std::string>& texts, bool with_separator,
                    std::string* err) {
  LockedLog log;
  if (!OpenLockedLog(path, &log, err)) return false;
  // What a crash left of a line (and the NUL bytes after it) stays on a line of its own.
  std::string event = log.ends_inside_line ? "\r\n" : "";
  for (const std::string& text : texts) event += LogLine(LocalNow(), text) + "\r\n";
  if (with_separator) event += LogSeparator + "\r\n";
  const bool written = WriteAll(log.fd, event);
  const int write_errno = errno;
  const bool closed = CloseFile(log.fd);
  log.Unlock();  // only now: the whole event is in
  if (!closed || !written) {
    *err = path + ": cannot append: " + SystemErrorText(written ? errno : write_errno);
    return false;
  }
  return true;
}

bool FlushLogToDisk(const std::string& path, std::string* err) {
  // Opened for writing, as every system's flush asks, though nothing is written.
  const int fd = OpenFile(path, FileAccess::ReadWrite, FileCreate::Never);
  if (fd < 0) {
    *err = OpenFailure(path, errno);
    return false;
  }
  const bool flushed = FlushFileData(fd);
  const int flush_errno = errno;
  CloseFile(fd);
  if (!flushed) *err = path + ": cannot flush it to the disk: " + SystemErrorText(flush_errno);
  return flushed;
}
