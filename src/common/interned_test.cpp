#include "common/interned.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

namespace pellomar {
namespace {

TEST(InternedTest, EqualTextsShareOneEntry) {
  std::string a = "claude-opus-4-5-20251101";
  std::string b = a;  // another buffer, same text
  Interned x(a), y(b), z("claude-sonnet-4-5");
  EXPECT_EQ(x.Id(), y.Id());
  EXPECT_NE(x.Id(), z.Id());
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  EXPECT_EQ(x, "claude-opus-4-5-20251101");
  EXPECT_EQ(x.view(), a);
  EXPECT_STREQ(x.c_str(), a.c_str());
  // The entry is the pool's copy, not a view of the caller's text.
  a.assign(a.size(), '?');
  EXPECT_EQ(y.str(), "claude-opus-4-5-20251101");
}

TEST(InternedTest, EmptyTextIsTheDefault) {
  for (Interned e : {Interned(), Interned(""), Interned(std::string_view()), Interned(std::string())}) {
    EXPECT_TRUE(e.empty());
    EXPECT_EQ(e, Interned());
    EXPECT_EQ(e.size(), 0u);
    EXPECT_STREQ(e.c_str(), "");
  }
  EXPECT_FALSE(Interned(std::string_view("\0", 1)).empty());
}

TEST(InternedTest, OrdersByTextNotByEntry) {
  // Interned in reverse, so entry addresses would give the wrong order.
  std::vector<Interned> in = {Interned("zz-order"), Interned("mm-order"), Interned("aa-order")};
  std::set<Interned> sorted(in.begin(), in.end());
  std::vector<std::string> got;
  got.reserve(sorted.size());
  for (Interned v : sorted) got.push_back(v.str());
  EXPECT_EQ(got, (std::vector<std::string>{"aa-order", "mm-order", "zz-order"}));
  EXPECT_LT(Interned("ab"), Interned("abc"));
}

TEST(InternedTest, LongTextsAndManyTextsStayIntact) {
  std::string big(100000, 'x');
  big[5000] = 'y';
  Interned a(big);
  std::vector<Interned> many;
  many.reserve(5000);
  for (int i = 0; i < 5000; ++i) many.emplace_back("tool-" + std::to_string(i));
  EXPECT_EQ(a.view(), big);
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(many[i].view(), "tool-" + std::to_string(i));
  EXPECT_EQ(Interned(big), a);
}

TEST(InternedTest, ThreadsAndCachesAgreeOnTheEntry) {
  constexpr int kThreads = 8, kNames = 300;
  std::vector<std::vector<Interned>> got(kThreads);
  {
    std::vector<std::jthread> pool;
    pool.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([&, t] {
        InternCache cache;
        for (int round = 0; round < 3; ++round) {
          for (int i = 0; i < kNames; ++i) {
            std::string name = "race-" + std::to_string((i * 7 + t) % kNames);
            Interned v = round == 1 ? Interned(name) : cache.Get(name);
            if (round == 2) got[t].push_back(v);
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kNames; ++i) {
      std::string name = "race-" + std::to_string((i * 7 + t) % kNames);
      EXPECT_EQ(got[t][i].Id(), Interned(name).Id()) << name;
    }
  }
  InternCache cache;
  EXPECT_TRUE(cache.Get("").empty());
}

// A pool of its own, so that the process's pool stays under its cap.
TEST(InternedTest, PastTheCapTextsAreHeldPerReading) {
  InternPool pool(64);  // room for two entries of a seven-byte text
  const Interned a1 = pool.Get("model-a"), a2 = pool.Get(std::string("model-a"));
  const Interned b = pool.Get("model-b");
  EXPECT_FALSE(a1.Held());
  EXPECT_EQ(a1.Id(), a2.Id());
  const std::size_t full = pool.Bytes();
  ASSERT_GT(full, 0u);
  ASSERT_LE(full, 64u);

  Interned c1 = pool.Get("model-c");
  const Interned c2 = pool.Get(std::string("model-c"));
  ASSERT_TRUE(c1.Held());
  ASSERT_TRUE(c2.Held());
  EXPECT_NE(c1.Id(), c2.Id());  // each reading holds its own copy
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(c1, "model-c");
  EXPECT_NE(c1, a1);
  EXPECT_LT(b, c1);
  EXPECT_EQ(std::hash<Interned>{}(c1), std::hash<Interned>{}(c2));
  EXPECT_EQ((std::unordered_set<Interned>{a1, a2, b, c1, c2}.size()), 3u);

  // Texts already in the pool are still found; new ones no longer grow it.
  EXPECT_EQ(pool.Get("model-b").Id(), b.Id());
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(pool.Get("tool-" + std::to_string(i)).Held());
  EXPECT_EQ(pool.Bytes(), full);

  // A held text lives as long as a value refers to it, on any thread.
  Interned kept = c1;
  c1 = Interned();
  EXPECT_EQ(kept.view(), "model-c");
  Interned moved = std::move(kept);
  EXPECT_TRUE(kept.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  {
    std::vector<std::jthread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([moved] {
        for (int i = 0; i < 1000; ++i) {
          Interned copy = moved;
          EXPECT_EQ(copy.size(), 7u);
        }
      });
    }
  }
  EXPECT_STREQ(moved.c_str(), "model-c");
}

}  // namespace
}  // namespace pellomar
