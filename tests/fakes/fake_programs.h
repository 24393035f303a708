// Programs that record how they were run and act as a script says.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "door/door-toolkit/programs.h"

/// How a Zmodem session ended that went through, given where the terminal took each file from (0: whole): a file
/// resumed beyond its resume limit is not delivered but resumed, and the send then ends with status 1.
ProgramResult ZmodemSessionResult(const ZmodemSend& send, const std::vector<uint64_t>& taken_from);

struct FakePrograms : Programs {
  struct SentFiles {
    std::vector<std::string> paths;
    std::vector<std::string> contents;  ///< each file as it was when sent
    std::vector<uint64_t> resume_limits;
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
