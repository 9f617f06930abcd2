// Spend projected from the daily spend history of the sessions: day-type
// averages, a trend, projections over 7, 30 and 90 days, the 30-day figure
// split by tool, a day-by-day outlook and, per monthly budget, whether the
// projected month stays within its cap. "Today" is the local date of the
// injected clock's now; calendar steps keep to local midnights across
// daylight-saving changes.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/analytics.h"
#include "analyzer/budgets.h"
#include "analyzer/pricing.h"
#include "common/time.h"
#include "parser/session.h"

namespace pellomar {
class JsonWriter;
}

namespace pellomar::analyzer {

struct DailyForecastPoint {
  std::string Date;  // "2006-01-02", local
  double Cost = 0;   // cents
};

struct BudgetAlertInfo {
  std::string Project;
  double MonthlyCapUSD = 0;
  double ProjectedUSD = 0;  // the 30-day projection of all spend, unrounded
  double OverageUSD = 0;    // projected minus cap when over, else 0
  std::string OverageDate;  // when over and the daily average is above 0; omitted when empty
  std::string Status;       // "over_budget" or "on_track"
};

struct SpendForecast {
  double DailyAverage = 0;
  double WeekdayAverage = 0;
  double WeekendAverage = 0;
  std::string Trend = "stable";  // "increasing", "decreasing" or "stable"
  double TrendPct = 0;
  double ProjectedWeekly = 0;
  double ProjectedMonthly = 0;
  double ProjectedQuarterly = 0;
  std::map<std::string, double> ProjectedByProvider;  // always an object, unrounded
  std::vector<BudgetAlertInfo> BudgetAlerts;          // omitted when empty
  std::vector<DailyForecastPoint> DailyForecast;      // the next 30 days; omitted when empty
};

// Spend per date with spend: a day key (days since 1970-01-01 in the
// sessions' own offsets) and its spend, in ascending date order.
using DaySpend = std::pair<std::int64_t, double>;

struct TrendResult {
  std::string_view word;  // "increasing", "decreasing" or "stable"
  double pct = 0;         // unrounded
};
// The last up to seven dates with spend against as many before them (fewer
// with short histories); dates, not calendar days.
TrendResult ComputeTrend(std::span<const DaySpend> history);

// Built per request; holds references only, so it must not outlive them.
class SpendForecaster {
 public:
  // budgets may be null (no budgets).
  SpendForecaster(const CostCalculator& calc, const BudgetMap* budgets, const Clock& clock)
      : calc_(calc), budgets_(budgets), clock_(clock) {}

  // A look-back of 0 or less uses every date with spend; otherwise the
  // latest `lookBackDays` dates with spend (not calendar days). The split by
  // provider always uses every dated session. Never fails.
  SpendForecast Forecast(const std::vector<parser::Session>& sessions, int lookBackDays) const;
  // The same forecast, given the analysis of exactly these sessions with
  // this calculator: its spend per date and per tool stand in for pricing
  // every session again (the sums are made in the same order, so the
  // figures are the same to the last bit). Sessions without a start time,
  // which the analysis counts per tool, need the sessions' own pass.
  SpendForecast Forecast(const Analytics& analysis, const std::vector<parser::Session>& sessions,
                         int lookBackDays) const;

  // One alert per budget with a monthly cap, against the unrounded 30-day
  // projection and daily average.
  std::vector<BudgetAlertInfo> EvaluateBudgetAlerts(const Instant& now, double projected, double dailyAverage) const;

 private:
  using ToolSpend = std::vector<std::pair<std::string_view, double>>;
  // Everything after the spend per date (ascending) and per tool.
  SpendForecast project(const std::vector<DaySpend>& history, const ToolSpend& spendByTool, int lookBackDays) const;

  const CostCalculator& calc_;
  const BudgetMap* budgets_;
  const Clock& clock_;
};

void WriteJson(JsonWriter& w, const SpendForecast& f);

}  // namespace pellomar::analyzer
