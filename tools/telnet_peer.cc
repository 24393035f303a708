// The caller's side of a telnet connection.
#include "tools/telnet_peer.h"

#include "door/door-toolkit/telnet.h"

namespace {

using namespace telnet;

// Decodes the door's telnet stream one byte at a time, separating terminal data from negotiation,
// and encodes the terminal's bytes for the way back. FromDoor keeps its parse state between calls,
// so a command may be split across reads, and hands each complete negotiation to OnOption.
// OnOption tracks what is in force and what is still awaiting an answer for each side, and from
// that sets the binary flags that decide how CR is treated in both directions.
const char* VerbName(unsigned char verb) {
  switch (verb) {
    case kWill: return "WILL";
    case kWont: return "WONT";
    case kDo: return "DO";
    default: return "DONT";
  }
}

std::string OptionName(unsigned char option) {
  switch (option) {
    case kBinary: return "BINARY";
    case kEcho: return "ECHO";
    case kSga: return "SGA";
    case kTtype: return "TTYPE";
    case kNaws: return "NAWS";
    case kLinemode: return "LINEMODE";
    default: return std::to_string(option);
  }
}

void Send(unsigned char verb, unsigned char option, std::string* out) {
  *out += static_cast<char>(kIac);
  *out += static_cast<char>(verb);
  *out += static_cast<char>(option);
}

}  // namespace

TelnetPeer::TelnetPeer(TelnetPeerOptions options) : options_(std::move(options)), asks_left_(options_.asks_again) {
  // Behind a board OnOption is never called, so these stay true and a CR gets no special
  // treatment.
  if (options_.behind_board) door_binary_ = own_binary_ = true;
  // What the opening asks for, so that its answers are known as answers.
  const std::string& opening = options_.opening;
  for (size_t i = 0; i + 2 < opening.size(); ++i) {
    if (static_cast<unsigned char>(opening[i]) != kIac) continue;
    const auto verb = static_cast<unsigned char>(opening[i + 1]);
    const auto option = static_cast<unsigned char>(opening[i + 2]);
    if (verb == kWill) own_asked_[option] = true;
    if (verb == kDo) door_asked_[option] = true;
  }
}

void TelnetPeer::FromDoor(std::string_view wire, std::string* data, std::string* answers) {
  for (const char c : wire) {
    const auto byte = static_cast<unsigned char>(c);
    switch (parse_) {
      case Parse::Data:
        // Outside binary mode the NUL after a CR is padding and is dropped; an LF is kept as data,
        // and any other byte counts the CR as bare and is then handled as usual.
        if (after_cr_ && !door_binary_) {
          after_cr_ = false;
          if (byte == 0) break;
          if (byte != '\n') ++bare_crs_;
        }
        if (byte == kIac) {
          parse_ = Parse::Command;
          break;
        }
        *data += c;
        after_cr_ = byte == '\r';
        break;
      case Parse::Command:
        // WILL, WONT, DO and DONT are followed by an option byte; a doubled 0xFF is one data byte,
        // and other two-byte commands end here without effect.
        parse_ = byte == kSb ? Parse::Sub : byte >= kWill && byte != kIac ? Parse::Option : Parse::Data;
        verb_ = byte;
        if (byte == kIac) *data += c;
        break;
      case Parse::Option:
        parse_ = Parse::Data;
        if (!options_.behind_board) OnOption(verb_, byte, answers);
        break;
      case Parse::Sub:
        if (byte == kIac) parse_ = Parse::SubCommand;
        break;
      case Parse::SubCommand:
        // Only IAC SE ends a subnegotiation; its content is discarded, and a doubled 0xFF inside
        // it does not end it.
        parse_ = byte == kSe ? Parse::Data : Parse::Sub;
        break;
    }
  }
}

void TelnetPeer::OnOption(unsigned char verb, unsigned char option, std::string* answers) {
  commands_.push_back(std::string(VerbName(verb)) + " " + OptionName(option));
  // WILL and WONT speak of the door's own side, DO and DONT of the peer's, so one body serves both
  // with the matching sets and replies.
  const bool door_side = verb == kWill || verb == kWont;
  std::bitset<256>& on = door_side ? door_on_ : own_on_;
  std::bitset<256>& asked = door_side ? door_asked_ : own_asked_;
  const unsigned char agree = door_side ? kDo : kWill;
  const unsigned char refuse = door_side ? kDont : kWont;
  if (verb == kWill || verb == kDo) {
    const bool acceptable = option == kBinary ? options_.accepts_binary
                                              : option == kSga || (door_side && option == kEcho);
    if (on[option]) {
      // Already in force: nothing to say.
    } else if (asked[option]) {
      on[option] = true;
    } else if (acceptable) {
      on[option] = true;
      Send(agree, option, answers);
    } else {
      Send(refuse, option, answers);
    }
    asked[option] = false;
  } else if (asked[option]) {
    // With asks_again at 1, the first refusal sends the request again and keeps it pending; the
    // second clears it silently.
    asked[option] = asks_left_ > 0;
    if (asks_left_ > 0) {
      --asks_left_;
      Send(agree, option, answers);  // refused, and asked for again
    }
  } else if (on[option]) {
    on[option] = false;
    Send(refuse, option, answers);
  }
  door_binary_ = door_on_[kBinary];
  own_binary_ = own_on_[kBinary];
}

std::string TelnetPeer::ToDoor(std::string_view data) const {
  if (options_.behind_board) return std::string(data);
  std::string wire;
  for (size_t i = 0; i < data.size(); ++i) {
    wire += data[i];
    if (static_cast<unsigned char>(data[i]) == kIac) wire += data[i];
    // A CR at the end of data counts as alone, so a CR LF pair must arrive in one call; split in
    // two it would become CR NUL LF.
    if (data[i] == '\r' && !own_binary_ && (i + 1 == data.size() || data[i + 1] != '\n')) wire += '\0';
  }
  return wire;
}
