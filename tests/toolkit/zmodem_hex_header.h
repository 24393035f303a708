// A receiver's hex header, as rz sends it, for the Zmodem tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "door/door-toolkit/zmodem_sender.h"

/// The hex header of type with its four data bytes (ZF3 ... ZF0 or the position, lowest byte first).
inline std::string HexWith(int type, const std::array<unsigned char, 4>& data) {
  std::string body(1, static_cast<char>(type));
  body.append(reinterpret_cast<const char*>(data.data()), 4);
  std::string text = "**\x18" "B";
  char digits[5];
  for (const unsigned char c : body) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    text += digits;
  }
  std::snprintf(digits, sizeof digits, "%04x", Crc16Xmodem(body));
  return text + digits + "\r\x8a\x11";
}

/// The hex header of type carrying a position.
inline std::string Hex(int type, uint32_t position = 0) {
  return HexWith(type, {static_cast<unsigned char>(position), static_cast<unsigned char>(position >> 8),
                        static_cast<unsigned char>(position >> 16), static_cast<unsigned char>(position >> 24)});
}
