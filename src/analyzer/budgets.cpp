/*
 * Sets each project's spend against its caps and turns the outcome into a status word, alert texts
 * and a JSON record. EvaluateBudgets fills in a record's spend figures first, because the checks
 * after it read them back from the record. The monthly check runs before the daily and the hourly
 * one, which fixes the order of the alerts. Status changes go through raise, so a later warning
 * can't undo an earlier exceeded. WriteJson works from the finished record alone.
 */
#include "analyzer/budgets.h"

#include <span>
#include <string_view>

#include "analyzer/spend_internal.h"
#include "common/json_writer.h"
#include "common/strings.h"

namespace pellomar::analyzer {
namespace {

constexpr int kDefaultThresholds[] = {75, 90, 100};
// Hours of work assumed per day with usage.
constexpr double kHoursPerDay = 8;

// Null means no row has this name, and the caller then takes spend and sessions as 0. The pointer
// leads into the analytics' own list, so it holds only while that list stays unchanged.
const ProjectUsage* findProject(const Analytics& a, std::string_view name) {
  if (!a.TopProjects) return nullptr;
  for (const ProjectUsage& p : *a.TopProjects) {
    if (p.Project == name) return &p;
  }
  return nullptr;
}

// The status only rises: ok, then warning, then exceeded.
void raise(std::string& status, std::string_view to) {
  if (status != "exceeded") status = to;
}

// Needs a monthly cap above 0, which the caller checks, as the cap is the divisor.
void checkMonthly(BudgetStatus& st, const std::vector<int>& configured) {
  st.PctUsed = internal::Finite(st.CurrentSpendUSD / st.MonthlyCapUSD * 100);
  // A configured list replaces the defaults entirely: with {50}, 80 of 100 raises one alert and
  // the status stays ok.
  const std::span<const int> thresholds =
      configured.empty() ? std::span<const int>(kDefaultThresholds) : std::span<const int>(configured);
  std::optional<int> highest;
  for (const int h : thresholds) {
    if (st.PctUsed < static_cast<double>(h)) continue;
    // Thresholds may be listed in any order; the notice names the highest.
    if (!highest || h > *highest) {
      highest = h;
      // Taken before the push, so the size is the index the new alert gets: {90, 100} at 105 %
      // ends at 1, {100, 90} stays at 0.
      st.NoticeAlert = st.Alerts.size();
    }
    st.Alerts.push_back(sprintf("Monthly budget %d%% used ($%.2f of $%.2f)", h, st.CurrentSpendUSD, st.MonthlyCapUSD));
    if (h >= 100) {
      raise(st.Status, "exceeded");
    } else if (h >= 75) {
      raise(st.Status, "warning");
    }
  }
}

}  // namespace

std::optional<std::vector<BudgetStatus>> EvaluateBudgets(const Analytics* a, const BudgetMap& budgets) {
  if (a == nullptr || budgets.empty()) return std::nullopt;
  const std::size_t days = a->DailyUsage ? a->DailyUsage->size() : 0;
  const double total = a->CostEstimate.TotalUSD;
  // The last row counts as the latest day, so the rows must run oldest first.
  const double lastDay = days > 0 ? a->DailyUsage->back().Cost : 0;

  std::vector<BudgetStatus> out;
  out.reserve(budgets.size());
  for (const auto& [project, b] : budgets) {
    const ProjectUsage* p = findProject(*a, project);
    const double spend = p ? internal::Finite(p->Cost) : 0;
    const std::int64_t sessions = p ? p->Sessions : 0;

    BudgetStatus& st = out.emplace_back();
    st.Project = project;
    st.MonthlyCapUSD = internal::Finite(b.MonthlyCapUSD);
    st.DailyCapUSD = internal::Finite(b.DailyCapUSD);
    st.PellomarCapUSD = internal::Finite(b.PellomarCapUSD);
    st.Status = "ok";
    st.CurrentSpendUSD = spend;
    // The project's share of all spend, applied to the latest day with usage.
    if (days > 0 && total > 0) st.DailySpendUSD = internal::Finite(spend / total * lastDay);
    // The divisor counts all days with usage in the analysis, not just the project's own.
    if (sessions > 0 && days > 0) {
      st.PellomarUSD = internal::Finite(spend / (static_cast<double>(days) * kHoursPerDay));
    }

    if (st.MonthlyCapUSD > 0) checkMonthly(st, b.AlertThresholds);
    if (st.DailyCapUSD > 0 && st.DailySpendUSD >= st.DailyCapUSD) {
      raise(st.Status, "exceeded");
      st.Alerts.push_back(sprintf("Daily budget exceeded ($%.2f of $%.2f)", st.DailySpendUSD, st.DailyCapUSD));
    }
    // Unlike the other caps, reaching this one only warns.
    if (st.PellomarCapUSD > 0 && st.PellomarUSD >= st.PellomarCapUSD) {
      raise(st.Status, "warning");
      st.Alerts.push_back(sprintf("Pellomar $%.2f/hr exceeds cap of $%.2f/hr", st.PellomarUSD, st.PellomarCapUSD));
    }
  }
  return out;
}

void WriteJson(JsonWriter& w, const BudgetStatus& s) {
  w.BeginObject().Field("project", s.Project);
  if (s.MonthlyCapUSD != 0) w.Field("monthlyCapUSD", s.MonthlyCapUSD);
  if (s.DailyCapUSD != 0) w.Field("dailyCapUSD", s.DailyCapUSD);
  if (s.PellomarCapUSD != 0) w.Field("pellomarCapUSD", s.PellomarCapUSD);
  w.Field("currentSpendUSD", s.CurrentSpendUSD)
      .Field("dailySpendUSD", s.DailySpendUSD)
      .Field("pellomarUSD", s.PellomarUSD)
      .Field("pctUsed", s.PctUsed)
      .Field("status", s.Status);
  if (!s.Alerts.empty()) {
    w.Key("alerts").BeginArray();
    for (const std::string& alert : s.Alerts) w.String(alert);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace pellomar::analyzer
