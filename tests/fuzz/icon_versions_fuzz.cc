// KAVEN.VER: what parses must write back as text that parses to the same versions, and compare unchanged with
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/icon_versions.h"

namespace {

bool Same(const std::vector<IconVersion>& a, const std::vector<IconVersion>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].size != b[i].size || a[i].mtime_ns != b[i].mtime_ns ||
        a[i].changed != b[i].changed) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxIconVersionsBytes) return -1;
  const std::string_view contents(reinterpret_cast<const char*>(data), size);
  std::vector<IconVersion> versions;
  std::string err;
  if (!ParseIconVersions("KAVEN.VER", contents, &versions, &err)) return 0;
  std::vector<IconVersion> again;
  if (!ParseIconVersions("KAVEN.VER", IconVersionsText(versions), &again, &err) || !Same(versions, again)) abort();
  std::vector<IconVersion> updated;
  if (UpdateIconVersions(versions, false, versions, 20261220, &updated) != 0) {
    // Only a name listed twice with two versions can count as changed against itself.
    bool twice = false;
    for (size_t i = 0; i < versions.size() && !twice; ++i) {
      for (size_t j = i + 1; j < versions.size() && !twice; ++j) twice = versions[i].name == versions[j].name;
    }
    if (!twice) abort();
  }
  IconChangeDates(versions);
  return 0;
}
