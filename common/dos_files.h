// File helpers shared by both programs: DOS wildcards, directory searches, whole-file reads and safe rewrites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/system_files.h"

/// True when name matches a DOS wildcard pattern: "*" and "?" within the name part and the extension part, "*.*"
/// matching every name (with or without a dot); letters compared without regard to case.
bool DosPatternMatches(std::string_view pattern, std::string_view name);

/// Calls visit for each entry of directory ("" is the current one), in the order the system gives; a directory that
/// cannot be read, or stops being readable, gives no more entries.
void ForEachDirectoryEntry(const std::string& directory,
                           const std::function<void(const std::filesystem::directory_entry&)>& visit);

/// The DOS search "spec" (a directory prefix immediately followed by a pattern, e.g. "/bbs/icons/" + "*.ICN"; an
/// empty prefix is the current directory): names of ordinary files only, no directories and no hidden dot files,
/// exactly as stored on disk, in name order. A directory that cannot be read gives no names.
std::vector<std::string> FindMatchingFiles(std::string_view spec);

/// The same search in a directory given on its own, for names matching pattern.
std::vector<std::string> FindMatchingFilesIn(const std::string& directory, std::string_view pattern);

/// What stat tells of a path, following symbolic links, through this program's 64-bit time_t and off_t. The C++
/// library's std::filesystem may have been built with 32-bit ones on a 32-bit system (Debian 12's armhf is), and then
/// fails on every file dated after January 2038 (EOVERFLOW); so file types, sizes and times are asked here instead.
struct PathStatus {
  int error = 0;  ///< errno of the failed stat (ENOENT: nothing is there), 0 when it succeeded
  bool file = false;       ///< a regular file
  bool directory = false;  ///< a directory
  int64_t size = 0;
  int64_t modified_ns = 0;  ///< nanoseconds since 1970 (UTC)
  bool Exists() const { return error == 0; }
};
PathStatus StatusOf(const std::string& path);

/// The time now in nanoseconds since 1970 (UTC), the scale of PathStatus::modified_ns.
int64_t WallClockNs();

/// Copies the file from onto to (made or emptied first). False with *why (the system's reason) when it cannot.
bool CopyFileContents(const std::string& from, const std::string& to, std::string* why);

/// Removes path, and everything in it when it is a directory; a symbolic link is removed, never followed. True when
/// nothing is left there (nothing was there either); false with *why (the system's reason).
bool RemoveTree(const std::string& path, std::string* why);

/// The configuration file (KAVEN.CFG): a dozen short lines, with room for paths and commands of any sensible length.
constexpr size_t kMaxConfigFileBytes = 64 * 1024;

/// Reads a whole file. What is not an ordinary file (a FIFO, a device, a directory, a link to nothing or a loop of
/// links) or is larger than max_bytes is refused before a byte is read, and opening never waits (not even on a
/// FIFO). False with *err naming the file and the fault.
bool ReadWholeFile(const std::string& path, size_t max_bytes, std::string* contents, std::string* err);

/// The first count bytes of an ordinary file (fewer when it is shorter), refused and opened as by ReadWholeFile.
bool ReadFileStart(const std::string& path, size_t count, std::string* contents, std::string* err);


/// False (with *err naming path) when the file open on fd is not an ordinary file, or is larger than max_bytes.
bool CheckOrdinaryFile(int fd, const std::string& path, size_t max_bytes, std::string* err);

/// Why opening path failed with open_errno: a link to nothing is named as such, since the message of its ENOENT ("No
/// such file or directory") would send the sysop looking for a file that seems to be there.
std::string OpenFailure(const std::string& path, int open_errno);

/// Opens path for appending (access Append or ReadAppend; made as create says, mode 0644 where files have modes),
/// without waiting: a FIFO, a socket or a directory is refused (a device such as /dev/null is taken). -1 with *err
/// naming the file, and errno, on failure.
int OpenForAppending(const std::string& path, FileCreate create, std::string* err,
                     FileAccess access = FileAccess::Append);

/// True when path is a symbolic link whose target does not exist.
bool IsLinkToNothing(const std::string& path);

/// True when nothing at all is at path, not even a symbolic link: a file that is not there yet. A link to nothing is
/// not absent but a fault, for ReadWholeFile to name.
bool NothingAt(const std::string& path);

/// Writes all of bytes to fd, retrying EINTR and short writes. False on the first failing write (errno is kept).
bool WriteAll(int fd, std::string_view bytes);

/// path as seen from directory: an absolute path as it is, any other joined to directory (sysops give the icon
/// directory and the drop file either way, and relative ones count from the door's directory).
std::string PathFrom(const std::string& directory, const std::string& path);

/// The folder part of path, up to and with its last directory separator (LastPathSeparator); "" when it has none.
std::string FolderOf(std::string_view path);

/// True when path ends with a directory separator, as a folder given for names to be appended to it does.
bool EndsWithSeparator(std::string_view path);

/// name inside folder ("" is the current directory), with a "/" between unless folder already ends with a separator.
std::string PathInFolder(const std::string& folder, std::string_view name);

/// True when name can only name a file inside the directory it is joined to, and can stand in a RIPscrip command:
/// not empty, "." or "..", and no "/", "\\", "|" or control character.
bool IsPlainFileName(std::string_view name);

/// Replaces path's contents: written to a temporary file in the same directory, flushed, and renamed into place.
/// On failure the previous file stays as it was and the temporary file is removed. The writer holds a lock on its
/// temporary file (file_lock.h) for as long as the file exists, so one left by a writer that was killed is known
/// by its free lock.
bool WriteFileAtomically(const std::string& path, std::string_view contents, std::string* err);

/// Makes path with contents, whole or not at all: written to a temporary file, flushed, and given the name only if
/// nothing has it yet. False with *taken set when something already had it (another process made it first; nothing
/// was changed), otherwise false with *err.
bool WriteNewFileAtomically(const std::string& path, std::string_view contents, bool* taken, std::string* err);

/// The temporary files of WriteFileAtomically in directory whose writer is gone (their lock is free), by name.
std::vector<std::string> FindAbandonedTempFiles(const std::string& directory);

/// Removes those files, each under its lock so that no live writer's file can go; returns the names removed.
std::vector<std::string> RemoveAbandonedTempFiles(const std::string& directory);
