// KAVEN.DAT as the door and KVMAINT read it, and KVMAINT's reconciling of its entries with names found on disk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/icon_database.h"
#include "common/icon_reconcile.h"
#include "common/text_items.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxIconDatabaseBytes) return -1;
  TextItemReader reader(std::string(reinterpret_cast<const char*>(data), size));
  std::string stamp;
  std::vector<std::string> entries;
  std::string err;
  if (!ReadIconStamp(&reader, "KAVEN.DAT", &stamp, &err)) return 0;
  DatabaseStampValue(stamp);
  if (!ReadIconEntries(&reader, "KAVEN.DAT", &entries, &err)) return 0;
  // The entries stand in for the names on disk too: every other one, so that some are gone and some are new.
  std::vector<std::string> found;
  for (size_t i = 0; i < entries.size(); i += 2) found.push_back(entries[i]);
  const DiskNames disk = SortDiskNames(found, entries);
  std::vector<std::string> table = entries;
  RemoveEntriesNotOnDisk(&table, disk.table);
  const std::vector<std::string> added = NewNamesOnDisk(disk.table, table);
  MergeNewNames(&table, added);
  return 0;
}
