// One caller's visit: its values, and what every step shares (the log, the way to an error). The steps lie above
// this, each shared exchange between them (terminal_exchange, visit_dirs, delivery_common), and the loop on top.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii_case.h"
#include "door/caller_records.h"
#include "door/door-toolkit/door.h"

/// The door's own four configuration values (lines 5 to 8).
struct DoorConfig {
  std::string IconDirectory;
  std::string IconFilePattern;
  std::string ArchiverCommand;
  std::string ArchiveName;
  int first_line = 5;  ///< the configuration line IconDirectory was read from (7 after GTUSER.BBS's two lines)
};

/// A value of DoorConfig with which no visit can serve its caller.
struct ConfigFault {
  int line = 0;        ///< the configuration line at fault
  int error_code = 0;  ///< what ErrorExit reports
  std::string text;    ///< the line, what is wrong with it and what to do
};

/// The faults of config, whose relative IconDirectory starts in door_dir: an icon directory that does not end with
/// "/" or is no directory, an empty pattern or one holding "/", an ArchiveName that is no plain file name.
std::vector<ConfigFault> DoorConfigFaults(const DoorConfig& config, const std::string& door_dir);

/// Reads the door's four values from what follows the toolkit's lines. False when the file ends before them.
bool ReadDoorConfig(TextItemReader& config_rest, DoorConfig* config);

enum class Step {
  VisitStart,        ///< log the start, banner (the restart point)
  CurrencyDecision,  ///< current or not, and the two questions
  DetectTerminal,
  ScanIcons,
  DeliveryMenu,
  SendArchive,
  AutoInstall,
  NothingToSend,
  ConfirmAbort,
  FinishVisit,
  AbortVisit,
  ErrorExit,
  Done,
};

enum class Outcome {
  Returned,  ///< DoorExit "N": the caller goes back to the board
  Aborted,   ///< the carrier-loss road
  Error,     ///< ErrorExit: DoorError with error_line and error_code
};

/// Which trap takes an unexpected failure at this point of the visit.
enum class ErrorTrap { NewLog, ErrorExit, DirectoryTrap };

struct Visit {
  explicit Visit(Door& door_in) : door(door_in) {}

  Door& door;
  std::string door_dir;  ///< the current directory's full path: KAVEN.LOG, KAVEN.DAT, record files, WORK/SEND
  DoorConfig config;

  int32_t TodayStamp = 0;
  int32_t DatabaseStamp = 0;
  std::vector<std::string> IconList;
  std::string DirSuffix = "_000";
  int DirRetryCount = 0;
  std::string WorkDir;  ///< empty until ScanIcons makes it
  std::string SendDir;
  bool dirs_made = false;  ///< WorkDir and SendDir are this visit's own and exist
  int pair_lock_fd = -1;   ///< while they are: the lock that tells other visits so (see visit_dirs.h)

  CallerRecords records;  ///< the caller's record file, as found or added at start-up
  int restarts = 0;       ///< how often an invalid answer started the visit again

  int TestCount = 0;
  std::string TerminalProgram;
  std::string TerminalVendor;
  std::string TerminalVersion;

  int IconIndex = 0;
  int FoundCount = 0;
  int MissingCount = 0;
  bool keep_queries_ahead = true;  ///< false: the icon check asks one query at a time throughout (for comparisons)
  bool answers_file_queries = true;  ///< false once the icon check found that the terminal never answers them
  /// From KAVEN.VER, read by the icon check: the day KVMAINT first saw each redrawn icon's current version.
  std::map<std::string, int32_t> IconChangeDates;
  /// The icons KAVEN.VER records a version of: KVMAINT has seen them, and any change of theirs has a date above.
  std::set<std::string> IconsVersioned;
  /// Icons the caller holds in another version than the board's: copied to WorkDir with the missing ones, and
  /// replaced rather than resumed by Auto-Install.
  std::set<std::string> ChangedIcons;

  /// An icon the caller lacks did not reach the caller (it could not be copied, the archiver or a Zmodem send failed,
  /// or the terminal does not hold it after its transfer): FinishVisit does not stamp the caller, so the next visit
  /// offers the icons again.
  bool delivery_failed = false;
  /// The board itself lacks an icon KAVEN.DAT lists (its file is gone, or its name is unusable; the log tells the
  /// sysop to run KVMAINT): the caller is told so in place of "You have all necessary icons.", and is not stamped, so
  /// the next visit offers it once the board has it again.
  bool board_lacks_icons = false;

  ErrorTrap armed_trap = ErrorTrap::NewLog;
  Outcome outcome = Outcome::Returned;
  int error_line = 0;
  int error_code = 0;
  std::string error_message;
};

/// DoorSend's style for a line of text in colour fg, ended by a line end.
SendStyle TextLine(int fg);

/// Appends one event to KAVEN.LOG. False on failure, with visit.error_message set; the caller then returns
/// Step::ErrorExit.
bool LogEvent(Visit& visit, const std::vector<std::string>& texts, bool with_separator = false);

/// Flushes the visit's log lines to the disk, so that no power cut keeps what is saved after them (the caller's
/// stamp) without them. On failure it sets the visit's error, as LogEvent does, and returns false.
bool FlushLog(Visit& visit);

/// Records an unexpected failure for ErrorExit (error_code as the BASIC run-time error number) and returns
/// Step::ErrorExit.
Step FailVisit(Visit& visit, int error_code, std::string message);

// The BASIC run-time error numbers ErrorExit reports through DoorError.
constexpr int kErrorSubscriptRange = 9;  ///< a table is full
constexpr int kErrorFileNotFound = 53;
constexpr int kErrorDeviceIo = 57;
constexpr int kErrorPastEnd = 62;  ///< input past end of file
constexpr int kErrorBadFileName = 64;
constexpr int kErrorPathAccess = 75;
constexpr int kErrorPathNotFound = 76;
