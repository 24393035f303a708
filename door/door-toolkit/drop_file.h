// Drop files: what the board tells the door about its caller, in every format the toolkit reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// The longest time left believed: boards cap it there (32767 seconds), bigger values are writers' mistakes.
constexpr int kMaxMinutesLeft = 546;

/// The longest caller name the door uses; longer ones are cut. Boards allow far fewer characters.
constexpr size_t kMaxCallerName = 64;

/// The largest drop file read: the longest format (DOOR.SYS, 52 short lines; USERS.SYS, a few hundred bytes) many
/// times over.
constexpr size_t kMaxDropFileBytes = 64 * 1024;

struct DropFile {
  std::string format;       ///< the format's name in capitals: "DOOR.SYS", "DORINFOx.DEF", "DOOR32.SYS", ...
  std::string path;         ///< the file as found on disk
  std::string caller_name;  ///< the caller's full name as the board wrote it, made safe by CleanCallerName
  int com_port = 0;         ///< 0 = local, or the format holds none
  int minutes_left = -1;    ///< -1 = not known (the format holds none, or an absurd value)
  int node = 0;             ///< 0 = the format holds none
  int comm_type = -1;       ///< DOOR32.SYS line 1 (0 local, 1 serial, 2 socket); -1 for the other formats
  int comm_handle = -1;     ///< DOOR32.SYS line 2
};

/// The format a file name stands for, compared without regard to case ("DORINFOx.DEF" for any node); "" when none.
std::string DropFileFormat(std::string_view file_name);

/// The path of name inside directory, whatever the letter case of the name on disk; "" when there is none.
std::string FindNameAnyCase(const std::string& directory, std::string_view name);

/// A drop file found in a folder, with when it was last written.
struct DropFileOnDisk {
  std::string path;
  std::string format;  ///< as DropFileFormat names it
  int64_t written_ns = 0;  ///< nanoseconds since 1970 (UTC)
};

/// Files written this close together count as written at once: a board writes its set of drop files one after
/// another, and a DOS-formatted folder keeps times in steps of 2 s.
constexpr int64_t kDropFileTieWindowNs = 2'000'000'000;

/// Every drop file the toolkit knows in folder (regular files only, names in any case), in the order DropFileFormat
/// knows the formats (DOOR32.SYS first), names in each format sorted.
std::vector<DropFileOnDisk> ListDropFiles(const std::string& folder);

/// The one of files the board wrote for this call: the most recently written; among those written within
/// kDropFileTieWindowNs of it, the first in files' order (DOOR32.SYS first). files must not be empty.
const DropFileOnDisk& NewestDropFile(const std::vector<DropFileOnDisk>& files);

/// Finds and reads the drop file. path names the file (its name found whatever its case) or the folder it is in
/// (then the one NewestDropFile picks is read: boards leave older callers' files of other formats beside it).
/// USERS.SYS takes the port and node from the PCBOARD.SYS beside it, USERINFO.DAT from the DOOR.SYS beside it, when
/// those are there. False with *err naming the file and the fault when it is missing, unreadable, of no known format
/// or too short; a path ending in "/" that is no folder is "no such folder".
bool ReadDropFile(const std::string& path, DropFile* drop, std::string* err);

/// The name with its control bytes dropped and blanks at either end trimmed, cut to kMaxCallerName characters: it
/// goes into the log, the record files and the caller's screen.
std::string CleanCallerName(std::string_view name);

/// Parses a drop file's contents as format (see DropFileFormat); file_name gives DORINFOx.DEF its node. False with
/// *err (without the file's name) when the contents are too short or hold no caller name (after CleanCallerName).
bool ParseDropFile(const std::string& format, std::string_view file_name, std::string_view contents, DropFile* drop,
                   std::string* err);
