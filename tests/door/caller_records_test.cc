// The record files on disk: reading, and saving the caller's stamp under the lock.
#include "door/caller_records.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/file_lock.h"
#include "tests/common/test_files.h"

namespace {

// Every test gets a fresh temporary directory and an empty table. The helpers take a record file's
// number, so Write(1, ...) and Read(1) work on KAVEN001.USR in that directory, the same file the
// code under test opens through dir_.
struct CallerRecordsTest : testing::Test {
  std::string File(int n) const { return temp_.Path(RecordFileName(n)); }
  void Write(int n, const std::string& text) const { WriteTestFile(File(n), text); }
  std::string Read(int n) const { return TestFileContents(File(n)); }

  ScopedTempDir temp_;
  // Initialised from temp_, so it must stay declared below it: members are initialised in the
  // order they are declared.
  std::string dir_ = temp_.path_;
  // FindOrAddCaller fills it and SaveCallerStamp goes on from what it finds there, so a test
  // passes the same table to both, as one visit would.
  CallerRecords table_;
  std::string err_;
};

// Waits as a door does while the lock is taken: pauses, and goes on trying.
const LockWait kWaitOn = [](int64_t pause_ms) {
  usleep(static_cast<useconds_t>(pause_ms * 1000));
  return true;
};

// The stamps carry no leading blank, which is how a save writes records it only passes on. A
// rewritten file can therefore be compared byte for byte with the same call's text.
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
  // Every text but the empty one holds the same two records, the second with blanks before both
  // its lines, so one pair of checks serves them all and also shows that the blanks are dropped.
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
    // An empty file parses well and gives no records, so there is no second one to look at.
    if (c.records == 0) continue;
    EXPECT_EQ("20250102", records[1].stamp);
    EXPECT_EQ("Bob", records[1].name);
  }
}

TEST_F(CallerRecordsTest, RejectsAFileEndingInsideARecordOrHoldingTooMany) {
  // The first text ends after a stamp that has no name line. The second is one record over the
  // limit: 1001 are refused, while the 1000 tried below the loop are accepted.
  for (const std::string& text : {std::string("20250101\r\nAnn\r\n20250102\r\n"), Numbered(1001)}) {
    std::vector<CallerRecord> records;
    // Without this the first text's message could satisfy the check on the second.
    err_.clear();
    EXPECT_FALSE(ParseRecordFile("KAVEN001.USR", text, &records, &err_));
    EXPECT_EQ(0u, err_.find("KAVEN001.USR: ")) << err_;
  }
  EXPECT_TRUE(ParseRecordFile("KAVEN001.USR", Numbered(1000), &table_.records, &err_));
}

// Only the stamp saved now carries its blank; the others go back as read, without leading blanks.
TEST_F(CallerRecordsTest, SavingSetsOnlyTheCallersStampAndKeepsEveryOtherRecord) {
  Write(1, " 20250101\r\n Ann\r\n  20250102\r\nBob\r\n20250103\r\nCy\r\n");
  // Bob is the second of three, so the save has to leave records alone both before and after the
  // one it changes.
  ASSERT_EQ(FindCaller::Found, FindOrAddCaller(dir_, "Bob", &table_, &err_));
  ASSERT_EQ(SaveStamp::Saved, SaveCallerStamp(dir_, "Bob", 20261220, &table_, kWaitOn, &err_)) << err_;
  EXPECT_EQ("20250101\r\nAnn\r\n 20261220\r\nBob\r\n20250103\r\nCy\r\n", Read(1));
  EXPECT_EQ(20261220, CallerStamp(table_));

  // Read back, every stamp keeps its value.
  ASSERT_EQ(FindCaller::Found, FindOrAddCaller(dir_, "Ann", &table_, &err_));
  EXPECT_EQ(20250101, CallerStamp(table_));
}

TEST_F(CallerRecordsTest, ANewCallerReachesTheDiskOnlyWhenSaved) {
  ASSERT_EQ(FindCaller::Added, FindOrAddCaller(dir_, "Ann", &table_, &err_));
  // Adding changes the table alone. A visit that ends before its save leaves no trace of the
  // caller on disk.
  EXPECT_EQ("<missing>", Read(1));
  ASSERT_EQ(SaveStamp::Saved, SaveCallerStamp(dir_, "Ann", 20261220, &table_, kWaitOn, &err_)) << err_;
  EXPECT_EQ(" 20261220\r\nAnn\r\n", Read(1));
  EXPECT_FALSE(table_.caller_added);
}

TEST_F(CallerRecordsTest, SavingMergesWhatOtherNodesWroteMeanwhile) {
  Write(1, "20250101\r\nAnn\r\n");
  // From here the table knows Ann and Bob only. The next write changes the file behind its back,
  // so a save that wrote the table out would lose Cy and put Ann's stamp back to 20250101.
  ASSERT_EQ(FindCaller::Added, FindOrAddCaller(dir_, "Bob", &table_, &err_));
  // Another node's visit saved Ann's stamp and a caller of its own after this visit started.
  Write(1, " 20261219\r\nAnn\r\n 20261219\r\nCy\r\n");
  ASSERT_EQ(SaveStamp::Saved, SaveCallerStamp(dir_, "Bob", 20261220, &table_, kWaitOn, &err_)) << err_;
  EXPECT_EQ("20261219\r\nAnn\r\n20261219\r\nCy\r\n 20261220\r\nBob\r\n", Read(1));
  // The index counts from 1 and is set again by the save: Bob would have been second after Ann,
  // but Cy now stands between them.
  EXPECT_EQ(3, table_.caller_index);
}

TEST_F(CallerRecordsTest, ANewCallerMovesOnWhenTheFileFilledMeanwhile) {
  // With 999 records there is one place left, and Zed is given it. The next write fills that
  // place, so the save finds 1000 records in file 1 and has to start file 2.
  Write(1, Numbered(999));
  ASSERT_EQ(FindCaller::Added, FindOrAddCaller(dir_, "Zed", &table_, &err_));
  Write(1, Numbered(1000));
  ASSERT_EQ(SaveStamp::Saved, SaveCallerStamp(dir_, "Zed", 20261220, &table_, kWaitOn, &err_)) << err_;
  EXPECT_EQ(Numbered(1000), Read(1));
  EXPECT_EQ(" 20261220\r\nZed\r\n", Read(2));
  EXPECT_EQ(2, table_.file_number);
}

TEST_F(CallerRecordsTest, ADamagedFileIsLeftAsItIs) {
  Write(1, "20250101\r\nAnn\r\n");
  ASSERT_EQ(FindCaller::Found, FindOrAddCaller(dir_, "Ann", &table_, &err_));
  // A third record breaks off four characters into its stamp. Rewriting the file from what could
  // be parsed would lose that rest, so the save must fail before it writes.
  Write(1, "20250101\r\nAnn\r\n2025");
  EXPECT_EQ(SaveStamp::Failed, SaveCallerStamp(dir_, "Ann", 20261220, &table_, kWaitOn, &err_));
  EXPECT_EQ("20250101\r\nAnn\r\n2025", Read(1));
  EXPECT_FALSE(err_.empty());
}

// A record file another holds locked: the save waits, asking between tries, and gives up or goes on as told.
TEST_F(CallerRecordsTest, ASaveWaitsForAHeldLockAsLongAsItIsAllowedTo) {
  Write(1, "20250101\r\nAnn\r\n");
  // The pass that gives up comes first because it leaves the file as it was; the other one
  // rewrites it.
  for (bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "freed at the third try" : "never freed");
    ASSERT_EQ(FindCaller::Found, FindOrAddCaller(dir_, "Ann", &table_, &err_));
    int held_fd = -1;
    ASSERT_EQ(PathLock::Taken, TryLockPath(File(1), false, &held_fd, &err_)) << err_;
    std::vector<int64_t> pauses;
    // Called between tries with the pause the save proposes. It does not sleep, so the test runs
    // at once and only the sequence of pauses counts.
    const LockWait wait = [&](int64_t pause_ms) {
      pauses.push_back(pause_ms);
      // Closing the descriptor frees the lock, so the try after the third pause succeeds. The
      // exchange leaves -1 behind, which keeps the close after the save from closing it twice.
      if (freed && pauses.size() == 3) close(std::exchange(held_fd, -1));
      // The tenth call returns false, and that is what makes the save give up.
      return pauses.size() < 10;
    };
    const SaveStamp saved = SaveCallerStamp(dir_, "Ann", 20261220, &table_, wait, &err_);
    if (held_fd >= 0) close(held_fd);
    if (freed) {
      EXPECT_EQ(SaveStamp::Saved, saved) << err_;
      EXPECT_EQ((std::vector<int64_t>{1, 2, 4}), pauses);
      EXPECT_EQ(" 20261220\r\nAnn\r\n", Read(1));
    } else {
      EXPECT_EQ(SaveStamp::GaveUp, saved);
      // The pause doubles from 1 ms and is capped at 20: after 16 comes 20, not 32.
      EXPECT_EQ((std::vector<int64_t>{1, 2, 4, 8, 16, 20, 20, 20, 20, 20}), pauses);
      EXPECT_EQ("20250101\r\nAnn\r\n", Read(1));
      EXPECT_NE(std::string::npos, err_.find("KAVEN001.USR: another node has held it locked")) << err_;
    }
  }
}

// Two nodes saving callers in one file at the same time: without the lock one rewrite drops the other's records.
TEST_F(CallerRecordsTest, TwoNodesSavingAtOnceKeepEachOthersCallers) {
  // Both nodes together add 300 callers, well below the 1000 a file holds, so all of them must end
  // up in file 1.
  constexpr int kCallersPerNode = 150;
  pid_t nodes[2];
  for (int node = 0; node < 2; ++node) {
    nodes[node] = fork();
    ASSERT_GE(nodes[node], 0);
    // The child reports through its exit code and leaves by _exit, so it neither returns into the
    // test runner nor runs the fixture's destructors on the directory it shares with its parent.
    if (nodes[node] == 0) {
      for (int i = 0; i < kCallersPerNode; ++i) {
        const std::string name = "Node" + std::to_string(node) + " Caller" + std::to_string(i);
        // A new table for each caller makes every round a visit of its own, which reads the file
        // anew.
        CallerRecords table;
        std::string err;
        if (FindOrAddCaller(dir_, name, &table, &err) != FindCaller::Added) _exit(2);
        if (SaveCallerStamp(dir_, name, 20261220, &table, kWaitOn, &err) != SaveStamp::Saved) _exit(3);
      }
      _exit(0);
    }
  }
  for (pid_t pid : nodes) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // Prints the raw wait status: on Linux a failed find (exit code 2) shows as 512 and a failed
    // save (3) as 768.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<CallerRecord> records;
  ASSERT_TRUE(ParseRecordFile("KAVEN001.USR", Read(1), &records, &err_)) << err_;
  // The count also catches a caller written twice, which the search by name below would not
  // notice.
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
