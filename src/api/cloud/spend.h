// The spend figures of the team views, worked out from per-member daily
// aggregates of the store, and the local calendar they are bucketed by.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/time.h"
#include "db/records.h"

namespace pellomar::api::cloud {

// Midnight local time on the first day of the instant's local month.
Instant LocalMonthStart(const Instant& t);
// 28 to 31: the days of the instant's local month.
int DaysInLocalMonth(const Instant& t);
// The local midnights of `days` days from the day of `from`, plus the end of
// the last one: days + 1 bounds (23 or 25 hours apart across a DST change).
std::vector<Instant> LocalDayBounds(const Instant& from, int days);

struct MemberRise {
  std::string email;
  double rise = 0;  // last cost minus first; may be negative
};
// Each member's last cost minus first cost over the rows' range, in the rows'
// member order. Rows are ordered by member, then day.
std::vector<MemberRise> RisesOf(std::span<const db::MemberDayCost> rows);

// The sum over members of (last cost − first cost) over the rows' range,
// counting only rises. Rows are ordered by member, then day.
double SpendOf(std::span<const db::MemberDayCost> rows);

// The bounds of a period cut at local midnights: `start`, each local
// midnight after it before `end`, then `end` (exclusive).
std::vector<Instant> PeriodBounds(const Instant& start, const Instant& end);

// One day of a cost series: the members' rises on that day.
struct CostPoint {
  std::string date;  // "2006-01-02", local
  double total = 0;
  std::map<std::string, double> by_member;  // e-mail to a rise above 0
};
// Days with spend, oldest first. Each member's rise on a day is that day's
// last cost minus the member's previous value (the first cost for the first
// day); a fall counts as nothing and lowers the base. `bounds` are those the
// rows were bucketed by.
std::vector<CostPoint> CostSeries(std::span<const db::MemberDayCost> rows, std::span<const Instant> bounds);
// The period's spend: per member the largest cost minus the first, for
// members whose largest cost is above 0.
double PeriodTotal(std::span<const db::MemberDayCost> rows);

}  // namespace pellomar::api::cloud
