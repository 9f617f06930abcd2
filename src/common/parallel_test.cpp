/*
 * Drives the loops, detached tasks, worker pools, keyed locks and slots with real threads, and
 * checks counts, order and thread ids. Bodies and jobs are held on condition variables, a latch or
 * a gate, so a state such as "both workers busy" is reached by a trigger and then released by the
 * test. Exceptions thrown in a body or job are read back as the returned Error or as a captured
 * log record. What a pool's jobs refer to is declared before the pool, so that the pool's
 * destructor joins its threads while those objects still live.
 */
#include "common/parallel.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/testing/child.h"
#include "common/testing/log_capture.h"

namespace pellomar {
namespace {

// A safety net for a broken build only: every wait below ends on its trigger.
constexpr auto kHang = std::chrono::seconds(60);

TEST(ParallelForEachTest, RunsEveryIndexOnce) {
  struct Case {
    std::size_t n;
    ParallelOptions opts;
  };
  // No items returns before a worker is made, and one item or one worker runs on the calling
  // thread. Seven items with a cap of 3 give min(3, 7) = 3 workers.
  const Case cases[] = {
      {0, {}}, {1, {}}, {7, {.max_workers = 1}}, {7, {.max_workers = 3}}, {1000, {.max_workers = 8}}, {1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " items, " << c.opts.max_workers << " workers");
    // The counters start at zero and are atomic, so an index handed to two workers at once would
    // still show as 2.
    std::vector<std::atomic<int>> runs(c.n);
    ASSERT_TRUE(ParallelForEach(c.n, c.opts, [&](std::size_t i) { runs[i].fetch_add(1); }));
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

// Every body waits until `bound` bodies run at once: more workers than the
// bound would show in the peak, fewer would never let them go.
TEST(ParallelForEachTest, KeepsTheBoundAndReachesIt) {
  for (unsigned bound : {2u, 3u, 5u}) {
    SCOPED_TRACE(bound);
    std::mutex mu;
    std::condition_variable cv;
    int active = 0, peak = 0;
    bool reached = false;
    // With 20 items and one item per worker, the worker count is min(bound, 20), which is the
    // bound itself.
    auto st = ParallelForEach(20, {.max_workers = bound}, [&](std::size_t) {
      std::unique_lock lock(mu);
      peak = std::max(peak, ++active);
      // `reached` stays true once set. The last items may be run by fewer workers than the bound,
      // and they would hang if they waited for `active` to reach it again.
      if (active == static_cast<int>(bound)) reached = true;
      cv.notify_all();
      const bool went = cv.wait_for(lock, kHang, [&] { return reached; });
      --active;
      // Thrown so that a timeout comes back through the loop's own Status, with the text that the
      // check below prints.
      if (!went) throw std::runtime_error("the bound was never reached");
    });
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(peak, static_cast<int>(bound));
  }
}

TEST(ParallelForEachTest, FewItemsPerWorkerStartNoThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mu;
  std::set<std::thread::id> seen;
  // The worker count rounds up: (255 + 256 - 1) / 256 = 1, and a single worker is called directly
  // on the caller's thread. With 257 items it would be 2.
  ASSERT_TRUE(ParallelForEach(255, {.max_workers = 8, .items_per_worker = 256}, [&](std::size_t) {
    std::lock_guard lock(mu);
    seen.insert(std::this_thread::get_id());
  }));
  EXPECT_EQ(seen, std::set<std::thread::id>{caller});
}

TEST(ParallelForEachTest, AThrowingBodyFailsItsItemAloneAndIsReported) {
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    std::vector<std::atomic<int>> runs(10);
    auto st = ParallelForEach(10, {.max_workers = workers}, [&](std::size_t i) {
      if (i == 2) throw std::runtime_error("boom");
      // Not a std::exception, so CurrentFailure has no what() to add and gives the bare
      // "unexpected failure".
      if (i == 5) throw 42;
      runs[i].fetch_add(1);
    });
    ASSERT_FALSE(st);
    // One worker pulls the indexes in ascending order, so item 2 fails before item 5. With four
    // workers either may be noted first, and only the first is kept.
    if (workers == 1) {
      EXPECT_EQ(st.error().Message(), "unexpected failure: boom") << "the first failure";
    } else {
      EXPECT_TRUE(st.error().Message() == "unexpected failure: boom" || st.error().Message() == "unexpected failure")
          << st.error().Message();
    }
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), i == 2 || i == 5 ? 0 : 1) << i;
  }
}

// Each job runs on a thread of its own: two that wait for each other both
// finish. A throw fails its job alone.
TEST(ParallelForEachTest, AllAtOnceRunsTheJobsTogether) {
  // If one thread ran both jobs, the first would wait here for good, since a latch has no timeout.
  // Two jobs give a cap of 2, and the worker blocked in one job leaves the other index to the
  // second worker.
  std::latch both(2);
  std::atomic<int> done = 0;
  EXPECT_TRUE(AllAtOnce({[&] {
                           both.arrive_and_wait();
                           ++done;
                         },
                         [&] {
                           both.arrive_and_wait();
                           ++done;
                         }}));
  EXPECT_EQ(done, 2);
  // The sibling of the throwing job still runs, which takes `done` from 2 to 3.
  const auto failed = AllAtOnce({[] { throw std::runtime_error("boom"); }, [&] { ++done; }});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "unexpected failure: boom");
  EXPECT_EQ(done, 3);
}

// The kernel's ids of the threads that ran a loop's shares: each body waits
// until `workers` bodies run at once, so that every share is on a thread of
// its own.
std::set<pid_t> threadsOf(unsigned workers) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<pid_t> seen;
  // Counts arrivals and is not lowered again. There are as many items as workers, so it stops at
  // exactly `workers` and the equality in the wait stays true for those who wake late.
  int active = 0;
  EXPECT_TRUE(ParallelForEach(workers, {.max_workers = workers}, [&](std::size_t) {
    std::unique_lock lock(mu);
    // The kernel's id, unlike std::thread::id, can be compared with the names under
    // /proc/self/task that liveThreads reads.
    seen.insert(::gettid());
    ++active;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, kHang, [&] { return active == static_cast<int>(workers); }));
  }));
  return seen;
}

// The ids of the process's threads now.
std::set<pid_t> liveThreads() {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return out;
}

// A loop takes the threads an earlier loop left parked instead of starting
// new ones; loops inside a loop's bodies and loops in a forked child run too.
TEST(ParallelForEachTest, LoopsTakeParkedThreads) {
  // The caller runs one share, so this leaves three threads for parking. A thread parks under the
  // same hold of the pool's lock in which it counts its share done, so they are parked by the time
  // the loop returns.
  ASSERT_EQ(threadsOf(4).size(), 4u);
  for (int i = 0; i < 3; ++i) {
    // Must be read before the next loop starts, or a newly started thread would be in the set too.
    const auto before = liveThreads();
    for (const pid_t t : threadsOf(4)) EXPECT_TRUE(before.contains(t)) << "thread " << t << " is new";
  }
  std::atomic<int> inner = 0;
  ASSERT_TRUE(ParallelForEach(4, {.max_workers = 4}, [&](std::size_t) {
    // Each inner loop runs a share on the thread that called it and starts threads when none is
    // parked, so it does not depend on the outer loop's threads coming free. The total is 4 * 8 =
    // 32.
    EXPECT_TRUE(ParallelForEach(8, {.max_workers = 4}, [&](std::size_t) { inner.fetch_add(1); }));
  }));
  EXPECT_EQ(inner.load(), 32);
  // The loops above have already registered the fork handler, so the child takes the path that
  // starts new threads. There the calling thread runs no share, and four ids mean four new
  // threads.
  const int status = pellomar::testing::Child::Fork([] { return threadsOf(4).size() == 4 ? 0 : 1; }).Wait();
  EXPECT_EQ(status, 0);
}

TEST(ParallelForEachTest, EachWorkerKeepsItsStateOnItsThread) {
  std::mutex mu;
  std::set<std::thread::id> makers;
  std::atomic<int> wrong{0};
  std::vector<std::atomic<int>> runs(100);
  auto st = ParallelForEach(
      runs.size(), {.max_workers = 4},
      [&] {
        // make_state runs on several workers at once, so the shared set needs the lock.
        std::lock_guard lock(mu);
        makers.insert(std::this_thread::get_id());
        return std::this_thread::get_id();
      },
      [&](std::thread::id& owner, std::size_t i) {
        // The state is the id of the thread that made it, so a state handed to another thread
        // shows as a mismatch.
        if (owner != std::this_thread::get_id()) wrong.fetch_add(1);
        runs[i].fetch_add(1);
      });
  ASSERT_TRUE(st);
  EXPECT_EQ(wrong.load(), 0);
  // An upper bound only: shares for which no thread could be started run on the calling thread and
  // add no new id.
  EXPECT_LE(makers.size(), 4u);
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(ParallelForEachTest, AWorkerWithoutStateTakesNoItem) {
  // Alone, it leaves every item undone.
  int ran = 0;
  // The `-> int` is needed: a lambda that only throws would be deduced as void, which
  // std::optional cannot hold. The single worker is the calling thread, so `ran` can be a plain
  // int.
  auto alone = ParallelForEach(
      3, {.max_workers = 1}, []() -> int { throw std::runtime_error("no parser"); }, [&](int, std::size_t) { ++ran; });
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().Message(), "unexpected failure: no parser");
  EXPECT_EQ(ran, 0);

  // With others, they take its share.
  std::atomic<int> made{0};
  std::vector<std::atomic<int>> runs(50);
  auto shared = ParallelForEach(
      runs.size(), {.max_workers = 3},
      [&] {
        // Whichever worker comes first fails. The other two of the three pull from the shared
        // index until all 50 items are done.
        if (made.fetch_add(1) == 0) throw std::runtime_error("no parser");
        return 0;
      },
      [&](int, std::size_t i) { runs[i].fetch_add(1); });
  // The failure is returned even though no item was lost.
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().Message(), "unexpected failure: no parser");
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

// A handler that wakes a waiter for each record.
class Waking final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override {
    {
      // The record is stored under the mutex that WaitFor holds while it checks the count, so a
      // record cannot slip in between that check and the wait.
      std::lock_guard lock(mu_);
      mem_.Handle(r);
    }
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHang, [&] { return mem_.Entries().size() >= n; });
  }
  std::vector<log::MemoryHandler::Entry> Entries() const { return mem_.Entries(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  log::MemoryHandler mem_;
};

// Installs a handler for a scope and puts the previous one back, also when an ASSERT leaves the
// test early.
struct HandlerSwap {
  explicit HandlerSwap(std::shared_ptr<log::Handler> h) : prev(log::SetHandler(std::move(h))) {}
  ~HandlerSwap() { log::SetHandler(prev); }
  std::shared_ptr<log::Handler> prev;
};

TEST(StartDetachedTest, AThrowIsLoggedWithTheTasksNameAndNothingElseEnds) {
  auto logs = std::make_shared<Waking>();
  const HandlerSwap swap(logs);
  ASSERT_TRUE(StartDetached("first-task", [] { throw std::runtime_error("boom"); }));
  // The second task starts only after the first one's record is in, which fixes the order of the
  // two entries checked below.
  ASSERT_TRUE(logs->WaitFor(1));
  ASSERT_TRUE(StartDetached("second-task", [] { log::Info("second task ran"); }));
  ASSERT_TRUE(logs->WaitFor(2));
  const auto e = logs->Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].level, log::Level::kError);
  EXPECT_EQ(e[0].message, "background task failed unexpectedly and was stopped");
  EXPECT_EQ(e[0].Get("where"), "first-task");
  EXPECT_EQ(e[0].Get("panic"), "boom");
  EXPECT_EQ(e[1].message, "second task ran");
}

// Jobs that wait for an explicit release.
struct Gate {
  // `open` is not reset, so Open may come before Wait and one Open releases all waiters. Wait
  // drops the result of its timed wait: after kHang the job goes on, and the test's later checks
  // have to show the failure.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kHang, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(BoundedWorkersTest, RefusesWhenEveryWorkerIsBusyAndGoesOnAfterAThrow) {
  log::ScopedCapture cap;
  Gate gate;
  std::atomic<int> done{0};
  BoundedWorkers workers(2, "test-workers");
  ASSERT_TRUE(workers.TrySubmit([&] {
    gate.Wait();
    done.fetch_add(1);
  }));
  ASSERT_TRUE(workers.TrySubmit([&] {
    gate.Wait();
    throw std::runtime_error("job broke");
  }));
  // No wait for the jobs to start is needed: TrySubmit counts a worker out when it accepts a job,
  // so idle goes 2, 1, 0 even if no thread has picked one up yet.
  EXPECT_FALSE(workers.TrySubmit([&] { done.fetch_add(100); })) << "a third job while two run";
  gate.Open();
  // A worker counts itself idle only after RunGuarded returns, so the count and the log record of
  // the failed job are complete here.
  workers.WaitIdle(2);
  EXPECT_EQ(done.load(), 1);
  const auto failed = cap.Handler().Find("background task failed unexpectedly and was stopped");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Get("where"), "test-workers");
  EXPECT_EQ(failed[0].Get("panic"), "job broke");
  // Both workers are back, the one whose job threw too.
  ASSERT_TRUE(workers.TrySubmit([&] { done.fetch_add(1); }));
  ASSERT_TRUE(workers.TrySubmit([&] { done.fetch_add(1); }));
  workers.WaitIdle(2);
  EXPECT_EQ(done.load(), 3);
}

TEST(BoundedWorkersTest, DroppingThemWaitsForTheRunningJob) {
  Gate gate, started;
  std::atomic<bool> finished{false};
  std::jthread opener;
  {
    BoundedWorkers workers(1, "test-workers");
    ASSERT_TRUE(workers.TrySubmit([&] {
      started.Open();
      gate.Wait();
      finished = true;
    }));
    // Makes sure the job is running, not just queued, when the block ends and the destructor is
    // called.
    started.Wait();
    // Opened from another thread because this one is about to block in the destructor's join.
    opener = std::jthread([&] { gate.Open(); });
  }
  EXPECT_TRUE(finished.load());
}

// One job of a key at a time, the newest of the rest waiting for it; other
// keys run beside it.
TEST(KeyedWorkersTest, OneJobOfAKeyAtATimeTheNewestWaiting) {
  Gate gate, started, other;
  std::mutex mu;
  std::vector<std::string> ran;
  const auto note = [&](const std::string& what) {
    std::lock_guard lock(mu);
    ran.push_back(what);
  };
  KeyedWorkers workers(3, "test-workers", 10);
  ASSERT_TRUE(workers.Submit("a", [&] {
    started.Open();
    gate.Wait();
    note("a1");
  }));
  // "a1" must have left the line first. Were it still waiting, the next job for "a" would replace
  // it.
  started.Wait();
  ASSERT_TRUE(workers.Submit("a", [&] { note("a2"); }));
  // Takes the place of "a2", which is dropped without running.
  ASSERT_TRUE(workers.Submit("a", [&] { note("a3"); }));
  // "a" is ahead in the line but has a job running, so nextRunnable skips it and picks "b".
  ASSERT_TRUE(workers.Submit("b", [&] {
    note("b");
    other.Open();
  }));
  other.Wait();
  // Expected to time out, as "a1" runs and "a3" waits. It also gives b's worker time to count
  // itself free, since `other` is opened from inside b's job.
  EXPECT_FALSE(workers.WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_EQ(workers.Running(), 1);
  gate.Open();
  ASSERT_TRUE(workers.WaitIdle(std::chrono::steady_clock::now() + kHang));
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "a1", "a3"})) << "a key ran twice at once, or an older job";
}

// Busy workers leave jobs in line, in order, up to the bound; a job that
// throws is logged and its worker goes on.
TEST(KeyedWorkersTest, JobsWaitInLineUpToTheBound) {
  log::ScopedCapture cap;
  Gate gate, started;
  std::mutex mu;
  std::vector<int> ran;
  KeyedWorkers workers(1, "test-workers", 2);
  ASSERT_TRUE(workers.Submit([&] {
    started.Open();
    gate.Wait();
    throw std::runtime_error("job broke");
  }));
  // The bound counts waiting jobs only. Until the first job has been taken from the line it would
  // fill one of the two places.
  started.Wait();
  for (int i = 1; i <= 2; ++i) {
    // `i` is captured by value because the job runs after the loop has moved on. Each job without
    // a key gets its own, so the second does not replace the first.
    ASSERT_TRUE(workers.Submit([&, i] {
      std::lock_guard lock(mu);
      ran.push_back(i);
    }));
  }
  EXPECT_FALSE(workers.Submit([&] { ran.push_back(99); })) << "a third job in a line of two";
  EXPECT_FALSE(workers.Submit("k", [] {})) << "a new key past the bound";
  gate.Open();
  ASSERT_TRUE(workers.WaitIdle(std::chrono::steady_clock::now() + kHang));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(cap.Handler().Find("background task failed unexpectedly and was stopped").size(), 1u);
}

// A stop drops what waits; dropping the workers waits for the running job.
TEST(KeyedWorkersTest, DroppingWhatWaitsAndTheWorkers) {
  Gate gate, started;
  std::atomic<int> ran{0};
  std::jthread opener;
  {
    KeyedWorkers workers(1, "test-workers", 10);
    ASSERT_TRUE(workers.Submit([&] {
      started.Open();
      gate.Wait();
      ++ran;
    }));
    started.Wait();
    ASSERT_TRUE(workers.Submit([&] { ran += 100; }));
    ASSERT_TRUE(workers.Submit("k", [&] { ran += 100; }));
    // Counts the unkeyed job and "k", but not the running one. The gate opens only afterwards, or
    // the worker could take one of them first.
    EXPECT_EQ(workers.DropWaiting(), 2u);
    opener = std::jthread([&] { gate.Open(); });
  }
  EXPECT_EQ(ran.load(), 1) << "a dropped job ran, or the running one was not waited for";
}

TEST(KeyedLocksTest, OneHolderPerKeyAndNoneAcrossKeys) {
  KeyedLocks locks;
  auto a = locks.TryBegin("a");
  ASSERT_TRUE(a);
  // The refused try also marks the key, so it is the first of the two asks spent by Again below.
  EXPECT_FALSE(locks.TryBegin("a")) << "a held key";
  auto b = locks.TryBegin("b");
  EXPECT_TRUE(b) << "another key is free";
  // Two asks while held make one more run, then the key is free.
  EXPECT_FALSE(locks.TryBegin("a"));
  EXPECT_TRUE(a.Again());
  // With no mark left, this erases the key's entry and empties the turn.
  EXPECT_FALSE(a.Again());
  EXPECT_FALSE(a);
  EXPECT_FALSE(b.Again()) << "nobody asked for b";
  // The temporary turn frees the key again at the end of the statement.
  EXPECT_TRUE(locks.TryBegin("a")) << "a is free after its last run";
  EXPECT_TRUE(locks.TryBegin("b"));
}

// An ask taken during a run makes no run of its own; one after it does.
TEST(KeyedLocksTest, AsksTakenDuringARunAreSpent) {
  KeyedLocks locks;
  auto a = locks.TryBegin("a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a.TakeAsked()) << "nobody asked yet";
  EXPECT_FALSE(locks.TryBegin("a"));
  EXPECT_FALSE(locks.TryBegin("a"));
  // Two asks set the same flag, so one call takes both.
  EXPECT_TRUE(a.TakeAsked());
  EXPECT_FALSE(a.TakeAsked()) << "taken once";
  EXPECT_TRUE(a) << "the turn is kept";
  EXPECT_FALSE(locks.TryBegin("a"));
  // True because of the ask just above, which came after the mark was taken.
  EXPECT_TRUE(a.Again());
  EXPECT_FALSE(a.Again());
  EXPECT_TRUE(locks.TryBegin("a"));
}

TEST(KeyedLocksTest, ATurnDroppedFreesItsKey) {
  KeyedLocks locks;
  {
    auto held = locks.TryBegin("a");
    ASSERT_TRUE(held);
    EXPECT_FALSE(locks.TryBegin("a"));
  }  // dropped as a throw would drop it, the ask meanwhile forgotten
  auto next = locks.TryBegin("a");
  ASSERT_TRUE(next);
  // The destructor erased the entry together with its mark, so the new turn starts unmarked.
  EXPECT_FALSE(next.Again());
}

// Threads race for one key many times: never two holders at once.
TEST(KeyedLocksTest, ThreadsNeverHoldAKeyTogether) {
  KeyedLocks locks;
  std::atomic<int> holders{0}, overlaps{0}, turns{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          auto turn = locks.TryBegin("k");
          // The failed try has marked the key, so its holder goes round once more on this thread's
          // behalf.
          if (!turn) continue;
          do {
            // A previous value other than 0 means another thread was between the add and the
            // subtract.
            if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
            turns.fetch_add(1);
            holders.fetch_sub(1);
          } while (turn.Again());
        }
      });
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  // The exact number depends on timing. Each try leads to at most one run, directly or through a
  // mark, so it is at most 4 * 2000 = 8000, and the very first try finds the key free.
  EXPECT_GT(turns.load(), 0);
}

TEST(KeyedSlotsTest, AFewSlotsPerKeyGivenBackWhenDropped) {
  KeyedSlots slots(2);
  auto a1 = slots.TryTake("a");
  auto a2 = slots.TryTake("a");
  ASSERT_TRUE(a1);
  ASSERT_TRUE(a2);
  // The count for "a" went 0, 1, 2 and has reached the limit.
  EXPECT_FALSE(slots.TryTake("a"));
  auto b = slots.TryTake("b");
  EXPECT_TRUE(b) << "another key has its own slots";
  { auto gone = std::move(a1); }
  // The move left `a1` without an owner, so only `gone` gave a slot back: the count fell from 2 to
  // 1, and `a1` returns nothing when it is destroyed.
  EXPECT_TRUE(slots.TryTake("a")) << "a dropped slot goes back";
}

}  // namespace
}  // namespace pellomar
