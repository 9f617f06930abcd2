/*
 * Runs the saturating integer and double helpers over tables of operand pairs, each row giving the
 * expected result of every operation on its pair.
 */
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
  // For kMin and -1 the sum passes the lower limit and stays at kMin, while the product, 2^63, is
  // one more than kMax and stops there.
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

TEST(SaturateTest, DoublesStopAtTheLargestFinite) {
  constexpr double kBig = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double a, b, add, mul, div;
  };
  // 1e308 / 0.5 would be 2e308, past the largest double (about 1.8e308), so kBig is expected. For
  // inf and -inf the sum and quotient are NaN, hence 0, but the product is negative infinity and
  // stops at -kBig.
  for (const Case& c : std::vector<Case>{
           {1.5, 2, 3.5, 3, 0.75},
           {kBig, kBig, kBig, kBig, 1},
           {1e308, 1e308, kBig, kBig, 1},
           {-1e308, -1e308, -kBig, kBig, 1},
           {1e308, 0.5, 1e308, 5e307, kBig},
           {5, 0, 5, 0, 0},
           {inf, -inf, 0, -kBig, 0},
       }) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    EXPECT_EQ(SatAddF(c.a, c.b), c.add);
    EXPECT_EQ(SatMulF(c.a, c.b), c.mul);
    EXPECT_EQ(SatDivF(c.a, c.b), c.div);
  }
  // Unlike the clamping helpers, FiniteOr0 turns infinity into 0, not into the largest finite
  // value.
  EXPECT_EQ(FiniteOr0(inf), 0);
  EXPECT_EQ(FiniteOr0(std::nan("")), 0);
  EXPECT_EQ(FiniteOr0(-2.5), -2.5);
}

}  // namespace
}  // namespace pellomar
