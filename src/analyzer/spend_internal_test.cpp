#include "analyzer/spend_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace pellomar::analyzer::internal {
namespace {

// Every length the word-wise comparison treats apart (under a word, one
// word, words with an overlapping tail), with one byte changed at each
// place in turn; and texts that are equal but held apart.
TEST(SameText, EveryLengthAndPlace) {
  for (std::size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<char>('a' + i % 26));
    const std::string b = a;  // another buffer
    EXPECT_TRUE(SameText(a, b));
    for (std::size_t i = 0; i < n; ++i) {
      std::string c = a;
      c[i] = static_cast<char>(c[i] ^ 0x20);
      EXPECT_FALSE(SameText(a, c)) << "byte " << i;
      EXPECT_FALSE(SameText(c, a)) << "byte " << i;
    }
    // A prefix is not the text, whatever the bytes beyond it hold.
    if (n > 0) {
      EXPECT_FALSE(SameText(std::string_view(a).substr(0, n - 1), a));
    }
  }
  EXPECT_TRUE(SameText("", std::string_view()));
  EXPECT_FALSE(SameText("claude", "cursor"));
  EXPECT_TRUE(SameText("openai-codex", std::string("openai-codex")));
}

// Against an ordered map fed the same additions: dense runs of days, days
// far apart, before 1970, and enough of them to grow the table several
// times; each day's sum is made in the order of the additions.
TEST(DayTable, SumsPerDayInOrder) {
  std::mt19937_64 rng(7);
  const struct {
    const char* name;
    std::vector<std::int64_t> days;
  } cases[] = {
      {"none", {}},
      {"one day", {20000, 20000, 20000}},
      {"two years, shuffled",
       [&] {
         std::vector<std::int64_t> d;
         for (int i = 0; i < 5000; ++i) d.push_back(19000 + static_cast<std::int64_t>(rng() % 730));
         return d;
       }()},
      {"far apart and before 1970",
       {-1, 0, 1, -719468, 2932896, -1, 1LL << 40, -(1LL << 40), 0, 1LL << 40, 512, 1024, 2048, 4096}},
      {"a table's size apart",
       [] {
         std::vector<std::int64_t> d;
         for (std::int64_t i = 0; i < 3000; ++i) d.push_back(i * 256);
         return d;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DayTable<double> table;
    DayTable<std::int64_t> counts;
    std::map<std::int64_t, double> want;
    std::map<std::int64_t, std::int64_t> wantCounts;
    for (std::size_t i = 0; i < c.days.size(); ++i) {
      const double v = 0.1 * static_cast<double>(i % 17) + 1e-9 * static_cast<double>(i);
      table[c.days[i]] += v;
      want[c.days[i]] += v;
      ++counts[c.days[i]];
      ++wantCounts[c.days[i]];
    }
    EXPECT_EQ(table.size(), want.size());
    EXPECT_EQ(table.empty(), want.empty());
    EXPECT_EQ(table.Sorted(), (std::vector<std::pair<std::int64_t, double>>(want.begin(), want.end())));
    EXPECT_EQ(counts.Sorted(),
              (std::vector<std::pair<std::int64_t, std::int64_t>>(wantCounts.begin(), wantCounts.end())));
  }
  // A day reached but given nothing is still a day of the table.
  DayTable<double> zero;
  zero[5] += 0;
  EXPECT_EQ(zero.Sorted(), (std::vector<std::pair<std::int64_t, double>>{{5, 0}}));
}

}  // namespace
}  // namespace pellomar::analyzer::internal
