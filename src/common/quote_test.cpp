/*
 * Checks Quote against a table of inputs and exact outputs, from plain text through control bytes
 * to malformed and invisible UTF-8.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

namespace pellomar {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Raw strings spell the escapes as they should appear: R"("\x7f")" is six characters, quotes
  // included. The NUL row gives its length, 8, because a conversion from a bare literal would end
  // at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nnext\r\t", R"("line\nnext\r\t")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"bad\xff", R"("bad\xff")"},            // a stray byte
      {"\xc3", R"("\xc3")"},                  // cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"x\xe2\x80\xaey", R"("x\u202ey")"},    // bidi override
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace pellomar
