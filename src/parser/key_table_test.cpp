#include "parser/key_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pellomar::parser {
namespace {

using namespace std::string_literals;

// Keys that a table must keep apart: prefixes of one another, the empty
// key, NUL bytes, and lengths whose records take one, two and three bytes.
std::vector<std::string> trickyKeys() {
  std::vector<std::string> keys = {""s, "a"s, "ab"s, "abc"s, "a\0"s, "\0a"s, "\0"s, "b"s};
  keys.emplace_back(127, 'x');
  keys.emplace_back(128, 'x');
  keys.emplace_back(129, 'x');
  keys.emplace_back(20000, 'y');
  for (int i = 0; i < 3000; ++i) keys.push_back("msg_" + std::to_string(i) + '\0' + "req_" + std::to_string(i * 7));
  return keys;
}

// The table against a map, with its array addressing all, some or none of
// the keys' text: what it finds, counts and visits is the same either way.
TEST(KeyTableTest, AgreesWithAMap) {
  const std::vector<std::string> keys = trickyKeys();
  const std::size_t limits[] = {KeyTable<int>::kMaxText, 40000, 0};
  for (std::size_t limit : limits) {
    SCOPED_TRACE(limit);
    KeyTable<int> table(limit);
    std::map<std::string, int> want;
    auto check = [&](const char* when) {
      ASSERT_EQ(table.size(), want.size()) << when;
      for (const auto& [k, v] : want) {
        const int* got = table.Find(k);
        ASSERT_NE(got, nullptr) << when << " key of " << k.size() << " bytes";
        EXPECT_EQ(*got, v) << when;
      }
      for (const std::string& absent : {"abcd"s, "zz"s, "\0\0"s}) EXPECT_EQ(table.Find(absent), nullptr) << when;
      EXPECT_EQ(table.Find(std::string(130, 'x')), nullptr) << when;
      long sum = 0, visited = 0;
      table.ForEachValue([&](int v) {
        sum += v;
        ++visited;
      });
      long want_sum = 0;
      for (const auto& [k, v] : want) want_sum += v;
      EXPECT_EQ(visited, static_cast<long>(want.size())) << when;
      EXPECT_EQ(sum, want_sum) << when;
      // The keyed walk gives every key once, with its own value.
      std::map<std::string, int> walked;
      table.ForEach([&](std::string_view k, int v) { EXPECT_TRUE(walked.emplace(std::string(k), v).second) << when; });
      EXPECT_EQ(walked, want) << when;
      // A table made at its size from the hashed walk holds the same.
      KeyTable<int> copy(limit);
      copy.Reserve(table.size(), table.TextBytes());
      table.ForEachHashed([&](std::string_view k, std::uint32_t h, int v) {
        EXPECT_EQ(h, KeyTable<int>::HashOf(k)) << when;
        EXPECT_TRUE(copy.TryEmplace(k, h, v).second) << when;
      });
      ASSERT_EQ(copy.size(), want.size()) << when;
      for (const auto& [k, v] : want) {
        const int* got = copy.Find(k, KeyTable<int>::HashOf(k));
        ASSERT_NE(got, nullptr) << when;
        EXPECT_EQ(*got, v) << when;
      }
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto [v, fresh] = table.TryEmplace(keys[i], static_cast<int>(i));
      ASSERT_TRUE(fresh) << i;
      EXPECT_EQ(*v, static_cast<int>(i));
      want[keys[i]] = static_cast<int>(i);
    }
    // A key seen again gives its value to change, not a new entry.
    for (std::size_t i = 0; i < keys.size(); i += 3) {
      auto [v, fresh] = table.TryEmplace(keys[i], -1);
      ASSERT_FALSE(fresh) << i;
      EXPECT_EQ(*v, static_cast<int>(i));
      *v += 1000000;
      want[keys[i]] += 1000000;
    }
    check("after growth");
    table.Compact();
    check("after compacting");
    table.TryEmplace("after", 5);
    want["after"] = 5;
    check("after a key added to a compacted table");
    table.Clear();
    want.clear();
    check("after clearing");
    table.TryEmplace("again", 6);
    want["again"] = 6;
    check("after reuse");
  }
}

// A table kept after its log's read holds little more than its keys' text:
// growth's spare room is given back.
TEST(KeyTableTest, CompactGivesBackSpareRoom) {
  for (int keys : {1, 13, 1000, 50000}) {
    KeyTable<std::uint64_t> table;
    std::size_t text = 0;
    for (int i = 0; i < keys; ++i) {
      const std::string k = "01ABCDEFGHIJKLMNOPQRSTUV" + std::to_string(i);
      text += k.size() + 1;
      table.TryEmplace(k, static_cast<std::uint64_t>(i));
    }
    table.Compact();
    // An entry is a 32-bit hash, a 32-bit offset and the value, at three
    // quarters full at most.
    const std::size_t entry = 16;
    EXPECT_LE(table.HeapBytes(), text + 15 + (keys * 4 / 3 + 2) * entry) << keys;
    for (int i = 0; i < keys; i += 97) {
      const auto* v = table.Find("01ABCDEFGHIJKLMNOPQRSTUV" + std::to_string(i));
      ASSERT_NE(v, nullptr) << keys << " " << i;
      EXPECT_EQ(*v, static_cast<std::uint64_t>(i));
    }
  }
  KeyTable<int> empty;
  empty.TryEmplace("k", 1);
  empty.Clear();
  empty.Compact();
  EXPECT_LT(empty.HeapBytes(), 16u * 16u) << "no array is left";
  EXPECT_EQ(empty.Find("k"), nullptr);
}

// A table reserved from the tables it is filled from (their sizes and text)
// takes all their keys, repeats among them too, without growing.
TEST(KeyTableTest, ReservedFromItsSourcesTakesThemWithoutGrowing) {
  for (int keys : {1, 13, 1000, 50000}) {
    std::vector<KeyTable<std::uint32_t>> sources(3);
    for (int i = 0; i < keys; ++i) {
      // Every fifth key is in two tables.
      const std::string k = "01ABCDEFGHIJKLMNOPQRSTUV" + std::to_string(i);
      sources[i % 3].TryEmplace(k, static_cast<std::uint32_t>(i));
      if (i % 5 == 0) sources[(i + 1) % 3].TryEmplace(k, static_cast<std::uint32_t>(i));
    }
    std::size_t n = 0;
    std::size_t text = 0;
    for (auto& t : sources) {
      t.Compact();
      n += t.size();
      text += t.TextBytes();
    }
    KeyTable<std::uint32_t> all;
    all.Reserve(n, text);
    const std::size_t reserved = all.HeapBytes();
    for (const auto& t : sources) t.ForEach([&](std::string_view k, std::uint32_t v) { all.TryEmplace(k, v); });
    EXPECT_EQ(all.HeapBytes(), reserved) << keys;
    ASSERT_EQ(all.size(), static_cast<std::size_t>(keys));
    for (int i = 0; i < keys; i += 7) {
      const auto* v = all.Find("01ABCDEFGHIJKLMNOPQRSTUV" + std::to_string(i));
      ASSERT_NE(v, nullptr) << keys << " " << i;
      EXPECT_EQ(*v, static_cast<std::uint32_t>(i));
    }
  }
}

}  // namespace
}  // namespace pellomar::parser
