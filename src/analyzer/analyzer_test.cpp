/*
 * Feeds small hand-built session lists to the analysis and compares the returned figures with
 * numbers worked out by hand. Most tests go through Analyse, which makes a new analyzer for each
 * call, so nothing an earlier analysis kept can colour the result. The later tests work on the
 * larger ManySessions list and compare whole records as JSON text: many workers against one, a
 * reused analyzer against a new one, two threads at once. There the order of the calls on one
 * analyzer matters, because an analysis leaves its per-session products for the next unless it is
 * asked to read only.
 */
#include "analyzer/analyzer.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>

#include "analyzer/testing/builders.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "parser/copilot.h"
#include "parser/driver.h"

namespace pellomar::analyzer {
namespace {

using parser::Session;
using testing::At;
using testing::MakeSession;

// One million tokens, the unit of the prices, so costs can be read off directly: M input tokens of
// claude-opus-4-6 cost 5 dollars and M output tokens cost 25.
constexpr std::int64_t M = 1000000;

// Both plans are set before the analysis runs, as the provider plans must be in place before an
// analyzer is used. The analyzer dies on return; the record is returned by value.
Analytics Analyse(const std::vector<Session>& sessions, PlanConfig plan = {"max", 100},
                  ProviderPlanMap providerPlans = {}) {
  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  an.SetPlan(std::move(plan));
  an.SetProviderPlans(std::move(providerPlans));
  return an.Analyze(Context::Background(), sessions);
}

// Gives one row per cost on consecutive January dates, oldest first, which is the order the trend
// windows are cut in. More than 31 costs would run past the end of the month; the longest list
// used here has 16.
std::vector<DailyUsage> Days(std::initializer_list<double> costs) {
  std::vector<DailyUsage> out;
  int d = 1;
  for (double c : costs) out.push_back({.Date = fmt::sprintf("2026-01-%02d", d++), .Cost = c});
  return out;
}

TEST(ComputeCostTrend, Windows) {
  struct Case {
    const char* name;
    std::vector<DailyUsage> days;
    const char* want;
  };
  // The windows are compared by their totals. Eight rows of 1 give 7 for the last seven against 1
  // for the single earlier row, hence "increasing", where averages would be equal. A change has to
  // go beyond 15 percent: 10 to 11.5 is still stable, 10 to 11.6 is not. An empty or zero earlier
  // window gives "stable", as there is nothing to divide by.
  const Case cases[] = {
      {"no rows", {}, "stable"},
      {"six rows", Days({0, 0, 0, 0, 0, 100}), "stable"},
      {"seven rows: empty prior", Days({1, 1, 1, 1, 1, 1, 100}), "stable"},
      {"eight rows: prior is the first row", Days({1, 1, 1, 1, 1, 1, 1, 1}), "increasing"},
      {"eight rows, falling", Days({10, 1, 1, 1, 1, 1, 1, 1}), "decreasing"},
      {"change exactly +0.15", Days({10, 0, 0, 0, 0, 0, 0, 11.5, 0, 0, 0, 0, 0, 0}), "stable"},
      {"change above +0.15", Days({10, 0, 0, 0, 0, 0, 0, 11.6, 0, 0, 0, 0, 0, 0}), "increasing"},
      {"change exactly -0.15", Days({10, 0, 0, 0, 0, 0, 0, 8.5, 0, 0, 0, 0, 0, 0}), "stable"},
      {"change below -0.15", Days({10, 0, 0, 0, 0, 0, 0, 8.4, 0, 0, 0, 0, 0, 0}), "decreasing"},
      {"prior zero", Days({0, 0, 0, 0, 0, 0, 0, 5, 5, 5, 5, 5, 5, 5}), "stable"},
      // Rows older than the two windows do not count.
      {"older rows ignored", Days({1000, 1000, 10, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0}), "stable"},
  };
  for (const Case& c : cases) EXPECT_EQ(ComputeCostTrend(c.days), c.want) << c.name;
}

TEST(Analyze, Percentiles) {
  struct Case {
    std::vector<std::int64_t> totals;
    std::int64_t median, p90, p99;
  };
  // Holds 100 down to 1, so once sorted the value at index k is k + 1, and a result taken without
  // sorting would show.
  std::vector<std::int64_t> hundred(100);
  for (int i = 0; i < 100; ++i) hundred[static_cast<std::size_t>(i)] = 100 - i;  // unsorted
  // The expected values are the sorted entries at index n * p, rounded down. For ten values the
  // median is index 5, which is 6, and both p90 (index 9) and p99 (index 9.9, cut to 9) give 10.
  // Two values give the upper one as the median, not the mean of 15.
  const Case cases[] = {
      {{5}, 5, 5, 5},       {{10, 20}, 20, 20, 20}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 6, 10, 10},
      {{3, 1, 2}, 2, 3, 3}, {hundred, 51, 91, 100},
  };
  for (const Case& c : cases) {
    std::vector<Session> sessions;
    sessions.reserve(c.totals.size());
    // Every session gets the same id on purpose or not, it makes no difference: the percentiles
    // count list entries, not distinct ids.
    for (std::int64_t t : c.totals) sessions.push_back(MakeSession("s", "unknown", t, 0));
    const ContextMetrics m = Analyse(sessions).ContextEfficiency;
    EXPECT_EQ(m.MedianSessionTokens, c.median) << c.totals.size();
    EXPECT_EQ(m.P90SessionTokens, c.p90) << c.totals.size();
    EXPECT_EQ(m.P99SessionTokens, c.p99) << c.totals.size();
  }
}

TEST(Analyze, DepthBuckets) {
  struct Case {
    std::int64_t messages;
    int bucket;  // -1: none
  };
  // Tests both edges of each bucket. The last bucket ends at 99999 despite its open label, so 0
  // and 100000 messages fall in none.
  const Case cases[] = {{0, -1},  {1, 0},   {10, 0},  {11, 1},  {50, 1},    {51, 2},
                        {100, 2}, {101, 3}, {500, 3}, {501, 4}, {99999, 4}, {100000, -1}};
  for (const Case& c : cases) {
    const Analytics a = Analyse({MakeSession("s", "claude-opus-4-6", M, 0, 0, 0, c.messages)});
    const auto& buckets = *a.ContextEfficiency.SessionDepthBreakdown;
    // All five buckets are present even when no session falls in them, so the index loop below may
    // read each one.
    ASSERT_EQ(buckets.size(), 5u);
    for (int b = 0; b < 5; ++b) {
      const bool in = b == c.bucket;
      EXPECT_EQ(buckets[static_cast<std::size_t>(b)].Count, in ? 1 : 0) << c.messages << " bucket " << b;
      // The one session costs 5, which is then the average of its bucket; an empty bucket reports
      // 0 instead of dividing by a count of zero.
      EXPECT_EQ(buckets[static_cast<std::size_t>(b)].AvgCost, in ? 5 : 0) << c.messages;
    }
    // The session's tokens count in the percentiles either way.
    EXPECT_EQ(a.ContextEfficiency.MedianSessionTokens, M);
  }
  // Averages are truncated; labels in bucket order.
  const Analytics a = Analyse({MakeSession("a", "unknown", 3, 0, 0, 0, 2), MakeSession("b", "unknown", 4, 0, 0, 0, 5)});
  const auto& b = *a.ContextEfficiency.SessionDepthBreakdown;
  // The two sessions hold 3 + 4 = 7 tokens, and 7 / 2 in whole numbers is 3.
  EXPECT_EQ(b[0].AvgTokens, 3);
  EXPECT_EQ(b[0].Count, 2);
  std::vector<std::string> labels;
  labels.reserve(b.size());
  for (const auto& x : b) labels.push_back(x.Label);
  EXPECT_EQ(labels, (std::vector<std::string>{"1-10 msgs", "11-50 msgs", "51-100 msgs", "101-500 msgs", "500+ msgs"}));
}

TEST(Analyze, CacheHitRateAndBloat) {
  const Analytics a = Analyse({
      MakeSession("half", "unknown", 50, 0, 100, 50),  // rate exactly 0.5: not bloat
      MakeSession("none", "unknown", 0, 100, 0, 0),    // no denominator: left out
      MakeSession("low", "unknown", 60, 0, 25, 15),    // rate 0.25: bloat
      MakeSession("high", "unknown", 10, 0, 90, 0),    // rate 0.9
  });
  const ContextMetrics& m = a.ContextEfficiency;
  // A session is listed when its rate is strictly below one half. The rate is cache reads over
  // input, cache reads and cache creation together: "low" has 25 / (60 + 25 + 15) = 0.25, while
  // "half" has 100 / 200 and stays out.
  EXPECT_EQ(m.ContextBloatSessions, std::vector<std::string>{"low"});
  // Counts the cache creation tokens of the flagged session, 15; the 50 that "half" created are
  // not added, because it was not flagged.
  EXPECT_EQ(m.WastedTokens, 15);
  // The mean is taken over the three sessions that have a rate. Counting "none" as a rate of 0
  // would divide by 4 and pull it down.
  EXPECT_DOUBLE_EQ(m.AvgCacheHitRate, (0.5 + 0.25 + 0.9) / 3);
  // Here, unlike in the hit rate, all four sessions count and output tokens are included: "none"
  // adds its 100 output tokens, giving 500 / 4 = 125.
  EXPECT_EQ(m.AvgContextSize, (200 + 100 + 100 + 100) / 4);

  // Nothing flagged gives [] (never null); nothing measurable gives rate 0.
  const Analytics b = Analyse({MakeSession("none", "unknown", 0, 100, 0, 0)});
  EXPECT_TRUE(b.ContextEfficiency.ContextBloatSessions.empty());
  EXPECT_EQ(b.ContextEfficiency.AvgCacheHitRate, 0);
}

TEST(Analyze, DaysHoursAndWeeksInTheStartTimesOwnOffset) {
  struct Case {
    Instant start;
    const char* date;
    int hour;
    const char* week;
  };
  // The last two rows have no explicit hour and land at noon. They cross the year: 1 January 2027
  // is a Friday and belongs to the last ISO week of 2026, while 30 December 2024 is a Monday and
  // opens week 1 of 2025. The week's year can thus differ from the date's year.
  const Case cases[] = {
      {At(2026, 2, 3, 23, 30), "2026-02-03", 23, "2026-W06"},
      // 01:00 at -05:00 is 06:00 UTC; it counts at 01:00 on its own date.
      {At(2026, 1, 1, 1, 0, -5 * 3600), "2026-01-01", 1, "2026-W01"},
      // 23:30 at +02:00 is 21:30 UTC.
      {At(2026, 2, 3, 23, 30, 2 * 3600), "2026-02-03", 23, "2026-W06"},
      // 00:30 on Monday at +02:00 is still Sunday (ISO week 1) in UTC.
      {At(2026, 1, 5, 0, 30, 2 * 3600), "2026-01-05", 0, "2026-W02"},
      {At(2027, 1, 1), "2027-01-01", 12, "2026-W53"},
      {At(2024, 12, 30), "2024-12-30", 12, "2025-W01"},
  };
  for (const Case& c : cases) {
    Session s = MakeSession("s", "claude-opus-4-6", M, 0, 0, 0, 4);
    s.StartTime = c.start;
    const Analytics a = Analyse({s});
    ASSERT_TRUE(a.DailyUsage.has_value());
    ASSERT_EQ(a.DailyUsage->size(), 1u);
    EXPECT_EQ((*a.DailyUsage)[0].Date, c.date);
    EXPECT_EQ((*a.DailyUsage)[0].Messages, 4);
    EXPECT_EQ(a.HourlyDistribution[static_cast<std::size_t>(c.hour)], 1) << c.date;
    ASSERT_TRUE(a.Trends.WeeklySpend.has_value());
    EXPECT_EQ((*a.Trends.WeeklySpend)[0].Week, c.week);
    // The per-day cost map uses the same local date as the daily rows; a key taken from UTC would
    // make at() throw for the case at -05:00 only if its date moved, so the +02:00 Monday row is
    // the one that tells them apart.
    EXPECT_EQ(a.CostEstimate.ByDay.at(c.date), 5);
  }
}

TEST(Analyze, UndatedSession) {
  const Analytics a = Analyse({MakeSession("s", "claude-opus-4-6", M, 0, 0, 0, 3)});
  // Without a start time there is no day, week or hour to count in, and the two lists are left
  // unset, not empty. The totals, projects, depth buckets and providers below still count the
  // session.
  EXPECT_FALSE(a.DailyUsage.has_value());
  EXPECT_FALSE(a.Trends.WeeklySpend.has_value());
  EXPECT_TRUE(std::all_of(a.HourlyDistribution.begin(), a.HourlyDistribution.end(), [](auto n) { return n == 0; }));
  EXPECT_EQ(a.Trends.AvgDailyCost, 0);
  EXPECT_EQ(a.CostEstimate.ProjectedMonthly, 0);
  EXPECT_TRUE(a.CostEstimate.ByDay.empty());
  // The period is at least one day, which keeps the per-day figures free of a division by zero.
  EXPECT_EQ(a.Plan.DaysInPeriod, 1);
  EXPECT_EQ(a.Trends.CostTrend, "stable");
  EXPECT_EQ(a.TotalSessions, 1);
  EXPECT_EQ(a.TopProjects->size(), 1u);
  EXPECT_EQ((*a.TopProjects)[0].Project, "unknown");
  EXPECT_FALSE((*a.TopProjects)[0].TopTools.has_value());
  EXPECT_FALSE(a.TopTools.has_value());
  EXPECT_EQ((*a.ContextEfficiency.SessionDepthBreakdown)[0].Count, 1);
  EXPECT_EQ(a.ProviderBreakdown->size(), 1u);
  EXPECT_EQ(a.Plan.CostPerDay, 100.0 / 30);
  // One day of a plan at 100 a month is worth 100 / 30 = 3.33, so usage of 5 gives a multiplier of
  // 1.5.
  EXPECT_DOUBLE_EQ(a.Plan.ValueMultiplier, 5 / (100.0 / 30));
}

TEST(Analyze, DailySeriesProjectionAndAverages) {
  std::vector<Session> sessions;
  const double costs[] = {1, 2, 3};
  for (int d = 0; d < 3; ++d) {
    // "claude-opus-4-6" input at 5 per million.
    Session s = MakeSession(fmt::sprintf("s%d", d), "claude-opus-4-6", static_cast<std::int64_t>(costs[d] * M / 5), 0);
    // The first session gets 5 March and the last 3 March, so the rows come out in date order only
    // if the analysis sorts them.
    s.StartTime = At(2026, 3, 5 - d);  // out of order on purpose; Tuesday to Thursday
    sessions.push_back(s);
  }
  const Analytics a = Analyse(sessions);
  ASSERT_EQ(a.DailyUsage->size(), 3u);
  EXPECT_EQ((*a.DailyUsage)[0].Date, "2026-03-03");
  EXPECT_EQ((*a.DailyUsage)[2].Date, "2026-03-05");
  // The three days cost 1 + 2 + 3 = 6, a daily average of 2, projected over 30 days to 60.
  EXPECT_DOUBLE_EQ(a.CostEstimate.ProjectedMonthly, 60);
  EXPECT_DOUBLE_EQ(a.Trends.AvgDailyCost, 2);
  EXPECT_DOUBLE_EQ(a.Trends.AvgSessionCost, 2);
  EXPECT_EQ(a.Plan.DaysInPeriod, 3);
  EXPECT_DOUBLE_EQ(a.Plan.APIPerDay, 2);
  // Max at 100 a month: 3 days are worth 10.
  EXPECT_DOUBLE_EQ(a.Plan.ValueMultiplier, 6.0 / 10);
  // The saving is the usage cost less the plan's share for the period, 6 - 10 = -4; it goes
  // negative when the plan cost more than the usage was worth.
  EXPECT_DOUBLE_EQ(a.Plan.SavingsVsAPI, 6.0 - 10);
  ASSERT_EQ(a.Trends.WeeklySpend->size(), 1u);
  EXPECT_EQ((*a.Trends.WeeklySpend)[0].Sessions, 3);
}

TEST(Analyze, TokenAccumulation) {
  Session longOne = MakeSession("long", "unknown", 0, 0);
  // Writes 150 messages so that the series, which stops at 100 points, has something to cut off.
  for (int i = 0; i < 150; ++i)
    longOne.Messages.push_back({.Type = "assistant", .Usage = parser::TokenUsage{1, 0, 2, 0}});
  longOne.MessageCount = 150;
  Session shortOne = MakeSession("short", "unknown", 0, 0);
  // These messages are of type "user" and still add to the series: what counts is the usage they
  // carry, not their type.
  for (int i = 0; i < 2; ++i) shortOne.Messages.push_back({.Type = "user", .Usage = parser::TokenUsage{10, 0, 0, 0}});
  shortOne.MessageCount = 2;
  const Analytics a = Analyse({longOne, shortOne});
  const auto& points = *a.ContextEfficiency.TokenAccumulation;
  ASSERT_EQ(points.size(), 100u);
  EXPECT_EQ(points[0].MessageIndex, 1);
  EXPECT_EQ(points[0].SessionCount, 2);
  // Each point averages the running totals up to that message, in whole numbers. At the first
  // message these are 1 and 10, giving 11 / 2 = 5; at the second 2 and 20, giving 11.
  EXPECT_EQ(points[0].AvgInputTokens, (1 + 10) / 2);
  EXPECT_EQ(points[0].AvgCacheRead, 1);
  EXPECT_EQ(points[1].AvgInputTokens, (2 + 20) / 2);
  // The short session has ended after two messages and leaves the average, so from the third point
  // on the long session stands alone instead of being diluted by a frozen total.
  EXPECT_EQ(points[2].SessionCount, 1);
  EXPECT_EQ(points[2].AvgInputTokens, 3);
  EXPECT_EQ(points[99].MessageIndex, 100);
  // One hundred messages with 2 cache reads each make 200; the remaining 50 messages have no
  // point.
  EXPECT_EQ(points[99].AvgCacheRead, 200);

  // The session states a count of 5 but carries no message with usage, so there is no series and
  // the field stays unset.
  EXPECT_FALSE(Analyse({MakeSession("none", "unknown", 1, 1, 0, 0, 5)}).ContextEfficiency.TokenAccumulation);
}

TEST(Analyze, ProvidersAndPlanBlock) {
  Session claude = MakeSession("c", "claude-opus-4-6", M, 0, 0, 0, 2);
  Session cursor = MakeSession("u", "cursor-default", M, M, M, 0, 4);
  cursor.Provider = "cursor";
  Session aider = MakeSession("a", "gpt-4o", M, 0, 0, 0, 1);
  aider.Provider = "aider";

  struct Case {
    const char* name;
    std::vector<Session> sessions;
    PlanConfig plan;
    ProviderPlanMap plans;
    double monthly;
  };
  // The block's monthly cost is the sum over the providers seen. With the main plan "cursor-pro"
  // at 20, both tools resolve to it and give 20 + 20 = 40. With "max", claude takes 100 and cursor
  // its own default at 20, so 120; the business plan adds 40 instead, so 140.
  const Case cases[] = {
      // Both resolve to the main plan, which counts once per provider.
      {"main plan named after cursor", {claude, cursor}, {"cursor-pro", 20}, {}, 40},
      {"claude and cursor defaults", {claude, cursor}, {"max", 100}, {}, 120},
      {"provider plan", {claude, cursor}, {"max", 100}, {{"cursor", "cursor-business"}}, 140},
      // aider's plan costs 0, so the main plan's cost stands in.
      {"only aider", {aider}, {"pro", 20}, {}, 20},
  };
  for (const Case& c : cases) {
    const Analytics a = Analyse(c.sessions, c.plan, c.plans);
    EXPECT_DOUBLE_EQ(a.Plan.MonthlyCost, c.monthly) << c.name;
    // The block keeps the main plan's name even where its cost is a sum over several plans.
    EXPECT_EQ(a.Plan.Name, c.plan.Name) << c.name;
    EXPECT_EQ(a.ProviderBreakdown->size(), c.sessions.size()) << c.name;
  }

  const Analytics a = Analyse({claude, cursor, aider}, {"max", 100});
  const auto& rows = *a.ProviderBreakdown;
  ASSERT_EQ(rows.size(), 3u);
  // A session with an empty provider is counted in the "claude" row, though its own summary still
  // shows the empty name, as checked at the end.
  EXPECT_EQ(rows[0].Provider, "claude");
  EXPECT_EQ(rows[0].PlanName, "max");
  EXPECT_EQ(rows[0].PlanCost, 100);
  EXPECT_DOUBLE_EQ(rows[0].ValueMultiplier, 5 / (100.0 / 30));
  EXPECT_EQ(rows[1].Provider, "cursor");
  EXPECT_EQ(rows[1].TotalTokens, 2 * M);  // cache tokens left out
  EXPECT_EQ(rows[1].PlanName, "cursor-pro");
  EXPECT_EQ(rows[2].PlanName, "api");
  EXPECT_EQ(rows[2].PlanCost, 0);
  // A plan that costs 0 gives a multiplier of 0, not the infinity a plain division would yield.
  EXPECT_EQ(rows[2].ValueMultiplier, 0);
  // The summary keeps the empty provider.
  for (const auto& s : *a.TopSessions) {
    if (s.ID == "c") {
      EXPECT_EQ(s.Provider, "");
    }
  }
}

TEST(Analyze, ExtremePlanCostsKeepEveryFigureFinite) {
  Session claude = MakeSession("c", "claude-opus-4-6", M, 0, 0, 0, 2);  // $5
  Session cursor = MakeSession("u", "cursor-default", M, M, M, 0, 4);
  cursor.Provider = "cursor";
  constexpr double kMax = std::numeric_limits<double>::max();
  // A cost very close to zero is treated like no cost: at 1e-12 the plain quotient would be about
  // 1.5e14, yet 0 is expected, while at 1e-6 the quotient of 1.5e8 is still reported.
  const struct {
    const char* name;
    PlanConfig plan;
    double multiplier;  // of the plan block; < 0: only finite
  } cases[] = {
      {"subnormal cost", {"max", 1e-310}, 0},
      {"a millionth of a dollar", {"max", 1e-6}, 5 / (1e-6 / 30)},
      {"a trillionth of a dollar", {"max", 1e-12}, 0},
      {"huge cost", {"max", 1e308}, -1},
      // Both providers take the main plan, so the sum overflows.
      {"largest cost twice", {"cursor-max", kMax}, -1},
      {"infinite cost", {"max", std::numeric_limits<double>::infinity()}, -1},
      {"NaN cost", {"max", std::numeric_limits<double>::quiet_NaN()}, -1},
      {"ordinary cost", {"max", 100}, 5 / (100.0 / 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Analytics a = Analyse({claude}, c.plan);
    // With two providers the costs are added up, which lets a sum overflow even where each single
    // cost is finite.
    const Analytics both = Analyse({claude, cursor}, c.plan);
    for (const Analytics* x : {&a, &both}) {
      for (const double v : {x->Plan.MonthlyCost, x->Plan.CostPerDay, x->Plan.ValueMultiplier, x->Plan.SavingsVsAPI}) {
        EXPECT_TRUE(std::isfinite(v)) << v;
      }
      for (const ProviderUsage& p : *x->ProviderBreakdown) {
        EXPECT_TRUE(std::isfinite(p.PlanCost) && std::isfinite(p.ValueMultiplier)) << p.Provider;
      }
      // JSON has no spelling for infinity or NaN, so one such figure anywhere in the record could
      // cost the whole encoding.
      EXPECT_TRUE(EncodeJson(*x).has_value());
    }
    if (c.multiplier >= 0) {
      // With one undated session the period is one day, so the plan block and the provider row
      // come from the same two numbers and must agree.
      EXPECT_DOUBLE_EQ(a.Plan.ValueMultiplier, c.multiplier);
      EXPECT_DOUBLE_EQ((*a.ProviderBreakdown)[0].ValueMultiplier, c.multiplier);
    }
  }
}

TEST(Analyze, TopListsAreCutAndTiesStable) {
  std::vector<Session> sessions;
  for (int i = 0; i < 25; ++i) {
    Session s = MakeSession(fmt::sprintf("s%02d", i), "claude-opus-4-6", M, 0, 0, 0, 1);
    // Names the projects in the reverse of the session order, so that an order by name and an
    // order by input can be told apart below.
    s.Project = fmt::sprintf("p%02d", 24 - i);
    // In session i tool number i has 100 calls and the others have 1, so each session has one
    // clear leader while the totals over the list are equal.
    for (int t = 0; t < 25; ++t) s.ToolCalls[fmt::sprintf("t%02d", t)] = t == i ? 100 : 1;
    sessions.push_back(s);
  }
  const Analytics a = Analyse(sessions);
  ASSERT_EQ(a.TopSessions->size(), 10u);
  // Every session costs 5, and the tie leaves them in input order, s00 to s09.
  for (int i = 0; i < 10; ++i) EXPECT_EQ((*a.TopSessions)[static_cast<std::size_t>(i)].ID, fmt::sprintf("s%02d", i));
  ASSERT_EQ(a.TopProjects->size(), 20u);
  // The projects tie on cost as well, but here the name decides: p00 belongs to the last session
  // and still comes first.
  EXPECT_EQ((*a.TopProjects)[0].Project, "p00");
  EXPECT_EQ((*a.TopProjects)[19].Project, "p19");
  ASSERT_EQ((*a.TopProjects)[0].TopTools->size(), 10u);
  // Project p00 holds session 24 alone, whose leading tool is t24.
  EXPECT_EQ((*(*a.TopProjects)[0].TopTools)[0].Name, "t24");
  EXPECT_EQ((*(*a.TopProjects)[0].TopTools)[0].Count, 100);
  EXPECT_EQ((*(*a.TopProjects)[0].TopTools)[0].Sessions, 1);
  ASSERT_EQ(a.TopTools->size(), 20u);
  EXPECT_EQ((*a.TopTools)[0].Name, "t00");
  // Each tool has 100 calls from one session and 1 from each of the other 24, so 124; the tie is
  // settled by name, which is why the list of 20 ends at t19.
  EXPECT_EQ((*a.TopTools)[0].Count, 124);
  EXPECT_EQ((*a.TopTools)[0].Sessions, 25);
  EXPECT_EQ((*a.TopTools)[19].Name, "t19");
  ASSERT_EQ(a.ModelBreakdown->size(), 1u);
  EXPECT_EQ((*a.ModelBreakdown)[0].Sessions, 25);
}

TEST(Analyze, ToolSessionsCountDistinctIds) {
  Session a1 = MakeSession("dup", "unknown", 0, 0);
  a1.Project = "a";
  a1.ToolCalls = {{"Read", 2}};
  // A full copy with the same id: its calls are added again, but it is not one more session.
  Session a2 = a1;
  Session b = MakeSession("other", "unknown", 0, 0);
  b.Project = "a";
  b.ToolCalls = {{"Read", 1}};
  // The same id in another project is a session of that project too.
  Session c = a1;
  c.Project = "b";
  c.ToolCalls = {{"Read", 4}, {"Edit", 1}};
  // Read is called 2 + 2 + 1 + 4 = 9 times under two ids, "dup" and "other". Project a has 2 + 2 +
  // 1 = 5 of those calls, also under two ids, and project b the other 4 under one.
  const Analytics a = Analyse({a1, a2, b, c});
  EXPECT_EQ((*a.TopTools)[0].Count, 9);
  EXPECT_EQ((*a.TopTools)[0].Sessions, 2);
  // The projects' tool rows count their own sessions the same way.
  ASSERT_EQ(a.TopProjects->size(), 2u);
  struct Want {
    const char* project;
    const char* tool;
    std::int64_t count, sessions;
  };
  const Want want[] = {{"a", "Read", 5, 2}, {"b", "Read", 4, 1}, {"b", "Edit", 1, 1}};
  for (const Want& w : want) {
    SCOPED_TRACE(std::string(w.project) + " " + w.tool);
    auto p = std::find_if(a.TopProjects->begin(), a.TopProjects->end(),
                          [&](const ProjectUsage& u) { return u.Project == w.project; });
    ASSERT_NE(p, a.TopProjects->end());
    ASSERT_TRUE(p->TopTools.has_value());
    auto t =
        std::find_if(p->TopTools->begin(), p->TopTools->end(), [&](const ToolUsage& u) { return u.Name == w.tool; });
    ASSERT_NE(t, p->TopTools->end());
    EXPECT_EQ(t->Count, w.count);
    EXPECT_EQ(t->Sessions, w.sessions);
  }
  // All sessions are free: no operation costs even though tools were called.
  EXPECT_FALSE(a.OperationCosts.has_value());
}

// A Copilot turn served by two models: each model's part at that model's
// price, the turn still one exchange.
TEST(Analyze, CopilotTurnPartsArePricedAtTheirModels) {
  pellomar::testing::TempDir dir;
  std::ifstream in(std::string(PELLOMAR_SOURCE_DIR) + "/src/parser/testdata/chats/totals.json", std::ios::binary);
  std::ostringstream chat;
  chat << in.rdbuf();
  // A file that cannot be opened leaves the text empty; stopping here shows that, instead of a
  // puzzling parse result further down.
  ASSERT_FALSE(chat.str().empty());
  // The copy has to sit at this path below "Code", because the parser is given the "Code"
  // directory and finds the chat from there.
  dir.Write("Code/User/globalStorage/emptyWindowChatSessions/totals.json", chat.str());
  auto read = parser::NewCopilotParser(dir.Path() + "/Code")->ParseAll(Context::Background());
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 1u);
  const CostCalculator calc;
  struct Part {
    const char* model;
    parser::TokenUsage usage;
  };
  // Expected split of the turn. Each part is priced on its own, then summed, so a turn charged at
  // one model's rates would miss the total.
  const Part parts[] = {
      {"copilot/claude-sonnet-4.5", {163342, 5110, 815616, 0}},
      {"gpt-4o-mini", {10000, 251, 2000, 0}},
      {"copilot/gpt-5.3-codex", {20000, 700, 0, 0}},
      {"gpt-5.3-codex", {30000, 900, 0, 0}},
      {"mai-code-2-flash", {163342, 5361, 815616, 0}},
  };
  double want = 0;
  for (const Part& p : parts) want += calc.Calculate(p.model, p.usage);
  // The parts may be added in another order than in the loop above, and floating-point sums then
  // differ in the last digits, hence the tolerance.
  EXPECT_NEAR(calc.CalculateSession((*read)[0]), want, 1e-9);
  const Analytics a = Analyse(*read);
  EXPECT_EQ(a.TotalMessages, 8);
  EXPECT_NEAR(a.CostEstimate.TotalUSD, want, 1e-9);
  auto mini = std::find_if(a.ModelBreakdown->begin(), a.ModelBreakdown->end(),
                           [](const ModelUsage& m) { return m.Model == "gpt-4o-mini"; });
  ASSERT_NE(mini, a.ModelBreakdown->end());
  EXPECT_EQ(mini->Usage, (parser::TokenUsage{10000, 251, 2000, 0}));
}

TEST(Analyze, ModelKeys) {
  Session noModel = MakeSession("n", "", M, 0);
  const Analytics a = Analyse({noModel});
  // An empty model gets the key "unknown" in the cost map and the model rows, while the session
  // summary keeps the name as it was read, empty.
  EXPECT_EQ(a.CostEstimate.ByModel.at("unknown"), 5);
  EXPECT_EQ((*a.ModelBreakdown)[0].Model, "unknown");
  EXPECT_EQ((*a.TopSessions)[0].Model, "");
  EXPECT_EQ((*a.TopSessions)[0].Cost, 5);
}

// A session of opus and haiku responses with a haiku run: every spend
// figure counts the run, the model rows split by the responses' models,
// and the sub-agent record still shows the run beside the session's own.
TEST(Analyze, SpendCountsRunsAndSplitsByModel) {
  Session s = MakeSession("s", "claude-opus-4-6", 0, 0);
  s.Project = "p";
  s.StartTime = At(2026, 3, 2);
  s.Messages = {
      {.Type = "assistant", .Model = "claude-opus-4-6", .Usage = parser::TokenUsage{M, 0, 0, 0}},
      {.Type = "assistant", .Model = "claude-haiku-4-5", .Usage = parser::TokenUsage{M, 0, 0, 0}},
  };
  s.MessageCount = 2;
  // Sets the session's usage to the sum of its messages, 2M input. The run's M output tokens are
  // left out of it, so they reach the totals only if the analysis adds them.
  for (const auto& m : s.Messages) s.Usage += m.Usage;
  parser::SubagentInfo run;
  run.Model = "claude-haiku-4-5";
  run.AgentType = "Explore";
  run.Usage = parser::TokenUsage{0, M, 0, 0};
  s.Subagents = {run};
  Session other = MakeSession("o", "claude-haiku-4-5", M, 0);

  const Analytics a = Analyse({s, other});
  // Opus 5 + haiku 1 + run 5, and the other session's 1.
  EXPECT_DOUBLE_EQ(a.CostEstimate.TotalUSD, 12);
  EXPECT_EQ(a.TotalTokens.Usage, (parser::TokenUsage{3 * M, M, 0, 0}));
  // Haiku collects 1 from the response, 5 from the run's output and 1 from the other session,
  // which is 7; opus keeps the 5 of its one response.
  EXPECT_EQ(a.CostEstimate.ByModel, (CostMap{{"claude-opus-4-6", 5}, {"claude-haiku-4-5", 7}}));
  ASSERT_EQ(a.ModelBreakdown->size(), 2u);
  // Haiku leads with 7 against 5, so the rows follow cost and not the order in which the models
  // appear.
  const ModelUsage& haiku = (*a.ModelBreakdown)[0];
  EXPECT_EQ(haiku.Model, "claude-haiku-4-5");
  EXPECT_EQ(haiku.Sessions, 2);  // once each, though s has a response and a run
  EXPECT_EQ(haiku.Usage, (parser::TokenUsage{2 * M, M, 0, 0}));
  EXPECT_EQ((*a.ModelBreakdown)[1].Sessions, 1);

  const SessionSummary& top = (*a.TopSessions)[0];
  EXPECT_EQ(top.ID, "s");
  EXPECT_DOUBLE_EQ(top.Cost, 11);
  EXPECT_EQ(top.Usage, (parser::TokenUsage{2 * M, M, 0, 0}));
  EXPECT_DOUBLE_EQ((*a.DailyUsage)[0].Cost, 11);
  EXPECT_EQ((*a.DailyUsage)[0].Usage.OutputTokens, M);
  // The project holds session "s" alone: 2M input plus the run's M output. The provider row below
  // also takes in the other session's M.
  EXPECT_EQ((*a.TopProjects)[0].TotalTokens, 3 * M);
  EXPECT_EQ((*a.ProviderBreakdown)[0].TotalTokens, 4 * M);
  EXPECT_DOUBLE_EQ(a.AgenticSummary->InteractiveSpend, 12);

  ASSERT_TRUE(a.SubagentStats.has_value());
  const SubagentSessionSummary& sub = a.SubagentStats->TopSessions.at(0);
  // The main cost covers the session's own two responses, 5 + 1, and leaves the run's 5 to the
  // field beside it; the total is the 11 seen in the summary.
  EXPECT_DOUBLE_EQ(sub.MainCost, 6);
  EXPECT_DOUBLE_EQ(sub.SubagentCost, 5);
  EXPECT_DOUBLE_EQ(sub.TotalCost, 11);

  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  // The summaries and the lookup work on their own, without an analysis, and have to count the run
  // just as Analyze does.
  EXPECT_DOUBLE_EQ(an.GetAllSessionSummaries({s})[0].Cost, 11);
  EXPECT_EQ(an.FindSession({s}, "s")->Usage.OutputTokens, M);
}

// Counts near the 64-bit limit stop there in every sum instead of wrapping.
TEST(Analyze, TokenSumsSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  Session a = MakeSession("a", "unknown", kMax, kMax, 0, kMax, 1);
  a.StartTime = At(2026, 3, 2);
  a.Project = "p";
  a.Messages = {{.Type = "assistant", .Usage = parser::TokenUsage{kMax, 0, 0, 0}}};
  // This run has no agent type and is therefore found under "unknown" in the figures by type.
  a.Subagents.emplace_back().Usage = parser::TokenUsage{kMax, 0, 0, 0};
  // The copy shares day, project, model and provider with the first session, so both fall in the
  // same row of each grouping and push its sum past the limit.
  Session b = a;
  b.ID = "b";
  const Analytics r = Analyse({a, b});
  EXPECT_EQ(r.TotalTokens.Usage, (parser::TokenUsage{kMax, kMax, 0, kMax}));
  EXPECT_EQ((*r.DailyUsage)[0].Usage.InputTokens, kMax);
  EXPECT_EQ((*r.ModelBreakdown)[0].Usage.CacheCreationInputTokens, kMax);
  EXPECT_EQ((*r.TopProjects)[0].TotalTokens, kMax);
  EXPECT_EQ((*r.ProviderBreakdown)[0].TotalTokens, kMax);
  // The sum stops at the limit before it is divided by the two sessions, so the average comes out
  // as half the limit.
  EXPECT_EQ(r.ContextEfficiency.AvgContextSize, kMax / 2);
  EXPECT_EQ(r.ContextEfficiency.WastedTokens, kMax);
  EXPECT_EQ(r.ContextEfficiency.MedianSessionTokens, kMax);
  EXPECT_EQ((*r.ContextEfficiency.TokenAccumulation)[0].AvgInputTokens, kMax / 2);
  EXPECT_EQ(r.SubagentStats->ByType.at("unknown").TotalTokens, kMax);
}

TEST(Analyze, EmptyListWritesNoLog) {
  log::ScopedCapture capture;
  const Analytics a = Analyse({});
  EXPECT_EQ(a.TotalSessions, 0);
  EXPECT_FALSE(a.AgenticSummary.has_value());
  EXPECT_FALSE(a.SubagentStats.has_value());
  // With no sessions the analysis returns an empty record and reports nothing.
  EXPECT_TRUE(capture.Handler().Find("analysis complete").empty());

  Analyse({MakeSession("s", "claude-opus-4-6", M, 0, 0, 0, 1)});
  const auto logs = capture.Handler().Find("analysis complete");
  // The capture also covers the empty analysis above, so exactly one entry confirms both that this
  // one logs and that the other did not.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Get("sessions"), "1");
  EXPECT_EQ(logs[0].Get("api_equivalent"), "$5.00");
  EXPECT_EQ(logs[0].Get("plan"), "max");
  EXPECT_EQ(logs[0].Get("plan_cost"), "$100.00/mo");
  // The log rounds for reading: 5 / (100 / 30) is 1.5.
  EXPECT_EQ(logs[0].Get("value_multiplier"), "1.5x");
}

TEST(Analyze, LeavesSessionsUntouched) {
  Session s = MakeSession("s", "claude-opus-4-6", M, 0, 0, 0, 2);
  parser::SubagentInfo run;
  run.AgentType = "Explore";
  run.Usage.OutputTokens = M;
  s.Subagents = {run};
  const std::vector<Session> sessions = {s};
  const Analytics a = Analyse(sessions);
  // The cost of a run is worked out in the record's own copy, M output tokens at 25; the caller's
  // list still shows 0, which is what lets several threads read one list.
  EXPECT_EQ(sessions[0].Subagents[0].Cost, 0);
  ASSERT_TRUE(a.SubagentStats.has_value());
  EXPECT_EQ(a.SubagentStats->TopSessions[0].Subagents[0].Cost, 25);
}

TEST(SessionAnalyzer, SummariesAndLookup) {
  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  EXPECT_TRUE(an.GetAllSessionSummaries(std::vector<Session>{}).empty());

  Session first = MakeSession("abc", "", M, 0);
  testing::SetMessages(first, {"user", "assistant"});
  first.ToolCalls = {{"Read", 3}};
  // Takes the same id as the first session but another provider, so the lookup below shows which
  // of the two it returned.
  Session second = MakeSession("abc", "gpt-4o", M, 0);
  second.Provider = "copilot";
  Session third = MakeSession("xyz", "claude-opus-4-6", 0, M);
  const std::vector<Session> sessions = {first, second, third};

  const auto all = an.GetAllSessionSummaries(sessions);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "abc");
  EXPECT_EQ(all[1].ID, "abc");
  EXPECT_EQ(all[0].Provider, "");
  EXPECT_EQ(all[0].Model, "");
  EXPECT_EQ(all[0].Cost, 5);  // the empty model is priced at the fallback rates
  EXPECT_EQ(all[0].Messages, 2);
  EXPECT_EQ(all[0].ToolCalls.at("Read"), 3);
  // The summaries are classified and carry a session type, whereas the single lookup further down
  // leaves it unset.
  for (const auto& r : all) ASSERT_TRUE(r.SessionType.has_value());
  EXPECT_EQ(all[0].SessionType->Type, "interactive");

  const auto found = an.FindSession(sessions, "abc");
  ASSERT_TRUE(found.has_value());
  // The empty provider identifies the first "abc"; the second would say "copilot".
  EXPECT_EQ(found->Provider, "");
  EXPECT_FALSE(found->SessionType.has_value());
  EXPECT_EQ(found->Cost, 5);
  EXPECT_EQ(an.FindSession(sessions, "xyz")->Cost, 25);
  // Ids are compared byte for byte, so upper case does not match.
  EXPECT_FALSE(an.FindSession(sessions, "ABC").has_value());
  EXPECT_FALSE(an.FindSession(sessions, "").has_value());
}

// Enough messages for the pricing to spread over workers. Models change
// inside sessions (and some messages name none), and the usages are uneven,
// so the floating-point sums differ when added in another order.
std::vector<Session> ManySessions() {
  const char* models[] = {"claude-opus-4-6", "claude-haiku-4-5-20251001", "", "gpt-4o", "claude-sonnet-4-5"};
  const char* types[] = {"user", "assistant", "tool_result", "assistant"};
  std::vector<Session> out;
  for (int k = 0; k < 48; ++k) {
    // Every fourth session, starting with s02, has an empty model itself, and its messages may
    // name none either, which brings the pricing without a model into the list.
    Session s = MakeSession(fmt::sprintf("s%02d", k), models[k % 4], 0, 0);
    s.Project = fmt::sprintf("p%d", k % 5);
    // Days stay between 1 and 27, so the date is valid in February too.
    s.StartTime = At(2026, 1 + k % 3, 1 + k % 27, k % 24);
    // The sessions grow from 200 to 1939 messages, about 51,000 in all, so the work is also
    // unevenly sized.
    for (int m = 0; m < 200 + 37 * k; ++m) {
      parser::Message msg;
      msg.Type = types[(m + k) % 4];
      if (msg.Type == "assistant") {
        // The model changes every seven messages, and k shifts the starting point from one session
        // to the next.
        msg.Model = models[(m / 7 + k) % 5];
        // The factors and moduli merely scatter the counts in a repeatable way. The largest
        // product, 1938 * 104729, is about 203 million and fits an int.
        msg.Usage = parser::TokenUsage{(m * 7919 + k) % 1013, (m * 104729) % 4099 + 1, (m * 31) % 70001,
                                       (m * 13) % 9001, (m * 17) % 3001};
      }
      s.Usage += msg.Usage;
      s.Messages.push_back(std::move(msg));
    }
    s.MessageCount = static_cast<std::int64_t>(s.Messages.size());
    s.ToolCalls = {{"Read", k + 1}, {fmt::sprintf("Tool%d", k % 7), 2 * k + 1}};
    // Sessions 0, 3, 6 and so on get a run. The change cases further down index into sessions 3, 6
    // and 9 and rely on a run being there.
    if (k % 3 == 0) {
      parser::SubagentInfo run;
      run.AgentType = k % 2 == 0 ? "Explore" : "";
      run.Model = models[k % 5];
      const std::int64_t n = k;
      run.Usage = parser::TokenUsage{n * 1009, n * 2003, n * 30011, n * 401, n * 101};
      run.ToolCalls = {{"Grep", k}};
      s.Subagents = {run};
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Holds the calling thread to its first allowed processor, so that what it
// runs starts no workers.
class OneProcessor {
 public:
  OneProcessor() {
    // The mask is saved first, since the destructor puts back whatever is stored here. A pid of 0
    // means the calling thread, so other threads keep their processors.
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Looks for the first processor in the allowed set, because processor 0 may be outside it, for
    // instance in a container, and pinning to it would then fail.
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    // The result is kept for the test to check: without the pin the comparison would set a spread
    // run against another spread run and prove nothing.
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneProcessor() { sched_setaffinity(0, sizeof saved_, &saved_); }
  bool Pinned() const { return pinned_; }

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

// Joins the summaries into one JSON array, so that a single string comparison covers every field
// and the order. A failed encoding gives a fixed text instead of an error.
std::string SummariesJson(const std::vector<SessionSummary>& list) {
  JsonWriter w;
  w.BeginArray();
  for (const SessionSummary& s : list) WriteJson(w, s);
  w.EndArray();
  return w.Finish().value_or("encoding failed");
}

TEST(Analyze, SpreadOverWorkersGivesTheOneWorkerRecordByteForByte) {
  if (AvailableProcessors() < 2) GTEST_SKIP() << "one processor: nothing to spread over";
  const std::vector<Session> sessions = ManySessions();
  const SessionAnalyzer an(std::make_shared<const CostCalculator>());
  // Runs before the pin below, while the thread still has all its processors.
  const std::string spread = EncodeJson(an.Analyze(Context::Background(), sessions)).value_or("encoding failed");
  const std::string spreadSummaries = SummariesJson(an.GetAllSessionSummaries(sessions));

  std::string alone, aloneSummaries;
  {
    // Lives to the end of this block, so the thread has its processors back when the results are
    // compared.
    OneProcessor pin;
    ASSERT_TRUE(pin.Pinned());
    // Confirms that the processor count the program works with follows the thread's mask;
    // otherwise the pin would not reduce the workers.
    ASSERT_EQ(AvailableProcessors(), 1u);
    // A fresh analyzer: the first one would take what it kept from its own
    // analysis instead of working the sessions out again.
    const SessionAnalyzer one(std::make_shared<const CostCalculator>());
    alone = EncodeJson(one.Analyze(Context::Background(), sessions)).value_or("encoding failed");
    aloneSummaries = SummariesJson(one.GetAllSessionSummaries(sessions));
  }
  EXPECT_EQ(spread, alone);
  EXPECT_EQ(spreadSummaries, aloneSummaries);
  // Two failed encodings would compare equal above. Finding the id of the last session shows that
  // real records were compared.
  EXPECT_NE(spread.find("\"s47\""), std::string::npos);
  EXPECT_NE(spreadSummaries.find("\"s47\""), std::string::npos);
}

// Analyses with the default setting, so each call also replaces the products the analyzer keeps.
// The tests on reuse depend on that side effect.
std::string AnalysisJson(const SessionAnalyzer& an, const std::vector<Session>& sessions) {
  return EncodeJson(an.Analyze(Context::Background(), sessions)).value_or("encoding failed");
}

// The reference for the reuse tests: a new analyzer has kept nothing and must work out every
// session.
std::string FreshJson(const std::vector<Session>& sessions, PlanConfig plan = {"max", 100}) {
  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  an.SetPlan(std::move(plan));
  return AnalysisJson(an, sessions);
}

// Derives the cache counts from the two arguments so that no field is zero by accident: 5000 in
// and 900 out give 35000 cache reads and 2700 cache creation.
parser::Message Response(const char* model, std::int64_t in, std::int64_t out) {
  parser::Message m;
  m.Type = "assistant";
  m.Model = model;
  m.Usage = parser::TokenUsage{in, out, 7 * in, 3 * out, out};
  return m;
}

// An analyzer that analysed a list before analyses a changed copy of it (the
// copy shares the message blocks of the sessions left alone) as a fresh
// analyzer does: what it kept is taken only for sessions that are as they
// were in every field it was worked out from.
TEST(Analyze, AfterAChangeGivesAFreshAnalysisByteForByte) {
  using Change = void (*)(std::vector<Session>&);
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"a response appended",
       [](std::vector<Session>& l) {
         Session& s = l[5];
         s.Messages.push_back(Response("claude-opus-4-6", 5000, 900));
         // The usage and the count follow the new message, so the session stays consistent in
         // itself, as a session read again after growing would be.
         s.Usage += s.Messages.back().Usage;
         s.MessageCount = static_cast<std::int64_t>(s.Messages.size());
       }},
      {"a message's model and type changed in place",
       [](std::vector<Session>& l) {
         std::size_t k = 0;
         // Changes the first 40 messages and leaves the number of messages and the session's usage
         // as they were. Kept products matched by counts or totals alone would wrongly be taken
         // here.
         l[8].Messages.Update([&](parser::Message& m) {
           if (k++ < 40) {
             m.Type = "tool_result";
             m.Model = "gpt-4o";
           }
         });
       }},
      {"a run's usage", [](std::vector<Session>& l) { l[3].Subagents[0].Usage.OutputTokens += 50000; }},
      {"a run's model", [](std::vector<Session>& l) { l[6].Subagents[0].Model = "claude-haiku-4-5"; }},
      {"a run added",
       [](std::vector<Session>& l) {
         parser::SubagentInfo run;
         run.AgentType = "Plan";
         run.Model = "claude-sonnet-4-5";
         run.Usage = parser::TokenUsage{100, 20000, 0, 0, 0};
         l[1].Subagents.push_back(run);
       }},
      {"the runs dropped", [](std::vector<Session>& l) { l[9].Subagents.clear(); }},
      {"the session's model, which prices its unnamed messages",
       [](std::vector<Session>& l) { l[2].Model = "claude-opus-4-6"; }},
      {"the session's usage beyond its messages", [](std::vector<Session>& l) { l[4].Usage.InputTokens += M; }},
      {"the session's output, which the verdict reads",
       [](std::vector<Session>& l) { l[10].Usage.OutputTokens *= 50; }},
      {"the project and the start",
       [](std::vector<Session>& l) {
         l[7].Project = "elsewhere";
         // A date in 2025, before every other session of the list, so the daily and weekly rows
         // gain a new first entry.
         l[7].StartTime = At(2025, 12, 30, 3);
       }},
      {"the tools",
       [](std::vector<Session>& l) {
         l[11].ToolCalls = {{"Write", 99}};
       }},
      {"sessions removed", [](std::vector<Session>& l) { l.erase(l.begin() + 3, l.begin() + 9); }},
      {"sessions added, one sharing another's messages",
       [](std::vector<Session>& l) {
         // The twin shares the message block of session 12 but has another model and no run, so
         // the same messages must not be enough to take that session's products.
         Session twin = l[12];
         twin.ID = "twin";
         twin.Model = "gpt-4o";
         twin.Subagents.clear();
         l.push_back(twin);
         Session fresh = MakeSession("new", "claude-sonnet-4-5", 0, 0);
         fresh.Messages.push_back(Response("claude-sonnet-4-5", 3000, 700));
         fresh.Usage = fresh.Messages.back().Usage;
         fresh.MessageCount = 1;
         // Inserting near the front moves the later sessions by one place, so products matched by
         // position would go to the wrong session.
         l.insert(l.begin() + 2, fresh);
       }},
      {"reordered", [](std::vector<Session>& l) { std::reverse(l.begin(), l.end()); }},
  };
  const std::vector<Session> base = ManySessions();
  const SessionAnalyzer an(std::make_shared<const CostCalculator>());
  const std::string baseJson = AnalysisJson(an, base);
  // Establishes the starting point: the first analysis on this analyzer equals a fresh one, and
  // its products are now kept for the first case.
  ASSERT_EQ(baseJson, FreshJson(base));
  for (const Case& c : cases) {
    std::vector<Session> changed = base;
    c.change(changed);
    // The analyzer holds the products of the unchanged list at this point, in every round, because
    // the last check of the loop analyses that list again.
    const std::string got = AnalysisJson(an, changed);
    const std::string want = FreshJson(changed);
    EXPECT_EQ(got, want) << c.name;
    if (std::string_view(c.name) != "reordered") {
      // Makes sure the case tests something: if the record did not change, taking outdated
      // products would go unnoticed. Reversing the list alters no session, so there no difference
      // is required.
      EXPECT_NE(want, baseJson) << c.name << ": the change shows";
    }
    // And back: what it kept of the changed list serves the unchanged one.
    EXPECT_EQ(AnalysisJson(an, base), baseJson) << c.name;
  }
}

// The plan is read by the sums only: a new plan gives the figures a fresh
// analyzer gives under it.
TEST(Analyze, PlanChangeBetweenAnalyses) {
  const std::vector<Session> sessions = ManySessions();
  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  const std::string underMax = AnalysisJson(an, sessions);
  // The sessions stay the same, so the products kept under "max" may be taken again; figures that
  // had the old plan worked into them would differ from the fresh ones.
  an.SetPlan({"pro", 20});
  const std::string underPro = AnalysisJson(an, sessions);
  EXPECT_EQ(underPro, FreshJson(sessions, {"pro", 20}));
  EXPECT_NE(underPro, underMax);
}

// What an analysis keeps holds the message blocks of its own sessions only:
// while kept, a block is shared (a change copies it); after an analysis of
// other sessions it is the session's alone again (a change works in place).
TEST(Analyze, KeepsTheBlocksOfTheLastAnalysisOnly) {
  auto listOfOne = [] {
    std::vector<Session> l = {MakeSession("mine", "claude-opus-4-6", 0, 0)};
    // Makes room for eight messages up front, so that the later reserve(8) has no need to grow the
    // block and can move it for one reason only, that it is shared.
    l[0].Messages.reserve(8);
    l[0].Messages.push_back(Response("claude-opus-4-6", 10, 20));
    return l;
  };
  // Whether a change to the messages had to copy them to a block of their own.
  auto changeCopies = [](Session& s) {
    // Reads the address through a const view, which asks for no write access and so cannot itself
    // set off the copy being looked for.
    const parser::Message* before = std::as_const(s.Messages).begin();
    s.Messages.reserve(8);
    return std::as_const(s.Messages).begin() != before;
  };
  const std::vector<Session> other = {MakeSession("other", "gpt-4o", M, 0)};

  std::vector<Session> kept = listOfOne();
  // Before any analysis the list is the sole owner of its block, so nothing is copied. Without
  // this check a move caused by something else would pass for sharing.
  ASSERT_FALSE(changeCopies(kept[0]));
  const SessionAnalyzer held(std::make_shared<const CostCalculator>());
  (void)held.Analyze(Context::Background(), kept);
  // The question itself gives the session its own block, so it is asked once after the analysis; a
  // second call would see no sharing.
  EXPECT_TRUE(changeCopies(kept[0])) << "the kept products hold the block";

  std::vector<Session> dropped = listOfOne();
  const SessionAnalyzer an(std::make_shared<const CostCalculator>());
  (void)an.Analyze(Context::Background(), dropped);
  (void)an.Analyze(Context::Background(), other);
  // The analysis of the other list has swapped in its own products, and the earlier ones were
  // released together with their hold on this block.
  EXPECT_FALSE(changeCopies(dropped[0])) << "the block outlived the analysis that kept it";

  // A filtered view's analysis reads what is kept and leaves it in place.
  std::vector<Session> filtered = listOfOne();
  const SessionAnalyzer view(std::make_shared<const CostCalculator>());
  (void)view.Analyze(Context::Background(), filtered);
  const std::string other_json =
      EncodeJson(view.Analyze(Context::Background(), other, SessionAnalyzer::Keep::kReadOnly))
          .value_or("encoding failed");
  // A read-only analysis of sessions that are not among the kept ones must still work them out in
  // full.
  EXPECT_EQ(other_json, FreshJson(other));
  (void)view.Analyze(Context::Background(), std::vector<Session>{}, SessionAnalyzer::Keep::kReadOnly);
  // Even an empty read-only list leaves the kept products alone: the block is still shared, so the
  // change has to copy it.
  EXPECT_TRUE(changeCopies(filtered[0])) << "a read-only analysis let the kept products go";
}

// Analyses of different lists on one analyzer at once: each gives its own
// list's figures, whichever analysis kept its products last.
TEST(Analyze, ConcurrentAnalysesOfDifferentLists) {
  const std::vector<Session> first = ManySessions();
  std::vector<Session> second = first;
  // Drops s00 to s19 and leaves 28 sessions, which share most of their message blocks with the
  // first list, so each thread may find products the other one kept.
  second.erase(second.begin(), second.begin() + 20);
  second[0].Subagents.clear();
  second[1].Messages.push_back(Response("gpt-4o", 400, 40));
  // The references come from separate analyzers before the threads start, so they do not depend on
  // the shared one.
  const std::string wantFirst = FreshJson(first), wantSecond = FreshJson(second);
  ASSERT_NE(wantFirst, wantSecond);

  const SessionAnalyzer an(std::make_shared<const CostCalculator>());
  // One result list per thread: each writes to its own, so no lock is needed around them.
  std::array<std::vector<std::string>, 2> got;
  {
    auto analyse = [&](std::size_t t, const std::vector<Session>& list) {
      // Twelve rounds give the two analyses many chances to swap their products in between each
      // other's reads.
      for (int k = 0; k < 12; ++k) got[t].push_back(AnalysisJson(an, list));
    };
    // A jthread joins when it is destroyed, so the end of this block waits for both threads, and
    // the results are read only after that.
    std::jthread a(analyse, 0, std::cref(first));
    std::jthread b(analyse, 1, std::cref(second));
  }
  for (const std::string& j : got[0]) EXPECT_EQ(j, wantFirst);
  for (const std::string& j : got[1]) EXPECT_EQ(j, wantSecond);
}

}  // namespace
}  // namespace pellomar::analyzer
