// Shared fixtures of the notify tests: a pinned time zone and small records.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

#include "analyzer/analytics.h"
#include "db/records.h"

namespace pellomar::notify::testing {

// Pins the process's zone (POSIX rules, no tz database needed) for a scope.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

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
