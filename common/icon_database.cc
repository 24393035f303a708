// KAVEN.DAT: reading, the door's stamp value, and the rewrite.
#include "common/icon_database.h"

#include <cmath>
#include <cstdlib>

#include "common/dos_files.h"

bool ReadIconStamp(TextItemReader* reader, const std::string& path, std::string* stamp_text, std::string* err) {
  if (reader->Next(stamp_text)) return true;
  *err = path + ": no stamp line";
  return false;
}

bool ReadIconEntries(TextItemReader* reader, const std::string& path, std::vector<std::string>* entries,
                     std::string* err) {
  entries->clear();
  std::string entry;
  while (reader->Next(&entry)) {
    if (static_cast<int>(entries->size()) >= kMaxIcons) {
      *err = path + ": more than " + std::to_string(kMaxIcons) + " entries (line " +
             std::to_string(reader->items_read()) + ")";
      return false;
    }
    entries->push_back(entry);
  }
  return true;
}

bool ReadIconDatabase(const std::string& path, IconDatabase* db, std::string* err) {
  std::string contents;
  if (!ReadWholeFile(path, kMaxIconDatabaseBytes, &contents, err)) return false;
  TextItemReader reader(std::move(contents));
  return ReadIconStamp(&reader, path, &db->stamp_text, err) && ReadIconEntries(&reader, path, &db->entries, err);
}

bool LoadIconList(const std::string& path, IconDatabase* db, std::string* err) {
  if (!ReadIconDatabase(path, db, err)) return false;
  if (db->entries.empty()) {
    *err = path + ": no icon entries after the stamp line";
    return false;
  }
  return true;
}

int32_t DatabaseStampValue(std::string_view stamp_text) {
  size_t at = 0;
  while (at < stamp_text.size() && (stamp_text[at] == ' ' || stamp_text[at] == '\t')) ++at;
  std::string number;
  if (at < stamp_text.size() && (stamp_text[at] == '-' || stamp_text[at] == '+')) number += stamp_text[at++];
  bool has_digits = false;
  bool seen_point = false;
  for (; at < stamp_text.size(); ++at) {
    const char c = stamp_text[at];
    if (c >= '0' && c <= '9') {
      has_digits = true;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
    number += c;
  }
  if (!has_digits) return 0;
  const double value = std::nearbyint(std::strtod(number.c_str(), nullptr));
  if (value >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (value <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool WriteIconDatabase(const std::string& path, std::string_view stamp_line, const std::vector<std::string>& entries,
                       int* entries_written, std::string* err) {
  std::string contents(stamp_line);
  contents += "\r\n";
  int written = 0;
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    contents += entry;
    contents += "\r\n";
    ++written;
  }
  if (!WriteFileAtomically(path, contents, err)) return false;
  *entries_written = written;
  return true;
}

bool IsStorableIconName(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ',' || c == '"' || c == '|') return false;
  }
  return true;
}
