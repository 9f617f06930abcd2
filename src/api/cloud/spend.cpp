#include "api/cloud/spend.h"

#include <algorithm>

#include "common/saturate.h"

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

namespace {

// The end of the series (a member's device) that starts at cell i: the
// index of its last cell.
std::size_t seriesEnd(const db::DayCosts& days, std::size_t i) {
  std::size_t j = i;
  while (j + 1 < days.Cells.size() && days.Cells[j + 1].Device == days.Cells[i].Device) ++j;
  return j;
}

}  // namespace

std::vector<MemberRise> RisesOf(const db::DayCosts& days) {
  std::vector<MemberRise> out;
  const auto& cells = days.Cells;
  for (std::size_t i = 0; i < cells.size();) {
    const std::size_t j = seriesEnd(days, i);
    const std::uint32_t member = days.Devices[cells[i].Device].Member;
    if (i == 0 || days.Devices[cells[i - 1].Device].Member != member) out.push_back({days.Members[member].Email, 0});
    const double rise = cells[j].Last - cells[i].First;
    if (rise > 0) out.back().rise = SatAddF(out.back().rise, rise);
    i = j + 1;
  }
  return out;
}

double SpendOf(const db::DayCosts& days) {
  double spend = 0;
  for (const auto& m : RisesOf(days)) spend = SatAddF(spend, m.rise);
  return spend;
}

std::vector<Instant> PeriodBounds(const Instant& start, const Instant& end) {
  std::vector<Instant> out = {start};
  const Instant first = StartOfLocalDay(start);
  for (int i = 1;; ++i) {
    const Instant next = AddLocalDays(first, i);
    if (next >= end) break;
    out.push_back(next);
  }
  out.push_back(end);
  return out;
}

std::vector<CostPoint> CostSeries(const db::DayCosts& days, std::span<const Instant> bounds) {
  std::map<int, CostPoint> points;
  double base = 0;
  const auto& cells = days.Cells;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i == 0 || cells[i - 1].Device != cells[i].Device) base = cells[i].First;
    const double rise = cells[i].Last - base;
    if (rise > 0) {
      CostPoint& p = points[cells[i].Day];
      double& member = p.by_member[days.MemberOf(cells[i]).Email];
      member = SatAddF(member, rise);
      p.total = SatAddF(p.total, rise);
    }
    base = cells[i].Last;
  }
  std::vector<CostPoint> out;
  for (auto& [day, p] : points) {
    if (!(p.total > 0) || day < 0 || static_cast<std::size_t>(day) >= bounds.size()) continue;
    p.date = bounds[static_cast<std::size_t>(day)].Local().DateString();
    out.push_back(std::move(p));
  }
  return out;
}

double PeriodTotal(const db::DayCosts& days) {
  double total = 0;
  const auto& cells = days.Cells;
  for (std::size_t i = 0; i < cells.size();) {
    const std::size_t j = seriesEnd(days, i);
    double largest = cells[i].Max;
    for (std::size_t k = i + 1; k <= j; ++k) largest = std::max(largest, cells[k].Max);
    if (largest > 0) total = SatAddF(total, largest - cells[i].First);
    i = j + 1;
  }
  return total;
}

}  // namespace pellomar::api::cloud
