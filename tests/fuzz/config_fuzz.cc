// KAVEN.CFG as the door reads it (the toolkit's lines, then the door's four, the archiver command split into words)
// and as KVMAINT reads it (eight items).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/dos_files.h"
#include "common/text_items.h"
#include "door/command_words.h"
#include "door/door-toolkit/door_config.h"
#include "door/visit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxConfigFileBytes) return -1;
  const std::string contents(reinterpret_cast<const char*>(data), size);
  ToolkitConfig toolkit;
  std::optional<TextItemReader> rest;
  std::string err;
  if (ParseToolkitConfig("KAVEN.CFG", contents, &toolkit, &rest, &err)) {
    DoorConfig config;
    if (ReadDoorConfig(*rest, &config)) {
      std::vector<std::string> words;
      SplitCommandWords(config.ArchiverCommand, &words, &err);
      IsPlainFileName(config.ArchiveName);
    }
  }
  TextItemReader maint_reader(contents);
  std::string item;
  int items = 0;
  while (items < 8 && maint_reader.Next(&item)) ++items;
  return 0;
}
