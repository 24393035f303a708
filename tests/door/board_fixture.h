// A board laid out in a fresh temporary directory, with a door and a visit wired to the fakes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/activity_log.h"
#include "door/door-toolkit/door.h"
#include "door/steps.h"
#include "door/visit_loop.h"
#include "tests/common/test_files.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_programs.h"
#include "tests/fakes/scripted_terminal.h"

/// Everything one visit needs. A fresh Board is a fresh board: a sweep that needs many clean visits makes one per
/// round. By default the board holds a KAVEN.LOG (header only), a KAVEN.DAT stamped kDatabaseStamp listing two
/// icons whose files are in icon_dir_, and no record files; the terminal speaks RIPscrip but not ANSI, so DoorSend's
/// texts go out unchanged.
struct Board {
  Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  static constexpr int32_t kDatabaseStamp = 20261201;
  static constexpr char kCaller[] = "John Smith";

  // Laying out the board (names are relative to the door's directory).
  void WriteFile(const std::string& name, const std::string& contents) const;
  void WriteDatabase(const std::string& stamp_text, const std::vector<std::string>& names) const;
  void WriteIcon(const std::string& name, const std::string& contents) const;
  /// Record file n from (stamp line, name line) pairs, CR LF after each line.
  void WriteRecords(int file_number, const std::vector<std::pair<std::string, std::string>>& records) const;
  /// count records named "Caller 1" .. "Caller <count>", stamped stamp_line.
  static std::vector<std::pair<std::string, std::string>> NumberedCallers(int count, const std::string& stamp_line);
  void RemoveFile(const std::string& name) const;

  // Reading it back.
  bool Exists(const std::string& name) const;
  /// The whole file; "<missing>" when it cannot be read.
  std::string ReadFile(const std::string& name) const;
  /// KAVEN.LOG's lines added since the board was laid out (all of them, header included, when it was absent then),
  /// each CR LF line end checked and dropped; an event line's " + mm-dd-yyyy, hh:mm:ss" prefix is checked and cut
  /// off, so an event reads as its text (" --- KAVEN Initialized") and the separator as LogSeparator.
  std::vector<std::string> NewLogLines() const;
  /// Call after changing the log on purpose, so NewLogLines counts from there.
  void RememberLog() { log_before_ = Exists(kLogFile) ? ReadFile(kLogFile) : ""; }

  // Running the visit.
  /// StartVisit with config_rest_ as what follows the toolkit's four configuration lines.
  Step Start();
  /// Start, then the loop from the step it returns. Like the two runs below, it ends by flushing the line, as
  /// DoorExit would, so term_.sent_ holds everything sent.
  Outcome RunWholeVisit();
  /// Runs steps from first until one returns stop or Done; returns that step.
  Step RunUntil(Step first, Step stop);
  /// What DoorDetectAnsi sends to a terminal set up like term_ (it comes first in every visit's output).
  std::string AnsiProbeBytes();

  ScopedTempDir temp_;
  std::string dir_;       ///< the door's directory
  std::string icon_dir_;  ///< IconDirectory, with its closing "/"
  std::string config_rest_;
  std::string log_before_;  ///< KAVEN.LOG as laid out ("" when absent)

  FakeClock clock_;
  ScriptedTerminal term_{&clock_};
  FakeConsole console_;
  FakePrograms programs_;
  Door door_;
  Visit visit_{door_};
};

/// A gtest fixture that is a Board.
struct BoardTest : testing::Test, Board {};
