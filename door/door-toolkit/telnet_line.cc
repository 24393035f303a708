// A line that speaks telnet.
#include "door/door-toolkit/telnet_line.h"

#include <utility>

// Puts the telnet filter between the door and a carrier line. Bytes from the carrier are decoded
// into data_, which reads consume through the index data_read_, while writes are encoded and
// handed on unbuffered. Waiting for options fills the same buffer, so keys typed during
// negotiation reach later reads in order.
TelnetLine::TelnetLine(Line* carrier, TelnetMode mode, std::unique_ptr<Line> owned, Clock* clock)
    : owned_(std::move(owned)), carrier_(carrier), clock_(clock), filter_(mode) {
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
  // A wire byte may decode to nothing, so the loop goes on: IAC WILL 0 takes three carrier reads
  // and yields no data.
  while (data_read_ == data_.size()) {
    data_.clear();
    data_read_ = 0;
    char wire;
    const LineRead read = carrier_->ReadByte(deadline_ms, &wire);
    if (read != LineRead::Byte) return read;
    Take(std::string_view(&wire, 1));
    // A caller who sends nothing but negotiation must not keep the wait from ending.
    if (data_.empty() && clock_ && clock_->NowMs() >= deadline_ms) return LineRead::TimedOut;
  }
  *byte = data_[data_read_++];
  return LineRead::Byte;
}

bool TelnetLine::Write(std::string_view bytes) {
  std::string wire;
  filter_.Encode(bytes, &wire);
  return carrier_->Write(wire);
}

std::string TelnetLine::TakeBuffered() {
  Take(carrier_->TakeBuffered());
  return TakeData();
}

std::string TelnetLine::TakeArrived() {
  Take(carrier_->TakeArrived());
  return TakeData();
}

std::string TelnetLine::TakeData() {
  // With "abc" decoded and data_read_ at 1, this takes "bc".
  std::string taken = data_.substr(data_read_);
  data_.clear();
  data_read_ = 0;
  return taken;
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
        // Still true, since the line works without BINARY; only a hang-up gives false.
        return true;
      case LineRead::Hangup:
        return false;
    }
  }
  return true;
}
