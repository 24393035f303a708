// Bringing the icon list into line with the icon files on disk: the tables KVMAINT compares and merges, over which
// the door's board check also tells whether the list is in step.
#pragma once

#include <string>
#include <vector>

/// A file left out because a name of the same letters in another case is listed or comes first: the terminals'
/// file systems ignore case, so the two would be one file there.
struct CaseTwin {
  std::string name;  ///< the file left out
  std::string kept;  ///< the name it is a twin of
};

/// The names an icon search found, sorted out for the disk table.
struct DiskNames {
  std::vector<std::string> table;     ///< usable names, in the order found
  std::vector<std::string> unusable;  ///< names that cannot be stored as one entry (IsStorableIconName)
  std::vector<CaseTwin> twins;        ///< case twins of a name in table
};

/// Sorts out found (in search order). Of names that differ only in case, the one database_table lists first (byte
/// for byte) is kept, otherwise the first found; every other one is a twin.
DiskNames SortDiskNames(std::vector<std::string> found, const std::vector<std::string>& database_table);

/// The compare steps, over tables whose slots are numbered from 1 in the order of the vectors.
/// Empties every database slot whose name is not in the disk table (an empty name never is); returns how many.
int RemoveEntriesNotOnDisk(std::vector<std::string>* database_table, const std::vector<std::string>& disk_table);

/// The disk names found in no database slot, in disk-table order.
std::vector<std::string> NewNamesOnDisk(const std::vector<std::string>& disk_table,
                                        const std::vector<std::string>& database_table);

/// Puts new names into the emptied database slots in slot order, then appends the rest. Returns the freed slots used.
int MergeNewNames(std::vector<std::string>* database_table, const std::vector<std::string>& new_names);
