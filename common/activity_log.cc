// KAVEN.LOG: line format, creation and appending.
#include "common/activity_log.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/dos_files.h"

namespace {

// The header's notice line: the only line of it whose wording is ours.
constexpr char kNoticeLine[] = " Activity log of the KAVEN icon update door and its KVMAINT utility";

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
  // O_EXCL decides atomically, so of two nodes starting together only one writes a header.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int open_errno = errno;
    struct stat existing;
    if (open_errno == EEXIST || lstat(path.c_str(), &existing) == 0) return LogCheck::Exists;
    *err = path + ": cannot create: " + strerror(open_errno);
    return LogCheck::Failed;
  }
  const bool written = WriteAll(fd, LogHeader(LocalNow()));
  const int write_errno = errno;
  if (close(fd) != 0 || !written) {
    *err = path + ": cannot write the header: " + strerror(written ? errno : write_errno);
    return LogCheck::Failed;
  }
  return LogCheck::Created;
}

bool AppendLogEvent(const std::string& path, const std::vector<std::string>& texts, bool with_separator,
                    std::string* err) {
  std::string event;
  for (const std::string& text : texts) event += LogLine(LocalNow(), text) + "\r\n";
  if (with_separator) event += LogSeparator + "\r\n";
  const int fd = OpenForAppending(path, 0, 0, err);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, event);
  const int write_errno = errno;
  if (close(fd) != 0 || !written) {
    *err = path + ": cannot append: " + strerror(written ? errno : write_errno);
    return false;
  }
  return true;
}
