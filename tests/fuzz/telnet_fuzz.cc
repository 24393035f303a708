// The telnet layer, fed the line in pieces cut where the input says: whatever the caller's side sends, the door's
// answers stay bounded (no negotiation loop), and the door's own data reaches a telnet peer as it went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "door/door-toolkit/telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return -1;
  const TelnetMode mode = data[0] % 3 == 0 ? TelnetMode::Off : data[0] % 3 == 1 ? TelnetMode::Out : TelnetMode::Full;
  const size_t piece = 1 + data[1] % 16;
  std::string_view wire(reinterpret_cast<const char*>(data) + 2, size - 2);
  TelnetFilter door(mode);
  std::string replies, caller_data;
  door.Open(&replies);
  const size_t opening = replies.size();
  while (!wire.empty()) {
    const size_t n = wire.size() < piece ? wire.size() : piece;
    door.Decode(wire.substr(0, n), &caller_data, &replies);
    wire.remove_prefix(n);
    if (door.BinaryPending() && data[1] & 0x80) door.GiveUpBinary();
  }
  // An answer is three bytes and answers a command of at least three: nothing the caller sends can make the door
  // talk more than it was talked to.
  if (replies.size() - opening > size - 2) abort();
  if (caller_data.size() > size - 2) abort();

  // What the door sends, read by a caller's telnet that has agreed nothing, is what the door meant to send.
  std::string wire_out;
  door.Encode(caller_data, &wire_out);
  if (mode == TelnetMode::Off && wire_out != caller_data) abort();
  if (mode == TelnetMode::Full && !door.BinaryOut()) {
    TelnetFilter caller(TelnetMode::Full);
    std::string read_back, caller_replies;
    caller.Decode(wire_out, &read_back, &caller_replies);
    if (read_back != caller_data) abort();
  }
  return 0;
}
