#include "common/activity_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/dos_files.h"
#include "common/file_lock.h"
#include "tests/common/test_files.h"

namespace {

const std::string kHeader = LogSeparator + "\r\n KAVEN v2.00\r\n" +
                            " Activity log of the KAVEN icon update door and its KVMAINT utility\r\n" +
                            " Log file created on mm-dd-yyyy at hh:mm:ss\r\n" + LogSeparator + "\r\n";

}  // namespace

TEST(ActivityLogTest, LineAndHeaderFormat) {
  const LocalTime when{{2026, 1, 2}, 3, 4, 5};
  EXPECT_EQ(" + 01-02-2026, 03:04:05 --- KVMAINT Initiated.", LogLine(when, " --- KVMAINT Initiated."));
  EXPECT_EQ(77u, LogSeparator.size());
  EXPECT_EQ(std::string(77, '-'), LogSeparator);
  EXPECT_EQ(kHeader, MaskLogTimes(LogHeader(when)));
  EXPECT_NE(std::string::npos, LogHeader(when).find(" Log file created on 01-02-2026 at 03:04:05\r\n"));
}

TEST(ActivityLogTest, ControlBytesNeverReachTheLog) {
  const LocalTime when{{2026, 1, 2}, 3, 4, 5};
  EXPECT_EQ(" + 01-02-2026, 03:04:05 --- Evil^MName^[[2J^I^?^@ entered KAVEN \xE9",
            LogLine(when, std::string(" --- Evil\rName\x1b[2J\t\x7f") + '\0' + " entered KAVEN \xE9"));
  ScopedTempDir dir;
  const std::string path = dir.Path(kLogFile);
  std::string err;
  ASSERT_EQ(LogCheck::Created, EnsureLog(path, &err)) << err;
  ASSERT_TRUE(AppendLogEvent(path, {" --- A\r\nB"}, false, &err)) << err;
  EXPECT_EQ(kHeader + " + mm-dd-yyyy, hh:mm:ss --- A^M^JB\r\n", MaskLogTimes(TestFileContents(path)));
}

TEST(ActivityLogTest, CreatedOnceThenOnlyAppended) {
  ScopedTempDir dir;
  const std::string path = dir.Path(kLogFile);
  std::string err;
  EXPECT_EQ(LogCheck::Created, EnsureLog(path, &err)) << err;
  EXPECT_EQ(LogCheck::Exists, EnsureLog(path, &err)) << err;
  ASSERT_TRUE(AppendLogEvent(path, {" --- A", " --- B"}, true, &err)) << err;
  ASSERT_TRUE(AppendLogEvent(path, {" --- C"}, false, &err)) << err;
  EXPECT_EQ(kHeader + " + mm-dd-yyyy, hh:mm:ss --- A\r\n + mm-dd-yyyy, hh:mm:ss --- B\r\n" + LogSeparator +
                "\r\n + mm-dd-yyyy, hh:mm:ss --- C\r\n",
            MaskLogTimes(TestFileContents(path)));
}

TEST(ActivityLogTest, ExistingLogIsNeverTouchedEvenWhenItIsNoFile) {
  ScopedTempDir dir;
  const std::string path = dir.Path(kLogFile);
  WriteTestFile(path, "kept");
  std::string err;
  EXPECT_EQ(LogCheck::Exists, EnsureLog(path, &err));
  EXPECT_EQ("kept", TestFileContents(path));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(LogCheck::Exists, EnsureLog(path, &err));
  EXPECT_FALSE(AppendLogEvent(path, {" --- A"}, false, &err));
  EXPECT_EQ(0u, err.find(path)) << err;
}

TEST(ActivityLogTest, AppendNeverCreatesAndCreationCanFail) {
  ScopedTempDir dir;
  std::string err;
  EXPECT_FALSE(AppendLogEvent(dir.Path(kLogFile), {" --- A"}, true, &err));
  EXPECT_FALSE(std::filesystem::exists(dir.Path(kLogFile)));
  EXPECT_EQ(LogCheck::Failed, EnsureLog(dir.Path("NOWHERE/KAVEN.LOG"), &err));
  EXPECT_EQ(0u, err.find(dir.Path("NOWHERE/KAVEN.LOG"))) << err;
}

// What a power cut can leave at the log's end: the next event always starts on a line of its own, and the remains
// of the torn line (with the NUL bytes a filesystem may put after it, up to the end of its 4 KiB block) stand apart.
TEST(ActivityLogTest, AppendAfterATornLineStartsOnALineOfItsOwn) {
  const std::string line = " + 01-04-2027, 12:45:57 --- KAVEN Initialized\r\n";
  const std::string fragment = " + 01-04-2027, 12:45:57 --- KA";
  // The block that held the torn line: the rest of it is NUL bytes.
  std::string torn_block = kHeader + line + fragment;
  torn_block.resize(4096, '\0');
  const struct {
    const char* name;
    std::string before;
    std::string kept;  ///< what the log holds before the new event
  } cases[] = {
      {"a whole line", kHeader + line, kHeader + line},
      {"a line ended by LF alone", kHeader + " + old\n", kHeader + " + old\n"},
      {"a fragment", kHeader + fragment, kHeader + fragment + "\r\n"},
      {"a line's CR without its LF", kHeader + " + old\r", kHeader + " + old\r\r\n"},
      {"a fragment and NUL bytes to the block's end", torn_block, torn_block + "\r\n"},
      {"only NUL bytes", std::string(4096, '\0'), std::string(4096, '\0') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string path = dir.Path(kLogFile);
    WriteTestFile(path, c.before);
    std::string err;
    EXPECT_EQ(LogCheck::Exists, EnsureLog(path, &err)) << err;
    ASSERT_TRUE(AppendLogEvent(path, {" --- KAVEN Initialized", " --- Jane entered KAVEN"}, false, &err)) << err;
    ASSERT_TRUE(AppendLogEvent(path, {" --- C"}, true, &err)) << err;
    EXPECT_EQ(MaskLogTimes(c.kept) + " + mm-dd-yyyy, hh:mm:ss --- KAVEN Initialized\r\n" +
                  " + mm-dd-yyyy, hh:mm:ss --- Jane entered KAVEN\r\n + mm-dd-yyyy, hh:mm:ss --- C\r\n" +
                  LogSeparator + "\r\n",
              MaskLogTimes(TestFileContents(path)));
  }
}

// A crash can leave a new log empty; it is a new log, whether the program's check or its first append finds it.
TEST(ActivityLogTest, EmptyLogIsANewLog) {
  ScopedTempDir dir;
  const std::string path = dir.Path(kLogFile);
  std::string err;
  WriteTestFile(path, "");
  EXPECT_EQ(LogCheck::Created, EnsureLog(path, &err)) << err;
  EXPECT_EQ(kHeader, MaskLogTimes(TestFileContents(path)));
  WriteTestFile(path, "");
  ASSERT_TRUE(AppendLogEvent(path, {" --- A"}, false, &err)) << err;
  EXPECT_EQ(kHeader + " + mm-dd-yyyy, hh:mm:ss --- A\r\n", MaskLogTimes(TestFileContents(path)));
  // Made beside it and renamed into place: nothing else is left in the directory.
  EXPECT_EQ(std::vector<std::string>{kLogFile}, FindMatchingFilesIn(dir.path_, "*.*"));
  EXPECT_TRUE(FindAbandonedTempFiles(dir.path_).empty());
}

// An append waits for the lock another node's append holds, and goes in after it.
TEST(ActivityLogTest, AppendsTakeTheLogsLock) {
  ScopedTempDir dir;
  const std::string path = dir.Path(kLogFile);
  std::string err;
  ASSERT_EQ(LogCheck::Created, EnsureLog(path, &err)) << err;
  int held = -1;
  ASSERT_EQ(PathLock::Taken, TryLockPath(RewriteLockPath(path), true, &held, &err)) << err;
  std::thread other_node([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Another node's line, half written when its lock is taken, finished before it is released.
    const int fd = OpenForAppending(path, FileCreate::Never, &err);
    WriteAll(fd, " + other");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WriteAll(fd, " node\r\n");
    CloseFile(fd);
    CloseFile(held);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(AppendLogEvent(path, {" --- A"}, false, &err)) << err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  other_node.join();
  EXPECT_EQ(kHeader + " + other node\r\n + mm-dd-yyyy, hh:mm:ss --- A\r\n", MaskLogTimes(TestFileContents(path)));
}
