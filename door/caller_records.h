// The caller records KAVEN001.USR to KAVEN005.USR: find or add the caller, and save the caller's stamp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kRecordFiles = 5;
constexpr int kMaxRecordsPerFile = 1000;

struct CallerRecord {
  std::string stamp;  ///< the stamp line as read (leading blanks dropped); empty for a caller added in this visit
  std::string name;
};

/// The table of the one record file in which the caller was found or added.
struct CallerRecords {
  int file_number = 0;  ///< 1..5; 0 before the search
  std::string file_name;  ///< "KAVEN00n.USR"
  std::vector<CallerRecord> records;
  int caller_index = 0;  ///< 1-based
  bool caller_added = false;  ///< the caller is new: not on disk yet
};

enum class FindCaller { Found, Added, AllFull, Failed };

/// Searches the record files of directory for caller_name (the last exact match wins), adding the caller to the
/// first file with room. A missing or empty file holds no records. Failed (with *err) for a file that ends inside a
/// record, holds more than kMaxRecordsPerFile records, or cannot be read.
FindCaller FindOrAddCaller(const std::string& directory, const std::string& caller_name, CallerRecords* table,
                           std::string* err);

/// The numeric value of the caller's stamp (0 when empty).
int32_t CallerStamp(const CallerRecords& table);

/// Saves today's stamp for the caller: locks the caller's file, re-reads it, finds the caller again (or appends, or
/// moves to the next file with room), sets the stamp, rewrites the file through a temporary file, unlocks. Other
/// records' lines go back byte for byte as read.
bool SaveCallerStamp(const std::string& directory, const std::string& caller_name, int32_t today_stamp,
                     CallerRecords* table, std::string* err);
