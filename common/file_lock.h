// Locks that belong to one open file: fcntl's open-file-description locks. The kernel drops such a lock when the
// file is closed or its process dies, however it dies, and two descriptors of one process exclude each other just
// as two processes do.
#pragma once

#include <string>

enum class PathLock {
  Taken,   ///< the lock is ours, and the path still names the locked file
  Busy,    ///< someone else holds it, or the file at the path was replaced or removed meanwhile
  Failed,  ///< the file cannot be opened or locked; see *err
};

/// Opens path (creating it when create is set and it is absent) and tries once, without waiting, to lock the whole
/// file for writing. Taken leaves the open descriptor, close-on-exec, in *fd; closing it releases the lock. Any
/// other result leaves nothing open, and a file created here whose lock failed is removed again.
PathLock TryLockPath(const std::string& path, bool create, int* fd, std::string* err);

/// True when locks can be taken in directory: a file of its own there (unnamed where the filesystem allows, so
/// nothing is ever left behind) takes both kinds of fcntl write lock the programs use. False with *err naming the
/// directory and the reason (a network share without its lock service answers ENOLCK).
bool LocksWork(const std::string& directory, std::string* err);

/// Tries once, without waiting, to write-lock the whole file open on fd. Failed keeps errno.
PathLock TryLockFile(int fd);

/// True when path names the very file open on fd (not one renamed over it since).
bool PathNamesFile(const std::string& path, int fd);
