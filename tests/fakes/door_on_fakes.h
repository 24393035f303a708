// A door as DoorStart leaves it for one caller, its seams wired to the fakes: for tests and fuzz drivers that run
// visits in-process.
#pragma once

#include <string>

#include "door/door-toolkit/door.h"

inline void SetUpDoorOnFakes(Door& door, const std::string& door_dir, const std::string& caller_name, Line* line,
                             Clock* clock, Console* console, Programs* programs) {
  door.DoorTitle = "Kaven";
  door.DoorShortName = "KAVEN";
  door.DoorVersion = " 2.00";
  door.CallerName = caller_name;
  door.ComPort = 1;
  door.door_dir = door_dir;
  door.line = line;
  door.clock = clock;
  door.console = console;
  door.programs = programs;
}
