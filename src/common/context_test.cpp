#include "common/context.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait_until.h"

namespace pellomar {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  EXPECT_TRUE(Is(*grandchild.Err(), ErrorKind::kCancelled));
  cancel_child();  // twice is harmless
  cancel_parent();
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "a child of a cancelled context starts cancelled";
}

TEST(ContextTest, DeadlineExpiresAndChildrenInheritTheEarliest) {
  // Live until its deadline: one far off, so that a busy machine cannot
  // reach it before the check.
  auto [live, cancel_live] = WithTimeout(Context::Background(), 1h);
  EXPECT_FALSE(live.Done());
  EXPECT_FALSE(live.Err().has_value());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(child.WaitFor(60s));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*child.Err(), ErrorKind::kDeadlineExceeded));
}

// Whether thread `tid` of this process sleeps in a futex wait, as a
// condition variable's waiter does.
bool inFutexWait(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return f >> nr && nr == SYS_futex;
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, c2] = WithCancel(ctx);
  std::atomic<pid_t> waiter{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> woken{false};
  std::jthread t([&, child = child] {
    waiter = ::gettid();
    woken = child.WaitFor(120s);
    returned = true;
  });
  // The cancel comes once the waiter is seen asleep in its wait: it must
  // wake the wait, not precede it.
  ASSERT_TRUE(testing::WaitUntil([&] { return waiter != 0 && inFutexWait(waiter); }, testing::kWaitBound,
                                 "the waiter asleep in its wait"));
  EXPECT_FALSE(returned);
  cancel();
  ASSERT_TRUE(testing::WaitUntil([&] { return returned.load(); }, testing::kWaitBound, "the wait woken by the cancel"));
  EXPECT_TRUE(woken);
}

TEST(ContextTest, WaitForTimesOutWhenNothingHappens) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
}

// A callback that counts its runs and the thread of its last one.
struct Calls {
  std::atomic<int> n{0};
  std::thread::id on;
  std::function<void()> Fn() {
    return [this] {
      on = std::this_thread::get_id();
      ++n;
    };
  }
};

// Registered on the leaf of root <- mid <- leaf: a cancel of the leaf or of
// any context above it runs the callback, once, on the cancelling thread; a
// sibling's does not.
TEST(ContextOnDoneTest, RunsOnceWhenTheContextOrAParentIsCancelled) {
  enum Which { kLeaf, kMid, kRoot, kSibling };
  const struct {
    const char* name;
    Which cancelled;
    int runs;
  } cases[] = {
      {"the context itself", kLeaf, 1},
      {"its parent", kMid, 1},
      {"its grandparent", kRoot, 1},
      {"a sibling", kSibling, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto root = WithCancel(Context::Background());
    auto mid = WithCancel(root.ctx);
    auto leaf = WithTimeout(mid.ctx, 1h);
    auto sibling = WithCancel(mid.ctx);
    const CancelFunc cancels[] = {leaf.cancel, mid.cancel, root.cancel, sibling.cancel};
    Calls calls;
    auto reg = leaf.ctx.OnDone(calls.Fn());
    EXPECT_EQ(calls.n, 0) << "a live context runs nothing at registration";
    std::thread::id canceller;
    std::thread t([&] {
      canceller = std::this_thread::get_id();
      cancels[tc.cancelled]();
      cancels[tc.cancelled]();
    });
    t.join();
    EXPECT_EQ(calls.n, tc.runs);
    if (tc.runs > 0) {
      EXPECT_EQ(calls.on, canceller) << "on the cancelling thread, before its cancel returned";
    }
    leaf.cancel();
    EXPECT_EQ(calls.n, 1) << "a later cancel of the context runs it once in all";
  }
}

TEST(ContextOnDoneTest, RunsAtOnceOnTheCallersThreadWhenAlreadyDone) {
  auto cancelled = WithCancel(Context::Background());
  cancelled.cancel();
  auto born_cancelled = WithTimeout(cancelled.ctx, 1h);
  auto past = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  const struct {
    const char* name;
    Context ctx;
    int runs;
  } cases[] = {
      {"cancelled", cancelled.ctx, 1},
      {"child of a cancelled parent", born_cancelled.ctx, 1},
      {"past its deadline", past.ctx, 1},
      {"background", Context::Background(), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Calls calls;
    {
      auto reg = tc.ctx.OnDone(calls.Fn());
      EXPECT_EQ(calls.n, tc.runs) << "before OnDone returned";
      if (tc.runs > 0) {
        EXPECT_EQ(calls.on, std::this_thread::get_id());
      }
    }
    EXPECT_EQ(calls.n, tc.runs);
  }
}

// Callbacks run in the order they were registered. One whose handle is gone
// never runs, also when an earlier callback of the same cancel drops it.
TEST(ContextOnDoneTest, ADeregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> ran;
  auto first = ctx.OnDone([&] { ran.push_back("first"); });
  {
    auto dropped = ctx.OnDone([&] { ran.push_back("dropped"); });
  }
  std::unique_ptr<Context::DoneCallback> victim;
  auto dropper = ctx.OnDone([&] {
    ran.push_back("dropper");
    victim.reset();
  });
  victim.reset(new Context::DoneCallback(ctx.OnDone([&] { ran.push_back("victim"); })));
  auto last = ctx.OnDone([&] { ran.push_back("last"); });
  cancel();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "dropper", "last"}));
}

// A callback may drop its own handle: the destructor, on the thread that
// runs it, does not wait for it to end.
TEST(ContextOnDoneTest, ACallbackMayDropItsOwnHandle) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  std::unique_ptr<Context::DoneCallback> self;
  self.reset(new Context::DoneCallback(ctx.OnDone([&] {
    ++runs;
    self.reset();
  })));
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(self, nullptr);
}

// Dropping the handle while another thread runs the callback waits for it:
// once the destructor returns, the callback has ended.
TEST(ContextOnDoneTest, DroppingTheHandleWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, go{false}, finished{false};
  std::unique_ptr<Context::DoneCallback> reg(new Context::DoneCallback(ctx.OnDone([&] {
    started = true;
    started.notify_all();
    go.wait(false);
    // Give the dropping thread every chance to run ahead.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    finished = true;
  })));
  std::thread canceller([cancel = cancel] { cancel(); });
  started.wait(false);
  go = true;
  go.notify_all();
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

// Cancel and drop race from two threads: either the callback ran and ended
// before the drop returned, or it never runs.
TEST(ContextOnDoneTest, CancelAndDropRaceSafely) {
  for (int round = 0; round < 300; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> running{false};
    std::atomic<int> runs{0};
    std::unique_ptr<Context::DoneCallback> reg(new Context::DoneCallback(ctx.OnDone([&] {
      running = true;
      for (int i = 0; i < 50; ++i) std::this_thread::yield();
      ++runs;
      running = false;
    })));
    std::latch start(2);
    std::thread canceller([&, cancel = cancel] {
      start.arrive_and_wait();
      cancel();
    });
    start.arrive_and_wait();
    reg.reset();
    const bool running_after = running;
    const int runs_after = runs;
    canceller.join();
    ASSERT_FALSE(running_after) << "round " << round;
    ASSERT_EQ(runs, runs_after) << "round " << round << ": ran after its handle was dropped";
  }
}

struct User {
  std::string id;
};

TEST(ContextTest, ValuesAreFoundAlongTheChain) {
  Context base = Context::Background();
  EXPECT_EQ(base.Value<User>(), nullptr);
  Context with = WithValue(base, std::make_shared<const User>(User{"u1"}));
  auto [child, cancel] = WithCancel(with);
  ASSERT_NE(child.Value<User>(), nullptr);
  EXPECT_EQ(child.Value<User>()->id, "u1");
  EXPECT_EQ(child.Value<int>(), nullptr);
  Context shadow = WithValue(child, std::make_shared<const User>(User{"u2"}));
  EXPECT_EQ(shadow.Value<User>()->id, "u2");
  cancel();
  EXPECT_TRUE(shadow.Done());
}

}  // namespace
}  // namespace pellomar
