#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pellomar::server {
namespace {

// Jobs done so far, and a wait for a count of them.
struct Count {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  void Add() {
    std::lock_guard lock(mu);
    ++done;
    cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::minutes(1), [&] { return done >= n; });
  }
};

// Idle workers look at the queue before they sleep, and a submitter wakes a
// sleeper only for jobs beyond the lookers: whichever state the workers are
// in when jobs come, from one thread or several, every job runs.
TEST(WorkerPoolTest, EveryJobRunsWhetherWorkersSpinOrSleep) {
  WorkerPool pool(3, 100000);
  Count count;
  int total = 0;
  for (int round = 0; round < 200; ++round) {
    const int burst = round % 7;
    for (int i = 0; i < burst; ++i) pool.Submit([&] { count.Add(); });
    total += burst;
    ASSERT_TRUE(count.WaitFor(total)) << "round " << round;
    // Now and then long enough for the workers to fall asleep.
    if (round % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::thread> submitters;
  std::atomic<int> refused = 0;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (pool.TrySubmit([&] { count.Add(); }) == WorkerPool::Admit::kRefused) ++refused;
      }
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(count.WaitFor(total + 4 * 2000));
}

// An idle worker takes a job at once; behind a busy worker jobs wait up to
// the limit, then are refused; the waiting one runs once the worker is free.
TEST(WorkerPoolTest, AdmitsByIdleWorkersAndTheQueueLimit) {
  WorkerPool pool(1, 1);
  Count count;
  std::mutex gate;
  std::unique_lock held(gate);
  Count started;
  const auto blocked = [&] {
    started.Add();
    std::lock_guard wait(gate);
  };
  ASSERT_EQ(pool.TrySubmit(blocked), WorkerPool::Admit::kTaken);
  ASSERT_TRUE(started.WaitFor(1));
  EXPECT_EQ(pool.TrySubmit([&] { count.Add(); }), WorkerPool::Admit::kWaiting);
  EXPECT_EQ(pool.TrySubmit([&] { count.Add(); }), WorkerPool::Admit::kRefused);
  held.unlock();
  EXPECT_TRUE(count.WaitFor(1));
}

// What waiting jobs hold is bounded too: a job whose bytes would take the
// waiting ones past the bound is refused, while one an idle worker takes,
// whatever it holds, is not; the bytes of jobs that ran count no more.
TEST(WorkerPoolTest, AdmitsWaitingJobsByTheBytesTheyHold) {
  WorkerPool pool(1, 100, 10);
  Count count;
  std::mutex gate;
  std::unique_lock held(gate);
  Count started;
  const auto blocked = [&] {
    started.Add();
    std::lock_guard wait(gate);
  };
  ASSERT_EQ(pool.TrySubmit(blocked, 1000), WorkerPool::Admit::kTaken);
  ASSERT_TRUE(started.WaitFor(1));
  EXPECT_EQ(pool.TrySubmit([&] { count.Add(); }, 6), WorkerPool::Admit::kWaiting);
  EXPECT_EQ(pool.TrySubmit([&] { count.Add(); }, 5), WorkerPool::Admit::kRefused);
  EXPECT_EQ(pool.TrySubmit([&] { count.Add(); }, 4), WorkerPool::Admit::kWaiting);
  EXPECT_EQ(pool.TrySubmit([&] { count.Add(); }, 1), WorkerPool::Admit::kRefused);
  EXPECT_EQ(pool.TrySubmit([&] { count.Add(); }), WorkerPool::Admit::kWaiting);
  held.unlock();
  ASSERT_TRUE(count.WaitFor(3));
  held.lock();
  // The worker may not be idle yet: taken or waiting, it starts.
  ASSERT_NE(pool.TrySubmit(blocked), WorkerPool::Admit::kRefused);
  ASSERT_TRUE(started.WaitFor(2));
  EXPECT_EQ(pool.TrySubmit([&] { count.Add(); }, 10), WorkerPool::Admit::kWaiting);
  held.unlock();
  EXPECT_TRUE(count.WaitFor(4));
}

}  // namespace
}  // namespace pellomar::server
