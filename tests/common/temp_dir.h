// A fresh directory under the system's temporary directory, removed with everything in it at the end of a test.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

struct ScopedTempDir {
  ScopedTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kaven-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScopedTempDir() {
    std::error_code ec;
    // Tests take write permission away to provoke failures; give it back so everything can go.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  /// A path inside the directory.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  std::string path_;
};
