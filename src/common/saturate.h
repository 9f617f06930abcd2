// Counter arithmetic that stops at the 64-bit limits instead of wrapping:
// token counts come from files anyone can write.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace pellomar {

constexpr std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

constexpr std::int64_t SatSub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

constexpr std::int64_t SatMul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

// The same for figures held as doubles (costs, pushed by anyone): a sum,
// product or quotient past the largest finite double stops there instead of
// reaching infinity, which JSON cannot carry; one that is no number is 0.
constexpr double SatClampF(double v) {
  constexpr double kMax = std::numeric_limits<double>::max();
  if (v != v) return 0;
  return v > kMax ? kMax : v < -kMax ? -kMax : v;
}
constexpr double SatAddF(double a, double b) { return SatClampF(a + b); }
constexpr double SatMulF(double a, double b) { return SatClampF(a * b); }
constexpr double SatDivF(double a, double b) { return b == 0 ? 0 : SatClampF(a / b); }

// A figure read from outside that is not finite is unreadable: 0.
inline double FiniteOr0(double v) { return std::isfinite(v) ? v : 0; }

}  // namespace pellomar
