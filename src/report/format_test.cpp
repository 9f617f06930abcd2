#include <gtest/gtest.h>

#include "pellomar/build_info.h"
#include "report/report.h"

namespace pellomar::report {
namespace {

TEST(FormatTokens, Table) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},          {999, "999"},         {1000, "1.0K"}, {1500, "1.5K"},         {999999, "1000.0K"},
      {1500000, "1.5M"}, {2500000000, "2.5B"}, {-42, "-42"},   {-5000000, "-5000000"}, {INT64_MAX, "9223372036.9B"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTokens(c.n), c.want) << c.n;
}

TEST(Truncate, Table) {
  const std::string thirty(30, 'a');
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {thirty, 30, thirty},
      {thirty + "b", 30, std::string(27, 'a') + "..."},
      {"", 30, ""},
      // "é" is two bytes: a cut at byte 27 would split the one at 26..27.
      {std::string(26, 'a') + "\xC3\xA9" + "bbbb", 30, std::string(26, 'a') + "..."},
      {std::string(25, 'a') + "\xC3\xA9" + "bbbb", 30, std::string(25, 'a') + "\xC3\xA9" + "..."},
      // A four-byte emoji across the cut is dropped whole.
      {std::string(25, 'a') + "\xF0\x9F\x98\x80" + "bb", 30, std::string(25, 'a') + "..."},
      {"abcdef", 2, "ab"},
  };
  for (const auto& c : cases) {
    const std::string got = truncate(c.in, c.n);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), c.n);
  }
}

TEST(LongDate, EnglishMonthInOwnOffset) {
  // 23:30 UTC on March 4 is already March 5 at +02:00.
  const Instant t = Instant::FromCivil(2025, 3, 4, 23, 30, 0, 0, 0).In(2 * 3600);
  EXPECT_EQ(LongDate(t), "March 5, 2025");
  EXPECT_EQ(LongDate(Instant::FromCivil(2026, 12, 31, 12, 0, 0, 0, 0)), "December 31, 2026");
}

// The host of the build's public base URL, whatever the build set it to.
TEST(PublicHost, FromBuildSetting) {
  std::string_view url = build::kPublicBaseURL;
  const auto scheme = url.find("://");
  ASSERT_NE(scheme, std::string_view::npos) << url;
  url.remove_prefix(scheme + 3);
  const std::string_view host = url.substr(0, url.find_first_of(":/"));
  ASSERT_FALSE(host.empty()) << build::kPublicBaseURL;
  EXPECT_EQ(PublicHost(), host);
}

}  // namespace
}  // namespace pellomar::report
