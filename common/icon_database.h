// KAVEN.DAT: the board's icon list and the stamp of the day it last grew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_items.h"

constexpr int kMaxIcons = 1000;
/// The stamp line and kMaxIcons names with room to spare: a line of 512 bytes holds any name a filesystem allows.
constexpr size_t kMaxIconDatabaseBytes = (kMaxIcons + 1) * 512;
inline constexpr char kIconDatabaseFile[] = "KAVEN.DAT";

struct IconDatabase {
  std::string stamp_text;            ///< the first item, exactly as read
  std::vector<std::string> entries;  ///< every later item, in file order (may hold empty names)
};

/// The maintenance reading: the stamp item, then every entry; zero entries are allowed, more than kMaxIcons are not.
/// Fails on a missing or unreadable file or one without a stamp item; *err names the file and the fault.
bool ReadIconDatabase(const std::string& path, IconDatabase* db, std::string* err);

/// The two halves of ReadIconDatabase over a reader of the file's contents, for a caller that reports between them
/// (path only names the file in *err). The stamp is the first item; the entries are every item left.
bool ReadIconStamp(TextItemReader* reader, const std::string& path, std::string* stamp_text, std::string* err);
bool ReadIconEntries(TextItemReader* reader, const std::string& path, std::vector<std::string>* entries,
                     std::string* err);

/// The door's reading: like ReadIconDatabase, but the file must hold at least one entry after the stamp.
bool LoadIconList(const std::string& path, IconDatabase* db, std::string* err);

/// `DatabaseStamp`: the stamp item's leading decimal number (sign and fraction allowed), rounded; 0 without one.
int32_t DatabaseStampValue(std::string_view stamp_text);

/// Rewrites the database: stamp_line, then every non-empty entry, each line ended by CR LF. Written to a temporary
/// file in the same directory, flushed and renamed into place, so a failure leaves the previous file whole.
/// *entries_written counts the names written.
bool WriteIconDatabase(const std::string& path, std::string_view stamp_line, const std::vector<std::string>& entries,
                       int* entries_written, std::string* err);

/// True when a name from disk can be stored as one text item and named inside a RIPscrip command: no comma, double
/// quote, "|", control character, and no leading or trailing blank.
bool IsStorableIconName(std::string_view name);
