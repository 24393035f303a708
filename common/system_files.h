// The file-system seam: what the programs ask of the system's files, one implementation per platform
// (system_files-posix.cc, system_files-windows.cc). Descriptors are C runtime descriptors on both. Every file is
// opened so that it can be renamed over or removed while open, as POSIX files always can: the rewrite renames a
// new file over one that another node holds open and locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// How a file is opened. Never waiting (a FIFO opens at once, to be refused by its type), never inherited by a
/// program the door runs.
enum class FileAccess {
  Read,       ///< an existing file, for reading
  ReadWrite,  ///< an existing file, for reading and writing
  Append,     ///< an existing file, every write going to its end, even with several writers at once
  ReadAppend, ///< the same, and readable (to read its last bytes, and to lock it on every platform)
};
enum class FileCreate {
  Never,     ///< the file must exist (ENOENT otherwise)
  IfAbsent,  ///< made when absent
  New,       ///< made, and EEXIST when something is already there
  Empty,     ///< made when absent, emptied when present
};

/// Opens path; -1 with errno set when it cannot. A file made here has mode (less the umask) where files have modes.
int OpenFile(const std::string& path, FileAccess access, FileCreate create, int mode = 0666);

/// What is at path when it is no ordinary file ("a FIFO", "a socket", ...), for an open that failed; "" otherwise.
std::string PathKind(const std::string& path);

/// Closes fd; false with errno set when the last writes could not be made.
bool CloseFile(int fd);

/// What is open on fd: kind names a file that is no ordinary one ("a FIFO", "a directory", ...; "" for an ordinary
/// file). False with errno set when the system cannot tell.
bool OpenFileKind(int fd, std::string* kind, int64_t* size);

/// The permission bits to give a copy of the file open on fd (with the ordinary-file bit, as Zmodem sends them).
unsigned FileModeBits(int fd);

/// Reads up to count bytes at offset without moving the descriptor's position or touching its lock; the bytes read
/// (0 at the end), or -1 with errno set.
int64_t ReadFileAt(int fd, uint64_t offset, char* buffer, size_t count);

/// Writes up to count bytes at the descriptor's position (the end, for FileAccess::Append); the bytes written, or -1
/// with errno set.
int64_t WriteFileSome(int fd, const char* bytes, size_t count);

/// Flushes fd's contents to the disk; false with errno set.
bool FlushFileToDisk(int fd);

/// Flushes fd's contents and what reading them back needs (its size), but not its times: cheaper than
/// FlushFileToDisk for a file that only grows. False with errno set.
bool FlushFileData(int fd);

/// Renames from over to, replacing a file that is there (even one open elsewhere); false with errno set.
bool RenameOver(const std::string& from, const std::string& to);

/// Renames from to to only when nothing is at to (EEXIST then, and from stays), atomically: of two processes giving
/// one name a file each, one wins and the other learns it. False with errno set.
bool RenameToNewName(const std::string& from, const std::string& to);

/// Flushes a directory's entries (a rename in it), where the system allows it.
void FlushDirectory(const std::string& directory);

/// Gives the file open on fd the permissions of the file at path, where the system has such permissions.
void KeepPermissionsOf(const std::string& path, int fd);

/// Removes the file at path; false with errno set (ENOENT when nothing was there).
bool RemoveFile(const std::string& path);

/// Makes the directory path; false with errno set (EEXIST when something is already there).
bool MakeDirectory(const std::string& path);


/// True when this process may write the file at path, or make files in the directory at path; false with errno set.
bool MayWrite(const std::string& path);

/// True when this process may run the file at path as a program; false with errno set.
bool MayRun(const std::string& path);

/// The system's text for errno value error_number.
std::string SystemErrorText(int error_number);

/// This process's id, as temporary file names carry it.
int64_t ProcessId();

/// True when path names its file from the root (on Windows also from a drive, or a share).
bool IsAbsolutePath(std::string_view path);

/// Where the last directory separator of path is ("/"; on Windows "\\" too, and the colon of a leading drive letter
/// when no separator follows it, as in "C:DOOR32.SYS"); npos when there is none.
size_t LastPathSeparator(std::string_view path);

/// The separators a folder may end with, quoted for a message: "/" on POSIX, "\" or "/" on Windows.
std::string_view PathSeparatorsText();
