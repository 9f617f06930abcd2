// The spend figures of the team views, worked out from per-member daily
// aggregates of the store, and the local calendar they are bucketed by.
#pragma once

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

}  // namespace pellomar::api::cloud
