#include "common/context.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, c2] = WithCancel(ctx);
  std::jthread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.WaitFor(120s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "woken by the cancel, not by the wait's end";
}

TEST(ContextTest, WaitForTimesOutWhenNothingHappens) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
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
