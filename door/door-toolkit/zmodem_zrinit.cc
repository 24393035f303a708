// Setting ESCCTL in the terminal's ZRINIT headers.
#include "door/door-toolkit/zmodem_zrinit.h"

#include <cstdio>

namespace {

// "*" ZDLE "B" then the type "01" (ZRINIT): a hex header, whose four flag bytes and CRC follow as twelve hex digits.
constexpr std::string_view kZrinitStart = "*\x18" "B01";
constexpr size_t kHeaderLength = kZrinitStart.size() + 12;
constexpr size_t kFlagsZf0 = kZrinitStart.size() + 6;  // ZF0 is the fourth flag byte
constexpr unsigned kEscctl = 0x40;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Fits(size_t index, char c) {
  return index < kZrinitStart.size() ? c == kZrinitStart[index] : HexValue(c) >= 0;
}

unsigned HexByte(std::string_view header, size_t at) {
  return static_cast<unsigned>(HexValue(header[at]) * 16 + HexValue(header[at + 1]));
}

std::string HexText(unsigned value, int digits) {
  char text[8];
  std::snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

// The header with ESCCTL set, when it is a sound ZRINIT without it; otherwise unchanged.
std::string WithEscctl(const std::string& header) {
  std::string type_and_flags;
  for (size_t at = kZrinitStart.size() - 2; at < kZrinitStart.size() + 8; at += 2) {
    type_and_flags += static_cast<char>(HexByte(header, at));
  }
  const unsigned crc = HexByte(header, kZrinitStart.size() + 8) << 8 | HexByte(header, kZrinitStart.size() + 10);
  const unsigned zf0 = HexByte(header, kFlagsZf0);
  // A header damaged on the way is left for sz to reject.
  if (Crc16Xmodem(type_and_flags) != crc || (zf0 & kEscctl) != 0) return header;
  type_and_flags.back() = static_cast<char>(zf0 | kEscctl);
  std::string rewritten = header.substr(0, kFlagsZf0) + HexText(zf0 | kEscctl, 2);
  return rewritten + HexText(Crc16Xmodem(type_and_flags), 4);
}

}  // namespace

unsigned Crc16Xmodem(std::string_view bytes) {
  unsigned crc = 0;
  for (const unsigned char byte : bytes) {
    crc ^= static_cast<unsigned>(byte) << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1 ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc;
}

void ZrinitEscapeFilter::FromTerminal(std::string_view bytes, std::string* to_sender) {
  for (const char c : bytes) {
    if (Fits(held_.size(), c)) {
      held_ += c;
      if (held_.size() == kHeaderLength) {
        to_sender->append(WithEscctl(held_));
        held_.clear();
      }
      continue;
    }
    // Not a ZRINIT after all; this byte may begin the next one.
    to_sender->append(held_);
    held_.clear();
    if (Fits(0, c)) {
      held_ += c;
    } else {
      *to_sender += c;
    }
  }
}
