#include "api/cloud/spend.h"

namespace pellomar::api::cloud {

Instant LocalMonthStart(const Instant& t) {
  const Instant day = StartOfLocalDay(t);
  return AddLocalDays(day, -(day.Civil().day - 1));
}

std::vector<Instant> LocalDayBounds(const Instant& from, int days) {
  std::vector<Instant> out;
  out.reserve(static_cast<std::size_t>(days) + 1);
  const Instant first = StartOfLocalDay(from);
  // Each bound from the first: adding day by day would carry a DST shift on.
  for (int i = 0; i <= days; ++i) out.push_back(AddLocalDays(first, i));
  return out;
}

double SpendOf(std::span<const db::MemberDayCost> rows) {
  double spend = 0;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i;
    while (j + 1 < rows.size() && rows[j + 1].UserID == rows[i].UserID) ++j;
    const double rise = rows[j].Last - rows[i].First;
    if (rise > 0) spend += rise;
    i = j + 1;
  }
  return spend;
}

}  // namespace pellomar::api::cloud
