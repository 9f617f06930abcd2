#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pellomar::utf8 {
namespace {

// The edges of each length, and each way a sequence can be ill formed.
TEST(Utf8Test, DecodesOnlyWellFormedSequences) {
  struct Case {
    std::string bytes;
    std::size_t len;
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xe2\x82\xac rest", 3, 0x20AC},  // only the first character is read
      {"\x80", 0, 0},                    // a lone continuation byte
      {"\xc0\xaf", 0, 0},                // overlong
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xe2\x82", 0, 0},  // cut short
      {"\xf0\x90\x80", 0, 0},
      {"\xe2\x28\xa1", 0, 0},  // a bad second byte
      {"\xe2\x82\x28", 0, 0},  // a bad third byte
      {"\xf0\x90\x80\x28", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(Decode(c.bytes, 0, &cp), c.len) << testing::PrintToString(c.bytes);
    if (c.len > 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
    }
    // Within a longer text, from its offset, without the code point.
    const std::string padded = "xy" + c.bytes;
    EXPECT_EQ(Decode(padded, 2), c.len) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace pellomar::utf8
