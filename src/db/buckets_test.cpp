#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/testing/test_db.h"

namespace pellomar::db {
namespace {

using testing::StoreTest;

// The buckets on a database clock the test sets: `at_` sees now() as `now_`.
class BucketsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("DELETE FROM rate_limit_buckets");
    at_ = FixedNowDB(now_);
    ASSERT_TRUE(at_);
  }
  void advance(Duration d) {
    now_ = now_.Add(d);
    Sql("UPDATE pellomar_clock.fixed SET t = $1", pg::Params().Time(now_));
  }
  // How many of n takes from the key were allowed.
  int takes(int n, std::string_view key, double rate, double burst) {
    int taken = 0;
    for (int i = 0; i < n; ++i) {
      auto t = at_->TakeToken(ctx(), key, rate, burst);
      EXPECT_OK(t);
      taken += t && *t;
    }
    return taken;
  }
  std::int64_t rows() {
    auto r = db().GetPool().Exec(ctx(), "SELECT count(*) FROM rate_limit_buckets");
    EXPECT_OK(r);
    return r ? r->Int(0, 0).value_or(-1) : -1;
  }

  Instant now_ = Instant::FromCivil(2026, 6, 1, 12, 0, 0, 0, 0);
  std::unique_ptr<DB> at_;
};

// The classes of the cloud face: a full burst at once, then one token per
// 1 / rate seconds, none a microsecond early.
TEST_F(BucketsTest, BurstThenOneTokenPerInterval) {
  struct Case {
    std::string key;
    double rate, burst;
    Duration interval;
  };
  const std::vector<Case> cases = {
      {"push:account", 0.1, 5, std::chrono::seconds(10)},
      {"signup:203.0.113.7", 1.0 / 12, 3, std::chrono::seconds(12)},
      {"login:203.0.113.7", 1.0 / 6, 5, std::chrono::seconds(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Instant start = now_;
    EXPECT_EQ(takes(static_cast<int>(c.burst) + 3, c.key, c.rate, c.burst), static_cast<int>(c.burst));
    advance(Duration(c.interval.Nanoseconds() - 1000));
    EXPECT_EQ(takes(1, c.key, c.rate, c.burst), 0) << "a microsecond early";
    advance(kMicrosecond);
    EXPECT_EQ(takes(3, c.key, c.rate, c.burst), 1) << "a refusal moved the bucket";
    // Sustained: one an interval, 4 intervals one token at a time.
    int sustained = 0;
    for (int i = 0; i < 4; ++i) {
      advance(c.interval);
      sustained += takes(2, c.key, c.rate, c.burst);
    }
    EXPECT_EQ(sustained, 4);
    // Idle long enough, it is full again, never fuller.
    advance(std::chrono::hours(1));
    EXPECT_EQ(takes(static_cast<int>(c.burst) + 1, c.key, c.rate, c.burst), static_cast<int>(c.burst));
    now_ = start;
    Sql("UPDATE pellomar_clock.fixed SET t = $1", pg::Params().Time(now_));
  }
}

TEST_F(BucketsTest, KeysAreSeparate) {
  EXPECT_EQ(takes(4, "login:198.51.100.1", 1.0 / 6, 5), 4);
  EXPECT_EQ(takes(6, "login:198.51.100.2", 1.0 / 6, 5), 5);
  EXPECT_EQ(takes(6, "signup:198.51.100.1", 1.0 / 12, 3), 3) << "another class of one client";
  EXPECT_EQ(takes(2, "login:198.51.100.1", 1.0 / 6, 5), 1);
  EXPECT_EQ(rows(), 3);
}

// Copies over one store: many takes at once through two handles give the
// burst, no more.
TEST_F(BucketsTest, TakesAtOnceThroughTwoHandlesShareOneBucket) {
  auto other = FixedNowDB(now_);
  ASSERT_TRUE(other);
  std::atomic<int> taken = 0, failed = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        const DB& d = i % 2 == 0 ? *at_ : *other;
        for (int k = 0; k < 4; ++k) {
          auto t = d.TakeToken(ctx(), "push:shared", 0.1, 5);
          if (!t) ++failed;
          if (t && *t) ++taken;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(taken.load(), 5);
}

// Takes asked at once go to the store together, each answered as its own
// statement would: of many takes at once over keys of several rates and
// bursts, each key allows its burst, then refills at its own rate.
TEST_F(BucketsTest, TakesAskedTogetherAnswerAsEachAlone) {
  struct Key {
    std::string key;
    double rate, burst;
  };
  const std::vector<Key> keys = {
      {"push:a", 1, 1}, {"push:b", 0.1, 3}, {"login:c", 0.5, 5}, {"signup:d", 0.25, 2}};
  const auto round = [&](int per_key) {
    std::vector<std::atomic<int>> taken(keys.size());
    std::atomic<int> failed = 0;
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 24; ++i) {
        threads.emplace_back([&, i] {
          for (int k = 0; k < per_key; ++k) {
            const auto j = static_cast<std::size_t>(i + k) % keys.size();
            auto t = at_->TakeToken(ctx(), keys[j].key, keys[j].rate, keys[j].burst);
            if (!t) ++failed;
            if (t && *t) ++taken[j];
          }
        });
      }
    }
    EXPECT_EQ(failed.load(), 0);
    std::vector<int> out;
    for (const auto& t : taken) out.push_back(t.load());
    return out;
  };
  EXPECT_EQ(round(3), (std::vector<int>{1, 3, 5, 2}));
  advance(std::chrono::seconds(2));
  EXPECT_EQ(round(2), (std::vector<int>{1, 0, 1, 0})) << "each refills at its own rate";
  EXPECT_EQ(rows(), 4);
}

TEST_F(BucketsTest, SweepDropsOnlyBucketsLongFull) {
  EXPECT_EQ(takes(1, "push:one-taken", 0.1, 5), 1);  // full again in 10 s
  EXPECT_EQ(takes(5, "push:emptied", 0.1, 5), 5);    // full again in 50 s
  advance(std::chrono::seconds(10));
  advance(std::chrono::minutes(10));
  auto kept = at_->SweepBuckets(ctx());
  ASSERT_OK(kept);
  EXPECT_EQ(*kept, 0) << "full for exactly 10 minutes: kept";
  advance(kMicrosecond);
  auto swept = at_->SweepBuckets(ctx());
  ASSERT_OK(swept);
  EXPECT_EQ(*swept, 1);
  EXPECT_EQ(rows(), 1);
  advance(std::chrono::seconds(40));
  swept = at_->SweepBuckets(ctx());
  ASSERT_OK(swept);
  EXPECT_EQ(*swept, 1);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(takes(6, "push:emptied", 0.1, 5), 5) << "a swept bucket comes back full, as it was";
}

// The buckets are bounded, as the in-process limiter's entries are: past
// the bound the buckets full soonest go, and the rest keep their figures.
TEST_F(BucketsTest, TheBucketsAreBounded) {
  constexpr int kBound = 10;
  auto capped = FixedNowDB(now_, kBound);
  ASSERT_TRUE(capped);
  const auto key = [](int i) { return std::string("login:client-") + (i < 10 ? "0" : "") + std::to_string(i); };
  const auto take = [&](int i) {
    auto t = capped->TakeToken(ctx(), key(i), 1.0 / 6, 5);
    EXPECT_OK(t);
    return t && *t;
  };
  // A client a second, each taking two of its five.
  for (int i = 0; i < 25; ++i) {
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(take(i));
    EXPECT_TRUE(take(i));
    EXPECT_LE(rows(), kBound) << i;
  }
  auto kept = db().GetPool().Exec(ctx(), "SELECT bucket_key FROM rate_limit_buckets ORDER BY 1");
  ASSERT_OK(kept);
  std::vector<std::string> keys, want;
  for (int i = 0; i < kept->Count(); ++i) keys.emplace_back(kept->Text(i, 0));
  for (int i = 15; i < 25; ++i) want.push_back(key(i));
  EXPECT_EQ(keys, want);
  // A kept bucket has its three left; one dropped comes back full, and
  // takes the place of the one now full soonest.
  int taken = 0;
  for (int i = 0; i < 4; ++i) taken += take(24);
  EXPECT_EQ(taken, 3);
  taken = 0;
  for (int i = 0; i < 6; ++i) taken += take(0);
  EXPECT_EQ(taken, 5);
  EXPECT_EQ(rows(), kBound);
  auto gone = db().GetPool().Exec(ctx(), "SELECT count(*) FROM rate_limit_buckets WHERE bucket_key = $1",
                                  pg::Params().Text(key(15)));
  ASSERT_OK(gone);
  EXPECT_EQ(gone->Int(0, 0).value_or(-1), 0);
}

TEST_F(BucketsTest, FiguresThatMakeNoBucketAreRefused) {
  for (const auto& [rate, burst] : std::vector<std::pair<double, double>>{
           {0, 5}, {-1, 5}, {0.1, 0.5}, {0.1, 0}, {std::nan(""), 5}, {0.1, std::nan("")}, {1e308 * 10, 5}}) {
    auto t = at_->TakeToken(ctx(), "push:odd", rate, burst);
    EXPECT_THAT(t, ::pellomar::testing::IsErrorKind(ErrorKind::kInvalidInput)) << rate << " " << burst;
  }
  EXPECT_EQ(rows(), 0);
}

// A store that fails is an error, never a token.
TEST_F(BucketsTest, AFailureIsNoToken) {
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  auto t = at_->TakeToken(ended, "push:cancelled", 0.1, 5);
  ASSERT_FALSE(t.has_value());
}

}  // namespace
}  // namespace pellomar::db
