// The telnet filter on its own: negotiation, input parsing across reads, and output escaping.
#include "door/door-toolkit/telnet.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace telnet;

// Built from three separate chars so that BINARY, whose option code is 0, does not cut the string
// short.
std::string Cmd(unsigned char verb, unsigned char option) {
  return {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}
// The payload goes in unchanged. A test that wants an 0xFF inside a subnegotiation has to double
// it itself, or the filter will see the start of a command.
std::string Sub(unsigned char option, const std::string& payload) {
  return std::string{static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(option)} + payload +
         std::string{static_cast<char>(kIac), static_cast<char>(kSe)};
}

// These are compared byte for byte with what Open writes, so the order matters.
const std::string kOffers = Cmd(kWill, kSga) + Cmd(kWill, kEcho) + Cmd(kWill, kBinary) + Cmd(kDo, kBinary);

// Both strings grow over several Decode calls, so the result of a wire cut into pieces can be
// compared with that of the whole.
struct Decoded {
  std::string data;
  std::string replies;
};

/// A fresh connection after its offers, fed first then wire in pieces cut at the given points.
Decoded Feed(const std::string& first, const std::string& wire, size_t cut_a, size_t cut_b) {
  TelnetFilter filter(TelnetMode::Full);
  std::string offers;
  filter.Open(&offers);
  Decoded out;
  // Goes in uncut, with its data and replies collected too. It brings the filter into a known
  // state, such as binary input agreed, before the cuts begin.
  filter.Decode(first, &out.data, &out.replies);
  filter.Decode(wire.substr(0, cut_a), &out.data, &out.replies);
  filter.Decode(wire.substr(cut_a, cut_b - cut_a), &out.data, &out.replies);
  filter.Decode(wire.substr(cut_b), &out.data, &out.replies);
  return out;
}

/// Decodes wire cut into three pieces at every pair of points, and byte by byte; all must agree with expected.
void ExpectDecodedAnyCut(const std::string& first, const std::string& wire, const Decoded& expected) {
  // Covers each pair a <= b, empty pieces included: a wire of 3 bytes gives 4 + 3 + 2 + 1 = 10
  // ways. Every cut gets a new filter, so no state leaks from one to the next. A failed ASSERT
  // leaves this helper but not the test that called it.
  for (size_t a = 0; a <= wire.size(); ++a) {
    for (size_t b = a; b <= wire.size(); ++b) {
      const Decoded got = Feed(first, wire, a, b);
      ASSERT_EQ(expected.data, got.data) << "cut at " << a << " and " << b;
      ASSERT_EQ(expected.replies, got.replies) << "cut at " << a << " and " << b;
    }
  }
}

TEST(TelnetFilterTest, NegotiatesWithAPeerAskingForEveryCommonOption) {
  TelnetFilter filter(TelnetMode::Full);
  std::string offers;
  filter.Open(&offers);
  EXPECT_EQ(kOffers, offers);
  // The wait covers both directions: the door's WILL BINARY and its DO BINARY each need an answer.
  EXPECT_TRUE(filter.BinaryPending());

  // A terminal's first words: its answers to the offers, then requests of its own with their subnegotiations.
  const std::string peer = Cmd(kDo, kSga) + Cmd(kDo, kEcho) + Cmd(kDo, kBinary) + Cmd(kWill, kBinary) + "a" +
                           Cmd(kWill, kSga) + Cmd(kWill, kEcho) + Cmd(kWill, kNaws) +
                           Sub(kNaws, std::string("\0\x50\0\x19", 4)) + "b" + Cmd(kWill, kTtype) +
                           Sub(kTtype, std::string("\0ANSI", 5)) + Cmd(kWill, kLinemode) +
                           Sub(kLinemode, std::string("\x01\x03", 2)) + Cmd(kDo, kLinemode) + Cmd(kDo, kNaws) + "c";
  // The first four commands answer the door's offers and get no reply. Of the terminal's own
  // requests just WILL SGA is accepted, with DO. Each other WILL gets DONT and each DO for an
  // option that was not offered gets WONT, in the order they came.
  const Decoded expected{"abc", Cmd(kDo, kSga) + Cmd(kDont, kEcho) + Cmd(kDont, kNaws) + Cmd(kDont, kTtype) +
                                    Cmd(kDont, kLinemode) + Cmd(kWont, kLinemode) + Cmd(kWont, kNaws)};
  Decoded got;
  filter.Decode(peer, &got.data, &got.replies);
  EXPECT_EQ(expected.data, got.data);
  EXPECT_EQ(expected.replies, got.replies);
  EXPECT_TRUE(filter.BinaryIn());
  EXPECT_TRUE(filter.BinaryOut());
  EXPECT_FALSE(filter.BinaryPending());
  // The same wire again in pieces, because a read can end inside a command, a subnegotiation or
  // its closing IAC SE.
  ExpectDecodedAnyCut("", peer, expected);

  // The same requests again are answered by nothing: what is in force is not acknowledged, a refusal is made once.
  Decoded again;
  filter.Decode(peer, &again.data, &again.replies);
  EXPECT_EQ("abc", again.data);
  EXPECT_EQ("", again.replies);
}

TEST(TelnetFilterTest, InputLosesEveryCommandAndKeepsTheCallersBytes) {
  const std::string binary_in = Cmd(kWill, kBinary);
  // Wires holding a NUL are built with an explicit length, since a plain literal would end there.
  // For example "y\r\0n\r\0" is 6 bytes and decodes to the 4 bytes of "y\rn\r".
  struct Case {
    const char* what;
    std::string first;  ///< what came before, to set the caller's BINARY
    std::string wire;
    std::string data;
    std::string replies;
  } cases[] = {
      {"IAC IAC is one data 0xFF", "", "y\xff\xffz\xff\xff", "y\xffz\xff", ""},
      {"CR NUL is a bare CR while the caller is not binary", "", std::string("y\r\0n\r\0", 6), "y\rn\r", ""},
      {"CR LF stays for the door's Enter", "", "y\r\n", "y\r\n", ""},
      {"a NUL after CR is data once the caller is binary", binary_in, std::string("y\r\0", 3),
       std::string("y\r\0", 3), ""},
      {"a NUL elsewhere is data", "", std::string("\0y", 2), std::string("\0y", 2), ""},
      {"NOP, GA, AYT and a stray SE carry nothing", "", "a\xff\xf1" "b\xff\xf9" "c\xff\xf6" "d\xff\xf0", "abcd", ""},
      {"a subnegotiation is skipped whole, IAC IAC and CR inside it too", "",
       "a" + Sub(kTtype, std::string("\0x\xff\xff\r\0y", 7)) + "b", "ab", ""},
      {"a subnegotiation without its end stops at the next command", "", std::string("a\xff\xfa\x1f\0P", 6) + Cmd(kWill, kNaws) + "b",
       "ab", Cmd(kDont, kNaws)},
      {"a command between CR and its NUL", "", std::string("y\r\xff\xf1\0", 5), "y\r", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cutting everywhere also separates a CR from its NUL, so the filter must remember the CR from
    // one call to the next, even with a NOP between them.
    ExpectDecodedAnyCut(c.first, c.wire, {c.data, c.replies});
  }
}

TEST(TelnetFilterTest, RefusedOffersAndUnansweredOnesEndTheWaitForBinary) {
  TelnetFilter filter(TelnetMode::Full);
  std::string offers;
  filter.Open(&offers);
  Decoded got;
  // This answers the door's WILL BINARY and so settles the output direction alone.
  filter.Decode(Cmd(kDont, kBinary), &got.data, &got.replies);
  EXPECT_FALSE(filter.BinaryOut());
  EXPECT_TRUE(filter.BinaryPending());  // the caller's own BINARY is still unanswered
  filter.GiveUpBinary();
  EXPECT_FALSE(filter.BinaryPending());
  // Giving up on an answer leaves the caller's input as not binary: silence is not taken for
  // consent here.
  EXPECT_FALSE(filter.BinaryIn());
  EXPECT_EQ("", got.replies);

  // Some terminals ask again just before a download: agreed then, and answered.
  filter.Decode(Cmd(kDo, kBinary) + Cmd(kWill, kBinary), &got.data, &got.replies);
  // Neither direction was in force, so both requests change something and each is acknowledged: DO
  // with WILL, WILL with DO.
  EXPECT_EQ(Cmd(kWill, kBinary) + Cmd(kDo, kBinary), got.replies);
  EXPECT_TRUE(filter.BinaryOut());
  EXPECT_TRUE(filter.BinaryIn());

  // And switched off again, acknowledged once.
  got.replies.clear();
  // The first DONT changes the state and gets its WONT. The second finds output already off and
  // gets nothing.
  filter.Decode(Cmd(kDont, kBinary) + Cmd(kDont, kBinary), &got.data, &got.replies);
  EXPECT_EQ(Cmd(kWont, kBinary), got.replies);
  EXPECT_FALSE(filter.BinaryOut());
}

TEST(TelnetFilterTest, OutputEscaping) {
  struct Case {
    const char* what;
    TelnetMode mode;
    bool binary;  ///< the caller agreed BINARY for the door's output
    std::string data;
    std::string wire;
  } cases[] = {
      {"full: 0xFF doubled, a lone CR gets its NUL, CR LF stays", TelnetMode::Full, false, "\xff" "a\rb\r\n\r",
       std::string("\xff\xff" "a\r\0b\r\n\r\0", 10)},
      {"full and binary: only 0xFF doubled", TelnetMode::Full, true, "\xff\r\xff", "\xff\xff\r\xff\xff"},
      {"out: only 0xFF doubled", TelnetMode::Out, false, "\xff\r\n\r\xff", "\xff\xff\r\n\r\xff\xff"},
      {"off: as it is", TelnetMode::Off, false, "\xff\r\xff", "\xff\r\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TelnetFilter filter(c.mode);
    std::string offers, data, replies;
    filter.Open(&offers);
    // Agreement comes in as input, the way it would from a caller, because the filter learns about
    // BINARY by decoding.
    if (c.binary) filter.Decode(Cmd(kDo, kBinary), &data, &replies);
    std::string wire;
    // In the first case 7 bytes become 10: one more for the 0xFF and one NUL for each of the two
    // lone CRs. The last CR ends the data and gets its NUL at once, without waiting to see whether
    // an LF comes in a later call.
    filter.Encode(c.data, &wire);
    EXPECT_EQ(c.wire, wire);
  }
}

TEST(TelnetFilterTest, OutModeOffersNothingAndLeavesInputAsItIs) {
  TelnetFilter filter(TelnetMode::Out);
  std::string offers, data, replies;
  filter.Open(&offers);
  // Holds the three things that Full mode would change: a doubled 0xFF, a command and a CR NUL.
  // All 7 bytes must come out untouched.
  const std::string input = "\xff\xff" + Cmd(kDo, kBinary) + std::string("\r\0", 2);
  filter.Decode(input, &data, &replies);
  EXPECT_EQ("", offers);
  EXPECT_EQ(input, data);
  EXPECT_EQ("", replies);
  // Nothing was offered, so there is no answer for a transfer to wait for.
  EXPECT_FALSE(filter.BinaryPending());
}

}  // namespace
