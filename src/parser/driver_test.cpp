/*
 * Exercises ReadItems with workers that are small lambdas and open no file; sizes are given, so
 * the driver does not stat the made-up paths. The tests cover result and hand-out order, failing
 * items and their log lines, a worker that cannot be made, cancellation and an empty list. Where
 * an assertion fixes the order or number of item calls, the pass has one worker or the context is
 * already cancelled.
 */
#include "parser/driver.h"
#include "common/testing/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace pellomar::parser {
namespace {

std::vector<ReadItem> itemsOfSizes(const std::vector<std::int64_t>& sizes) {
  std::vector<ReadItem> items;
  for (std::size_t i = 0; i < sizes.size(); ++i) items.push_back({"item" + std::to_string(i), sizes[i]});
  return items;
}

TEST(ReadDriverTest, MergesInDiscoveryOrderAndHandsOutTheLargestFirst) {
  const auto items = itemsOfSizes({10, 30, 20, 30, 5});
  for (unsigned workers : {1u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    // Guards started, made and makers, which the maker and the workers change from several
    // threads.
    std::mutex mu;
    std::vector<std::size_t> started;
    std::set<std::thread::id> makers;
    int made = 0;
    auto got = ReadItems<std::string>(Context::Background(), items, {"read failed", "file", workers}, [&] {
      std::lock_guard lock(mu);
      ++made;
      makers.insert(std::this_thread::get_id());
      const auto owner = std::this_thread::get_id();
      return [&, owner](const Context&, const ReadItem& item, std::size_t i) -> Result<std::string> {
        EXPECT_EQ(std::this_thread::get_id(), owner) << "a worker's state stays on its thread";
        std::lock_guard lock(mu);
        started.push_back(i);
        return item.path;
      };
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<std::string>{"item0", "item1", "item2", "item3", "item4"}));
    EXPECT_LE(made, static_cast<int>(std::min<std::size_t>(workers, items.size())));
    EXPECT_EQ(made, static_cast<int>(makers.size())) << "one worker state per thread";
    // Only a single worker makes the start order certain. Sizes 10, 30, 20, 30, 5 rank as items 1,
    // 3, 2, 0, 4: the two 30s keep their item order because the sort is stable.
    if (workers == 1) {
      EXPECT_EQ(started, (std::vector<std::size_t>{1, 3, 2, 0, 4}));
    }
  }
}

TEST(ReadDriverTest, AFailingOrThrowingItemFailsAloneWithItsLogLine) {
  const auto items = itemsOfSizes({1, 1, 1, 1});
  log::ScopedCapture cap;
  auto got = ReadItems<int>(Context::Background(), items, {"thing parse error", "path", 4}, [] {
    return [](const Context&, const ReadItem&, std::size_t i) -> Result<int> {
      if (i == 1) return Fail("broken");
      if (i == 2) throw std::runtime_error("boom");
      // A thrown value that is no std::exception carries no text, so its log line ends without a
      // detail.
      if (i == 3) throw 42;
      return static_cast<int>(i);
    };
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<int>{0}));
  // The lines come in item order whichever thread read the item, because ReadItems logs failures
  // in its merge loop, after the workers are done.
  auto logged = cap.Handler().Find("thing parse error");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].level, log::Level::kWarn);
  EXPECT_EQ(logged[0].Get("path"), "item1");
  EXPECT_EQ(logged[0].Get("error"), "broken");
  EXPECT_EQ(logged[1].Get("path"), "item2");
  EXPECT_EQ(logged[1].Get("error"), "unexpected failure: boom");
  EXPECT_EQ(logged[2].Get("error"), "unexpected failure");
}

TEST(ReadDriverTest, APassChoosesItsLogLevelOrFailsOnItsItems) {
  const auto items = itemsOfSizes({1, 1, 1});
  auto failSecondAndThird = [] {
    return [](const Context&, const ReadItem&, std::size_t i) -> Result<int> {
      if (i == 0) return 0;
      return Fail(i == 1 ? "first" : "second");
    };
  };
  {
    log::ScopedCapture cap;
    ReadPass pass{.failure_message = "quiet", .failure_level = log::Level::kDebug};
    auto got = ReadItems<int>(Context::Background(), items, pass, failSecondAndThird);
    ASSERT_TRUE(got);
    auto logged = cap.Handler().Find("quiet");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].level, log::Level::kDebug);
  }
  {
    log::ScopedCapture cap;
    // With this flag the merge loop returns at item 1's error before LogFailure is reached, so
    // item 2's error is dropped and nothing is logged.
    ReadPass pass{.failure_message = "loud", .item_failure_fails_read = true};
    auto got = ReadItems<int>(Context::Background(), items, pass, failSecondAndThird);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "first") << "the first failing item in item order";
    EXPECT_TRUE(cap.Handler().Find("loud").empty()) << "the caller logs the read's failure";
  }
}

TEST(ReadDriverTest, AWorkerThatCannotBeMadeFailsItsItems) {
  log::ScopedCapture cap;
  // The lambda needs its written return type: its body only throws, which would deduce void, and
  // ReadItems takes the worker's type from it. One failed maker call fails both items.
  auto got = ReadItems<int>(
      Context::Background(), itemsOfSizes({1, 2}), {"x failed", "", 1},
      []() -> std::function<Result<int>(const Context&, const ReadItem&, std::size_t)> { throw std::bad_alloc(); });
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  auto logged = cap.Handler().Find("x failed");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_FALSE(logged[0].Has("file")) << "no item attribute when the pass names none";
}

TEST(ReadDriverTest, ACancelledReadGivesTheContextsErrorAndNoPartialList) {
  const auto items = itemsOfSizes(std::vector<std::int64_t>(50, 1));
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    int calls = 0;
    auto got = ReadItems<int>(ctx, items, {"f"}, [&] {
      return [&](const Context&, const ReadItem&, std::size_t) -> Result<int> {
        ++calls;
        return 1;
      };
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "context canceled");
    EXPECT_EQ(calls, 0);
  }
  {
    // Cancelled part-way: the items read so far are not returned.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> calls{0};
    // With one worker the count is exact; with more, others could already be past the check when
    // the tenth call cancels. The tenth item itself succeeds, but ReadItems looks at the context
    // again after the loop and gives up all ten results.
    auto got = ReadItems<int>(ctx, items, {"f", "file", 1}, [&] {
      return [&](const Context&, const ReadItem&, std::size_t) -> Result<int> {
        if (++calls == 10) cancel();
        return 1;
      };
    });
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrorKind::kCancelled));
    EXPECT_EQ(calls.load(), 10) << "no item is started after the end";
  }
}

TEST(ReadDriverTest, NoItemsNoWorkers) {
  int made = 0;
  auto got = ReadItems<int>(Context::Background(), {}, {"f"}, [&] {
    ++made;
    return [](const Context&, const ReadItem&, std::size_t) -> Result<int> { return 1; };
  });
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  // Leaves open whether a worker is made for an empty list.
  EXPECT_LE(made, 1);
}

}  // namespace
}  // namespace pellomar::parser
