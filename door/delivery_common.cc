// What the steps share besides the terminal exchanges.
#include "door/delivery_common.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/dos_files.h"
#include "common/number_text.h"

// Gives the delivery steps their shared failure handling: work files are deleted by pattern, a
// program's result becomes words for the log, and an undelivered visit is flagged so that
// FinishVisit leaves the caller's stamp alone.
bool DeleteMatchingFiles(const std::string& directory, const std::string& pattern, std::string* err) {
  for (const std::string& name : FindMatchingFilesIn(directory, pattern)) {
    std::error_code ec;
    if (!std::filesystem::remove(directory + "/" + name, ec) && ec) {
      *err = directory + "/" + name + ": cannot delete: " + ec.message();
      return false;
    }
  }
  return true;
}

namespace {

// The PC character set's forms of the UTF-8 characters a program's words may hold (the toolkit's board hints).
std::string InPcCharacterSet(const std::string& text) {
  static constexpr struct {
    const char* utf8;
    char pc;
  } kKnown[] = {{"\xC2\xBD", '\xAB'}, {"\xC2\xBC", '\xAC'}, {"\xC3\xA9", '\x82'}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += text[i++];
      continue;
    }
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    length = std::min(length, text.size() - i);
    char pc = '?';
    for (const auto& known : kKnown) {
      if (text.compare(i, length, known.utf8) == 0) pc = known.pc;
    }
    out += pc;
    i += length;
  }
  return out;
}

}  // namespace

std::string ProgramFailure(const ProgramResult& result) {
  if (!result.ran) return "could not be started (" + InPcCharacterSet(result.error) + ")";
  if (!result.error.empty()) return InPcCharacterSet(result.error);
  if (result.exit_status != 0) return "ended with status" + NumberText(result.exit_status);
  return "";
}

Step DeliveryFailed(Visit& visit, const std::string& log_text) {
  visit.delivery_failed = true;
  if (!LogEvent(visit, {log_text})) return Step::ErrorExit;
  return Step::FinishVisit;
}

bool WriteHeadCopy(const Visit& visit, const std::string& path, std::string* head_path, std::string* err) {
  head_path->clear();
  std::string contents;
  if (!ReadFileStart(path, 2, &contents, err)) return false;
  if (contents.size() < 2) return true;
  const std::string folder = visit.SendDir + "/" + kHeadFolder;
  // The folder is made for the first such file of a visit; the others find it there.
  if (!MakeDirectory(folder) && (errno != EEXIST || !StatusOf(folder).directory)) {
    *err = folder + ": cannot make: " + SystemErrorText(errno);
    return false;
  }
  const std::string head = folder + "/" + std::filesystem::path(path).filename().string();
  if (!WriteFileAtomically(head, contents.substr(0, 1), err)) return false;
  *head_path = head;
  return true;
}
