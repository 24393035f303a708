// The visit's own work and send directories, WORK_nnn and SEND_nnn: made under a lock that only a live visit holds,
// so that a pair whose visit was killed is known, reclaimed and never in anyone's way.
#pragma once

#include <string>
#include <vector>

#include "door/visit.h"

/// The directory trap: makes WorkDir and SendDir under DirSuffix, or under the next suffix up to "_999" when the pair
/// belongs to a live visit or cannot be made. Each pair's lock file WORK_nnn.LCK is locked first; a pair found under
/// a lock that nobody holds is a dead visit's and is removed whole before it is made again. The lock is held, in
/// visit.pair_lock_fd, until RemoveVisitDirectories. False with *err (the message for ErrorExit) when no suffix is
/// left; the trap is ErrorExit again on return either way.
bool MakeVisitDirectories(Visit& visit, std::string* err);

/// Deletes what the visit put in WorkDir and SendDir and removes both, when they are this visit's own, then releases
/// their lock; never loops, never touches anything else. False (with *err) when something of the visit's own could
/// not be removed.
bool RemoveVisitDirectories(Visit& visit, std::string* err);

/// The suffixes ("_003") of the pairs in door_dir that no live visit holds: left by a visit that was killed.
std::vector<std::string> FindStalePairs(const std::string& door_dir);

/// Removes those pairs whole, each under its lock, so a live visit's pair never goes; returns their suffixes.
std::vector<std::string> RemoveStalePairs(const std::string& door_dir);
