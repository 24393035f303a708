// What the icon check, the two delivery roads and the closing screens share.
#pragma once

#include <cstdint>
#include <string>

#include "door/visit.h"

/// DoorInput for one key or click: no prompt, no echo, timeout_s seconds; auto_end 1 ends at the first character.
/// What came in before the output queued so far goes out (a late reply, a transfer's leftovers, a key pressed during
/// a transfer) is dropped first: only the caller's answer to what is on the screen counts.
void AwaitCaller(Visit& visit, int32_t timeout_s, int auto_end);

/// Deletes the files of directory that match pattern. False (with *err) when one of them cannot be deleted.
bool DeleteMatchingFiles(const std::string& directory, const std::string& pattern, std::string* err);

/// Why a program run did not do its job, as words for a log line ("ended with status 2"); "" when it did.
std::string ProgramFailure(const ProgramResult& result);

/// A delivery that did not reach the caller: logs log_text and finishes without stamping the caller, so the next
/// visit offers the icons again.
Step DeliveryFailed(Visit& visit, const std::string& log_text);
