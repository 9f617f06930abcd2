#include "api/cloud/spend.h"

namespace pellomar::api::cloud {

Instant LocalMonthStart(const Instant& t) {
  const Instant day = StartOfLocalDay(t);
  return AddLocalDays(day, -(day.Civil().day - 1));
}

int DaysInLocalMonth(const Instant& t) {
  const CivilTime c = t.Local().Civil();
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  return c.month == 2 && leap ? 29 : kDays[c.month - 1];
}

std::vector<Instant> LocalDayBounds(const Instant& from, int days) {
  std::vector<Instant> out;
  out.reserve(static_cast<std::size_t>(days) + 1);
  const Instant first = StartOfLocalDay(from);
  // Each bound from the first: adding day by day would carry a DST shift on.
  for (int i = 0; i <= days; ++i) out.push_back(AddLocalDays(first, i));
  return out;
}

std::vector<MemberRise> RisesOf(std::span<const db::MemberDayCost> rows) {
  std::vector<MemberRise> out;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i;
    while (j + 1 < rows.size() && rows[j + 1].UserID == rows[i].UserID) ++j;
    out.push_back({rows[i].Email, rows[j].Last - rows[i].First});
    i = j + 1;
  }
  return out;
}

double SpendOf(std::span<const db::MemberDayCost> rows) {
  double spend = 0;
  for (const auto& m : RisesOf(rows)) {
    if (m.rise > 0) spend += m.rise;
  }
  return spend;
}

}  // namespace pellomar::api::cloud
