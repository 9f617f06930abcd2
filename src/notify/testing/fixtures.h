// Shared fixtures of the notify tests: a pinned time zone and small records.
#pragma once

#include <string>

#include "analyzer/analytics.h"
#include "common/testing/scoped_tz.h"
#include "db/records.h"

namespace pellomar::notify::testing {

using ::pellomar::testing::ScopedTZ;

inline db::TeamMemberSummary member(std::string name, std::string email, double cost, std::int64_t sessions) {
  db::TeamMemberSummary m;
  m.Name = std::move(name);
  m.Email = std::move(email);
  m.TotalCost = cost;
  m.TotalSessions = sessions;
  return m;
}

inline analyzer::DailyUsage day(std::string date, double cost, std::int64_t sessions = 1) {
  analyzer::DailyUsage d;
  d.Date = std::move(date);
  d.Cost = cost;
  d.Sessions = sessions;
  return d;
}

}  // namespace pellomar::notify::testing
