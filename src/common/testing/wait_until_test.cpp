/*
 * Covers both ways a wait can end: another thread sets the flag, or the bound passes and a failure
 * is reported.
 */
#include "common/testing/wait_until.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pellomar::testing {
namespace {

TEST(WaitUntilTest, ReturnsOnceTheConditionHolds) {
  std::atomic<bool> set{false};
  // Declared after the flag, so it is joined before the flag is destroyed.
  std::jthread t([&] { set = true; });
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }, kWaitBound, "the flag"));
}

TEST(WaitUntilTest, FailsNamingWhatItAwaitedWhenTheBoundPasses) {
  // Starts true, so the last check proves that false was returned.
  bool got = true;
  EXPECT_NONFATAL_FAILURE(got = WaitUntil([] { return false; }, std::chrono::milliseconds(5), "a row lock"),
                          "waiting for a row lock");
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace pellomar::testing
