// KAVEN: the door's entry point. Starts the toolkit, runs one visit, and hands the caller back to the board; or, with
// --check, checks the board instead.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "door/board_check.h"
#include "door/door-toolkit/door.h"
#include "door/steps.h"
#include "door/visit_loop.h"

namespace {

// Sorts the command line, then drives one visit from start to exit. Help and the board check
// finish before the toolkit starts; otherwise this program's own option is taken out and DoorStart
// gets the rest. The Door it fills serves the Visit and whichever of DoorExit or DoorError ends
// the run, and their result becomes the process's exit status.
constexpr char kUsage[] =
    "usage: kaven CONFIG-FILE [LOCAL] [--drop-file PATH] [--line LINE] [--telnet full|out|off]\n"
    "             [--connection TYPE] [--zmodem-escape lines|controls] [--one-query-at-a-time]\n"
    "       kaven --check CONFIG-FILE [--drop-file PATH]\n"
    "\n"
    "  CONFIG-FILE               the door's configuration; its first line names the drop file, or its folder\n"
    "  LOCAL                     a test visit at this console as \"SysOp\" (no drop file; --line and --telnet\n"
    "                            do not apply)\n"
    "  --drop-file PATH          the drop file the board wrote for this call (or its folder), in place of the\n"
    "                            configuration's first line: one configuration then serves every node\n"
    "  --line stdio              the caller is on standard input and output (the default, unless DOOR32.SYS\n"
    "                            names a socket or terminal that really is one)\n"
    "  --line fd:N               the caller is on descriptor N, an inherited socket or terminal\n"
    "  --line connect:HOST:PORT  connects to a board that listens for the door, within 20 s; HOST is a numeric\n"
    "                            IPv4 or IPv6 address ([::1]:PORT) or localhost\n"
    "  --telnet full             the line is the caller's raw telnet connection: the door speaks telnet both ways\n"
    "  --telnet out              the board reads the caller's telnet but passes the door's output as it is: the\n"
    "                            door doubles each 0xFF it sends (telnet callers only)\n"
    "  --telnet off              the board does all the telnet, or there is none (the default)\n"
    "  --connection TYPE         the caller's connection as the board names it (Synchronet's %C); --telnet\n"
    "                            applies only when it is Telnet, never to SSH or RLogin callers\n"
    "  --zmodem-escape lines     Zmodem sends escape what lines need: Zmodem's own escapes, CR and LF (the\n"
    "                            default); NUL, 0xFF and the other bytes go as they are\n"
    "  --zmodem-escape controls  Zmodem sends escape every control byte, for a line that changes some of them\n"
    "  --one-query-at-a-time     asks the terminal about one icon at a time instead of keeping queries ahead of\n"
    "                            their answers (slower; for comparisons)\n"
    "  --check CONFIG-FILE       checks a board's set-up (with --drop-file, that drop file) and exits\n"
    "  --help                    shows this text\n";

// The usage text spells this option out separately, so a rename has to change both.
constexpr char kOneQueryAtATimeOption[] = "--one-query-at-a-time";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is looked for in every position before anything else, so "--check a.cfg --help" prints
  // the usage and checks nothing.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // Only the first argument selects the check. The option itself is dropped: "--check a.cfg
  // --drop-file p" hands on "a.cfg", "--drop-file", "p".
  if (!args.empty() && args[0] == kCheckOption) return BoardCheckMain({args.begin() + 1, args.end()});

  // The icon check's own option; the toolkit reads the rest.
  const bool one_query_at_a_time = std::erase(args, kOneQueryAtATimeOption) > 0;

  // The names are set before DoorStart, so they are in place while it runs.
  Door door;
  door.DoorTitle = "Kaven";
  door.DoorShortName = "KAVEN";
  door.DoorVersion = " 2.00";
  std::optional<TextItemReader> config_rest;
  std::string err;
  // A failed start returns 1 directly; DoorError is used only once the door has started.
  if (!DoorStart(door, args, &config_rest, &err)) return 1;  // DoorStart has told the sysop, and the caller

  Visit visit(door);
  visit.keep_queries_ahead = !one_query_at_a_time;
  std::error_code ec;
  // With the error_code overloads a file system failure lands in ec instead of being thrown, so it
  // can still end through DoorError.
  visit.door_dir = std::filesystem::absolute(std::filesystem::current_path(ec), ec).string();
  if (ec) return DoorError(door, 0, kErrorPathAccess, "cannot tell the current directory: " + ec.message());

  // StartVisit runs first, as its result is RunVisit's argument. Dereferencing config_rest relies
  // on DoorStart having filled it whenever it returns true.
  switch (RunVisit(visit, StartVisit(visit, *config_rest))) {
    case Outcome::Returned:
    case Outcome::Aborted: return DoorExit(door, 'N');
    // Leaves the switch for the DoorError below, which reads the error fields from the visit.
    case Outcome::Error: break;
  }
  return DoorError(door, visit.error_line, visit.error_code, visit.error_message);
}
