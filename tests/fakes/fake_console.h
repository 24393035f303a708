// A local screen that records what the sysop would have seen.
#pragma once

#include <string>
#include <vector>

#include "door/door-toolkit/console.h"

struct FakeConsole : Console {
  void ShowLocal(int row, std::string_view text) override {
    shown_.push_back(std::to_string(row) + ":" + std::string(text));
  }
  void MoveLocalCursor(int row) override { shown_.push_back(std::to_string(row) + ":"); }
  void ShowError(std::string_view text) override { errors_.emplace_back(text); }

  std::vector<std::string> shown_;
  std::vector<std::string> errors_;
};
