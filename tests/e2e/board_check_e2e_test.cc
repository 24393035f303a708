// build/kaven --check on the sample board: it names what the installation still lacks, and passes once it is done.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/test_files.h"
#include "tests/e2e/door_programs.h"
#include "tools/rip_caller.h"

namespace {

struct Ran {
  int status = -1;
  std::string out;
};

/// Runs argv in directory; its standard output, and its exit status.
Ran RunIn(const std::string& directory, const std::vector<std::string>& argv) {
  Ran run;
  std::string err;
  run.status = RunDoorToEnd(argv, directory, &run.out, &err);
  EXPECT_LE(0, run.status) << err;
  return run;
}

TEST(BoardCheckE2eTest, SampleBoardPassesOnceInstalled) {
  ScopedTempDir temp;
  const std::string board = temp.Path("board");
  std::filesystem::copy(SAMPLE_BOARD, board, std::filesystem::copy_options::recursive);

  Ran check = RunIn(board, KavenCommand({"--check", "KAVEN.CFG"}));
  EXPECT_EQ(1, check.status) << check.out;
  // Line 1 names the sample's DOOR.SYS, which is not there: as on a board whose entry passes --drop-file.
  EXPECT_NE(std::string::npos, check.out.find("\nnote: line 1 names no drop file that is there (" + board +
                                              "/DOOR.SYS), as when the board's entry passes --drop-file: give "
                                              "--check that --drop-file too"))
      << check.out;
  EXPECT_NE(std::string::npos, check.out.find("PROBLEM: KAVEN.DAT is not in step")) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("kaven --check: 1 problem(s) found\n")) << check.out;

  // What the README's installation does: the board writes its drop file, the sysop runs kvmaint.
  WriteTestFile(board + "/DOOR.SYS", "COM1:\r\n19200\r\n8\r\n1\r\nN\r\nY\r\nY\r\nY\r\nAnytown\r\nDemo Caller\r\n");
  EXPECT_EQ(0, RunIn(board, KvmaintCommand()).status);
  check = RunIn(board, KavenCommand({"--check", "KAVEN.CFG"}));
  EXPECT_EQ(0, check.status) << check.out;
  EXPECT_EQ(std::string::npos, check.out.find("PROBLEM")) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("kaven --check: no problem found\n")) << check.out;

  // The drop file as a board names it on the door's command line; between calls its folder is empty.
  std::filesystem::create_directory(board + "/node1");
  check = RunIn(board, KavenCommand({"--check", "KAVEN.CFG", "--drop-file", "node1/"}));
  EXPECT_EQ(0, check.status) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("\nnote: drop folder " + board + "/node1/ holds no drop file now"))
      << check.out;
  check = RunIn(board, KavenCommand({"--check", "KAVEN.CFG", "--drop-file=node2/DOOR32.SYS"}));
  EXPECT_EQ(1, check.status) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("PROBLEM: drop file: " + board + "/node2/DOOR32.SYS: no such drop file"))
      << check.out;

  for (const std::vector<std::string>& wrong : {KavenCommand({"--check"}),
                                                KavenCommand({"--check", "KAVEN.CFG", "KAVEN2.CFG"}),
                                                KavenCommand({"--check", "KAVEN.CFG", "--drop-file"}),
                                                KavenCommand({"--check", "KAVEN.CFG", "--line", "stdio"})}) {
    EXPECT_EQ(2, RunIn(board, wrong).status) << wrong.back();
  }
}

}  // namespace
