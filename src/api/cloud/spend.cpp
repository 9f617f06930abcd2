/*
 * Turns daily cost cells read from the store into spend figures, and works out the local-day
 * bounds they are bucketed by. Device boundaries are found by comparing neighbouring cells, so a
 * device's cells must be adjacent and in day order. RisesOf and PeriodTotal take a device's series
 * whole, while CostSeries steps through it cell by cell. Nothing is kept between calls.
 */
#include "api/cloud/spend.h"

#include <algorithm>

#include "common/saturate.h"
#include "db/months.h"

namespace pellomar::api::cloud {

// The month rows' own reckoning, so that a check's month is the one they keep.
Instant LocalMonthStart(const Instant& t) { return db::StartOfLocalMonth(t); }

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
    // A member's entry opens at their first series, even when no device rose, so they appear with
    // 0. Members must be contiguous in the cells, or one would get two entries.
    if (i == 0 || days.Devices[cells[i - 1].Device].Member != member) out.push_back({days.Members[member].Email, 0});
    // Only the ends count: one-cell days at 10, 4 and 12 give 2 here, while CostSeries gives 8 for
    // the last day.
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
    // Counting from 1 keeps a start at midnight from appearing twice; stopping at `next >= end`
    // does the same for an end at midnight.
    const Instant next = AddLocalDays(first, i);
    if (next >= end) break;
    out.push_back(next);
  }
  out.push_back(end);
  return out;
}

std::vector<CostPoint> CostSeries(const db::DayCosts& days, std::span<const Instant> bounds) {
  const std::size_t n_days = bounds.size();
  const auto& cells = days.Cells;
  // The rises per member and day, and per day, added in the cells' order.
  std::vector<double> rises(days.Members.size() * n_days, 0.0);
  std::vector<double> totals(n_days, 0.0);
  std::vector<bool> risen(n_days, false);
  double base = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i == 0 || cells[i - 1].Device != cells[i].Device) base = cells[i].First;
    const double rise = cells[i].Last - base;
    // The base moves before the skip below, so a fall or a day outside the bounds still sets what
    // the next cell is measured from.
    base = cells[i].Last;
    // The negated test also drops a NaN rise, and the day checks keep the indexing below in range.
    if (!(rise > 0) || cells[i].Day < 0 || static_cast<std::size_t>(cells[i].Day) >= n_days) continue;
    const auto day = static_cast<std::size_t>(cells[i].Day);
    double& member = rises[days.Devices[cells[i].Device].Member * n_days + day];
    member = SatAddF(member, rise);
    totals[day] = SatAddF(totals[day], rise);
    risen[day] = true;
  }
  // Sorts indexes rather than members, because `rises` is laid out by member index.
  std::vector<std::uint32_t> by_email(days.Members.size());
  for (std::uint32_t m = 0; m < by_email.size(); ++m) by_email[m] = m;
  std::sort(by_email.begin(), by_email.end(),
            [&](std::uint32_t a, std::uint32_t b) { return days.Members[a].Email < days.Members[b].Email; });
  std::vector<CostPoint> out;
  for (std::size_t day = 0; day < n_days; ++day) {
    if (!risen[day] || !(totals[day] > 0)) continue;
    CostPoint& p = out.emplace_back();
    p.date = bounds[day].Local().DateString();
    p.total = totals[day];
    for (const std::uint32_t m : by_email) {
      if (rises[m * n_days + day] > 0) p.by_member.emplace_back(days.Members[m].Email, rises[m * n_days + day]);
    }
  }
  return out;
}

double PeriodTotal(const db::DayCosts& days) {
  double total = 0;
  const auto& cells = days.Cells;
  for (std::size_t i = 0; i < cells.size();) {
    const std::size_t j = seriesEnd(days, i);
    // A fall after the peak takes nothing away: one-cell days at 10, 30 and 5 give 20, where
    // RisesOf gives 0.
    double largest = cells[i].Max;
    for (std::size_t k = i + 1; k <= j; ++k) largest = std::max(largest, cells[k].Max);
    if (largest > 0) total = SatAddF(total, largest - cells[i].First);
    i = j + 1;
  }
  return total;
}

}  // namespace pellomar::api::cloud
