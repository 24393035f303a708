// How the end-to-end tests start the door's own programs. A build for another machine (arm64, armhf) runs them
// through the emulator that CMake names for it; the rz and zip they work with stay this machine's own.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

/// The command line (argv[0] a path) that starts the built kaven with args; with preload (a shared object of the
/// build's own machine), that object is loaded into kaven and nothing else.
std::vector<std::string> KavenCommand(const std::vector<std::string>& args = {}, const std::string& preload = "");

/// The same for the built kvmaint.
std::vector<std::string> KvmaintCommand(const std::vector<std::string>& args = {}, const std::string& preload = "");

/// The resident memory in KB of a running program started by one of these commands, as the program has it on its
/// own machine: natively its high-water mark so far; under the emulator what lies in the emulated program's mappings
/// now, without the emulator's own code, translations and heap. -1 once it cannot be read.
long DoorMemoryKb(pid_t pid);
