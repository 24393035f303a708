// KAVEN.VER: the version of each icon file that KVMAINT last saw, and the day it first saw it, so that the door can
// tell a caller's copy from before a redraw even when the redrawn icon kept its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/icon_database.h"

inline constexpr char kIconVersionsFile[] = "KAVEN.VER";
/// One line per icon, kMaxIcons of them, each with room for any name a filesystem allows and its three numbers.
constexpr size_t kMaxIconVersionsBytes = kMaxIcons * 512;

/// One line of KAVEN.VER: NAME,SIZE,MTIME,CHANGED with CR LF. MTIME is the file's modification time in nanoseconds
/// since 1970 (UTC); CHANGED is the date stamp (yyyymmdd) of the run that first saw this version, or 0 for a version
/// recorded by the first run, which knows nothing older.
struct IconVersion {
  std::string name;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int32_t changed = 0;
};

/// Parses KAVEN.VER's contents (CR LF or LF lines; empty contents hold no versions). False (with *err naming path
/// and the line) for a line that is not four fields of the form above.
bool ParseIconVersions(const std::string& path, std::string_view contents, std::vector<IconVersion>* versions,
                       std::string* err);

/// The file's text, one line per version in the order given.
std::string IconVersionsText(const std::vector<IconVersion>& versions);

enum class VersionsRead {
  Read,      ///< *versions holds the file's (none for a missing file)
  Damaged,   ///< a line is not of the form above
  Unusable,  ///< it cannot be read, or is no ordinary file, or is larger than kMaxIconVersionsBytes
};

/// Reads path; a missing file holds no versions. Damaged and Unusable set *err, naming path.
VersionsRead ReadIconVersions(const std::string& path, std::vector<IconVersion>* versions, std::string* err);

/// The size and modification time of the file at path, as *version's size and mtime_ns. False when it cannot be
/// read.
bool StatIconFile(const std::string& path, IconVersion* version);

/// KVMAINT's comparison: the versions to keep for the files on_disk (name, size and mtime_ns set), in their order.
/// Without earlier versions (first_run) every one gets changed 0. Otherwise a file whose size or modification time
/// differs from the one recorded, or that is not recorded at all, gets today; the others keep their date. Returns
/// how many recorded files changed (new files are not counted).
int UpdateIconVersions(const std::vector<IconVersion>& recorded, bool first_run, std::vector<IconVersion> on_disk,
                       int32_t today, std::vector<IconVersion>* updated);

/// The change dates by name, for the files whose version is newer than the first run's.
std::map<std::string, int32_t> IconChangeDates(const std::vector<IconVersion>& versions);
