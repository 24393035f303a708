// kaven --check CONFIG-FILE: the sysop's check of a board's door set-up, run in the door's directory without a
// caller and without a visit.
#pragma once

#include <string>
#include <vector>

/// The option that asks for the check instead of a visit.
inline constexpr char kCheckOption[] = "--check";

struct BoardCheckSpec {
  std::string config_path;  ///< the node's configuration file; a relative path starts in door_dir
  std::string drop_path;    ///< --drop-file: the drop file or its folder in place of line 1; "" for line 1
  std::string door_dir;     ///< the door's directory
  std::string path_list;    ///< where programs are looked for, as $PATH gives it
};

/// Checks the configuration and its eight lines, the drop file and its caller, the icon directory and pattern,
/// KAVEN.DAT and whether it is in step with the icon directory, the record files, the archiver on the path,
/// that the door's directory is writable and that file locks work there, and what killed visits and writers left
/// behind. Appends one line per check to *out: "ok: ..." or "PROBLEM: ...", a problem saying what to do about it,
/// then a closing line. A drop folder that holds no drop file between calls is a "note: " (boards that write the file
/// for each call remove it afterwards), one holding several a "warning: " naming each with its age; without
/// --drop-file, a line 1 that names no drop file that is there is a "note: " saying to give the check the board's
/// --drop-file (one configuration serves every node then, and line 1 may be anything); the work folders and
/// temporary files of killed visits and writers are "note: "s, as the next visit or start removes them. None of these
/// is a problem. Changes nothing. Returns the number of problems.
int CheckBoard(const BoardCheckSpec& spec, std::string* out);

/// `kaven --check CONFIG-FILE [--drop-file PATH]` with args the words after the option: the check of the current
/// directory, printed on standard output. Returns the program's exit status: 0 when no problem was found, 1 when one
/// was, 2 for a wrong command line.
int BoardCheckMain(const std::vector<std::string>& args);
