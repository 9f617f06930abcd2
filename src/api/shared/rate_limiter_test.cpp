/*
 * Checks the store's two ways of dropping entries, the size bound and the idle sweep, on a fake
 * clock that moves only when told. The sweep test parks a real thread between batches through the
 * hook, and uses the store meanwhile.
 */
#include "api/shared/rate_limiter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/testing/fake_clock.h"

namespace pellomar::api::shared {
namespace {

TEST(RateLimiterStoreTest, TheBoundDropsTheLongestIdle) {
  auto clock = std::make_shared<FakeClock>(Instant::FromUnix(1800000000, 0, 0));
  RateLimiterStore store(clock, 3);
  // One token each, never refilled: a bucket made afresh has its token again.
  const auto take = [&](const std::string& client) { return store.Get(client, "c", 0, 1)->Allow(clock->Now()); };
  for (const char* c : {"a", "b", "c"}) {
    EXPECT_TRUE(take(c)) << c;
    clock->Advance(std::chrono::seconds(1));
  }
  // The refused call still counts as use. Last seen are now b at 1 second, c at 2 and a at 3,
  // which leaves b at the tail.
  EXPECT_FALSE(take("a"));  // seen again: now the newest
  EXPECT_TRUE(take("d"));   // drops b, the longest idle
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_FALSE(take("c"));
  EXPECT_FALSE(take("a"));
  EXPECT_FALSE(take("d"));
  // A token here means a fresh bucket. Making it pushes out c, by now the tail, so the size stays
  // 3.
  EXPECT_TRUE(take("b")) << "b was kept";
  EXPECT_EQ(store.Size(), 3u);
}

TEST(RateLimiterStoreTest, RequestsGoOnDuringASweep) {
  auto clock = std::make_shared<FakeClock>(Instant::FromUnix(1800000000, 0, 0));
  RateLimiterStore store(clock);
  constexpr int kIdle = 5000;  // several batches
  for (int i = 0; i < kIdle; ++i) store.Get("idle" + std::to_string(i), "global", 30, 60);
  clock->Advance(std::chrono::minutes(11));
  // Seen at minute 11, after the cutoff of minute 1, so the sweep must keep it.
  store.Get("recent", "global", 30, 60);

  std::mutex mu;
  std::condition_variable cv;
  bool paused = false, resume = false;
  int batches = 0;
  store.SetSweepHook([&] {
    std::unique_lock lock(mu);
    // Only the first call pauses; later ones return at once and let the sweep finish.
    if (++batches > 1) return;
    paused = true;
    cv.notify_all();
    cv.wait(lock, [&] { return resume; });
  });
  std::size_t removed = 0;
  std::thread sweep([&] { removed = store.Cleanup(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return paused; });
  }
  // The sweep is under way and holds no lock a request needs.
  EXPECT_TRUE(store.Get("arriving", "global", 30, 60)->Allow(clock->Now()));
  // One batch of 1024 is gone and two entries are fresh, so 5000 - 1024 + 2 = 3978 remain.
  const std::size_t during = store.Size();
  EXPECT_LT(during, static_cast<std::size_t>(kIdle));
  EXPECT_GT(during, 2u);
  {
    std::lock_guard lock(mu);
    resume = true;
  }
  cv.notify_all();
  sweep.join();
  EXPECT_EQ(removed, static_cast<std::size_t>(kIdle));
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_GT(batches, 1);
}

}  // namespace
}  // namespace pellomar::api::shared
