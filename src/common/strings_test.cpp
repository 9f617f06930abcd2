/*
 * Pins the string helpers with literal inputs and expected outputs, edge cases included: empty
 * text, broken UTF-8, bytes outside the hex digits and text that is already escaped. The tests
 * share no state and can run in any order. Hex decoding is also checked as the inverse of
 * HexEncode.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

namespace pellomar {
namespace {

TEST(StringsTest, TrimAndFold) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(EqualFold("Claude", "cLAUDE"));
  EXPECT_FALSE(EqualFold("claude", "claud"));
  EXPECT_EQ(ToLower("GPT-5.1"), "gpt-5.1");
}

TEST(StringsTest, SplitJoinReplace) {
  // Empty fields are kept, so the three commas here give four pieces, and empty text gives one
  // empty piece, not an empty list.
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Join({"x", "y", "z"}, "-"), "x-y-z");
  EXPECT_EQ(ReplaceAll("-home-a-b", "-", "/"), "/home/a/b");
  EXPECT_EQ(sprintf("parsing %s: %d", "f.jsonl", 3), "parsing f.jsonl: 3");
}

TEST(StringsTest, Utf8Validation) {
  struct Case {
    std::string in;
    bool valid;
    std::string sanitized;
  };
  // Repair puts one U+FFFD (EF BF BD) for each bad byte in these cases: the surrogate's three
  // bytes become three, the overlong form's two become two. The literal after \xFF is split
  // because a hex escape would take the following b as another digit.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},                                  // truncated sequence
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(SanitizeUTF8(c.in), c.sanitized) << c.in;
  }
}

// The explicit length keeps the leading zero byte, where a C string would end.
TEST(StringsTest, HexEncode) { EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff"); }

TEST(StringsTest, HexDigitValue) {
  // The digits' edges in both cases, and the bytes just past them.
  const struct {
    char c;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1},    {':', -1},    {'`', -1},
      {'g', -1}, {'@', -1}, {'G', -1}, {'x', -1}, {' ', -1}, {0, -1},   {'\x80', -1}, {'\xff', -1},
  };
  // The cast prints the byte's number on failure, since some of these bytes are unprintable.
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.value) << static_cast<int>(c.c);
  // Each byte, as HexEncode writes it, reads back.
  for (int b = 0; b < 256; ++b) {
    const std::string hex = HexEncode(std::string(1, static_cast<char>(b)));
    // For example, b = 171 is written "ab" and reads back as 10 * 16 + 11.
    EXPECT_EQ(HexDigitValue(hex[0]) * 16 + HexDigitValue(hex[1]), b);
  }
}

TEST(StringsTest, EscapeMarkup) {
  EXPECT_EQ(EscapeMarkup("<!here> & <b>"), "&lt;!here&gt; &amp; &lt;b&gt;");
  // An entity already in the text is escaped again, and quotes stay.
  EXPECT_EQ(EscapeMarkup("&amp; \"it's\""), "&amp;amp; \"it's\"");
  EXPECT_EQ(EscapeMarkup(""), "");
}

TEST(StringsTest, EscapeHTML) {
  // Here both kinds of quote become numeric entities, unlike in EscapeMarkup.
  EXPECT_EQ(EscapeHTML("<a href=\"x\">it's & co</a>"), "&lt;a href=&#34;x&#34;&gt;it&#39;s &amp; co&lt;/a&gt;");
  EXPECT_EQ(EscapeHTML("&amp;"), "&amp;amp;");
  EXPECT_EQ(EscapeHTML("plain \xe2\x80\x94 text"), "plain \xe2\x80\x94 text");
}

}  // namespace
}  // namespace pellomar
