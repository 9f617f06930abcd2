#include "common/scope_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace pellomar {
namespace {

// Runs once on each way out: the end, an early return, a throw.
TEST(ScopeGuardTest, RunsOnceOnEveryWayOut) {
  int runs = 0;
  const auto leave = [&](int how) {
    const ScopeGuard guard([&] { ++runs; });
    if (how == 1) return;
    if (how == 2) throw std::runtime_error("boom");
  };
  leave(0);
  EXPECT_EQ(runs, 1);
  leave(1);
  EXPECT_EQ(runs, 2);
  EXPECT_THROW(leave(2), std::runtime_error);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace pellomar
