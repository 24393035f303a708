// Every drop file format the toolkit reads: the first byte picks the format, the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "door/door-toolkit/drop_file.h"

namespace {

constexpr const char* kFormats[][2] = {
    {"DOOR32.SYS", "DOOR32.SYS"},     {"DOOR.SYS", "DOOR.SYS"},         {"DORINFOx.DEF", "DORINFO1.DEF"},
    {"DORINFOx.DEF", "DORINFOA.DEF"}, {"CHAIN.TXT", "CHAIN.TXT"},       {"PCBOARD.SYS", "PCBOARD.SYS"},
    {"USERS.SYS", "USERS.SYS"},       {"CALLINFO.BBS", "CALLINFO.BBS"}, {"USERINFO.DAT", "USERINFO.DAT"},
    {"SFDOORS.DAT", "SFDOORS.DAT"},   {"TRIBBS.SYS", "TRIBBS.SYS"},     {"GTUSER.BBS", "GTUSER.BBS"},
};
constexpr size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxDropFileBytes) return -1;
  const auto& format = kFormats[data[0] % kFormatCount];
  const std::string_view contents(reinterpret_cast<const char*>(data) + 1, size - 1);
  DropFile drop;
  std::string err;
  if (ParseDropFile(format[0], format[1], contents, &drop, &err)) {
    // What the door keeps of the name must be what goes into its log and records.
    if (drop.caller_name.empty() || drop.caller_name.size() > kMaxCallerName ||
        CleanCallerName(drop.caller_name) != drop.caller_name) {
      abort();
    }
  }
  return 0;
}
