// A KVMAINT console that records what the sysop would have seen, bell bytes included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "maint/maint_console.h"

struct FakeMaintConsole : MaintConsole {
  void Prepare() override { ++prepared_; }
  void Write(std::string_view text) override { shown_ += text; }
  void Bell() override { shown_ += '\a'; }
  void ReportProblem(std::string_view text) override { problems_.emplace_back(text); }

  int prepared_ = 0;
  std::string shown_;  ///< code page 437 bytes, as the run wrote them
  std::vector<std::string> problems_;
};
