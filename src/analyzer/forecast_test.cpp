/*
 * Checks the spend forecast against figures worked out by hand. Built sessions with known costs go
 * through a forecaster with a fake clock, and the averages, trend, projections, split by tool and
 * alerts are compared; the trend, the alerts and the JSON writer are also tested on values given
 * directly. Fixture tests share one calculator and one clock, which a test may move before a run.
 * One test holds the two ways of forecasting, from the sessions and from their analysis, to the
 * same JSON text.
 */
#include "analyzer/forecast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer/testing/builders.h"
#include "analyzer/testing/spend.h"
#include "common/testing/fake_clock.h"

namespace pellomar::analyzer {
namespace {

using testing::At;
using testing::PricedSession;
using testing::ToJson;

// 0 = Sunday .. 6 = Saturday of a "2006-01-02" date.
int WeekdayOfDate(const std::string& date) {
  const Instant t = *ParseRFC3339(date + "T12:00:00Z");
  return t.Civil().weekday;
}

class ForecastTest : public ::testing::Test {
 protected:
  // Each run builds its forecaster anew, so it sees the clock as last set. The forecaster only
  // refers to the fixture's members, and the forecast comes back by value, so nothing outlives the
  // statement.
  SpendForecast Run(const std::vector<parser::Session>& sessions, int lookBack = 0,
                    const BudgetMap* budgets = nullptr) const {
    return SpendForecaster(calc_, budgets, clock_).Forecast(sessions, lookBack);
  }

  CostCalculator calc_;
  FakeClock clock_{At(2024, 2, 14, 12)};
};

// Monday 8 January at 10 and Tuesday 9 January at 20.
std::vector<parser::Session> MondayTuesday() {
  // An empty provider counts as Claude Code: 4 + 20 = 24 for it against 6 for Cursor, out of 30.
  return {PricedSession("", At(2024, 1, 8, 9), 4), PricedSession("cursor", At(2024, 1, 8, 15), 6),
          PricedSession("", At(2024, 1, 9, 11), 20)};
}

// A session without a start time has no date to count on, so its spend of 10 gives the same result
// as no sessions. Without dated spend even a budget with a cap gets no alert.
TEST_F(ForecastTest, EmptyHistory) {
  const BudgetMap budgets{{"web", {.MonthlyCapUSD = 1}}};
  const std::vector<parser::Session> undated{PricedSession("", Instant(), 10)};
  for (const auto& sessions : {std::vector<parser::Session>{}, undated}) {
    const SpendForecast f = Run(sessions, 0, &budgets);
    EXPECT_EQ(ToJson(f),
              R"({"dailyAverage":0,"weekdayAverage":0,"weekendAverage":0,"trend":"stable","trendPct":0,)"
              R"("projectedWeekly":0,"projectedMonthly":0,"projectedQuarterly":0,"projectedByProvider":{}})");
  }
}

TEST_F(ForecastTest, MondayAndTuesday) {
  // Whatever day it is, the next seven days hold five weekdays and two weekend days.
  for (int day = 12; day <= 18; ++day) {
    clock_.Set(At(2024, 2, day, 12));
    SCOPED_TRACE(day);
    const SpendForecast f = Run(MondayTuesday());
    // Weekdays average (10 + 20) / 2 = 15. No weekend date has spend, so the weekend takes a fifth
    // of that, 3. The daily average weighs both as a week does: (5 * 15 + 2 * 3) / 7 = 11.571,
    // rounded to cents.
    EXPECT_DOUBLE_EQ(f.WeekdayAverage, 15);
    EXPECT_DOUBLE_EQ(f.WeekendAverage, 3);
    EXPECT_DOUBLE_EQ(f.DailyAverage, 11.57);
    EXPECT_EQ(f.Trend, "stable");
    EXPECT_DOUBLE_EQ(f.TrendPct, 0);
    // The 13 in the terms below is 0.7 * 10 + 0.3 * 20, the two dates smoothed in date order; 0.4
    // of it makes the 5.2.
    EXPECT_DOUBLE_EQ(f.ProjectedWeekly, 85);  // 5 * (5.2 + 9) + 2 * (5.2 + 1.8)
    ASSERT_EQ(f.DailyForecast.size(), 30u);
    double monthly = 0;
    for (const DailyForecastPoint& p : f.DailyForecast) {
      const int wd = WeekdayOfDate(p.Date);
      const bool weekend = wd == 0 || wd == 6;
      // Outlook and projection mix the day-type average t and the smoothed 13 in different shares:
      // a weekday is 10.5 + 3.9 = 14.4 here but 5.2 + 9 = 14.2 in the month. The outlook's costs
      // therefore do not add up to ProjectedMonthly.
      EXPECT_DOUBLE_EQ(p.Cost, weekend ? 6.0 : 14.4) << p.Date;  // 0.7 * t + 0.3 * 13
      monthly += weekend ? 7.0 : 14.2;                           // 0.4 * 13 + 0.6 * t
    }
    // Thirty days hold 8, 9 or 10 weekend days depending on today, which is why the sum is built
    // from the outlook's dates and not from a fixed count.
    EXPECT_NEAR(f.ProjectedMonthly, monthly, 0.005);
    // Claude Code counts as "claude"; the split adds up to the month.
    ASSERT_EQ(f.ProjectedByProvider.size(), 2u);
    EXPECT_NEAR(f.ProjectedByProvider.at("claude"), f.ProjectedMonthly * 24 / 30, 0.01);
    EXPECT_NEAR(f.ProjectedByProvider.at("claude") + f.ProjectedByProvider.at("cursor"), f.ProjectedMonthly, 0.005);
  }
}

TEST_F(ForecastTest, DayTypesBorrowFromEachOther) {
  struct Case {
    const char* name;
    std::vector<parser::Session> sessions;
    double weekday, weekend;
  };
  // In the last case both starts fall on Sunday 7 January in UTC, at 04:30 and 16:00, and would
  // merge into one weekend date of 30. By their own offsets they are a Saturday with 10 and a
  // Monday with 20.
  const Case cases[] = {
      {"weekend dates only", {PricedSession("", At(2024, 1, 6), 10), PricedSession("", At(2024, 1, 7), 20)}, 15, 15},
      {"weekday dates only", {PricedSession("", At(2024, 1, 3), 10)}, 10, 2},
      // The date is the start's own: Saturday 23:30 at -05:00 is Sunday in UTC.
      {"date in the start's offset",
       {PricedSession("", Instant::FromCivil(2024, 1, 6, 23, 30, 0, 0, -5 * 3600), 10),
        PricedSession("", Instant::FromCivil(2024, 1, 8, 1, 0, 0, 0, 9 * 3600), 20)},
       20,
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpendForecast f = Run(c.sessions);
    EXPECT_DOUBLE_EQ(f.WeekdayAverage, c.weekday);
    EXPECT_DOUBLE_EQ(f.WeekendAverage, c.weekend);
  }
}

TEST(ComputeTrend, Windows) {
  auto history = [](std::vector<double> spend) {
    std::vector<DaySpend> h;
    for (std::size_t i = 0; i < spend.size(); ++i) h.emplace_back(19000 + 2 * i, spend[i]);  // gaps do not matter
    return h;
  };
  const std::vector<double> hundred{10, 10, 10, 10, 20, 20, 20};
  const std::vector<double> forty{20, 20, 20, 20, 20, 20, 20};
  auto concat = [](std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<double> spend;
    std::string_view word;
    double pct;
  };
  // The change is relative to the earlier window, so 140 then 100 is -40 / 140. The word changes
  // only beyond 15 %: 115 or 85 after 100 is still stable. With five dates 20 + 20 stands against
  // 10 + 10, and the oldest, the 1000, is left out. An earlier window of zero cannot be divided
  // by; it gives 100 when spend follows and 0 when none does.
  const Case cases[] = {
      {"100 then 140", concat(hundred, forty), "increasing", 40},
      {"140 then 100", concat(forty, hundred), "decreasing", -28.571428571428573},
      {"exactly +15 %", concat(hundred, {15, 15, 15, 15, 15, 20, 20}), "stable", 15},
      {"exactly -15 %", concat(hundred, {5, 5, 15, 15, 15, 15, 15}), "stable", -15},
      {"only the last 14 of 20 count", concat({1000, 1000, 1000, 1000, 1000, 1000}, concat(hundred, forty)),
       "increasing", 40},
      {"five dates: two against two", {1000, 10, 10, 20, 20}, "increasing", 100},
      {"two dates", {10, 100}, "stable", 0},
      {"one date", {10}, "stable", 0},
      {"nothing before", {0, 0, 5, 5}, "increasing", 100},
      {"nothing at all", {0, 0, 0, 0}, "stable", 0},
  };
  for (const Case& c : cases) {
    const TrendResult t = ComputeTrend(history(c.spend));
    EXPECT_EQ(t.word, c.word) << c.name;
    EXPECT_DOUBLE_EQ(t.pct, c.pct) << c.name;
  }
}

TEST_F(ForecastTest, LookBack) {
  // Monday 1 to Saturday 20 January: fifteen days of Cursor at 100, then
  // Tuesday to Saturday of Claude Code at 10.
  std::vector<parser::Session> sessions;
  for (int d = 1; d <= 20; ++d) {
    sessions.push_back(PricedSession(d <= 15 ? "cursor" : "", At(2024, 1, d), d <= 15 ? 100 : 10));
  }
  const SpendForecast five = Run(sessions, 5);
  EXPECT_DOUBLE_EQ(five.WeekdayAverage, 10);
  EXPECT_DOUBLE_EQ(five.WeekendAverage, 10);
  EXPECT_DOUBLE_EQ(five.DailyAverage, 10);
  EXPECT_EQ(five.Trend, "stable");
  EXPECT_DOUBLE_EQ(five.ProjectedMonthly, 300);  // smoothing over the five as well
  // The split still uses every session.
  EXPECT_NEAR(five.ProjectedByProvider.at("cursor"), 300.0 * 1500 / 1550, 1e-9);
  // Five days at 10 out of 1500 + 50 in all. Were the look-back applied to the split, Cursor would
  // not appear in it.
  EXPECT_NEAR(five.ProjectedByProvider.at("claude"), 300.0 * 50 / 1550, 1e-9);

  const SpendForecast all = Run(sessions, 0);
  EXPECT_GT(all.WeekdayAverage, 10);
  // The last seven dates hold 2 * 100 + 5 * 10 = 250, the seven before them 700.
  EXPECT_EQ(all.Trend, "decreasing");
  for (int lookBack : {-3, 20, 25}) {
    EXPECT_EQ(ToJson(Run(sessions, lookBack)), ToJson(all)) << lookBack;
  }
}

TEST_F(ForecastTest, BudgetAlerts) {
  const Instant now = clock_.Now();
  const BudgetMap budgets{
      {"api", {.MonthlyCapUSD = 200}},
      {"web", {.MonthlyCapUSD = 500}},
      {"daily-only", {.DailyCapUSD = 1}},
      {"negative", {.MonthlyCapUSD = -100}},
  };
  const SpendForecaster fc(calc_, &budgets, clock_);
  const auto alerts = fc.EvaluateBudgetAlerts(now, 300, 10);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].Project, "api");
  EXPECT_EQ(alerts[0].Status, "over_budget");
  EXPECT_DOUBLE_EQ(alerts[0].OverageUSD, 100);
  // A cap of 200 at 10 a day is used up after 20 days.
  EXPECT_EQ(alerts[0].OverageDate, AddLocalDays(now, 20).DateString());
  EXPECT_EQ(alerts[1].Project, "web");
  EXPECT_EQ(alerts[1].Status, "on_track");
  EXPECT_DOUBLE_EQ(alerts[1].OverageUSD, 0);
  EXPECT_EQ(alerts[1].OverageDate, "");
  for (const auto& a : alerts) EXPECT_DOUBLE_EQ(a.ProjectedUSD, 300);

  // No daily average: over, but no date.
  EXPECT_EQ(fc.EvaluateBudgetAlerts(now, 300, 0)[0].OverageDate, "");
  // A huge cap over a tiny average: the day count is clamped, the date stays a date.
  const BudgetMap huge{{"web", {.MonthlyCapUSD = 1e300}}};
  // Cap over average is 1e600, more than a double holds, so the quotient is infinite. It has to be
  // limited before it becomes a whole number of days, as converting infinity to an integer is
  // undefined.
  const auto far = SpendForecaster(calc_, &huge, clock_).EvaluateBudgetAlerts(now, 1e301, 1e-300);
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].OverageDate, AddLocalDays(now, 36525).DateString());
  EXPECT_TRUE(SpendForecaster(calc_, nullptr, clock_).EvaluateBudgetAlerts(now, 300, 10).empty());
}

// Sessions of several tools, models (one the price table does not know),
// sub-agent runs and two offsets over some months, from a fixed seed, so
// that the sums per date and per tool have many uneven terms.
std::vector<parser::Session> MixedSessions(std::size_t n) {
  static constexpr const char* kTools[] = {"", "openai-codex", "cursor", "aider"};
  static constexpr const char* kModels[] = {"claude-opus-4-6", "claude-sonnet-4-5", "gpt-4o", "o3", "local-llama-70b"};
  // The C++ standard fixes this generator's sequence, and taking remainders avoids the library's
  // distributions, whose results may differ between implementations. The order of the draws
  // matters: one more draw changes the values after it.
  std::mt19937_64 rng(7);
  std::vector<parser::Session> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    parser::Session& s = out[i];
    s.Provider = kTools[rng() % 4];
    s.Model = kModels[rng() % 5];
    const auto offset = static_cast<std::int32_t>(i % 2 == 0 ? -5 * 3600 : 3600);
    s.StartTime =
        Instant::FromUnix(At(2024, 1, 1, 0).Unix() + static_cast<std::int64_t>(rng() % (120 * 86400)), 0, offset);
    s.Usage.InputTokens = static_cast<std::int64_t>(rng() % 200000);
    s.Usage.OutputTokens = static_cast<std::int64_t>(rng() % 40000);
    s.Usage.CacheReadInputTokens = static_cast<std::int64_t>(rng() % 900000);
    if (i % 7 == 0) {
      parser::SubagentInfo& run = s.Subagents.emplace_back();
      run.Model = kModels[rng() % 5];
      run.Usage.InputTokens = static_cast<std::int64_t>(rng() % 50000);
    }
  }
  return out;
}

TEST_F(ForecastTest, FromTheAnalysisAsFromTheSessions) {
  // The analysis's sums stand in for pricing the sessions: the same answer
  // to the byte, also where the sessions' own pass is needed (an undated one).
  const BudgetMap budgets{{"api", {.MonthlyCapUSD = 200}}, {"web", {.MonthlyCapUSD = 1}}};
  std::vector<parser::Session> withUndated = MixedSessions(50);
  // The analysis counts undated sessions per tool, the forecast does not. No mixed session uses
  // Windsurf, so it would show up in the split if the analysis's sums were used here.
  withUndated.insert(withUndated.begin() + 3, PricedSession("windsurf", Instant(), 10));
  const struct {
    const char* name;
    std::vector<parser::Session> sessions;
    int lookBack;
  } cases[] = {
      {"none", {}, 0},
      {"mixed", MixedSessions(2000), 0},
      {"mixed, a look-back", MixedSessions(2000), 30},
      {"one session", MixedSessions(1), 0},
      {"an undated session", withUndated, 0},
      {"undated only", {PricedSession("", Instant(), 10)}, 0},
  };
  // Analyzer and forecaster share one calculator, because the analysis's sums can replace pricing
  // only when they come from the same prices.
  const auto calc = std::make_shared<const CostCalculator>(calc_);
  const SessionAnalyzer analyzer(calc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Analytics a = analyzer.Analyze(Context::Background(), c.sessions);
    const SpendForecaster fc(*calc, &budgets, clock_);
    EXPECT_EQ(ToJson(fc.Forecast(a, c.sessions, c.lookBack)), ToJson(fc.Forecast(c.sessions, c.lookBack)));
  }
}

// The alerts are filled by position, so they depend on the order of the struct's fields. The
// providers go in unsorted and come out in the map's order; the empty overage date leaves no key.
TEST(SpendForecastJson, Golden) {
  SpendForecast f;
  f.DailyAverage = 11.57;
  f.WeekdayAverage = 15;
  f.WeekendAverage = 3;
  f.Trend = "increasing";
  f.TrendPct = 40;
  f.ProjectedWeekly = 85;
  f.ProjectedMonthly = 361.2;
  f.ProjectedQuarterly = 1083.6;
  f.ProjectedByProvider = {{"cursor", 100.5}, {"claude", 260.7}};
  f.BudgetAlerts = {{"api", 200, 361.2, 161.2, "2024-03-05", "over_budget"}, {"web", 500, 361.2, 0, "", "on_track"}};
  f.DailyForecast = {{"2024-02-15", 14.4}, {"2024-02-17", 6}};
  EXPECT_EQ(ToJson(f),
            R"({"dailyAverage":11.57,"weekdayAverage":15,"weekendAverage":3,"trend":"increasing","trendPct":40,)"
            R"("projectedWeekly":85,"projectedMonthly":361.2,"projectedQuarterly":1083.6,)"
            R"("projectedByProvider":{"claude":260.7,"cursor":100.5},)"
            R"("budgetAlerts":[{"project":"api","monthlyCapUSD":200,"projectedUSD":361.2,"overageUSD":161.2,)"
            R"("overageDate":"2024-03-05","status":"over_budget"},)"
            R"({"project":"web","monthlyCapUSD":500,"projectedUSD":361.2,"overageUSD":0,"status":"on_track"}],)"
            R"("dailyForecast":[{"date":"2024-02-15","cost":14.4},{"date":"2024-02-17","cost":6}]})");
}

}  // namespace
}  // namespace pellomar::analyzer
