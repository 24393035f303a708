// What the icon check, the two delivery roads and the closing screens share besides the terminal exchanges: program
// failures as words, the work files, and a delivery that did not reach the caller.
#pragma once

#include <string>

#include "door/visit.h"

/// Deletes the files of directory that match pattern. False (with *err) when one of them cannot be deleted.
bool DeleteMatchingFiles(const std::string& directory, const std::string& pattern, std::string* err);

/// Why a program run did not do its job, as words for a log line ("ended with status 2"); "" when it did.
std::string ProgramFailure(const ProgramResult& result);

/// A delivery that did not reach the caller: logs log_text and finishes without stamping the caller, so the next
/// visit offers the icons again.
Step DeliveryFailed(Visit& visit, const std::string& log_text);
