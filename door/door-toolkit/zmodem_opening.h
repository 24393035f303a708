// Holding back sz's opening ("rz" CR and its ZRQINIT header) until the terminal has announced its own receiver.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Sits in both directions of a relay after a block-transfer request. A terminal that starts its receiver on the
/// request answers an unasked-for ZRQINIT with a second ZRINIT and loses the sender's ZFILE, so the sender's opening
/// is held back while the terminal's ZRINIT is awaited; with the ZRINIT in, the opening is dropped. sz throws away
/// what it has received until it sends its ZRQINIT, so the terminal's bytes wait for that header. Every other byte
/// passes unchanged and in order.
struct ZmodemOpeningFilter {
  /// Bytes from the sender: appends what may go on now to *to_terminal (and the terminal's bytes it frees to
  /// *to_sender).
  void FromSender(std::string_view bytes, std::string* to_terminal, std::string* to_sender);
  /// Bytes from the terminal, watched for its ZRINIT header: appends what the sender may have now to *to_sender.
  void FromTerminal(std::string_view bytes, std::string* to_sender);
  /// The terminal stayed silent: everything held back goes out, and everything passes from now on.
  void Release(std::string* to_terminal, std::string* to_sender);
  /// True while the terminal's ZRINIT is awaited and the sender's opening may still be held back.
  bool Waiting() const { return !zrinit_seen_ && state_ != State::PassThrough; }

 private:
  enum class State { Opening, AfterHeader, AfterXon, PassThrough };

  State state_ = State::Opening;
  size_t matched_ = 0;        ///< bytes of the opening matched so far
  std::string held_;          ///< those bytes, in case they must go out after all
  std::string from_terminal_;  ///< the terminal's bytes while the sender would throw them away
  bool zrinit_seen_ = false;
  size_t zrinit_matched_ = 0;
};
