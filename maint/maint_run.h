// One KVMAINT run: KAVEN.DAT brought into line with the icon files on disk, reported on the console and in the log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MaintConsole;

/// Runs the whole maintenance in directory (the door's directory: KAVEN.CFG, KAVEN.DAT and KAVEN.LOG live there, and
/// a relative `IconDirectory` starts there). today_stamp is the stamp written when icons are added. Every failure
/// ends on its abort path and the finishing lines; the run always returns.
void RunMaintenance(const std::string& directory, int32_t today_stamp, MaintConsole* console);

/// The compare steps, over tables whose slots are numbered from 1 in the order of the vectors.
/// Empties every database slot whose name is not in the disk table (an empty name never is); returns how many.
int RemoveEntriesNotOnDisk(std::vector<std::string>* database_table, const std::vector<std::string>& disk_table);

/// The disk names found in no database slot, in disk-table order.
std::vector<std::string> NewNamesOnDisk(const std::vector<std::string>& disk_table,
                                        const std::vector<std::string>& database_table);

/// Puts new names into the emptied database slots in slot order, then appends the rest. Returns the freed slots used.
int MergeNewNames(std::vector<std::string>* database_table, const std::vector<std::string>& new_names);
