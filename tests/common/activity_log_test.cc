#include "common/activity_log.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "common/dos_files.h"
#include "tests/common/temp_dir.h"

namespace {

// Dates and times move; every other byte of a log is fixed.
std::string MaskTimes(const std::string& log) {
  static const std::regex date_time("[0-9]{2}-[0-9]{2}-[0-9]{4}(, | at )[0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(log, date_time, "mm-dd-yyyy$1hh:mm:ss");
}

std::string Contents(const std::string& path) {
  std::string contents, err;
  EXPECT_TRUE(ReadWholeFile(path, &contents, &err)) << err;
  return contents;
}

const std::string kHeader = LogSeparator + "\r\n KAVEN v2.00\r\n" +
                            " Activity log of the KAVEN icon update door and its KVMAINT utility\r\n" +
                            " Log file created on mm-dd-yyyy at hh:mm:ss\r\n" + LogSeparator + "\r\n";

}  // namespace

TEST(ActivityLogTest, LineAndHeaderFormat) {
  const LocalTime when{{2026, 1, 2}, 3, 4, 5};
  EXPECT_EQ(" + 01-02-2026, 03:04:05 --- KVMAINT Initiated.", LogLine(when, " --- KVMAINT Initiated."));
  EXPECT_EQ(77u, LogSeparator.size());
  EXPECT_EQ(std::string(77, '-'), LogSeparator);
  EXPECT_EQ(kHeader, MaskTimes(LogHeader(when)));
  EXPECT_NE(std::string::npos, LogHeader(when).find(" Log file created on 01-02-2026 at 03:04:05\r\n"));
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
            MaskTimes(Contents(path)));
}

TEST(ActivityLogTest, ExistingLogIsNeverTouchedEvenWhenItIsNoFile) {
  ScopedTempDir dir;
  const std::string path = dir.Path(kLogFile);
  std::ofstream(path, std::ios::binary) << "kept";
  std::string err;
  EXPECT_EQ(LogCheck::Exists, EnsureLog(path, &err));
  EXPECT_EQ("kept", Contents(path));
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
