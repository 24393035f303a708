// Running one program on POSIX systems: started and waited for apart, for the tests that watch it meanwhile.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "door/door-toolkit/run_program.h"

/// Starts argv[0], found on PATH, with argv. Every other descriptor of the door stays closed in the program; it runs
/// in a process group of its own with default signal handling. The wait for it to start honours spec.watch and the
/// hang-up signals as WaitProgram does, and lasts 5 seconds at most: a child that has not become the program by
/// then is killed. False with *err when it cannot be started or was given up, *carrier_lost set when the caller
/// hung up meanwhile.
bool StartProgram(const std::vector<std::string>& argv, const RunSpec& spec, pid_t* pid, std::string* err,
                  bool* carrier_lost);

/// Waits for a started program. When SIGHUP or SIGTERM reaches the door meanwhile, or the watched line hangs up, the
/// program's group is ended and the result says carrier_lost; at the watch's deadline it is ended too, and the result
/// has its error.
ProgramResult WaitProgram(pid_t pid, const RunWatch& watch = {});
