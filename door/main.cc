// KAVEN: the door's entry point. Starts the toolkit, runs one visit, and hands the caller back to the board; or, with
// --check, checks the board instead.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "door/board_check.h"
#include "door/door-toolkit/door.h"
#include "door/visit.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == kCheckOption) {
    return BoardCheckMain(std::vector<std::string>(argv + 2, argv + argc));
  }
  Door door;
  door.DoorTitle = "Kaven";
  door.DoorShortName = "KAVEN";
  door.DoorVersion = " 2.00";
  std::optional<TextItemReader> config_rest;
  std::string err;
  if (!DoorStart(door, std::vector<std::string>(argv + 1, argv + argc), &config_rest, &err)) {
    std::fprintf(stderr, "KAVEN: %s\n", err.c_str());
    return 1;
  }

  Visit visit(door);
  std::error_code ec;
  visit.door_dir = std::filesystem::absolute(std::filesystem::current_path(ec), ec).string();
  if (ec) return DoorError(door, 0, kErrorPathAccess, "cannot tell the current directory: " + ec.message());

  switch (RunVisit(visit, StartVisit(visit, *config_rest))) {
    case Outcome::Returned:
    case Outcome::Aborted: return DoorExit(door, 'N');
    case Outcome::Error: break;
  }
  return DoorError(door, visit.error_line, visit.error_code, visit.error_message);
}
