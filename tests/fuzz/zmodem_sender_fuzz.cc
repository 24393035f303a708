// Fuzzing the Zmodem sender: arbitrary receiver bytes at arbitrary times, whatever the options and the files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "door/door-toolkit/zmodem_sender.h"

namespace {

struct MemoryFiles : ZmodemFileSource {
  bool Read(size_t index, uint64_t offset, size_t max, std::string* out) override {
    const std::string& file = files[index];
    if (offset > file.size()) return false;
    out->append(file.substr(offset, max));
    return offset + max <= file.size();
  }
  std::vector<std::string> files;
};

}  // namespace

// The input: one byte of options and file sizes, then chunks of a length byte, a time step byte and that many
// receiver bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t setup = data[0];
  MemoryFiles source;
  std::vector<ZmodemFile> files;
  const size_t sizes[] = {0, 1, 1500, 70000};
  for (int i = 0; i < 1 + (setup & 1); ++i) {
    const size_t file_size = sizes[(setup >> (1 + 2 * i)) & 3];
    std::string bytes(file_size, '\0');
    for (size_t b = 0; b < file_size; ++b) bytes[b] = static_cast<char>(b * 31);
    source.files.push_back(bytes);
    files.push_back({"F" + std::to_string(i), file_size});
    files.back().resume_limit = i;  // the second file as a changed icon's whole behind its first byte
  }
  ZmodemSenderOptions options;
  options.open_with_rz = setup & 0x20;
  options.escape_controls = setup & 0x40;
  options.window = setup & 0x80 ? 0 : 4096;
  options.zrinit_deadline_ms = 60'000;
  options.patience_ms = 90'000;
  options.deadline_ms = 600'000;
  int64_t now = 0;
  std::string out;
  ZmodemSender sender(files, &source, options, now, &out);
  size_t at = 1;
  while (at + 2 <= size && !sender.Ended()) {
    const size_t length = data[at];
    now += static_cast<int64_t>(data[at + 1]) * 500;
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    out.clear();
    sender.Receive(std::string_view(reinterpret_cast<const char*>(data + at), take), now, &out);
    at += take;
    sender.Pump(now, 16384, &out);
    if (sender.WakeMs() < now && !sender.Ended()) sender.Pump(now, 16384, &out);
  }
  out.clear();
  sender.Cancel(ZmodemEnd::CallerGone, &out);
  return 0;
}
