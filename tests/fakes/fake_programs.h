// Programs that record how they were run and act as a script says.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "door/door-toolkit/programs.h"

struct FakePrograms : Programs {
  struct SentFiles {
    std::vector<std::string> paths;
    std::vector<std::string> contents;  ///< each file as it was when sent
    bool after_block_request;
    bool overwrite;
  };

  ProgramResult Run(const std::vector<std::string>& argv, const std::string& directory, int64_t deadline_ms) override;
  ProgramResult SendZmodem(const ZmodemSend& send) override;

  /// How a run behaves; the default succeeds without doing anything.
  std::function<ProgramResult(const std::vector<std::string>& argv, const std::string& directory)> on_run;
  /// How a send behaves; the default succeeds, every file delivered.
  std::function<ProgramResult(const ZmodemSend& send)> on_send;

  std::vector<std::vector<std::string>> runs_;
  std::vector<int64_t> deadlines_;  ///< each run's deadline
  std::vector<SentFiles> sends_;
};
