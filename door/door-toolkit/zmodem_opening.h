// Holding back sz's opening ("rz" CR and its ZRQINIT header) until the terminal has announced its own receiver.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Sits in both directions of a relay after a block-transfer request. A terminal that starts its receiver on the
/// request answers an unasked-for ZRQINIT with a second ZRINIT and loses the sender's ZFILE, so the sender's opening
/// is held back while the terminal's ZRINIT is awaited; with the ZRINIT in, the opening is dropped. Every other byte
/// passes unchanged and in order.
struct ZmodemOpeningFilter {
  /// Bytes from the sender: appends to *to_terminal what may go out now.
  void FromSender(std::string_view bytes, std::string* to_terminal);
  /// Bytes from the terminal (they go on to the sender unchanged): watched for its ZRINIT header.
  void FromTerminal(std::string_view bytes);
  /// The terminal stayed silent: appends what was held back to *to_terminal and lets everything pass from now on.
  void Release(std::string* to_terminal);
  /// True while the terminal's ZRINIT is awaited and the sender's opening may still be held back.
  bool Waiting() const { return !zrinit_seen_ && state_ != State::PassThrough; }

 private:
  enum class State { Opening, AfterHeader, AfterXon, PassThrough };
  void PassFrom(size_t index, std::string_view bytes, std::string* to_terminal);

  State state_ = State::Opening;
  size_t matched_ = 0;   ///< bytes of the opening matched so far
  std::string held_;     ///< those bytes, in case they must go out after all
  bool zrinit_seen_ = false;
  size_t zrinit_matched_ = 0;
};
