// Holding back sz's opening until the terminal's ZRINIT.
#include "door/door-toolkit/zmodem_opening.h"

namespace {

constexpr char kXon = 0x11;
// "rz" CR, then the ZRQINIT hex header: "**" ZDLE "B" type "00", four flag bytes and the CRC as twelve hex digits,
// CR and LF (sent with its high bit set).
constexpr std::string_view kOpeningStart = "rz\r**\x18" "B00";
constexpr size_t kHexDigitsEnd = kOpeningStart.size() + 12;
constexpr size_t kOpeningLength = kHexDigitsEnd + 2;
// Any hex header of type ZRINIT; receivers send "**" ZDLE "B01...".
constexpr std::string_view kZrinit = "*\x18" "B01";

bool FitsOpening(size_t index, char c) {
  if (index < kOpeningStart.size()) return c == kOpeningStart[index];
  if (index < kHexDigitsEnd) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  if (index == kHexDigitsEnd) return c == '\r';
  return c == '\n' || c == static_cast<char>('\n' | 0x80);
}

}  // namespace

void ZmodemOpeningFilter::FromSender(std::string_view bytes, std::string* to_terminal, std::string* to_sender) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (state_ == State::Opening && FitsOpening(matched_, c)) {
      held_ += c;
      if (++matched_ == kOpeningLength) {
        // The header is out, so the sender is listening now.
        state_ = State::AfterHeader;
        if (zrinit_seen_) held_.clear();
        to_sender->append(from_terminal_);
        from_terminal_.clear();
      }
    } else if (state_ == State::AfterHeader && c == kXon) {
      if (!zrinit_seen_) held_ += c;
      state_ = State::AfterXon;
    } else {
      // Anything but the opening means the sender is past it: what was held back goes first, unless the terminal's
      // ZRINIT made it unnecessary.
      if (state_ != State::PassThrough) Release(to_terminal, to_sender);
      to_terminal->append(bytes.substr(i));
      return;
    }
  }
}

void ZmodemOpeningFilter::FromTerminal(std::string_view bytes, std::string* to_sender) {
  for (size_t i = 0; i < bytes.size() && !zrinit_seen_; ++i) {
    if (bytes[i] == kZrinit[zrinit_matched_]) {
      if (++zrinit_matched_ == kZrinit.size()) zrinit_seen_ = true;
    } else {
      zrinit_matched_ = bytes[i] == '*' ? 1 : 0;
    }
  }
  if (state_ == State::Opening) {
    from_terminal_.append(bytes);
    return;
  }
  if (zrinit_seen_) held_.clear();
  to_sender->append(bytes);
}

void ZmodemOpeningFilter::Release(std::string* to_terminal, std::string* to_sender) {
  to_terminal->append(held_);
  held_.clear();
  to_sender->append(from_terminal_);
  from_terminal_.clear();
  state_ = State::PassThrough;
}
