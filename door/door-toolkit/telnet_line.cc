// A line that speaks telnet.
#include "door/door-toolkit/telnet_line.h"

#include <utility>

TelnetLine::TelnetLine(Line* carrier, TelnetMode mode, std::unique_ptr<Line> owned)
    : owned_(std::move(owned)), carrier_(carrier), filter_(mode) {
  std::string offers;
  filter_.Open(&offers);
  if (!offers.empty()) carrier_->Write(offers);
}

void TelnetLine::Take(std::string_view wire) {
  std::string replies;
  filter_.Decode(wire, &data_, &replies);
  if (!replies.empty() && carrier_->Write(replies)) carrier_->Flush();
}

LineRead TelnetLine::ReadByte(int64_t deadline_ms, char* byte) {
  while (data_.empty()) {
    char wire;
    const LineRead read = carrier_->ReadByte(deadline_ms, &wire);
    if (read != LineRead::Byte) return read;
    Take(std::string_view(&wire, 1));
  }
  *byte = data_.front();
  data_.erase(0, 1);
  return LineRead::Byte;
}

bool TelnetLine::Write(std::string_view bytes) {
  std::string wire;
  filter_.Encode(bytes, &wire);
  return carrier_->Write(wire);
}

std::string TelnetLine::TakeBuffered() {
  Take(carrier_->TakeBuffered());
  return std::exchange(data_, {});
}

std::string TelnetLine::TakeArrived() {
  Take(carrier_->TakeArrived());
  return std::exchange(data_, {});
}

bool TelnetLine::AwaitOptions(int64_t deadline_ms) {
  while (filter_.BinaryPending()) {
    char wire;
    switch (carrier_->ReadByte(deadline_ms, &wire)) {
      case LineRead::Byte:
        Take(std::string_view(&wire, 1));
        break;
      case LineRead::TimedOut:
        filter_.GiveUpBinary();
        return true;
      case LineRead::Hangup:
        return false;
    }
  }
  return true;
}
