// Small numeric and calendar helpers shared by the budget, comparison and
// forecast figures.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/json_writer.h"
#include "common/time.h"

namespace pellomar::analyzer::internal {

// Records never carry NaN or an infinity (the JSON writer refuses them):
// NaN becomes 0 and an overflow the largest finite value of its sign.
inline double Finite(double v) {
  if (std::isnan(v)) return 0;
  if (std::isinf(v)) {
    return v > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  }
  return v;
}

// Rounded to `scale` (100 for cents), halves away from zero.
inline double RoundTo(double v, double scale) { return Finite(std::round(v * scale) / scale); }

inline constexpr std::int64_t kSecondsPerDay = 86400;

// The calendar day of an instant in the offset it carries, as days since
// 1970-01-01: a cheap key that sorts like the date text.
inline std::int64_t DayOf(const Instant& t) {
  std::int64_t local = 0;
  if (__builtin_add_overflow(t.Unix(), static_cast<std::int64_t>(t.Offset()), &local)) local = t.Unix();
  return local >= 0 ? local / kSecondsPerDay : -((-local + kSecondsPerDay - 1) / kSecondsPerDay);
}

// "2006-01-02" of a day key.
inline std::string DayText(std::int64_t day) { return Instant::FromUnix(day * kSecondsPerDay, 0, 0).DateString(); }

// 0 = Sunday .. 6 = Saturday of a day key (1970-01-01 was a Thursday).
inline int WeekdayOf(std::int64_t day) { return static_cast<int>(((day % 7) + 11) % 7); }

// {"date": ..., "cost": ...}, the point of every daily series.
inline void WriteDatedCost(JsonWriter& w, const std::string& date, double cost) {
  w.BeginObject().Field("date", date).Field("cost", cost).EndObject();
}

}  // namespace pellomar::analyzer::internal
