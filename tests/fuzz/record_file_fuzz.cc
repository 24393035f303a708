// A record file (KAVEN001.USR): its records, and each caller's stamp as the currency decision reads it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/date_stamp.h"
#include "door/caller_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxRecordFileBytes) return -1;
  const std::string contents(reinterpret_cast<const char*>(data), size);
  std::vector<CallerRecord> records;
  std::string err;
  if (!ParseRecordFile("KAVEN001.USR", contents, &records, &err)) return 0;
  CallerRecords table;
  table.records = records;
  for (size_t i = 0; i < records.size(); ++i) {
    table.caller_index = static_cast<int>(i) + 1;
    DateStampText(CallerStamp(table));
    CallerStoredName(table);
  }
  return 0;
}
