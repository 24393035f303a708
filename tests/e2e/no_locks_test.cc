// The lock helpers on a filesystem whose locks fail (the no-locks shim is preloaded into this binary): they say so,
// and leave no lock file behind.
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file_lock.h"
#include "door/visit_dirs.h"
#include "tests/common/test_files.h"

namespace {

TEST(NoLocksTest, FailedLocksAreReportedAndLeaveNoLockFile) {
  ScopedTempDir dir;
  std::string err;
  EXPECT_FALSE(LocksWork(dir.path_, &err));
  EXPECT_EQ("file locks do not work in " + dir.path_ +
                " (No locks available); nodes would overwrite each other's records: give the door a directory on a "
                "filesystem whose locks work",
            err);

  int fd = -1;
  EXPECT_EQ(PathLock::Failed, TryLockPath(dir.Path("WORK_000.LCK"), /*create=*/true, &fd, &err));
  EXPECT_EQ(dir.Path("WORK_000.LCK") + ": cannot lock: No locks available", err);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("WORK_000.LCK")));
  // One that was there before is not this program's to remove.
  WriteTestFile(dir.Path("WORK_001.LCK"), "");
  EXPECT_EQ(PathLock::Failed, TryLockPath(dir.Path("WORK_001.LCK"), /*create=*/true, &fd, &err));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("WORK_001.LCK")));

  // A killed visit's pair cannot be reclaimed without its lock, and the attempt leaves nothing of its own.
  std::filesystem::create_directory(dir.Path("WORK_002"));
  std::filesystem::create_directory(dir.Path("SEND_002"));
  EXPECT_TRUE(RemoveStalePairs(dir.path_).empty());
  EXPECT_FALSE(std::filesystem::exists(dir.Path("WORK_002.LCK")));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("WORK_002")));
}

}  // namespace
