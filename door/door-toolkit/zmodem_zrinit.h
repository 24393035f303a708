// Keeping ZSINIT off the line: the terminal's ZRINIT headers ask for escaped control characters on their way to sz.
#pragma once

#include <string>
#include <string_view>

/// Sits in the terminal-to-sender direction of a relay for a whole session. sz escapes every control character
/// (links that turn LF into CR LF need that), and it tells a receiver so with ZSINIT unless the receiver's ZRINIT
/// already asks for it (ESCCTL). RIPterm 1.54 never acknowledges a ZSINIT: it answers with ZRINIT again until sz gives
/// up. So every well-formed hex ZRINIT whose ESCCTL flag is clear gets it set, with its CRC made anew; sz then escapes
/// as before and has nothing left to announce. Any receiver decodes escaped data. Every other byte passes unchanged
/// and in order; a header split across reads is held until it is whole or turns out to be something else.
struct ZrinitEscapeFilter {
  /// Appends what the sender may have now to *to_sender.
  void FromTerminal(std::string_view bytes, std::string* to_sender);

 private:
  std::string held_;  ///< the start of what may be a ZRINIT header
};

/// CRC-16/XMODEM (polynomial 0x1021, initial value 0), as Zmodem's hex and 16-bit binary headers carry it.
unsigned Crc16Xmodem(std::string_view bytes);
