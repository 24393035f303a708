// The toolkit's lines of a door's configuration file.
#pragma once

#include <optional>
#include <string>

#include "common/text_items.h"

struct ToolkitConfig {
  std::string drop_path;    ///< line 1: the drop file, or the folder it is in
  std::string board_name;   ///< line 2
  std::string sysop_first;  ///< line 3
  std::string sysop_last;   ///< line 4
  int gtuser_port = 0;      ///< GTUSER.BBS only: the port line after line 4; 0 when there is none
  int gtuser_node = 0;      ///< GTUSER.BBS only: the node line after that; 0 when there is none
};

/// Reads the configuration file at path: its first four lines and, when line 1 names GTUSER.BBS, up to two numeric
/// lines after them (a number too big to be a port or node counts as none). *rest is left positioned after the
/// lines read, at the door's own. False with *err naming the file, and the line when one is missing.
bool ReadToolkitConfig(const std::string& path, ToolkitConfig* config, std::optional<TextItemReader>* rest,
                       std::string* err);

/// The same over the file's contents, already read; path only names the file in *err.
bool ParseToolkitConfig(const std::string& path, std::string contents, ToolkitConfig* config,
                        std::optional<TextItemReader>* rest, std::string* err);
