// The icon list against the icon files on disk.
#include "common/icon_reconcile.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/ascii_case.h"
#include "common/icon_database.h"

DiskNames SortDiskNames(std::vector<std::string> found, const std::vector<std::string>& database_table) {
  DiskNames names;
  const std::unordered_set<std::string_view> on_disk(found.begin(), found.end());
  // The name each spelling-blind key keeps: a listed name first, so a list that holds twins keeps its first one.
  std::unordered_map<std::string, std::string> kept;
  for (const std::string& entry : database_table) {
    if (on_disk.count(entry)) kept.emplace(UpperCased(entry), entry);
  }
  for (std::string& name : found) {
    if (!IsStorableIconName(name)) {
      names.unusable.push_back(std::move(name));
      continue;
    }
    const auto [it, first] = kept.emplace(UpperCased(name), name);
    if (!first && it->second != name) {
      names.twins.push_back({std::move(name), it->second});
      continue;
    }
    names.table.push_back(std::move(name));
  }
  return names;
}

int RemoveEntriesNotOnDisk(std::vector<std::string>* database_table, const std::vector<std::string>& disk_table) {
  const std::unordered_set<std::string_view> on_disk(disk_table.begin(), disk_table.end());
  int removed = 0;
  for (std::string& entry : *database_table) {
    if (!entry.empty() && on_disk.count(entry)) continue;
    entry.clear();
    ++removed;
  }
  return removed;
}

std::vector<std::string> NewNamesOnDisk(const std::vector<std::string>& disk_table,
                                        const std::vector<std::string>& database_table) {
  std::unordered_set<std::string_view> listed;
  for (const std::string& entry : database_table) {
    if (!entry.empty()) listed.insert(entry);
  }
  std::vector<std::string> new_names;
  for (const std::string& name : disk_table) {
    if (!listed.count(name)) new_names.push_back(name);
  }
  return new_names;
}

int MergeNewNames(std::vector<std::string>* database_table, const std::vector<std::string>& new_names) {
  size_t next = 0;
  for (std::string& entry : *database_table) {
    if (next == new_names.size()) break;
    if (entry.empty()) entry = new_names[next++];
  }
  const int freed_slots_used = static_cast<int>(next);
  database_table->insert(database_table->end(), new_names.begin() + next, new_names.end());
  return freed_slots_used;
}
