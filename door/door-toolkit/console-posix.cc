// The sysop's local screen on POSIX: the line itself in a local visit, standard error or nowhere in a remote one.
#include "door/door-toolkit/console.h"

#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/dos_files.h"
#include "door/door-toolkit/line.h"

namespace {

void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

/// True when fd is (or may be) the terminal device `terminal` stands for; /dev/tty is whatever terminal controls us.
bool IsTerminal(int fd, const struct stat& terminal) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const dev_t controlling = makedev(5, 0);
  return st.st_rdev == terminal.st_rdev || st.st_rdev == controlling || terminal.st_rdev == controlling;
}

/// The sysop at the line itself: local text is positioned on the one screen there is.
struct LineConsole : Console {
  explicit LineConsole(Line* line) : line_(line) {}
  void ShowLocal(int row, std::string_view text) override {
    if (row > 0) MoveLocalCursor(row);
    line_->Write(text);
  }
  void MoveLocalCursor(int row) override { line_->Write("\x1b[" + std::to_string(row) + ";1H"); }
  void ShowError(std::string_view text) override {
    line_->Flush();
    WriteStderr(std::string(text) + "\r\n");
  }
  Line* line_;
};

/// A terminal of the sysop's that is not the caller's: local text goes there as plain lines, since the screen is
/// not ours to position on.
struct StderrConsole : Console {
  void ShowLocal(int, std::string_view text) override {
    if (!text.empty()) WriteStderr(std::string(text) + "\r\n");
  }
  void MoveLocalCursor(int) override {}
  void ShowError(std::string_view text) override { WriteStderr(std::string(text) + "\r\n"); }
};

/// No local screen: nothing meant for the sysop may reach the caller.
struct NoConsole : Console {
  void ShowLocal(int, std::string_view) override {}
  void MoveLocalCursor(int) override {}
  void ShowError(std::string_view) override {}
};

}  // namespace

std::unique_ptr<Console> CreatePosixConsole(Line* line, bool local_visit) {
  if (local_visit) return std::make_unique<LineConsole>(line);
  struct stat err;
  if (!isatty(STDERR_FILENO) || fstat(STDERR_FILENO, &err) != 0) return std::make_unique<NoConsole>();
  if (IsTerminal(line->InputFd(), err) || IsTerminal(line->OutputFd(), err)) return std::make_unique<NoConsole>();
  return std::make_unique<StderrConsole>();
}
