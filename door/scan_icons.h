// The icon check's progress bar.
#pragma once

#include <string>

/// The bar's right end for 0..100 percent: empty below 3 percent (no bar), then 10 pixels more every 3 percent, and
/// the field's end ("DM") at 100.
std::string ProgressBarEnd(int percent);
