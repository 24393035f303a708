// A board whose visit has reached the icon check, with helpers to spell out what the caller is sent.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/dos_files.h"
#include "door/terminal_exchange.h"
#include "tests/door/board_fixture.h"

/// One RIPscrip command as it goes out: CR, the command, CR.
inline std::string Rip(std::string_view command) { return "\r" + std::string(command) + "\r"; }

inline std::string Rips(std::initializer_list<std::string_view> commands) {
  std::string bytes;
  for (std::string_view command : commands) bytes += Rip(command);
  return bytes;
}

/// The title frame's bytes, as ShowTitleFrame sends them.
inline std::string TitleBytes() {
  FakeClock clock;
  ScriptedTerminal terminal(&clock);
  FakeConsole console;
  Door door;
  door.line = &terminal;
  door.clock = &clock;
  door.console = &console;
  Visit visit(door);
  ShowTitleFrame(visit);
  terminal.Flush();
  return terminal.sent_;
}

/// The visit's directories as the icon check leaves them, WorkDir holding copies of the named board icons.
inline void LayOutVisitDirectories(Board& board, const std::vector<std::string>& copies) {
  Visit& visit = board.visit_;
  visit.WorkDir = board.dir_ + "/WORK_000";
  visit.SendDir = board.dir_ + "/SEND_000";
  ASSERT_TRUE(std::filesystem::create_directory(visit.WorkDir));
  ASSERT_TRUE(std::filesystem::create_directory(visit.SendDir));
  visit.dirs_made = true;
  for (const std::string& name : copies) {
    std::filesystem::copy_file(board.icon_dir_ + name, visit.WorkDir + "/" + name);
  }
}

inline std::vector<std::string> Files(const std::string& directory) { return FindMatchingFilesIn(directory, "*.*"); }

/// A program run, or a Zmodem send of which delivered reached the terminal whole, that ended with status.
inline ProgramResult Ran(int status, std::vector<std::string> delivered = {}) {
  ProgramResult result;
  result.ran = true;
  result.exit_status = status;
  result.delivered = std::move(delivered);
  return result;
}

/// What the door has sent to board's terminal since start-up (which probes for ANSI), including what a step queued
/// last, which the next wait would have flushed.
inline std::string SentSinceStart(Board& board) {
  board.term_.Flush();
  return board.term_.sent_.substr(board.AnsiProbeBytes().size());
}

struct DeliveryTest : BoardTest {
  void SetUp() override {
    ASSERT_EQ(Step::VisitStart, Start());
    RememberLog();
  }

  std::string Sent() { return SentSinceStart(*this); }

  std::string Title() const { return TitleBytes(); }

  void MakeVisitDirectories(const std::vector<std::string>& copies) { LayOutVisitDirectories(*this, copies); }

  bool VisitDirectoriesGone() const {
    return !std::filesystem::exists(visit_.WorkDir) && !std::filesystem::exists(visit_.SendDir);
  }

  /// What the door has sent since mark (a size of term_.sent_ taken earlier).
  std::string SentSince(size_t mark) {
    term_.Flush();
    return term_.sent_.substr(mark);
  }
};
