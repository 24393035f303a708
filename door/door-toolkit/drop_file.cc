// Drop files: finding the board's file and reading the caller's name, port, time left and node from it.
#include "door/door-toolkit/drop_file.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "common/ascii_case.h"
#include "common/dos_files.h"

namespace {

constexpr size_t kPcboardCoreSize = 128;
constexpr size_t kUsersNameEnd = 40 + 26;

/// The formats a folder is searched for, the one today's boards write first.
constexpr const char* kSearchOrder[] = {"DOOR32.SYS", "DOOR.SYS",    "DORINFO*.DEF", "CHAIN.TXT",
                                        "PCBOARD.SYS", "USERS.SYS",  "CALLINFO.BBS", "USERINFO.DAT",
                                        "SFDOORS.DAT", "TRIBBS.SYS", "GTUSER.BBS"};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

/// The file's lines, without line ends and surrounding blanks; LF and CR LF alike; a Ctrl-Z ends the data.
std::vector<std::string> SplitLines(std::string_view contents) {
  contents = contents.substr(0, contents.find('\x1a'));
  std::vector<std::string> lines;
  while (!contents.empty()) {
    size_t end = contents.find('\n');
    std::string_view line = contents.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(Trim(line));
    if (end == std::string_view::npos) break;
    contents.remove_prefix(end + 1);
  }
  return lines;
}

/// The value of the leading decimal number (blanks and a sign allowed, anything after it ignored); -1 without one.
int LeadingNumber(std::string_view text) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
  }
  return static_cast<int>(negative ? -value : value);
}

/// The number after "COM" ("COM2:", "COM2", "COM0:STDIO"); a bare number is taken too. 0 when there is none.
int ComNumber(std::string_view text) {
  std::string upper = UpperCased(Trim(text));
  std::string_view digits = upper;
  if (digits.substr(0, 3) == "COM") digits.remove_prefix(3);
  return std::max(0, LeadingNumber(digits));
}

/// Minutes left as the board wrote them, made believable: none or not positive is "not known" (never "time is
/// up"), more than boards can mean is cut to the cap.
int PlausibleMinutes(int minutes) {
  if (minutes <= 0) return -1;
  return std::min(minutes, kMaxMinutesLeft);
}

std::string JoinName(std::string_view first, std::string_view last) {
  // Some boards write the first name on both lines, or leave the last one empty.
  if (last.empty() || UpperCased(first) == UpperCased(last)) return std::string(first);
  if (first.empty()) return std::string(last);
  return std::string(first) + " " + std::string(last);
}

/// The node a DORINFOx.DEF name carries: digits as a number ("0" stands for 10), a letter A-Z for 10-35.
int DorinfoNode(std::string_view file_name) {
  std::string upper = UpperCased(file_name);
  std::string_view x = std::string_view(upper).substr(7, upper.size() - 7 - 4);
  if (x.size() == 1 && std::isalpha(static_cast<unsigned char>(x[0]))) return 10 + (x[0] - 'A');
  int node = LeadingNumber(x);
  if (node == 0) return 10;
  return std::max(node, 0);
}

struct Lines {
  std::vector<std::string> lines;
  /// Line n (1-based); "" past the end.
  const std::string& operator[](size_t n) const {
    static const std::string kEmpty;
    return n >= 1 && n <= lines.size() ? lines[n - 1] : kEmpty;
  }
};

bool NeedLines(const Lines& file, size_t needed, std::string* err) {
  if (file.lines.size() >= needed) return true;
  *err = "too short: " + std::to_string(file.lines.size()) + " lines where at least " + std::to_string(needed) +
         " are needed";
  return false;
}

bool ParseText(const std::string& format, std::string_view file_name, const Lines& f, DropFile* d,
               std::string* err) {
  if (format == "DOOR.SYS") {
    if (!NeedLines(f, 10, err)) return false;
    d->com_port = ComNumber(f[1]);
    d->node = std::max(0, LeadingNumber(f[4]));
    d->caller_name = f[10];
    int minutes = LeadingNumber(f[19]);
    d->minutes_left = PlausibleMinutes(minutes > 0 ? minutes : LeadingNumber(f[18]) / 60);
  } else if (format == "CALLINFO.BBS") {
    if (!NeedLines(f, 29, err)) return false;
    d->caller_name = f[1];
    d->minutes_left = PlausibleMinutes(LeadingNumber(f[5]));
    d->com_port = UpperCased(f[28]) == "LOCAL" ? 0 : ComNumber(f[29]);
    d->node = std::max(0, LeadingNumber(f[35]));
  } else if (format == "USERINFO.DAT") {
    if (!NeedLines(f, 1, err)) return false;
    d->caller_name = f[1];
    d->minutes_left = PlausibleMinutes(LeadingNumber(f[8]));
  } else if (format == "DORINFOx.DEF") {
    if (!NeedLines(f, 7, err)) return false;
    d->com_port = ComNumber(f[4]);
    d->caller_name = JoinName(f[7], f[8]);
    d->minutes_left = PlausibleMinutes(LeadingNumber(f[12]));
    d->node = DorinfoNode(file_name);
  } else if (format == "SFDOORS.DAT") {
    if (!NeedLines(f, 6, err)) return false;
    d->caller_name = f[2];
    d->com_port = LeadingNumber(f[5]) == 0 ? 0 : std::max(0, LeadingNumber(f[6]));
    d->minutes_left = PlausibleMinutes(LeadingNumber(f[7]));
    d->node = std::max(0, LeadingNumber(f[24]));
  } else if (format == "CHAIN.TXT") {
    if (!NeedLines(f, 21, err)) return false;
    d->caller_name = f[3].empty() ? f[2] : f[3];
    const bool local = LeadingNumber(f[15]) == 0 || UpperCased(f[20]) == "KB";
    d->com_port = local ? 0 : std::max(0, LeadingNumber(f[21]));
    d->minutes_left = PlausibleMinutes(LeadingNumber(f[16]) / 60);  // CHAIN.TXT counts seconds
  } else if (format == "GTUSER.BBS") {
    if (!NeedLines(f, 3, err)) return false;
    d->caller_name = JoinName(f[2], f[3]);
    d->minutes_left = PlausibleMinutes(LeadingNumber(f[8]));
  } else if (format == "TRIBBS.SYS") {
    if (!NeedLines(f, 12, err)) return false;
    d->caller_name = f[2];
    d->minutes_left = PlausibleMinutes(LeadingNumber(f[7]));
    d->node = std::max(0, LeadingNumber(f[11]));
    d->com_port = std::max(0, LeadingNumber(f[12]));
  } else if (format == "DOOR32.SYS") {
    if (!NeedLines(f, 6, err)) return false;
    d->comm_type = LeadingNumber(f[1]);
    d->comm_handle = LeadingNumber(f[2]);
    d->caller_name = f[6].empty() ? f[7] : f[6];
    int minutes = LeadingNumber(f[9]);
    // This board has long written seconds where the format has minutes.
    if (UpperCased(f[4]).rfind("WWIV", 0) == 0 && minutes > 0) minutes /= 60;
    d->minutes_left = PlausibleMinutes(minutes);
    d->node = std::max(0, LeadingNumber(f[11]));
  }
  return true;
}

std::string FixedText(std::string_view bytes, size_t at, size_t size) {
  if (at >= bytes.size()) return "";
  std::string_view field = bytes.substr(at, size);
  return std::string(Trim(field.substr(0, field.find('\0'))));
}

bool ParsePcboard(std::string_view bytes, DropFile* d, std::string* err) {
  if (bytes.size() < kPcboardCoreSize) {
    *err = "too short: " + std::to_string(bytes.size()) + " bytes where " + std::to_string(kPcboardCoreSize) +
           " are needed";
    return false;
  }
  d->caller_name = FixedText(bytes, 84, 25);
  const auto minutes = static_cast<int16_t>(static_cast<uint8_t>(bytes[109]) | static_cast<uint8_t>(bytes[110]) << 8);
  d->minutes_left = PlausibleMinutes(minutes);
  const auto node = static_cast<uint8_t>(bytes[111]);
  if (node == 255 && bytes.size() >= kPcboardCoreSize + 2) {
    const size_t at = bytes.size() - 2;
    d->node = static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8;
  } else {
    d->node = node == ' ' ? 0 : node;  // a blank means no network
  }
  // Writers disagree: a digit character or the raw number.
  const auto port = static_cast<uint8_t>(bytes[125]);
  d->com_port = port >= '0' && port <= '9' ? port - '0' : port <= 9 ? port : 0;
  if (UpperCased(bytes.substr(18, 5)) == "LOCAL") d->com_port = 0;
  return true;
}

bool ParseUsers(std::string_view bytes, DropFile* d, std::string* err) {
  if (bytes.size() < kUsersNameEnd) {
    *err = "too short: " + std::to_string(bytes.size()) + " bytes where " + std::to_string(kUsersNameEnd) +
           " are needed";
    return false;
  }
  d->caller_name = FixedText(bytes, 40, 26);
  return true;
}

/// Port and node from a companion file beside the drop file, when it is there and readable.
void TakePortFrom(const std::string& folder, const char* name, DropFile* d) {
  std::string path = FindNameAnyCase(folder, name);
  std::string contents, err;
  DropFile companion;
  if (path.empty() || !ReadWholeFile(path, kMaxDropFileBytes, &contents, &err) ||
      !ParseDropFile(name, name, contents, &companion, &err)) {
    return;
  }
  d->com_port = companion.com_port;
  d->node = companion.node;
}

}  // namespace

std::string DropFileFormat(std::string_view file_name) {
  const std::string name = UpperCased(file_name);
  for (const char* format : kSearchOrder) {
    if (name == format) return format;
  }
  // One or two node characters: "DORINFO1.DEF", "DORINFOA.DEF", "DORINFO10.DEF".
  const bool dorinfo = name.size() >= 12 && name.size() <= 13 && name.rfind("DORINFO", 0) == 0 &&
                       name.substr(name.size() - 4) == ".DEF" &&
                       std::all_of(name.begin() + 7, name.end() - 4,
                                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  return dorinfo ? "DORINFOx.DEF" : "";
}

std::string FindNameAnyCase(const std::string& directory, std::string_view name) {
  std::vector<std::string> found = FindMatchingFilesIn(directory, name);
  if (found.empty()) return "";
  auto exact = std::find(found.begin(), found.end(), name);
  const std::string& pick = exact != found.end() ? *exact : found.front();
  return PathInFolder(directory, pick);
}

std::string CleanCallerName(std::string_view name) {
  std::string clean;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != '\x7f') clean += c;
  }
  std::string_view trimmed = Trim(clean);
  trimmed = Trim(trimmed.substr(0, kMaxCallerName));
  return std::string(trimmed);
}

bool ParseDropFile(const std::string& format, std::string_view file_name, std::string_view contents, DropFile* drop,
                   std::string* err) {
  drop->format = format;
  bool parsed = format == "PCBOARD.SYS" ? ParsePcboard(contents, drop, err)
                : format == "USERS.SYS"  ? ParseUsers(contents, drop, err)
                                         : ParseText(format, file_name, Lines{SplitLines(contents)}, drop, err);
  if (!parsed) return false;
  drop->caller_name = CleanCallerName(drop->caller_name);
  if (drop->caller_name.empty()) {
    *err = "no caller name in it";
    return false;
  }
  return true;
}

std::vector<DropFileOnDisk> ListDropFiles(const std::string& folder) {
  std::vector<DropFileOnDisk> files;
  for (const char* pattern : kSearchOrder) {
    for (const std::string& name : FindMatchingFilesIn(folder, pattern)) {
      const std::string format = DropFileFormat(name);
      if (format.empty()) continue;
      std::string path = PathInFolder(folder, name);
      const PathStatus status = StatusOf(path);
      if (!status.Exists()) continue;
      files.push_back({std::move(path), format, status.modified_ns});
    }
  }
  return files;
}

const DropFileOnDisk& NewestDropFile(const std::vector<DropFileOnDisk>& files) {
  int64_t newest = files.front().written_ns;
  for (const DropFileOnDisk& file : files) newest = std::max(newest, file.written_ns);
  return *std::find_if(files.begin(), files.end(),
                       [&](const DropFileOnDisk& file) { return newest - file.written_ns <= kDropFileTieWindowNs; });
}

bool ReadDropFile(const std::string& path, DropFile* drop, std::string* err) {
  std::string found;
  if (StatusOf(path).directory) {
    const std::vector<DropFileOnDisk> files = ListDropFiles(path);
    if (!files.empty()) found = NewestDropFile(files).path;
    if (found.empty()) {
      *err = path + ": no drop file in this folder (looked for DOOR32.SYS, DOOR.SYS, DORINFOx.DEF, CHAIN.TXT, "
                    "PCBOARD.SYS, USERS.SYS, CALLINFO.BBS, USERINFO.DAT, SFDOORS.DAT, TRIBBS.SYS, GTUSER.BBS)";
      return false;
    }
  } else {
    const std::string folder = FolderOf(path);
    const std::string name = path.substr(folder.size());
    if (name.empty()) {
      *err = path + ": no such folder";
      return false;
    }
    if (DropFileFormat(name).empty()) {
      *err = path + ": not a drop file the door knows (DOOR32.SYS, DOOR.SYS, DORINFOx.DEF, CHAIN.TXT, PCBOARD.SYS, "
                    "USERS.SYS, CALLINFO.BBS, USERINFO.DAT, SFDOORS.DAT, TRIBBS.SYS, GTUSER.BBS)";
      return false;
    }
    found = StatusOf(path).file ? path : FindNameAnyCase(folder, name);
    if (found.empty()) {
      *err = path + ": no such drop file";
      return false;
    }
  }
  std::string contents;
  if (!ReadWholeFile(found, kMaxDropFileBytes, &contents, err)) return false;
  const std::string name = found.substr(FolderOf(found).size());
  if (!ParseDropFile(DropFileFormat(name), name, contents, drop, err)) {
    *err = found + ": " + *err;
    return false;
  }
  drop->path = found;
  if (drop->format == "USERS.SYS") TakePortFrom(FolderOf(found), "PCBOARD.SYS", drop);
  if (drop->format == "USERINFO.DAT") TakePortFrom(FolderOf(found), "DOOR.SYS", drop);
  return true;
}
