// The console seam: the sysop's local screen, which never reaches the caller.
#pragma once

#include <string_view>

struct Console {
  virtual ~Console() = default;
  /// Writes local-only text on the given screen row (1-based; 0 = where the cursor is) and leaves the cursor
  /// there. Empty text only moves the cursor.
  virtual void ShowLocal(int row, std::string_view text) = 0;
  /// Puts the local cursor on a row.
  virtual void MoveLocalCursor(int row) = 0;
  /// An error for the sysop (the local screen, or standard error).
  virtual void ShowError(std::string_view text) = 0;
};
