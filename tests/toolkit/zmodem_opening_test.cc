// The sender's opening is held back until the terminal's ZRINIT, the terminal's bytes until the sender listens, and
// nothing else is touched.
#include "door/door-toolkit/zmodem_opening.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// What lrzsz's sz writes first, byte for byte, and what it writes once a ZRINIT has come (a ZFILE header).
const std::string kOpening = "rz\r**\x18" "B00000000000000\r\x8a\x11";
const size_t kHeaderEnd = kOpening.size() - 1;  // sz listens from here on; the XON follows
const std::string kZfile("*\x18" "C\x04\0\0\0\0\xde\xad\xbe\xef" "icon.ico", 20);
const std::string kZrinit = "**\x18" "B0100000027fed4\r\x8a\x11";

struct Filtered {
  void Sender(std::string_view bytes) { filter.FromSender(bytes, &to_terminal, &to_sender); }
  void Terminal(std::string_view bytes) { filter.FromTerminal(bytes, &to_sender); }

  ZmodemOpeningFilter filter;
  std::string to_terminal, to_sender;
};

TEST(ZmodemOpeningFilterTest, OpeningNeverReachesATerminalThatAnnouncedItself) {
  const std::string sender = kOpening + kZfile;
  // ZRINITs that come before sz is past its opening: it waits for one there.
  for (size_t zrinit_after = 0; zrinit_after <= kOpening.size(); ++zrinit_after) {
    for (size_t split = 0; split <= sender.size(); ++split) {
      SCOPED_TRACE("ZRINIT after " + std::to_string(zrinit_after) + " bytes, split at " + std::to_string(split));
      Filtered f;
      size_t fed = 0;
      for (const size_t end : {split, sender.size()}) {
        if (fed <= zrinit_after && zrinit_after < end) {
          f.Sender(sender.substr(fed, zrinit_after - fed));
          f.Terminal(kZrinit);
          // sz would throw away a ZRINIT that comes before its header.
          EXPECT_EQ(zrinit_after < kHeaderEnd ? "" : kZrinit, f.to_sender);
          fed = zrinit_after;
        }
        f.Sender(sender.substr(fed, end - fed));
        fed = end;
      }
      EXPECT_EQ(kZfile, f.to_terminal);
      EXPECT_EQ(kZrinit, f.to_sender);
    }
  }
}

TEST(ZmodemOpeningFilterTest, SilentTerminalGetsTheOpeningOnRelease) {
  Filtered f;
  f.Terminal("\r\n");
  f.Sender(kOpening);
  f.Terminal("some text, no header");
  EXPECT_EQ("", f.to_terminal);
  EXPECT_EQ("\r\nsome text, no header", f.to_sender);
  EXPECT_TRUE(f.filter.Waiting());
  f.filter.Release(&f.to_terminal, &f.to_sender);
  EXPECT_FALSE(f.filter.Waiting());
  f.Sender(kOpening);  // sz's second try passes too
  EXPECT_EQ(kOpening + kOpening, f.to_terminal);
}

TEST(ZmodemOpeningFilterTest, TerminalBytesWaitForTheSenderOrTheRelease) {
  Filtered f;
  f.Terminal("typed ahead");
  f.Sender("rz\r**");
  EXPECT_EQ("", f.to_sender);
  f.filter.Release(&f.to_terminal, &f.to_sender);
  EXPECT_EQ("rz\r**", f.to_terminal);
  EXPECT_EQ("typed ahead", f.to_sender);
}

TEST(ZmodemOpeningFilterTest, AnythingButTheOpeningPassesUnchanged) {
  const std::string cases[] = {
      "rz\r*\x18" "C\x04",                     // no hex header after "rz" CR
      "rz\r**\x18" "B01" "0000000000000\r\n",  // a header of another type
      "rz\r**\x18" "B00000000000000\rX",       // broken line end
      kZfile,                                  // no "rz" CR at all
  };
  for (const std::string& sender : cases) {
    for (const bool zrinit_first : {false, true}) {
      SCOPED_TRACE(sender + (zrinit_first ? " after a ZRINIT" : ""));
      Filtered f;
      if (zrinit_first) f.Terminal(kZrinit);
      f.Sender(sender);
      f.Sender(kZfile);
      f.Terminal("more");
      EXPECT_EQ(sender + kZfile, f.to_terminal);
      EXPECT_EQ(zrinit_first ? kZrinit + "more" : "more", f.to_sender);
      EXPECT_FALSE(f.filter.Waiting());
    }
  }
}

TEST(ZmodemOpeningFilterTest, RecognisesZrinitAcrossPiecesOnly) {
  struct Case {
    std::string first, second;
    bool zrinit;
  };
  const Case cases[] = {
      {"**\x18" "B01", "00000027fed4\r\n", true},
      {"*", "*\x18" "B0100000027fed4", true},
      {"xx***\x18", "B01", true},
      {"**\x18" "B0", "0000000000000", false},  // a ZRQINIT echoed back is no ZRINIT
      {"**\x18" "B02", "00000000", false},
      {"*\x18*B01", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + c.second);
    Filtered f;
    f.Sender(kOpening);
    f.Terminal(c.first);
    f.Terminal(c.second);
    EXPECT_EQ(c.zrinit, !f.filter.Waiting());
    EXPECT_EQ(c.first + c.second, f.to_sender);
  }
}

}  // namespace
