// Telnet on the caller's line as a pure filter: bytes read off the line in, the caller's data and the answers owed
// out; the door's data in, the bytes for the line out.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

/// Who speaks telnet on the line (the sysop's --telnet).
enum class TelnetMode {
  Off,   ///< nobody, or the board does it all: bytes pass as they are
  Out,   ///< the board parses the caller's telnet but does not escape the door's output: 0xFF is doubled on output
  Full,  ///< the line is the caller's raw telnet connection: both ways, with option negotiation
};

namespace telnet {
constexpr unsigned char kSe = 240;
constexpr unsigned char kSb = 250;
constexpr unsigned char kWill = 251;
constexpr unsigned char kWont = 252;
constexpr unsigned char kDo = 253;
constexpr unsigned char kDont = 254;
constexpr unsigned char kIac = 255;

constexpr unsigned char kBinary = 0;
constexpr unsigned char kEcho = 1;
constexpr unsigned char kSga = 3;
constexpr unsigned char kTtype = 24;
constexpr unsigned char kNaws = 31;
constexpr unsigned char kLinemode = 34;
}  // namespace telnet

/// One connection's telnet state. In Full mode the door offers WILL SGA, WILL ECHO (it echoes itself) and BINARY both
/// ways, accepts those (and the caller's SGA), and refuses every other option once; a request for a state already in
/// force is not answered, so two sides can never answer each other in a loop. Input loses its commands and
/// subnegotiations (even across reads), IAC IAC becomes 0xFF, and while the caller's BINARY is off the NUL of CR NUL
/// goes. Output has every 0xFF doubled, and while the door's BINARY is off every CR not followed by LF is followed by
/// NUL.
struct TelnetFilter {
  explicit TelnetFilter(TelnetMode mode) : mode_(mode) {}

  /// Appends the door's offers (Full mode only) to *replies; called once, when the line opens.
  void Open(std::string* replies);

  /// Bytes read off the line: appends the caller's data to *data and the answers owed to *replies, which go to the
  /// line as they are (never through Encode).
  void Decode(std::string_view wire, std::string* data, std::string* replies);

  /// The door's data: appends its form on the line to *wire.
  void Encode(std::string_view data, std::string* wire) const;

  /// True while an offer of BINARY, either way, awaits its answer.
  bool BinaryPending() const;
  /// An offer of BINARY still unanswered counts as refused; nothing is sent.
  void GiveUpBinary();
  /// BINARY agreed for what the door sends / for what the caller sends.
  bool BinaryOut() const { return us_[telnet::kBinary] == State::Yes; }
  bool BinaryIn() const { return him_[telnet::kBinary] == State::Yes; }

 private:
  enum class State : uint8_t { No, Yes, Asked };
  enum class Parse : uint8_t { Data, Command, Option, Sub, SubCommand };

  /// The byte after an IAC.
  void OnCommand(unsigned char byte, std::string* data);
  void OnOption(unsigned char verb, unsigned char option, std::string* replies);

  TelnetMode mode_;
  State us_[256] = {};   ///< options on the door's side
  State him_[256] = {};  ///< options on the caller's side
  std::bitset<256> refused_us_;   ///< a DO for it was refused already
  std::bitset<256> refused_him_;  ///< a WILL for it was refused already
  Parse parse_ = Parse::Data;
  unsigned char verb_ = 0;  ///< WILL, WONT, DO or DONT awaiting its option
  bool after_cr_ = false;   ///< the last data byte was CR
};
