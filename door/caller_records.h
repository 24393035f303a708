// The caller records KAVEN001.USR to KAVEN005.USR: find or add the caller, and save the caller's stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/file_lock.h"

constexpr int kRecordFiles = 5;
constexpr int kMaxRecordsPerFile = 1000;
/// kMaxRecordsPerFile records of a stamp line and a name line each, with room to spare: 256 bytes a record, where a
/// record of the longest name the door keeps takes under 80.
constexpr size_t kMaxRecordFileBytes = kMaxRecordsPerFile * 256;

struct CallerRecord {
  /// The stamp line as read, leading blanks dropped, and so written back; empty for a caller added in this visit.
  /// A stamp saved in this visit keeps its leading blank (" 20261220").
  std::string stamp;
  std::string name;  ///< the name line as read, leading blanks dropped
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

/// "KAVEN00n.USR" for n = 1..5.
std::string RecordFileName(int file_number);

/// Splits a record file's contents (CR LF or LF line ends) into records. False (with *err naming file_name) for a
/// file that ends inside a record or holds more than kMaxRecordsPerFile records. Empty contents hold no records.
bool ParseRecordFile(const std::string& file_name, const std::string& contents, std::vector<CallerRecord>* records,
                     std::string* err);

/// Searches the record files of directory for caller_name (the last exact match wins), adding the caller to the
/// first file with room. A missing or empty file holds no records. Failed (with *err) for a file that ends inside a
/// record, holds more than kMaxRecordsPerFile records, or cannot be read.
FindCaller FindOrAddCaller(const std::string& directory, const std::string& caller_name, CallerRecords* table,
                           std::string* err);

/// The numeric value of the caller's stamp (0 when empty).
int32_t CallerStamp(const CallerRecords& table);

/// The caller's name as stored in the caller's record.
const std::string& CallerStoredName(const CallerRecords& table);

enum class SaveStamp { Saved, Failed, GaveUp };

/// Saves today's stamp for the caller: locks the caller's file, re-reads it, finds the caller again (or appends, or
/// moves to the next file with room), sets the stamp, rewrites the file through a temporary file, unlocks. Other
/// records go back as read, without leading blanks. The lock is an fcntl write lock on the record file itself (so it
/// works on network shares too); whoever waited on a file that was renamed over meanwhile locks the new one.
/// The lock is tried without blocking, and wait_for_lock is asked between tries. Failed (with *err) when a file is
/// damaged, cannot be locked or written, or every file is full; GaveUp (with *err) when wait_for_lock said stop.
/// Nothing is changed then.
SaveStamp SaveCallerStamp(const std::string& directory, const std::string& caller_name, int32_t today_stamp,
                          CallerRecords* table, const LockWait& wait_for_lock, std::string* err);
