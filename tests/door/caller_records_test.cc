// The record files on disk: reading, and saving the caller's stamp under the lock.
#include "door/caller_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/common/test_files.h"

namespace {

struct CallerRecordsTest : testing::Test {
  std::string File(int n) const { return temp_.Path(RecordFileName(n)); }
  void Write(int n, const std::string& text) const { WriteTestFile(File(n), text); }
  std::string Read(int n) const { return TestFileContents(File(n)); }

  ScopedTempDir temp_;
  std::string dir_ = temp_.path_;
  CallerRecords table_;
  std::string err_;
};

std::string Numbered(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "20250101\r\nCaller " + std::to_string(i) + "\r\n";
  return text;
}

TEST_F(CallerRecordsTest, ReadsLinesAsFieldsWhateverTheLineEnds) {
  struct Case {
    const char* what;
    std::string text;
    size_t records;
  };
  const Case cases[] = {
      {"CR LF", "20250101\r\nAnn\r\n 20250102\r\n  Bob\r\n", 2},
      {"LF only", "20250101\nAnn\n 20250102\n  Bob\n", 2},
      {"no line end at the end", "20250101\r\nAnn\r\n 20250102\r\n  Bob", 2},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CallerRecord> records;
    ASSERT_TRUE(ParseRecordFile("KAVEN001.USR", c.text, &records, &err_)) << err_;
    ASSERT_EQ(c.records, records.size());
    if (c.records == 0) continue;
    EXPECT_EQ("20250102", records[1].stamp);
    EXPECT_EQ("Bob", records[1].name);
  }
}

TEST_F(CallerRecordsTest, RejectsAFileEndingInsideARecordOrHoldingTooMany) {
  for (const std::string& text : {std::string("20250101\r\nAnn\r\n20250102\r\n"), Numbered(1001)}) {
    std::vector<CallerRecord> records;
    err_.clear();
    EXPECT_FALSE(ParseRecordFile("KAVEN001.USR", text, &records, &err_));
    EXPECT_EQ(0u, err_.find("KAVEN001.USR: ")) << err_;
  }
  EXPECT_TRUE(ParseRecordFile("KAVEN001.USR", Numbered(1000), &table_.records, &err_));
}

// Only the stamp saved now carries its blank; the others go back as read, without leading blanks.
TEST_F(CallerRecordsTest, SavingSetsOnlyTheCallersStampAndKeepsEveryOtherRecord) {
  Write(1, " 20250101\r\n Ann\r\n  20250102\r\nBob\r\n20250103\r\nCy\r\n");
  ASSERT_EQ(FindCaller::Found, FindOrAddCaller(dir_, "Bob", &table_, &err_));
  ASSERT_TRUE(SaveCallerStamp(dir_, "Bob", 20261220, &table_, &err_)) << err_;
  EXPECT_EQ("20250101\r\nAnn\r\n 20261220\r\nBob\r\n20250103\r\nCy\r\n", Read(1));
  EXPECT_EQ(20261220, CallerStamp(table_));

  // Read back, every stamp keeps its value.
  ASSERT_EQ(FindCaller::Found, FindOrAddCaller(dir_, "Ann", &table_, &err_));
  EXPECT_EQ(20250101, CallerStamp(table_));
}

TEST_F(CallerRecordsTest, ANewCallerReachesTheDiskOnlyWhenSaved) {
  ASSERT_EQ(FindCaller::Added, FindOrAddCaller(dir_, "Ann", &table_, &err_));
  EXPECT_EQ("<missing>", Read(1));
  ASSERT_TRUE(SaveCallerStamp(dir_, "Ann", 20261220, &table_, &err_)) << err_;
  EXPECT_EQ(" 20261220\r\nAnn\r\n", Read(1));
  EXPECT_FALSE(table_.caller_added);
}

TEST_F(CallerRecordsTest, SavingMergesWhatOtherNodesWroteMeanwhile) {
  Write(1, "20250101\r\nAnn\r\n");
  ASSERT_EQ(FindCaller::Added, FindOrAddCaller(dir_, "Bob", &table_, &err_));
  // Another node's visit saved Ann's stamp and a caller of its own after this visit started.
  Write(1, " 20261219\r\nAnn\r\n 20261219\r\nCy\r\n");
  ASSERT_TRUE(SaveCallerStamp(dir_, "Bob", 20261220, &table_, &err_)) << err_;
  EXPECT_EQ("20261219\r\nAnn\r\n20261219\r\nCy\r\n 20261220\r\nBob\r\n", Read(1));
  EXPECT_EQ(3, table_.caller_index);
}

TEST_F(CallerRecordsTest, ANewCallerMovesOnWhenTheFileFilledMeanwhile) {
  Write(1, Numbered(999));
  ASSERT_EQ(FindCaller::Added, FindOrAddCaller(dir_, "Zed", &table_, &err_));
  Write(1, Numbered(1000));
  ASSERT_TRUE(SaveCallerStamp(dir_, "Zed", 20261220, &table_, &err_)) << err_;
  EXPECT_EQ(Numbered(1000), Read(1));
  EXPECT_EQ(" 20261220\r\nZed\r\n", Read(2));
  EXPECT_EQ(2, table_.file_number);
}

TEST_F(CallerRecordsTest, ADamagedFileIsLeftAsItIs) {
  Write(1, "20250101\r\nAnn\r\n");
  ASSERT_EQ(FindCaller::Found, FindOrAddCaller(dir_, "Ann", &table_, &err_));
  Write(1, "20250101\r\nAnn\r\n2025");
  EXPECT_FALSE(SaveCallerStamp(dir_, "Ann", 20261220, &table_, &err_));
  EXPECT_EQ("20250101\r\nAnn\r\n2025", Read(1));
  EXPECT_FALSE(err_.empty());
}

// Two nodes saving callers in one file at the same time: without the lock one rewrite drops the other's records.
TEST_F(CallerRecordsTest, TwoNodesSavingAtOnceKeepEachOthersCallers) {
  constexpr int kCallersPerNode = 150;
  pid_t nodes[2];
  for (int node = 0; node < 2; ++node) {
    nodes[node] = fork();
    ASSERT_GE(nodes[node], 0);
    if (nodes[node] == 0) {
      for (int i = 0; i < kCallersPerNode; ++i) {
        const std::string name = "Node" + std::to_string(node) + " Caller" + std::to_string(i);
        CallerRecords table;
        std::string err;
        if (FindOrAddCaller(dir_, name, &table, &err) != FindCaller::Added) _exit(2);
        if (!SaveCallerStamp(dir_, name, 20261220, &table, &err)) _exit(3);
      }
      _exit(0);
    }
  }
  for (pid_t pid : nodes) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<CallerRecord> records;
  ASSERT_TRUE(ParseRecordFile("KAVEN001.USR", Read(1), &records, &err_)) << err_;
  EXPECT_EQ(2u * kCallersPerNode, records.size());
  for (int node = 0; node < 2; ++node) {
    for (int i = 0; i < kCallersPerNode; ++i) {
      const std::string name = "Node" + std::to_string(node) + " Caller" + std::to_string(i);
      ASSERT_EQ(FindCaller::Found, FindOrAddCaller(dir_, name, &table_, &err_)) << name;
      EXPECT_EQ(20261220, CallerStamp(table_));
    }
  }
}

}  // namespace
