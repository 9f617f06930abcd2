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

// Each device of a member pushes its own cumulative cost: one series each.
bool sameSeries(const db::MemberDayCost& a, const db::MemberDayCost& b) {
  return a.UserID == b.UserID && a.Device == b.Device;
}

// The end of the series that starts at rows[i]: the index of its last row.
std::size_t seriesEnd(std::span<const db::MemberDayCost> rows, std::size_t i) {
  std::size_t j = i;
  while (j + 1 < rows.size() && sameSeries(rows[j + 1], rows[i])) ++j;
  return j;
}

}  // namespace

std::vector<MemberRise> RisesOf(std::span<const db::MemberDayCost> rows) {
  std::vector<MemberRise> out;
  for (std::size_t i = 0; i < rows.size();) {
    const std::size_t j = seriesEnd(rows, i);
    if (i == 0 || rows[i - 1].UserID != rows[i].UserID) out.push_back({rows[i].Email, 0});
    const double rise = rows[j].Last - rows[i].First;
    if (rise > 0) out.back().rise = SatAddF(out.back().rise, rise);
    i = j + 1;
  }
  return out;
}

double SpendOf(std::span<const db::MemberDayCost> rows) {
  double spend = 0;
  for (const auto& m : RisesOf(rows)) spend = SatAddF(spend, m.rise);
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

std::vector<CostPoint> CostSeries(std::span<const db::MemberDayCost> rows, std::span<const Instant> bounds) {
  std::map<int, CostPoint> days;
  double base = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i == 0 || !sameSeries(rows[i - 1], rows[i])) base = rows[i].First;
    const double rise = rows[i].Last - base;
    if (rise > 0) {
      CostPoint& p = days[rows[i].Day];
      double& member = p.by_member[rows[i].Email];
      member = SatAddF(member, rise);
      p.total = SatAddF(p.total, rise);
    }
    base = rows[i].Last;
  }
  std::vector<CostPoint> out;
  for (auto& [day, p] : days) {
    if (!(p.total > 0) || day < 0 || static_cast<std::size_t>(day) >= bounds.size()) continue;
    p.date = bounds[static_cast<std::size_t>(day)].Local().DateString();
    out.push_back(std::move(p));
  }
  return out;
}

double PeriodTotal(std::span<const db::MemberDayCost> rows) {
  double total = 0;
  for (std::size_t i = 0; i < rows.size();) {
    const std::size_t j = seriesEnd(rows, i);
    double largest = rows[i].Max;
    for (std::size_t k = i + 1; k <= j; ++k) largest = std::max(largest, rows[k].Max);
    if (largest > 0) total = SatAddF(total, largest - rows[i].First);
    i = j + 1;
  }
  return total;
}

}  // namespace pellomar::api::cloud
