// The spend figures of the team views, worked out from per-member daily
// aggregates of the store, and the local calendar they are bucketed by.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// Each device of a member pushes its own cumulative cost, so every figure
// below is worked out per (member, device) series and added per member; sums
// stop at the largest double. Cells are ordered by member, device, then day.
struct MemberRise {
  std::string email;
  double rise = 0;  // the sum of the member's devices' rises; 0 or more
};
// Per member, in the rows' member order: the sum over the member's devices of
// the device's last cost minus its first over the rows' range, counting only
// rises (a device whose cost fell adds nothing).
std::vector<MemberRise> RisesOf(const db::DayCosts& days);

// The sum of the members' rises over the rows' range.
double SpendOf(const db::DayCosts& days);

// The bounds of a period cut at local midnights: `start`, each local
// midnight after it before `end`, then `end` (exclusive).
std::vector<Instant> PeriodBounds(const Instant& start, const Instant& end);

// One day of a cost series: the members' rises on that day.
struct CostPoint {
  std::string date;  // "2006-01-02", local
  double total = 0;
  // E-mail (viewing the read's members) to a rise above 0, in e-mail order.
  std::vector<std::pair<std::string_view, double>> by_member;
};
// Days with spend, oldest first. Each device's rise on a day is that day's
// last cost minus the device's previous value (the first cost for the first
// day); a fall counts as nothing and lowers the base. A member's rise on a
// day is the sum of their devices'. `bounds` are those the rows were
// bucketed by. The points view `days`, which must outlive them.
std::vector<CostPoint> CostSeries(const db::DayCosts& days, std::span<const Instant> bounds);
// The points would outlive a read that goes with the call.
std::vector<CostPoint> CostSeries(db::DayCosts&& days, std::span<const Instant> bounds) = delete;
// The period's spend: per device the largest cost minus the first, for
// devices whose largest cost is above 0.
double PeriodTotal(const db::DayCosts& days);

}  // namespace pellomar::api::cloud
