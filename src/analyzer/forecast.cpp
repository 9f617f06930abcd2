#include "analyzer/forecast.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "analyzer/spend_internal.h"
#include "common/json_writer.h"

namespace pellomar::analyzer {
namespace {

// The one place a session is priced for the history, each model name looked
// up once per pass. Spend counts the sub-agent runs, as every other spend
// figure does.
double sessionCost(PriceMemo& prices, const parser::Session& s) { return prices.CalculateSessionWithRuns(s); }

// An overage date further out says nothing more, and the day count must fit
// the calendar step.
constexpr double kMaxOverageDays = 36525;  // a hundred years

constexpr int kHorizonDays = 90;
constexpr int kDailyForecastDays = 30;

bool isWeekend(int weekday) { return weekday == 0 || weekday == 6; }

double cents(double v) { return internal::RoundTo(v, 100); }

struct Averages {
  double weekday = 0;
  double weekend = 0;
  double daily = 0;
};

Averages averagesOf(std::span<const DaySpend> kept) {
  double weekdaySum = 0, weekendSum = 0;
  std::size_t weekdays = 0, weekends = 0;
  for (const auto& [day, spend] : kept) {
    if (isWeekend(internal::WeekdayOf(day))) {
      weekendSum += spend;
      ++weekends;
    } else {
      weekdaySum += spend;
      ++weekdays;
    }
  }
  Averages a;
  if (weekdays > 0) a.weekday = weekdaySum / static_cast<double>(weekdays);
  if (weekends > 0) a.weekend = weekendSum / static_cast<double>(weekends);
  // A history without one day type borrows from the other.
  if (weekdays > 0 && weekends == 0) a.weekend = 0.2 * a.weekday;
  if (weekends > 0 && weekdays == 0) a.weekday = a.weekend;
  a.weekday = internal::Finite(a.weekday);
  a.weekend = internal::Finite(a.weekend);
  a.daily = internal::Finite((5 * a.weekday + 2 * a.weekend) / 7);
  return a;
}

// Exponential smoothing from the first kept date on.
double smoothedOf(std::span<const DaySpend> kept) {
  double smoothed = kept.front().second;
  for (std::size_t i = 1; i < kept.size(); ++i) smoothed = 0.3 * kept[i].second + 0.7 * smoothed;
  return internal::Finite(smoothed);
}

// The next days after today, each the same local wall time as now on a
// later calendar day, so none is skipped or repeated across a change of
// offset.
struct Upcoming {
  std::vector<bool> weekend;       // kHorizonDays entries
  std::vector<std::string> dates;  // the first kDailyForecastDays
};

Upcoming upcomingDays(const Instant& now) {
  Upcoming u;
  u.weekend.reserve(kHorizonDays);
  u.dates.reserve(kDailyForecastDays);
  for (int i = 1; i <= kHorizonDays; ++i) {
    const Instant day = AddLocalDays(now, i);
    u.weekend.push_back(isWeekend(day.Civil().weekday));
    if (i <= kDailyForecastDays) u.dates.push_back(day.DateString());
  }
  return u;
}

// The day key of a "2006-01-02" date, or none for another form.
std::optional<std::int64_t> dayKeyOf(std::string_view date) {
  int y = 0, m = 0, d = 0;
  const char* p = date.data();
  const char* end = p + date.size();
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  if (std::from_chars(p, p + 4, y).ptr != p + 4 || std::from_chars(p + 5, p + 7, m).ptr != p + 7 ||
      std::from_chars(p + 8, end, d).ptr != end) {
    return std::nullopt;
  }
  return internal::DayOf(Instant::FromCivil(y, m, d, 0, 0, 0, 0, 0));
}

double projectPeriod(const Upcoming& days, int count, double smoothed, const Averages& avg) {
  if (avg.daily == 0) return 0;
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    sum += 0.4 * smoothed + 0.6 * (days.weekend[static_cast<std::size_t>(i)] ? avg.weekend : avg.weekday);
  }
  return internal::Finite(sum);
}

}  // namespace

TrendResult ComputeTrend(std::span<const DaySpend> history) {
  const std::size_t n = history.size();
  if (n <= 2) return {"stable", 0};
  const std::size_t w = n > 13 ? 7 : n / 2;
  double recent = 0, prior = 0;
  for (std::size_t i = n - w; i < n; ++i) recent += history[i].second;
  for (std::size_t i = n - w >= w ? n - 2 * w : 0; i < n - w; ++i) prior += history[i].second;
  if (prior != 0) {
    const double pct = internal::Finite((recent - prior) / prior * 100);
    if (pct > 15) return {"increasing", pct};
    if (pct < -15) return {"decreasing", pct};
    return {"stable", pct};
  }
  if (recent > 0) return {"increasing", 100};
  return {"stable", 0};
}

SpendForecast SpendForecaster::Forecast(const std::vector<parser::Session>& sessions, int lookBackDays) const {
  internal::DayTable<double> spendByDay;
  // Tools are few: a short list beats a map keyed by text, and sessions of
  // one tool often come together, so the last one is tried first.
  ToolSpend spendByTool;
  std::size_t lastTool = 0;
  PriceMemo prices(calc_);
  for (const parser::Session& s : sessions) {
    if (s.StartTime.IsZero()) continue;
    const double cost = sessionCost(prices, s);
    spendByDay[internal::DayOf(s.StartTime)] += cost;
    const std::string_view tool = s.Provider.empty() ? std::string_view("claude") : std::string_view(s.Provider);
    if (lastTool >= spendByTool.size() || !internal::SameText(spendByTool[lastTool].first, tool)) {
      lastTool = 0;
      while (lastTool < spendByTool.size() && !internal::SameText(spendByTool[lastTool].first, tool)) ++lastTool;
      if (lastTool == spendByTool.size()) {
        spendByTool.emplace_back(tool, cost);
        continue;
      }
    }
    spendByTool[lastTool].second += cost;
  }
  return project(spendByDay.Sorted(), spendByTool, lookBackDays);
}

SpendForecast SpendForecaster::Forecast(const Analytics& analysis, const std::vector<parser::Session>& sessions,
                                        int lookBackDays) const {
  // The analysis adds each session's spend to its date and its tool in
  // input order, from the same price as sessionCost; with every session
  // dated, its tool rows are also the dated sessions' in first-seen order.
  std::vector<DaySpend> history;
  std::int64_t dated = 0;
  if (analysis.DailyUsage) {
    history.reserve(analysis.DailyUsage->size());
    for (const DailyUsage& d : *analysis.DailyUsage) {
      const auto day = dayKeyOf(d.Date);
      if (!day) return Forecast(sessions, lookBackDays);
      history.emplace_back(*day, d.Cost);
      dated += d.Sessions;
    }
  }
  if (dated != analysis.TotalSessions || static_cast<std::size_t>(dated) != sessions.size()) {
    return Forecast(sessions, lookBackDays);
  }
  ToolSpend spendByTool;
  if (analysis.ProviderBreakdown) {
    for (const ProviderUsage& p : *analysis.ProviderBreakdown) spendByTool.emplace_back(p.Provider, p.Cost);
  }
  std::sort(history.begin(), history.end());
  return project(history, spendByTool, lookBackDays);
}

SpendForecast SpendForecaster::project(const std::vector<DaySpend>& history, const ToolSpend& spendByTool,
                                       int lookBackDays) const {
  SpendForecast f;
  if (history.empty()) return f;
  std::span<const DaySpend> kept(history);
  if (lookBackDays > 0 && static_cast<std::size_t>(lookBackDays) < kept.size()) {
    kept = kept.last(static_cast<std::size_t>(lookBackDays));
  }

  const Averages avg = averagesOf(kept);
  const TrendResult trend = ComputeTrend(kept);
  const double smoothed = smoothedOf(kept);
  const Instant now = clock_.Now();
  const Upcoming days = upcomingDays(now);
  const double weekly = projectPeriod(days, 7, smoothed, avg);
  const double monthly = projectPeriod(days, 30, smoothed, avg);
  const double quarterly = projectPeriod(days, kHorizonDays, smoothed, avg);

  double toolTotal = 0;
  for (const auto& [tool, spend] : spendByTool) toolTotal += spend;
  if (toolTotal > 0) {
    for (const auto& [tool, spend] : spendByTool) {
      f.ProjectedByProvider.emplace(std::string(tool), internal::Finite(spend / toolTotal * monthly));
    }
  }

  f.DailyForecast.reserve(kDailyForecastDays);
  for (std::size_t i = 0; i < days.dates.size(); ++i) {
    const double typical = days.weekend[i] ? avg.weekend : avg.weekday;
    const double cost = smoothed > 0 ? 0.7 * typical + 0.3 * smoothed : typical;
    f.DailyForecast.push_back({days.dates[i], cents(cost)});
  }
  f.BudgetAlerts = EvaluateBudgetAlerts(now, monthly, avg.daily);

  f.DailyAverage = cents(avg.daily);
  f.WeekdayAverage = cents(avg.weekday);
  f.WeekendAverage = cents(avg.weekend);
  f.Trend = std::string(trend.word);
  f.TrendPct = cents(trend.pct);
  f.ProjectedWeekly = cents(weekly);
  f.ProjectedMonthly = cents(monthly);
  f.ProjectedQuarterly = cents(quarterly);
  return f;
}

std::vector<BudgetAlertInfo> SpendForecaster::EvaluateBudgetAlerts(const Instant& now, double projected,
                                                                   double dailyAverage) const {
  std::vector<BudgetAlertInfo> out;
  if (budgets_ == nullptr) return out;
  for (const auto& [project, b] : *budgets_) {
    if (!(b.MonthlyCapUSD > 0)) continue;
    BudgetAlertInfo& a = out.emplace_back();
    a.Project = project;
    a.MonthlyCapUSD = internal::Finite(b.MonthlyCapUSD);
    a.ProjectedUSD = projected;
    if (projected > a.MonthlyCapUSD) {
      a.Status = "over_budget";
      a.OverageUSD = internal::Finite(projected - a.MonthlyCapUSD);
      if (dailyAverage > 0) {
        // The days the daily average needs to reach the cap from nothing.
        const double n = std::min(std::trunc(a.MonthlyCapUSD / dailyAverage), kMaxOverageDays);
        a.OverageDate = AddLocalDays(now, static_cast<int>(n)).DateString();
      }
    } else {
      a.Status = "on_track";
    }
  }
  return out;
}

void WriteJson(JsonWriter& w, const SpendForecast& f) {
  w.BeginObject()
      .Field("dailyAverage", f.DailyAverage)
      .Field("weekdayAverage", f.WeekdayAverage)
      .Field("weekendAverage", f.WeekendAverage)
      .Field("trend", f.Trend)
      .Field("trendPct", f.TrendPct)
      .Field("projectedWeekly", f.ProjectedWeekly)
      .Field("projectedMonthly", f.ProjectedMonthly)
      .Field("projectedQuarterly", f.ProjectedQuarterly);
  w.Key("projectedByProvider").BeginObject();
  for (const auto& [tool, cost] : f.ProjectedByProvider) w.Field(tool, cost);  // std::map order is byte order
  w.EndObject();
  if (!f.BudgetAlerts.empty()) {
    w.Key("budgetAlerts").BeginArray();
    for (const BudgetAlertInfo& a : f.BudgetAlerts) {
      w.BeginObject()
          .Field("project", a.Project)
          .Field("monthlyCapUSD", a.MonthlyCapUSD)
          .Field("projectedUSD", a.ProjectedUSD)
          .Field("overageUSD", a.OverageUSD);
      if (!a.OverageDate.empty()) w.Field("overageDate", a.OverageDate);
      w.Field("status", a.Status).EndObject();
    }
    w.EndArray();
  }
  if (!f.DailyForecast.empty()) {
    w.Key("dailyForecast").BeginArray();
    for (const DailyForecastPoint& p : f.DailyForecast) internal::WriteDatedCost(w, p.Date, p.Cost);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace pellomar::analyzer
