// Running one program from an argument vector (never a shell), its output kept away from the caller's line.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "door/door-toolkit/clock.h"
#include "door/door-toolkit/programs.h"

/// What a running program is watched for besides SIGHUP and SIGTERM.
struct RunWatch {
  int line_fd = -1;        ///< the caller's line: its hang-up ends the program as SIGHUP does; -1 = none
  Clock* clock = nullptr;  ///< the timeline of deadline_ms; nullptr = no deadline
  int64_t deadline_ms = std::numeric_limits<int64_t>::max();  ///< the program is given up (ended) at this time
};

struct RunSpec {
  std::string directory;   ///< where the program runs; "" = the current directory
  int stdin_fd = -1;       ///< the program's standard input; -1 = /dev/null
  int stdout_fd = -1;      ///< its standard output; -1 = output_log like its standard error
  std::string output_log;  ///< standard error (and output) appended here; "" = /dev/null
  RunWatch watch;
};

/// The path of the executable file name in the directories of path_list (separated by ":"; an empty entry is the
/// current directory); "" when there is none.
std::string FindInPath(const std::string& name, std::string_view path_list);

/// $PATH, or the usual system directories when it is unset.
std::string ProgramPathList();

/// FindInPath over ProgramPathList().
std::string FindOnPath(const std::string& name);

/// Starts argv[0], found on PATH, with argv. Every other descriptor of the door stays closed in the program; it runs
/// in a process group of its own with default signal handling. False with *err when it cannot be started.
bool StartProgram(const std::vector<std::string>& argv, const RunSpec& spec, pid_t* pid, std::string* err);

/// Waits for a started program. When SIGHUP or SIGTERM reaches the door meanwhile, or the watched line hangs up, the
/// program's group is ended and the result says carrier_lost; at the watch's deadline it is ended too, and the result
/// has its error.
ProgramResult WaitProgram(pid_t pid, const RunWatch& watch = {});

/// StartProgram, then WaitProgram.
ProgramResult RunProgram(const std::vector<std::string>& argv, const RunSpec& spec);
