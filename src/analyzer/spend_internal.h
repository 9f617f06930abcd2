// Small numeric, calendar and per-session-pass helpers shared by the price
// memo and the budget, comparison and forecast figures.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Equal texts, compared in place: the names a pass compares per session
// (tools, models) are a few dozen bytes, where a call to memcmp costs more
// than the comparison.
inline bool SameText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto word = [](const char* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    return w;
  };
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  // Whole words, then the last eight bytes, which may overlap the words.
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (word(a.data() + i) != word(b.data() + i)) return false;
  }
  return word(a.data() + n - 8) == word(b.data() + n - 8);
}

// A value per day key, for the passes that add to a day once per session:
// open addressing without a node per day, where std::unordered_map's nodes
// and its division by a prime led the passes' profile.
template <typename V>
class DayTable {
 public:
  V& operator[](std::int64_t day) {
    if (slots_.empty()) slots_.resize(kFirstSize);
    std::size_t i = indexOf(day);
    while (slots_[i].used) {
      if (slots_[i].day == day) return slots_[i].value;
      i = (i + 1) & (slots_.size() - 1);
    }
    if ((used_ + 1) * 2 > slots_.size()) {
      grow();
      return (*this)[day];
    }
    ++used_;
    slots_[i] = {day, V{}, true};
    return slots_[i].value;
  }

  bool empty() const { return used_ == 0; }
  std::size_t size() const { return used_; }

  // The days and their values, earliest first.
  std::vector<std::pair<std::int64_t, V>> Sorted() const {
    std::vector<std::pair<std::int64_t, V>> out;
    out.reserve(used_);
    for (const Slot& s : slots_) {
      if (s.used) out.emplace_back(s.day, s.value);
    }
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return out;
  }

 private:
  static constexpr std::size_t kFirstSize = 256;  // a year of days at most half full
  struct Slot {
    std::int64_t day = 0;
    V value{};
    bool used = false;
  };
  // Fibonacci hashing: consecutive days spread over the whole table.
  std::size_t indexOf(std::int64_t day) const {
    const std::uint64_t h = static_cast<std::uint64_t>(day) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h >> (64 - std::countr_zero(slots_.size())));
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& o : old) {
      if (!o.used) continue;
      std::size_t i = indexOf(o.day);
      while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = o;
    }
  }

  std::vector<Slot> slots_;  // a power of two, at most half used
  std::size_t used_ = 0;
};

// "2006-01-02" of a day key.
inline std::string DayText(std::int64_t day) { return Instant::FromUnix(day * kSecondsPerDay, 0, 0).DateString(); }

// 0 = Sunday .. 6 = Saturday of a day key (1970-01-01 was a Thursday).
inline int WeekdayOf(std::int64_t day) { return static_cast<int>(((day % 7) + 11) % 7); }

// {"date": ..., "cost": ...}, the point of every daily series.
inline void WriteDatedCost(JsonWriter& w, const std::string& date, double cost) {
  w.BeginObject().Field("date", date).Field("cost", cost).EndObject();
}

}  // namespace pellomar::analyzer::internal
