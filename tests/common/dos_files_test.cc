#include "common/dos_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "common/file_lock.h"
#include "tests/common/test_files.h"

namespace {

void MakeFile(const std::string& path) { WriteTestFile(path, "x"); }

}  // namespace

TEST(DosPatternTest, MatchesAsDosDid) {
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*.*", "BBSMENU.ICN", true},
      {"*.*", "README", true},
      {"*.*", "A.B.C", true},
      {"*.ICN", "BBSMENU.ICN", true},
      {"*.ICN", "bbsmenu.icn", true},
      {"*.icn", "BBSMENU.ICN", true},
      {"*.ICN", "BBSMENU.IC", false},
      {"*.ICN", "BBSMENU.ICNX", false},
      {"*.ICN", "BBSMENU", false},
      {"*.ICN", "OLD.MENU.ICN", true},
      {"*", "README", true},
      {"*", "BBSMENU.ICN", false},
      {"B*.ICN", "BBSMENU.ICN", true},
      {"B*.ICN", "ABC.ICN", false},
      {"B*X.ICN", "BBSMENU.ICN", true},
      {"?.ICN", "A.ICN", true},
      {"?.ICN", "AB.ICN", false},
      {"A?.ICN", "A.ICN", true},
      {"A??.*", "ABC.DAT", true},
      {"*.I?N", "X.ICN", true},
      {"*.I?N", "X.IN", false},
      {"*.IC?", "X.IC", true},
      {"MENU.ICN", "MENU.ICN", true},
      {"MENU.ICN", "MENUS.ICN", false},
      {"*.", "README", true},
      {"*.", "A.ICN", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(c.matches, DosPatternMatches(c.pattern, c.name));
  }
}

TEST(FindMatchingFilesTest, OrdinaryFilesOnlyInNameOrderAsStored) {
  ScopedTempDir dir;
  MakeFile(dir.Path("ZED.ICN"));
  MakeFile(dir.Path("abc.icn"));
  MakeFile(dir.Path("BBSMENU.ICN"));
  MakeFile(dir.Path(".HIDDEN.ICN"));
  MakeFile(dir.Path("NOTES.TXT"));
  std::filesystem::create_directory(dir.Path("SUB.ICN"));
  EXPECT_EQ((std::vector<std::string>{"BBSMENU.ICN", "ZED.ICN", "abc.icn"}), FindMatchingFiles(dir.path_ + "/*.ICN"));
  EXPECT_EQ((std::vector<std::string>{"BBSMENU.ICN", "NOTES.TXT", "ZED.ICN", "abc.icn"}),
            FindMatchingFilesIn(dir.path_, "*.*"));
}

TEST(FindMatchingFilesTest, PrefixWithoutSlashSearchesTheParentAndMissingDirectoryGivesNothing) {
  ScopedTempDir dir;
  std::filesystem::create_directory(dir.Path("ICONS"));
  MakeFile(dir.Path("ICONS/IN.ICN"));
  MakeFile(dir.Path("ICONSX.ICN"));
  EXPECT_EQ((std::vector<std::string>{"ICONSX.ICN"}), FindMatchingFiles(dir.Path("ICONS") + "*.ICN"));
  EXPECT_EQ((std::vector<std::string>{}), FindMatchingFiles(dir.Path("NOWHERE/") + "*.*"));
}

TEST(FindMatchingFilesTest, EmptyPrefixIsTheCurrentDirectory) {
  ScopedTempDir dir;
  MakeFile(dir.Path("HERE.ICN"));
  const std::string previous = std::filesystem::current_path().string();
  ASSERT_EQ(0, chdir(dir.path_.c_str()));
  const std::vector<std::string> found = FindMatchingFiles("*.ICN");
  ASSERT_EQ(0, chdir(previous.c_str()));
  EXPECT_EQ((std::vector<std::string>{"HERE.ICN"}), found);
}

// Boards and sysops give paths in their platform's own form: on Windows with backslashes, slashes or both, behind a
// drive letter or a share; on POSIX a backslash is part of a name.
TEST(PathPartsTest, FolderAndJoinTakeThePlatformsSeparators) {
  struct Case {
    const char* path;
    const char* folder;  ///< FolderOf
    const char* joined;  ///< PathFrom("D", path)
  } cases[] = {
      {"node1/DOOR32.SYS", "node1/", "D/node1/DOOR32.SYS"},
      {"/bbs/node1/", "/bbs/node1/", "/bbs/node1/"},
      {"DOOR32.SYS", "", "D/DOOR32.SYS"},
#ifdef _WIN32
      {"C:\\sbbs\\node1\\DOOR32.SYS", "C:\\sbbs\\node1\\", "C:\\sbbs\\node1\\DOOR32.SYS"},
      {"Z:\\bbs/node1\\", "Z:\\bbs/node1\\", "Z:\\bbs/node1\\"},
      {"\\\\server\\share\\node1\\door32.sys", "\\\\server\\share\\node1\\", "\\\\server\\share\\node1\\door32.sys"},
      {"ICONS\\", "ICONS\\", "D/ICONS\\"},
      {"node1\\DOOR32.SYS", "node1\\", "D/node1\\DOOR32.SYS"},
#else
      {"ICONS\\", "", "D/ICONS\\"},
      {"node1\\DOOR32.SYS", "", "D/node1\\DOOR32.SYS"},
      {"C:\\sbbs\\node1\\DOOR32.SYS", "", "D/C:\\sbbs\\node1\\DOOR32.SYS"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.folder, FolderOf(c.path));
    EXPECT_EQ(c.joined, PathFrom("D", c.path));
    EXPECT_EQ(std::string(c.path).size() == std::string(c.folder).size(), EndsWithSeparator(c.path));
  }
  // A folder that ends with a separator gets no second one; the current directory gets none at all.
  EXPECT_EQ("/bbs/DOOR.SYS", PathInFolder("/bbs/", "DOOR.SYS"));
  EXPECT_EQ("DOOR.SYS", PathInFolder("", "DOOR.SYS"));
#ifdef _WIN32
  EXPECT_EQ("C:\\DOORS\\KAVEN.LOG", PathInFolder("C:\\DOORS\\", "KAVEN.LOG"));
  EXPECT_EQ("C:\\DOORS/KAVEN.LOG", PathInFolder("C:\\DOORS", "KAVEN.LOG"));
  // A drive's own current directory: "C:DOOR32.SYS" is DOOR32.SYS there.
  EXPECT_EQ("C:", FolderOf("C:DOOR32.SYS"));
#endif
}

TEST(WriteFileAtomicallyTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  ScopedTempDir dir;
  const std::string path = dir.Path("KAVEN.DAT");
  WriteTestFile(path, "old\r\n");
  std::string err;
  ASSERT_TRUE(WriteFileAtomically(path, "new\r\ncontents\r\n", &err)) << err;
  EXPECT_EQ("new\r\ncontents\r\n", TestFileContents(path));
  EXPECT_EQ((std::vector<std::string>{"KAVEN.DAT"}), FindMatchingFilesIn(dir.path_, "*.*"));
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path_), {}));
}

TEST(WriteFileAtomicallyTest, FailedRenameRemovesTheTemporaryFile) {
  ScopedTempDir dir;
  const std::string path = dir.Path("KAVEN.DAT");
  std::filesystem::create_directories(path + "/INSIDE");  // a directory cannot be replaced by a file
  std::string err;
  EXPECT_FALSE(WriteFileAtomically(path, "new\r\n", &err));
  EXPECT_NE(std::string::npos, err.find(path)) << err;
  EXPECT_TRUE(std::filesystem::is_directory(path + "/INSIDE"));
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path_), {}));
}

// A new file is named only when the name is free: whatever has it already (an empty file included) stays as it is.
TEST(WriteFileAtomicallyTest, NewFileIsMadeWholeOnlyWhereNothingIs) {
  ScopedTempDir dir;
  const std::string path = dir.Path("KAVEN.LOG");
  std::string err;
  bool taken = true;
  ASSERT_TRUE(WriteNewFileAtomically(path, "header\r\n", &taken, &err)) << err;
  EXPECT_FALSE(taken);
  EXPECT_EQ("header\r\n", TestFileContents(path));
  for (const std::string& there : {std::string("header\r\n"), std::string()}) {
    WriteTestFile(path, there);
    EXPECT_FALSE(WriteNewFileAtomically(path, "second\r\n", &taken, &err));
    EXPECT_TRUE(taken);
    EXPECT_EQ(there, TestFileContents(path));
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path_), {}));
  }
  EXPECT_FALSE(WriteNewFileAtomically(dir.Path("NOWHERE/KAVEN.LOG"), "x", &taken, &err));
  EXPECT_FALSE(taken);
  EXPECT_NE(std::string::npos, err.find(dir.Path("NOWHERE/KAVEN.LOG"))) << err;
}

TEST(AbandonedTempFilesTest, OnlyFilesWhoseWriterIsGoneAreFoundAndRemoved) {
  ScopedTempDir dir;
  // Left by killed writers: their locks went with them.
  for (const char* name : {".KAVEN.DAT.4242-0.tmp", ".KAVEN001.USR.77-3.tmp"}) WriteTestFile(dir.Path(name), "half");
  // Being written: this process holds its lock, as a live writer does.
  const std::string live = dir.Path(".KAVEN002.USR.99-0.tmp");
  WriteTestFile(live, "being written");
  int live_fd = -1;
  std::string err;
  ASSERT_EQ(PathLock::Taken, TryLockPath(live, false, &live_fd, &err)) << err;
  // Not of that form: never touched.
  const std::vector<std::string> others = {".KAVEN.DAT.tmp",     "KAVEN.DAT.1-0.tmp", ".KAVEN.DAT.1-.tmp",
                                           ".KAVEN.DAT.x-0.tmp", ".1-0.tmp",          "KAVEN.DAT"};
  for (const std::string& name : others) WriteTestFile(dir.Path(name), "keep");
  const std::vector<std::string> abandoned = {".KAVEN.DAT.4242-0.tmp", ".KAVEN001.USR.77-3.tmp"};

  EXPECT_EQ(abandoned, FindAbandonedTempFiles(dir.path_));
  EXPECT_EQ("half", TestFileContents(dir.Path(abandoned[0])));
  EXPECT_EQ(abandoned, RemoveAbandonedTempFiles(dir.path_));
  for (const std::string& name : abandoned) EXPECT_FALSE(std::filesystem::exists(dir.Path(name))) << name;
  for (const std::string& name : others) EXPECT_EQ("keep", TestFileContents(dir.Path(name))) << name;
  EXPECT_EQ("being written", TestFileContents(live));

  close(live_fd);  // its writer dies
  EXPECT_EQ(std::vector<std::string>{".KAVEN002.USR.99-0.tmp"}, RemoveAbandonedTempFiles(dir.path_));
}

// Sweeps run while other nodes rewrite their files: a temporary file is never taken from a live writer, so every
// rewrite succeeds and leaves its contents whole.
TEST(AbandonedTempFilesTest, SweepsNeverBreakALiveRewrite) {
  ScopedTempDir dir;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::thread sweeper([&] {
    while (writing) RemoveAbandonedTempFiles(dir.path_);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      const std::string path = dir.Path("KAVEN00" + std::to_string(w + 1) + ".USR");
      for (int i = 0; i < 150; ++i) {
        std::string err;
        const std::string contents = std::string(1000, static_cast<char>('a' + i % 26));
        if (!WriteFileAtomically(path, contents, &err) || TestFileContents(path) != contents) ++failures;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  writing = false;
  sweeper.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(3, std::distance(std::filesystem::directory_iterator(dir.path_), {}));
}

TEST(ReadWholeFileTest, MissingFileIsNamed) {
  ScopedTempDir dir;
  std::string contents, err;
  EXPECT_FALSE(ReadWholeFile(dir.Path("NONE.DAT"), SIZE_MAX, &contents, &err));
  EXPECT_NE(std::string::npos, err.find("NONE.DAT")) << err;
}

// Every try after the first waits, whatever kept the lock from being won, and a wait that says stop ends the loop.
TEST(LockPathForRewriteTest, WaitsBetweenEveryTryAndStopsWhenTheWaitSaysSo) {
  ScopedTempDir dir;
  const std::string path = dir.Path("KAVEN001.USR");
  std::string err;
  bool gave_up = false, created = true;
  // Another node's rewrite holds it.
  const int held = LockPathForRewrite(
      path, [](int64_t) { return false; }, &gave_up, &created, &err);
  ASSERT_LE(0, held) << err;
  std::vector<int64_t> pauses;
  EXPECT_EQ(-1, LockPathForRewrite(
                    path,
                    [&](int64_t pause_ms) {
                      pauses.push_back(pause_ms);
                      return pauses.size() < 8;
                    },
                    &gave_up, &created, &err));
  EXPECT_TRUE(gave_up);
  EXPECT_FALSE(created);
  EXPECT_EQ((std::vector<int64_t>{1, 2, 4, 8, 16, 20, 20, 20}), pauses);
  close(held);

  // Once free: taken at the first try, and made when absent.
  const std::string absent = dir.Path("KAVEN002.USR");
  const int fd = LockPathForRewrite(
      absent, [](int64_t) { return false; }, &gave_up, &created, &err);
  EXPECT_LE(0, fd) << err;
  EXPECT_TRUE(created);
  EXPECT_FALSE(gave_up);
  close(fd);
}
