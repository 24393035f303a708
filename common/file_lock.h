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
/// other result leaves nothing open.
PathLock TryLockPath(const std::string& path, bool create, int* fd, std::string* err);

/// Waits until the write lock on the file open on fd is ours (retrying EINTR). False, errno kept, when it cannot be.
bool LockFileWaiting(int fd);

/// True when path names the very file open on fd (not one renamed over it since).
bool PathNamesFile(const std::string& path, int fd);

/// For a read-merge-write of a file that other processes replace by renaming over it: opens the file now at path
/// (created empty when absent) and waits for its write lock; a lock won on a file that was renamed over meanwhile is
/// given up for the one that took its place. Returns the descriptor (close-on-exec; closing it, after the rename,
/// releases the lock), or -1 with *err.
int LockPathForRewrite(const std::string& path, std::string* err);

/// Reads the whole file through fd from its start (opening it a second time and closing that would drop an fcntl
/// lock). False with *err naming path.
bool ReadLockedFile(int fd, const std::string& path, std::string* contents, std::string* err);
