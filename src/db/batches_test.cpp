#include "db/batches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/status.h"

namespace pellomar::db {
namespace {

struct Item {
  std::string key;
  std::string name;
};

// A write that records each batch's names, holds while the test says so,
// and refuses any batch that holds "bad".
class Recorder {
 public:
  Status Write(std::span<const Item* const> items) {
    std::vector<std::string> names;
    for (const Item* i : items) names.push_back(i->name);
    std::unique_lock lock(mu_);
    batches_.push_back(names);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] {
      return open_ || std::ranges::any_of(names, [&](const std::string& n) { return opened_.contains(n); });
    });
    for (const auto& n : names) {
      if (n == "bad") return Fail("refused");
    }
    return {};
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Lets the batches that hold `name` end; the others stay held.
  void Open(const std::string& name) {
    std::lock_guard lock(mu_);
    opened_.insert(name);
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return entered_ >= n; });
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::set<std::string> opened_;
  int entered_ = 0;
  std::vector<std::vector<std::string>> batches_;
};

Batches<Item> over(Recorder& r, int lanes) {
  return Batches<Item>([&r](const Context&, std::span<const Item* const> items) { return r.Write(items); },
                       [](const Item& i) { return i.key; }, lanes, 64);
}

// Polls the queue until n items wait (a minute at most).
bool untilWaiting(const Batches<Item>& b, std::size_t n) {
  for (int i = 0; i < 60000 && b.Waiting() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return b.Waiting() >= n;
}

TEST(Batches, ItemsThatWaitTogetherGoInOneBatchAndABadOneFailsAlone) {
  Recorder r;
  auto b = over(r, 1);
  std::map<std::string, Status> got;
  std::mutex mu;
  const auto store = [&](std::string name) {
    return std::thread([&, name] {
      Status st = b.Store(Context::Background(), {name, name});
      std::lock_guard lock(mu);
      got[name] = st;
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(store("a"));
  ASSERT_TRUE(r.WaitEntered(1));
  for (const char* n : {"b", "bad", "c"}) threads.push_back(store(n));
  ASSERT_TRUE(untilWaiting(b, 3));
  r.Open();
  for (auto& t : threads) t.join();

  const auto batches = r.Batches();
  ASSERT_EQ(batches.size(), 5u);
  EXPECT_EQ(batches[0], std::vector<std::string>{"a"});
  EXPECT_EQ(std::set<std::string>(batches[1].begin(), batches[1].end()), (std::set<std::string>{"b", "bad", "c"}));
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(batches[i].size(), 1u) << "the failed batch's items go alone";
  EXPECT_OK(got["a"]);
  EXPECT_OK(got["b"]);
  EXPECT_OK(got["c"]);
  ASSERT_FALSE(got["bad"]);
  EXPECT_EQ(got["bad"].error().Message(), "refused");
}

// A member's device is never in two batches at once, nor twice in one:
// their rows would wait on each other.
TEST(Batches, AKeyIsInOneBatchAtATime) {
  std::mutex mu;
  std::map<std::string, int> busy;
  bool overlap = false, twice = false;
  Batches<Item> b(
      [&](const Context&, std::span<const Item* const> items) {
        std::set<std::string> keys;
        {
          std::lock_guard lock(mu);
          for (const Item* i : items) {
            twice = twice || !keys.insert(i->key).second;
            overlap = overlap || ++busy[i->key] > 1;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard lock(mu);
        for (const auto& k : keys) --busy[k];
        return Status{};
      },
      [](const Item& i) { return i.key; }, 3, 64);
  std::vector<std::thread> threads;
  std::atomic<int> failed = 0;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!b.Store(Context::Background(), {"k" + std::to_string(t % 3), std::to_string(i)})) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(twice);
}

TEST(Batches, ACallerWhoseContextEndsWhileWaitingLeavesWithoutItsItem) {
  Recorder r;
  auto b = over(r, 1);
  std::thread first([&] { EXPECT_OK(b.Store(Context::Background(), {"a", "a"})); });
  ASSERT_TRUE(r.WaitEntered(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status left;
  std::thread second([&, ctx = ctx] { left = b.Store(ctx, {"b", "b"}); });
  ASSERT_TRUE(untilWaiting(b, 1));
  cancel();
  second.join();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().Message(), "context canceled");
  r.Open();
  first.join();
  EXPECT_EQ(r.Batches(), (std::vector<std::vector<std::string>>{{"a"}}));
  EXPECT_EQ(b.Waiting(), 0u);
}

// A caller whose item is being written hears its context's cancel at once,
// while the write goes on: the batch is held until after the caller is back,
// and its deadline is minutes away.
TEST(Batches, ACallerWhoseItemIsBeingWrittenHearsItsCancelAtOnce) {
  Recorder r;
  auto b = over(r, 1);
  std::thread first([&] { EXPECT_OK(b.Store(Context::Background(), {"a", "a"})); });
  ASSERT_TRUE(r.WaitEntered(1));
  // Nobody waits on "x": the first batch's thread leads the next one, with
  // the caller's item in it.
  std::mutex mu;
  std::optional<Status> told;
  b.StoreAsync(Context::Background(), {"x", "x"}, [&](Status st) {
    std::lock_guard lock(mu);
    told = std::move(st);
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  Status left;
  std::thread caller([&, ctx = ctx] { left = b.Store(ctx, {"c", "c"}); });
  ASSERT_TRUE(untilWaiting(b, 2));
  r.Open("a");
  ASSERT_TRUE(r.WaitEntered(2));
  const auto held = r.Batches();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(std::set<std::string>(held[1].begin(), held[1].end()), (std::set<std::string>{"x", "c"}));
  cancel();
  caller.join();
  EXPECT_TRUE(std::chrono::steady_clock::now() < *ctx.Deadline()) << "ended by the cancel, not by the deadline";
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().Message(), "context canceled");
  r.Open();
  first.join();
  std::lock_guard lock(mu);
  ASSERT_TRUE(told.has_value()) << "told by the first batch's thread before it went back";
  EXPECT_OK(*told);
  EXPECT_EQ(r.Batches().size(), 2u);
}

// Items handed over without waiting: a free lane writes at once, on the
// caller's thread; otherwise the thread that ends a batch writes the next
// one for them and tells each its outcome. One whose context ended while it
// waited is left out.
TEST(Batches, ItemsNobodyWaitsOnAreWrittenByTheThreadThatEndsABatch) {
  Recorder r;
  auto b = over(r, 1);
  struct Told {
    Status status;
    std::thread::id on;
  };
  std::mutex mu;
  std::map<std::string, Told> told;
  const auto hand = [&](const Context& ctx, const std::string& key, const std::string& name) {
    b.StoreAsync(ctx, {key, name}, [&, name](Status st) {
      std::lock_guard lock(mu);
      told[name] = {std::move(st), std::this_thread::get_id()};
    });
  };

  std::thread first([&] { EXPECT_OK(b.Store(Context::Background(), {"a", "a"})); });
  const std::thread::id leader = first.get_id();
  ASSERT_TRUE(r.WaitEntered(1));
  auto [gone_ctx, cancel] = WithCancel(Context::Background());
  hand(Context::Background(), "b", "b");
  hand(Context::Background(), "bad", "bad");
  hand(Context::Background(), "c", "c");
  hand(Context::Background(), "c", "c again");
  hand(gone_ctx, "g", "gone");
  EXPECT_EQ(b.Waiting(), 5u) << "each call returned while the lane was busy";
  cancel();
  r.Open();
  first.join();

  const auto batches = r.Batches();
  ASSERT_EQ(batches.size(), 6u);
  EXPECT_EQ(std::set<std::string>(batches[1].begin(), batches[1].end()), (std::set<std::string>{"b", "bad", "c"}));
  EXPECT_EQ(batches[5], std::vector<std::string>{"c again"}) << "one key, one batch at a time";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(told.size(), 5u);
    for (const char* n : {"b", "c", "c again"}) EXPECT_OK(told[n].status) << n;
    ASSERT_FALSE(told["bad"].status);
    EXPECT_EQ(told["bad"].status.error().Message(), "refused");
    ASSERT_FALSE(told["gone"].status);
    EXPECT_EQ(told["gone"].status.error().Message(), "context canceled");
    for (const auto& [name, t] : told) EXPECT_EQ(t.on, leader) << name;
  }
  EXPECT_EQ(b.Waiting(), 0u);

  hand(Context::Background(), "d", "d");
  std::lock_guard lock(mu);
  ASSERT_TRUE(told.contains("d")) << "a free lane writes before the call returns";
  EXPECT_OK(told["d"].status);
  EXPECT_EQ(told["d"].on, std::this_thread::get_id());
}

// A waiting caller told to lead the next batch may be leaving: the item
// behind it that nobody waits on is written all the same.
TEST(Batches, ACallerThatLeavesPassesTheNextBatchOn) {
  Recorder r;
  auto b = over(r, 1);
  std::thread first([&] { EXPECT_OK(b.Store(Context::Background(), {"a", "a"})); });
  ASSERT_TRUE(r.WaitEntered(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread second([&, ctx = ctx] { EXPECT_FALSE(b.Store(ctx, {"b", "b"})); });
  ASSERT_TRUE(untilWaiting(b, 1));
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> told;
  b.StoreAsync(Context::Background(), {"c", "c"}, [&](Status st) {
    std::lock_guard lock(mu);
    told = std::move(st);
    cv.notify_all();
  });
  // The first batch's end tells the waiting caller to lead, just as it leaves.
  cancel();
  r.Open();
  first.join();
  second.join();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return told.has_value(); }));
  EXPECT_OK(*told);
  EXPECT_EQ(r.Batches().back(), std::vector<std::string>{"c"});
}

TEST(Batches, AWriteThatThrowsFailsItsItems) {
  Batches<Item> b([](const Context&, std::span<const Item* const>) -> Status { throw std::runtime_error("boom"); },
                  [](const Item& i) { return i.key; }, 1, 64);
  const Status st = b.Store(Context::Background(), {"a", "a"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unexpected failure: boom");
}

}  // namespace
}  // namespace pellomar::db
