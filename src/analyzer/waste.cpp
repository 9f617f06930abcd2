/*
 * Turns each team member's spend and activity into cost-saving alerts. Members are matched to
 * their usage by user ID, and four independent rules then look at each matched pair, keeping no
 * state between members. Session count and active days split the first three rules so that at most
 * one of them fires for a member, while the duplicate-coverage rule looks only at cost per tool
 * and can add its alert to any of them.
 */
#include "analyzer/waste.h"

#include <algorithm>
#include <optional>

#include "common/json_writer.h"
#include "common/strings.h"

namespace pellomar::analyzer {
namespace {

WasteAlert alertFor(const TeamMemberSummary& m, std::string type, std::string provider, double cost, std::string action,
                    double savings, std::string confidence) {
  return WasteAlert{.MemberEmail = m.Email,
                    .MemberName = m.Name,
                    .AlertType = std::move(type),
                    .Provider = std::move(provider),
                    .CurrentCost = cost,
                    .RecommendedAction = std::move(action),
                    .MonthlySavings = savings,
                    .Confidence = std::move(confidence)};
}

// Whether the member was active on at most 5 of 30 days, the bound scaled to
// a shorter window (5 × window ÷ 30), so that a member who joined this week
// is not judged by a month they were not in the team for.
bool hardlyActive(const MemberUsageDetail& u) {
  // The clamp turns a zero or negative window into one day and caps longer ones. Multiplying
  // before dividing matters in whole numbers: a 7-day window gives 5 × 7 ÷ 30 = 1, so one active
  // day is hardly active and two are not. Below 6 days the bound is 0.
  const std::int64_t window = std::clamp<std::int64_t>(u.WindowDays, 1, kWasteWindowDays);
  // Whole days: at most the bound is at most its whole part.
  return u.ActiveDays <= kUnderusedDays * window / kWasteWindowDays;
}

}  // namespace

// Alerts come out in member order, then rule order, then the order of the provider map. A member
// with no usage entry is skipped rather than taken as inactive.
std::vector<WasteAlert> WasteDetector::DetectWaste(const std::vector<TeamMemberSummary>& members,
                                                   const MemberUsageMap& usage) const {
  std::vector<WasteAlert> out;
  for (const auto& m : members) {
    auto it = usage.find(m.UserID);
    if (it == usage.end()) continue;
    for (auto detect : {&WasteDetector::detectInactive, &WasteDetector::detectUnderutilized,
                        &WasteDetector::detectOversized, &WasteDetector::detectDuplicateCoverage}) {
      for (auto& a : (this->*detect)(m, it->second)) out.push_back(std::move(a));
    }
  }
  return out;
}

std::vector<WasteAlert> WasteDetector::detectInactive(const TeamMemberSummary& m, const MemberUsageDetail& u) const {
  std::vector<WasteAlert> out;
  // The underutilized and oversized rules need at least 2 and 5 sessions, so this bound keeps them
  // from also firing here. The whole cost of each tool counts as savings.
  if (u.Sessions >= 2) return out;
  for (const auto& [tool, cost] : u.ProviderBreakdown) {
    if (cost < 1) continue;
    out.push_back(alertFor(m, "inactive_member", tool, cost,
                           "Remove seat — member has had fewer than 2 sessions in the last 30 days", cost, "high"));
  }
  return out;
}

std::vector<WasteAlert> WasteDetector::detectUnderutilized(const TeamMemberSummary& m,
                                                           const MemberUsageDetail& u) const {
  std::vector<WasteAlert> out;
  // Two or more sessions with no active day recorded give no alert, as the two figures disagree.
  if (u.Sessions < 2 || u.ActiveDays < 1 || !hardlyActive(u)) return out;
  for (const auto& [tool, cost] : u.ProviderBreakdown) {
    if (cost < 5) continue;
    out.push_back(alertFor(m, "underutilized_seat", tool, cost,
                           "Downgrade to free tier — member is active less than 20% of working days", 0.5 * cost,
                           "medium"));
  }
  return out;
}

std::vector<WasteAlert> WasteDetector::detectOversized(const TeamMemberSummary& m, const MemberUsageDetail& u) const {
  // Five sessions at least also keeps the division below clear of zero. A cost of 24 over 60
  // sessions is 0.40 each and raises an alert with savings of 7.2; over 40 sessions it is 0.60 and
  // does not.
  if (u.Sessions < 5 || hardlyActive(u) || !(m.TotalCost > 20) ||
      !(m.TotalCost / static_cast<double>(u.Sessions) < 0.5)) {
    return {};
  }
  return {alertFor(m, "oversized_plan", u.TopProvider, m.TotalCost,
                   "Consider a cheaper tier — usage is well below plan capacity with low cost per session",
                   0.3 * m.TotalCost, "low")};
}

std::vector<WasteAlert> WasteDetector::detectDuplicateCoverage(const TeamMemberSummary& m,
                                                               const MemberUsageDetail& u) const {
  // Name order (the map's); a tie keeps the tool met first.
  std::vector<std::pair<const std::string*, double>> paid;
  for (const auto& [tool, cost] : u.ProviderBreakdown) {
    // Points at the map's own key, which stays valid because the usage record outlives this call.
    if (cost > 10) paid.emplace_back(&tool, cost);
  }
  if (paid.size() < 2) return {};
  std::size_t cheapest = 0;
  for (std::size_t i = 1; i < paid.size(); ++i) {
    if (paid[i].second < paid[cheapest].second) cheapest = i;
  }
  // The dearest is another tool than the cheapest, even when all cost the
  // same: a tool is never to be consolidated with itself.
  std::optional<std::size_t> dearest;
  for (std::size_t i = 0; i < paid.size(); ++i) {
    if (i == cheapest) continue;
    // With at least two entries one always differs from the cheapest, so this is set before it is
    // read below.
    if (!dearest || paid[i].second > paid[*dearest].second) dearest = i;
  }
  // One alert at most, however many tools are paid for: costs of 12, 20 and 40 suggest dropping
  // the 12 in favour of the 40, and the 20 goes unmentioned.
  const double cost = paid[cheapest].second;
  return {alertFor(
      m, "duplicate_coverage", *paid[cheapest].first, cost,
      sprintf("Consolidate with %s — member is paying for overlapping AI tool coverage", *paid[*dearest].first), cost,
      "medium")};
}

void WriteJson(JsonWriter& w, const WasteAlert& a) {
  w.BeginObject()
      .Field("memberEmail", a.MemberEmail)
      .Field("memberName", a.MemberName)
      .Field("alertType", a.AlertType)
      .Field("provider", a.Provider)
      .Field("currentCost", a.CurrentCost)
      .Field("recommendedAction", a.RecommendedAction)
      .Field("monthlySavings", a.MonthlySavings)
      .Field("confidence", a.Confidence)
      .EndObject();
}

}  // namespace pellomar::analyzer
