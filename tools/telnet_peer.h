// The caller's side of a telnet connection, for the simulated caller and the test terminals: it undoes the door's
// escaping, answers its negotiation, and escapes what the caller's terminal sends.
#pragma once

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

struct TelnetPeerOptions {
  bool accepts_binary = true;  ///< agrees to BINARY either way; false refuses it both ways
  /// Sent as it is when the connection starts: the peer's own requests (and subnegotiations).
  std::string opening;
  /// How many times a request of the opening that the door refuses is made again (a peer that would loop).
  int asks_again = 0;
  /// A board between the door and the caller reads the caller's telnet and has agreed BINARY with it: the door's
  /// bytes are still decoded, but nothing is negotiated and the terminal's bytes reach the door as they are.
  bool behind_board = false;
};

class TelnetPeer {
 public:
  explicit TelnetPeer(TelnetPeerOptions options);

  /// What the peer sends when the connection starts.
  const std::string& Opening() const { return options_.opening; }
  /// Bytes from the door: appends the terminal's data to *data and the peer's answers to *answers.
  void FromDoor(std::string_view wire, std::string* data, std::string* answers);
  /// The terminal's bytes as they go to the door: 0xFF doubled, and CR NUL for a lone CR while not binary.
  std::string ToDoor(std::string_view data) const;

  std::vector<std::string> commands_;  ///< each negotiation the door sent, as "WILL BINARY", in order
  int bare_crs_ = 0;  ///< CRs the door sent without LF or NUL after them while its output was not binary
  bool door_binary_ = false;  ///< the door's output is agreed binary
  bool own_binary_ = false;   ///< the terminal's output is agreed binary

 private:
  void OnOption(unsigned char verb, unsigned char option, std::string* answers);

  TelnetPeerOptions options_;
  std::bitset<256> door_on_, door_asked_;  ///< options on the door's side: in force / asked for by the peer
  std::bitset<256> own_on_, own_asked_;    ///< options on the peer's side: in force / offered by the peer
  int asks_left_ = 0;
  enum class Parse { Data, Command, Option, Sub, SubCommand } parse_ = Parse::Data;
  unsigned char verb_ = 0;
  bool after_cr_ = false;
};
