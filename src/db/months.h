// The application's local months, as the month rows of the snapshots and
// their readers count them.
#pragma once

#include <vector>

#include "common/time.h"

namespace pellomar::db {

// Midnight local time on the first day of the instant's local month.
inline Instant StartOfLocalMonth(const Instant& t) {
  const Instant day = StartOfLocalDay(t);
  return AddLocalDays(day, -(day.Civil().day - 1));
}

// The local month after the one that starts at `month`.
inline Instant NextLocalMonth(const Instant& month) { return StartOfLocalMonth(AddLocalDays(month, 32)); }

// The starts of the local months from the one that holds `from` through the
// one that holds `to`, then the end of the last: at least two bounds.
inline std::vector<Instant> LocalMonthBounds(const Instant& from, const Instant& to) {
  std::vector<Instant> out = {StartOfLocalMonth(from)};
  do {
    out.push_back(NextLocalMonth(out.back()));
  } while (out.back() <= to);
  return out;
}

}  // namespace pellomar::db
