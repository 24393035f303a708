// KAVEN.LOG: the activity log both programs append to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/date_stamp.h"

inline constexpr char kLogFile[] = "KAVEN.LOG";

/// The line of 77 hyphens that closes each visit's and each maintenance run's block.
inline const std::string LogSeparator(77, '-');

/// text with each control byte (below 0x20, and DEL) shown as "^" and a character: "^M" for CR, "^[" for ESC, "^?"
/// for DEL. What it gives can neither break a line nor drive the terminal of whoever reads it.
std::string PrintableText(std::string_view text);

/// " + mm-dd-yyyy, hh:mm:ss" followed by text (which begins with its own blank), control bytes shown as PrintableText
/// shows them, whatever the text's source: every line of the log is one line, plain to read.
std::string LogLine(const LocalTime& when, std::string_view text);

enum class LogCheck {
  Exists,   ///< the log was there; nothing was written
  Created,  ///< the log was absent and has been created with its five header lines
  Failed,   ///< it neither exists nor could be created; see *err
};

/// Creates the log with its header when it does not exist, or is empty (as a crash can leave a new log): the header
/// is written to a file of its own, flushed and renamed into place, so that no crash leaves a log that has lines but
/// no header. Any other log, even an unreadable one, is never touched.
LogCheck EnsureLog(const std::string& path, std::string* err);

/// The five header lines of a new log (each ended by CR LF), dated `when`.
std::string LogHeader(const LocalTime& when);

/// Appends one event: a log line for each text (date and time taken afresh for each), then LogSeparator when
/// with_separator is set. The whole event is one write under the log's lock, which every append takes (waiting a
/// few seconds at most for another node's), so events of different nodes never interleave inside an event. A log
/// whose last byte is no LF (a line a crash cut short, perhaps padded with NUL bytes) gets CR LF first, so the new
/// lines stand whole on lines of their own; an empty log gets its header first, as EnsureLog gives it. The file
/// must already exist.
bool AppendLogEvent(const std::string& path, const std::vector<std::string>& texts, bool with_separator,
                    std::string* err);

/// Flushes what has been appended to the log to the disk, so that what is written after it (a caller's stamp) can
/// never survive a power cut that the log's lines do not. False with *err.
bool FlushLogToDisk(const std::string& path, std::string* err);
