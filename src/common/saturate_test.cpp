#include "common/saturate.h"

#include <gtest/gtest.h>

namespace pellomar {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(SaturateTest, StopsAtTheLimits) {
  struct Case {
    std::int64_t a, b, add, sub, mul;
  };
  for (const Case& c : std::vector<Case>{
           {1, 2, 3, -1, 2},
           {kMax, kMax, kMax, 0, kMax},
           {kMax, 1, kMax, kMax - 1, kMax},
           {kMin, -1, kMin, kMin + 1, kMax},
           {kMin, 1, kMin + 1, kMin, kMin},
           {-5, kMax, kMax - 5, kMin, kMin},
           {0, kMin, kMin, kMax, 0},
       }) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    EXPECT_EQ(SatAdd(c.a, c.b), c.add);
    EXPECT_EQ(SatSub(c.a, c.b), c.sub);
    EXPECT_EQ(SatMul(c.a, c.b), c.mul);
  }
}

}  // namespace
}  // namespace pellomar
