// Telnet on the caller's line: parsing, escaping and option negotiation.
#include "door/door-toolkit/telnet.h"

namespace {

using namespace telnet;

// What the door does itself: binary data, no go-aheads, and its own echo.
bool DoorMayEnable(unsigned char option) { return option == kBinary || option == kSga || option == kEcho; }
// What the caller may do: binary data and no go-aheads. Never its own echo, or each key would show twice.
bool CallerMayEnable(unsigned char option) { return option == kBinary || option == kSga; }

void Command(unsigned char verb, unsigned char option, std::string* out) {
  *out += static_cast<char>(kIac);
  *out += static_cast<char>(verb);
  *out += static_cast<char>(option);
}

}  // namespace

void TelnetFilter::Open(std::string* replies) {
  if (mode_ != TelnetMode::Full) return;
  for (unsigned char option : {kSga, kEcho, kBinary}) {
    us_[option] = State::Asked;
    Command(kWill, option, replies);
  }
  him_[kBinary] = State::Asked;
  Command(kDo, kBinary, replies);
}

void TelnetFilter::Decode(std::string_view wire, std::string* data, std::string* replies) {
  if (mode_ != TelnetMode::Full) {
    data->append(wire);
    return;
  }
  for (const char c : wire) {
    const auto byte = static_cast<unsigned char>(c);
    switch (parse_) {
      case Parse::Data:
        if (byte == kIac) {
          parse_ = Parse::Command;
          break;
        }
        // CR NUL is a bare CR on a telnet connection that is not binary.
        if (!(byte == 0 && after_cr_ && !BinaryIn())) *data += c;
        after_cr_ = byte == '\r';
        break;
      case Parse::Command:
        OnCommand(byte, data);
        break;
      case Parse::Option:
        OnOption(verb_, byte, replies);
        parse_ = Parse::Data;
        break;
      case Parse::Sub:
        // What the caller tells in a subnegotiation (its window size, its terminal type) is not needed.
        if (byte == kIac) parse_ = Parse::SubCommand;
        break;
      case Parse::SubCommand:
        if (byte == kIac) {
          parse_ = Parse::Sub;  // a 0xFF inside the subnegotiation
        } else if (byte == kSe) {
          parse_ = Parse::Data;
        } else {
          OnCommand(byte, data);  // an unterminated subnegotiation ends at the next command
        }
        break;
    }
  }
}

void TelnetFilter::OnCommand(unsigned char byte, std::string* data) {
  parse_ = Parse::Data;
  if (byte == kIac) {
    *data += static_cast<char>(kIac);
    after_cr_ = false;
  } else if (byte == kSb) {
    parse_ = Parse::Sub;
  } else if (byte >= kWill) {
    verb_ = byte;
    parse_ = Parse::Option;
  }
  // Any other command (NOP, GA, AYT, a break, a stray SE) carries nothing for the door.
}

void TelnetFilter::OnOption(unsigned char verb, unsigned char option, std::string* replies) {
  const bool for_door = verb == kDo || verb == kDont;
  State& state = for_door ? us_[option] : him_[option];
  if (verb == kDo || verb == kWill) {
    if (state == State::Yes) return;
    const bool wanted = for_door ? DoorMayEnable(option) : CallerMayEnable(option);
    if (wanted) {
      if (state == State::No) Command(for_door ? kWill : kDo, option, replies);
      state = State::Yes;
      return;
    }
    // Refused once; a caller that keeps asking gets no more answers, so nothing can go back and forth for ever.
    std::bitset<256>& refused = for_door ? refused_us_ : refused_him_;
    if (!refused[option]) Command(for_door ? kWont : kDont, option, replies);
    refused[option] = true;
    return;
  }
  // WONT or DONT: always to be agreed with, and acknowledged only when it changes what was in force.
  if (state == State::Yes) Command(for_door ? kWont : kDont, option, replies);
  state = State::No;
}

void TelnetFilter::Encode(std::string_view data, std::string* wire) const {
  if (mode_ == TelnetMode::Off) {
    wire->append(data);
    return;
  }
  const bool cr_needs_nul = mode_ == TelnetMode::Full && !BinaryOut();
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    *wire += c;
    if (static_cast<unsigned char>(c) == kIac) {
      *wire += c;
    } else if (c == '\r' && cr_needs_nul && (i + 1 == data.size() || data[i + 1] != '\n')) {
      *wire += '\0';
    }
  }
}

bool TelnetFilter::BinaryPending() const {
  return us_[kBinary] == State::Asked || him_[kBinary] == State::Asked;
}

void TelnetFilter::GiveUpBinary() {
  if (us_[kBinary] == State::Asked) us_[kBinary] = State::No;
  if (him_[kBinary] == State::Asked) him_[kBinary] = State::No;
}
