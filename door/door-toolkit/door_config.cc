// Reading the toolkit's lines of the configuration file.
#include "door/door-toolkit/door_config.h"

#include <charconv>

#include "common/dos_files.h"
#include "door/door-toolkit/drop_file.h"

namespace {

constexpr int kToolkitLines = 4;
constexpr const char* kToolkitLineNames[kToolkitLines] = {"the drop file's path", "the board's name",
                                                          "the sysop's first name", "the sysop's last name"};

bool IsNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool ReadToolkitConfig(const std::string& path, ToolkitConfig* config, std::optional<TextItemReader>* rest,
                       std::string* err) {
  std::string contents;
  return ReadWholeFile(path, kMaxConfigFileBytes, &contents, err) &&
         ParseToolkitConfig(path, std::move(contents), config, rest, err);
}

bool ParseToolkitConfig(const std::string& path, std::string contents, ToolkitConfig* config,
                        std::optional<TextItemReader>* rest, std::string* err) {
  TextItemReader reader(std::move(contents));
  std::string* const lines[kToolkitLines] = {&config->drop_path, &config->board_name, &config->sysop_first,
                                             &config->sysop_last};
  for (int i = 0; i < kToolkitLines; ++i) {
    if (!reader.Next(lines[i])) {
      *err = path + ": line " + std::to_string(i + 1) + " (" + kToolkitLineNames[i] + ") is missing";
      return false;
    }
  }
  // GT Power gives no port or node in its file: the sysop writes them after the toolkit's lines.
  if (DropFileFormat(config->drop_path.substr(FolderOf(config->drop_path).size())) == "GTUSER.BBS") {
    for (int* value : {&config->gtuser_port, &config->gtuser_node}) {
      TextItemReader ahead = reader;
      std::string item;
      if (!ahead.Next(&item) || !IsNumber(item)) break;
      // A line of digits is the port or node line even when no port or node is that big; then there is none.
      if (std::from_chars(item.data(), item.data() + item.size(), *value).ec != std::errc()) *value = 0;
      reader = ahead;
    }
  }
  *rest = std::move(reader);
  return true;
}
