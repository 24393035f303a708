// The built programs' paths and the emulator come from CMake: KAVEN_EMULATOR is CMAKE_CROSSCOMPILING_EMULATOR as a
// list of string literals, empty for a native build.
#include "tests/e2e/door_programs.h"

#include <cstdint>
#include <fstream>
#include <sstream>

namespace {

std::vector<std::string> Command(const char* binary, const std::vector<std::string>& args,
                                 const std::string& preload) {
  std::vector<std::string> argv = {KAVEN_EMULATOR};
  if (argv.empty()) {
    // env sets the variable for the program it then becomes, so the test's own environment stays as it is.
    if (!preload.empty()) argv = {"/usr/bin/env", "LD_PRELOAD=" + preload};
  } else if (!preload.empty()) {
    // For the emulated program only: the emulator itself is of this machine and must not load it.
    argv.insert(argv.end(), {"-E", "LD_PRELOAD=" + preload});
  }
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

std::vector<std::string> KavenCommand(const std::vector<std::string>& args, const std::string& preload) {
  return Command(KAVEN_BINARY, args, preload);
}

std::vector<std::string> KvmaintCommand(const std::vector<std::string>& args, const std::string& preload) {
  return Command(KVMAINT_BINARY, args, preload);
}

long DoorMemoryKb(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  if (std::vector<std::string>{KAVEN_EMULATOR}.empty()) {
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  // qemu-user maps the emulated program's memory into its own. A 32-bit program has the lowest 4 GB to itself; for a
  // 64-bit one, qemu's own mappings are told apart by their name ([heap] is its own) and by the write-and-execute
  // buffer of its translations.
  std::ifstream smaps(proc + "/smaps");
  if (!smaps) return -1;
  long total_kb = 0;
  bool counted = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first, perms, offset, device, inode, name;
    fields >> first >> perms >> offset >> device >> inode >> name;
    if (first.find('-') != std::string::npos && perms.size() == 4) {
      const uint64_t start = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
      counted = sizeof(void*) == 4 ? start < (uint64_t{1} << 32)
                                   : perms != "rwxp" && name.find("qemu-") == std::string::npos && name != "[heap]" &&
                                         name != "[stack]";
    } else if (counted && first == "Rss:") {
      total_kb += std::stol(perms);
    }
  }
  return total_kb;
}
