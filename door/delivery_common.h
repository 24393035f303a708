// What the icon check, the two delivery roads and the closing screens share besides the terminal exchanges: program
// failures as words, the work files, and a delivery that did not reach the caller.
#pragma once

#include <string>

#include "door/visit.h"

/// Deletes the files of directory that match pattern. False (with *err) when one of them cannot be deleted.
bool DeleteMatchingFiles(const std::string& directory, const std::string& pattern, std::string* err);

/// Why a program run did not do its job, as words for a log line ("ended with status 2"); "" when it did. Only
/// ASCII and the PC character set: a character of another encoding in the program's words goes as "?".
std::string ProgramFailure(const ProgramResult& result);

/// The folder in SendDir for the first bytes of files sent to replace a copy the terminal may hold (a file may not
/// stand twice in one directory). A dot name, which no icon has: directory searches, KVMAINT's among them, never find
/// one.
inline constexpr char kHeadFolder[] = ".HEAD";

/// A file the terminal may hold an older copy of goes first as its first byte alone, then whole: a terminal resumes a
/// copy no longer than the file offered (RIPterm leaves old head + new tail, or a same-size file as it was) and
/// overwrites a longer one, so the one byte replaces the old copy from 0 and the whole file is taken behind it. Writes
/// that byte to SendDir/.HEAD/name and gives its path in *head_path ("" for a file of fewer than 2 bytes, which goes
/// whole). False (with *err) when the byte cannot be read or written.
bool WriteHeadCopy(const Visit& visit, const std::string& path, std::string* head_path, std::string* err);

/// A delivery that did not reach the caller: logs log_text and finishes without stamping the caller, so the next
/// visit offers the icons again.
Step DeliveryFailed(Visit& visit, const std::string& log_text);
