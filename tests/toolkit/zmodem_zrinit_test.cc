// The terminal's ZRINIT reaches sz asking for escaped control characters; every other byte is untouched.
#include "door/door-toolkit/zmodem_zrinit.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// RIPterm 1.54's ZRINIT after a block-transfer request: CANFDX, CANOVIO, CANBRK and CANFC32, no ESCCTL.
const std::string kRiptermZrinit = "**\x18" "B0100000027fed4\r\n\x11";
const std::string kWithEscctl = "**\x18" "B0100000067b610\r\n\x11";

std::string Filter(const std::string& bytes, size_t split) {
  ZrinitEscapeFilter filter;
  std::string to_sender;
  filter.FromTerminal(bytes.substr(0, split), &to_sender);
  filter.FromTerminal(bytes.substr(split), &to_sender);
  return to_sender;
}

TEST(ZrinitEscapeFilterTest, ZrinitGainsEscctlWithItsCrcMadeAnew) {
  EXPECT_EQ(0xfed4u, Crc16Xmodem(std::string("\x01\0\0\0\x27", 5)));
  const std::string around = "OO" + kRiptermZrinit + "*" + kRiptermZrinit + "x";
  const std::string expected = "OO" + kWithEscctl + "*" + kWithEscctl + "x";
  for (size_t split = 0; split <= around.size(); ++split) {
    SCOPED_TRACE(split);
    EXPECT_EQ(expected, Filter(around, split));
  }
}

TEST(ZrinitEscapeFilterTest, EverythingElsePassesUnchanged) {
  const std::string cases[] = {
      kWithEscctl,                                  // already asks for escaping
      "**\x18" "B0100000027fed5\r\n\x11",           // damaged on the way: sz must see the bad CRC
      "**\x18" "B0900040000b0a1\r\n",               // ZRPOS
      "**\x18" "B03000000000000\r\n",               // ZACK
      std::string("*\x18" "C\x01\0\0\0\x27\xde\xad\xbe\xef", 12),  // a binary header is not rewritten
      "**\x18" "B01000000zzzzzz",                   // not hex
      "\x18\x18\x18\x18\x18\b\b\b\b\b",             // cancel
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(bytes, Filter(bytes, bytes.size() / 2));
  }
}

}  // namespace
