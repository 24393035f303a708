// The exchanges with the caller's terminal that several steps share: the title frame, RIPscrip lines, waiting for the
// caller, and the RIPscrip file query with its answers, one at a time or kept ahead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "door/query_window.h"
#include "door/screen_pace.h"

struct Visit;

/// Draws the title frame on the caller's screen and the notice on the local screen.
void ShowTitleFrame(Visit& visit);

/// Sends one RIPscrip command as a line of its own: CR, the command, CR, with all ten display integers 0.
void SendRip(Visit& visit, std::string_view command);

/// Text put into a RIPscrip command at run time, with "\", "|" and "!" escaped so it cannot end the command.
std::string RipText(std::string_view text);

/// DoorInput for one key or click: no prompt, no echo, timeout_s seconds; auto_end 1 ends at the first character.
/// What came in before the output queued so far goes out (a late reply, a transfer's leftovers, a key pressed during
/// a transfer) is dropped first: only the caller's answer to what is on the screen counts.
/// idle_since_ms is InputSpec's.
void AwaitCaller(Visit& visit, int32_t timeout_s, int auto_end, int64_t idle_since_ms = -1);

/// Drops what the terminal sends until its line has been quiet for a second (at most ten): after a transfer, the
/// terminal's receiver may still be giving up (its own cancel, CANs and BSs, comes behind the sender's) or drop what
/// comes meanwhile (RIPterm after the sender's abort).
void AwaitQuietLine(Visit& visit);

/// For a prompt asked again each time its wait runs out, which would otherwise hold a silent caller for ever: when
/// the caller's silence began, over all askings so far (silent_since_ms, -1 before the first), once the asking that
/// began at asked_ms has ended; -1 when the caller answered it. InputSpec's idle_since_ms for the next asking.
int64_t SilentSince(const Visit& visit, int64_t silent_since_ms, int64_t asked_ms);

/// The file query for name in mode 02 ("!|1F020000" + name + "|#"): the terminal answers whether its icon directory
/// holds the file, and its size.
void SendFileQuery(Visit& visit, const std::string& name);

/// Asks for one file after dropping input left over from before, and waits up to wait_ms for the answer (to its
/// CR). door.InputAnswer keeps the answer ("-1" when none came in time); CarrierLost tells whether the caller is
/// still there.
FileAnswer AskTerminalForFile(Visit& visit, const std::string& name, int64_t wait_ms);

/// Runs window over the line for names (window's icons are their positions): sends the queries it gives, feeds it
/// every byte, and calls show_sure after each step so the caller can take the verdicts that are sure. pace, when
/// given, is told of every query and answer. Returns when the window has ended, the line has, or show_sure returned
/// false (then false).
bool RunQueryWindow(Visit& visit, QueryWindow& window, const std::vector<std::string>& names,
                    const std::function<bool()>& show_sure, ScreenPace* pace = nullptr);

/// The answers for names, after dropping input left over from before: queries kept ahead, the first answer awaited
/// up to first_wait_ms, and whatever that leaves unsure asked one at a time, unless the terminal sent nothing at all
/// (a spoiled or lost answer still leaves the others to be asked). The one at a time stop after two queries in a row
/// go unanswered. Stops early when the carrier is lost.
std::vector<FileAnswer> AskTerminalForFiles(Visit& visit, const std::vector<std::string>& names, int64_t first_wait_ms);
