// Team seat waste: members who hardly use their seats, seats larger than the
// use needs, and members paying for several tools that cover the same work.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/id.h"

namespace pellomar {
class JsonWriter;
}

namespace pellomar::analyzer {

// The longest window activity is judged over, and the most active days in it
// that still count as a seat hardly used; a shorter window scales the bound.
inline constexpr std::int64_t kWasteWindowDays = 30;
inline constexpr std::int64_t kUnderusedDays = 5;

// One member as the detector sees it (the analytics' own record).
struct TeamMemberSummary {
  ::pellomar::UserID UserID;
  std::string Email;
  std::string Name;
  double TotalCost = 0;
  std::int64_t TotalSessions = 0;  // carried, not read
};

// One member's use over the last 30 days, or over the days since they joined
// the team when fewer. The breakdown is ordered by name, so the alerts of one
// member come in a stable order.
struct MemberUsageDetail {
  std::int64_t Sessions = 0;
  std::int64_t ActiveDays = 0;  // days of the window with a push
  // The local calendar days the activity is judged over, the join day and
  // today counted whole (joined 3.5 days ago: 4 or 5 days); taken as 1 to 30.
  std::int64_t WindowDays = kWasteWindowDays;
  std::string TopProvider;
  std::map<std::string, double> ProviderBreakdown;
};

struct WasteAlert {
  std::string MemberEmail;
  std::string MemberName;
  std::string AlertType;  // "inactive_member", "underutilized_seat", "oversized_plan", "duplicate_coverage"
  std::string Provider;
  double CurrentCost = 0;
  std::string RecommendedAction;
  double MonthlySavings = 0;
  std::string Confidence;  // "high", "medium", "low"
};

using MemberUsageMap = std::unordered_map<::pellomar::UserID, MemberUsageDetail>;

class WasteDetector {
 public:
  // Members in list order; one without usage details yields nothing.
  std::vector<WasteAlert> DetectWaste(const std::vector<TeamMemberSummary>& members, const MemberUsageMap& usage) const;

 private:
  std::vector<WasteAlert> detectInactive(const TeamMemberSummary& m, const MemberUsageDetail& u) const;
  std::vector<WasteAlert> detectUnderutilized(const TeamMemberSummary& m, const MemberUsageDetail& u) const;
  std::vector<WasteAlert> detectOversized(const TeamMemberSummary& m, const MemberUsageDetail& u) const;
  std::vector<WasteAlert> detectDuplicateCoverage(const TeamMemberSummary& m, const MemberUsageDetail& u) const;
};

void WriteJson(JsonWriter& w, const WasteAlert& a);

}  // namespace pellomar::analyzer
