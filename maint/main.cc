// KVMAINT: brings KAVEN.DAT in the current directory into line with the icon files on disk.
#include <clocale>

#include <unistd.h>

#include "common/date_stamp.h"
#include "maint/maint_console.h"
#include "maint/maint_run.h"

int main() {
  setlocale(LC_CTYPE, "");  // the console writes UTF-8 glyphs only where the locale says so
  const auto console = MakeStdioConsole(STDOUT_FILENO, STDERR_FILENO);
  RunMaintenance(".", DateStampOf(LocalNow().date), console.get());
  return 0;  // success or failure is told on the console and in the log
}
