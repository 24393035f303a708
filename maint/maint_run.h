// One KVMAINT run: KAVEN.DAT brought into line with the icon files on disk, reported on the console and in the log.
#pragma once

#include <cstdint>
#include <string>

struct MaintConsole;

/// Runs the whole maintenance in directory (the door's directory: KAVEN.CFG, KAVEN.DAT and KAVEN.LOG live there, and
/// a relative `IconDirectory` starts there). today_stamp is the stamp written when icons are added. Every failure
/// ends on its abort path and the finishing lines; the run always returns. True only for a complete run: no abort
/// path taken, and every log line written.
bool RunMaintenance(const std::string& directory, int32_t today_stamp, MaintConsole* console);
