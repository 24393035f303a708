// The icon check: asking the terminal for one icon, and the progress bar's end for a percentage.
#pragma once

#include <string>

#include "door/visit.h"

/// Asks the terminal with one file query whether it holds the icon file name (a plain file name), after dropping the
/// input that came before, and waits up to 3 seconds for the answer. True only for the answer "1"; door.InputAnswer
/// keeps the answer ("-1" when none came in time). The caller tests door.CarrierLost.
bool TerminalHoldsIcon(Visit& visit, const std::string& name);

/// The bar's right end for 0..100 percent: empty below 3 percent (no bar), then 10 pixels more every 3 percent, and
/// the field's end ("DM") at 100.
std::string ProgressBarEnd(int percent);
