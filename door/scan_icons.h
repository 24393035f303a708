// The icon check: its progress bar, and the file query it asks the terminal one icon at a time.
#pragma once

#include <string>

struct Visit;

/// Asks the caller's terminal with the RIPscrip file query whether it holds name in its icon directory, after
/// dropping input left over from before; true only for the answer "1" within 3 seconds. door.InputAnswer keeps the
/// answer ("-1" when none came in time); CarrierLost tells whether the caller is still there.
bool AskTerminalForIcon(Visit& visit, const std::string& name);

/// The bar's right end for 0..100 percent: empty below 3 percent (no bar), then 10 pixels more every 3 percent, and
/// the field's end ("DM") at 100.
std::string ProgressBarEnd(int percent);
