/*
 * Checks the budget evaluation and its JSON form against hand-worked numbers. The tests share one
 * small set of analytics in which only the spend of "web" varies, and build budgets through two
 * helpers that leave unwanted checks switched off. Two tables cover the alerts with their status
 * and the spend estimates. The remaining tests cover the missing list, one record per budget, an
 * overflowing percentage and the exact JSON text.
 */
#include "analyzer/budgets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "analyzer/testing/spend.h"

namespace pellomar::analyzer {
namespace {

using testing::ToJson;

// "web" spent `spend` over 4 sessions, of 200 in all; ten days with usage,
// the last costing 10. So a project's daily spend is spend / 20 and its
// hourly spend spend / 80.
Analytics Fixture(double spend) {
  Analytics a;
  a.TopProjects = std::vector<ProjectUsage>{{.Project = "web", .Sessions = 4, .Cost = spend},
                                            {.Project = "api", .Sessions = 2, .Cost = 7}};
  // Only the number of rows and the last row's cost enter the estimates, so the other nine can
  // stay at their defaults.
  a.DailyUsage = std::vector<DailyUsage>(10);
  a.DailyUsage->back().Cost = 10;
  a.CostEstimate.TotalUSD = 200;
  return a;
}

// A cap of 0 leaves its check off, and an empty threshold list selects the default 75, 90 and 100.
config::ProjectBudget Caps(double monthly, double daily, double hourly, std::vector<int> thresholds = {}) {
  config::ProjectBudget b;
  b.MonthlyCapUSD = monthly;
  b.DailyCapUSD = daily;
  b.PellomarCapUSD = hourly;
  b.AlertThresholds = std::move(thresholds);
  return b;
}

// With the daily and hourly caps at 0, every alert in such a case comes from the monthly check.
config::ProjectBudget Monthly(double cap, std::vector<int> thresholds = {}) {
  return Caps(cap, 0, 0, std::move(thresholds));
}

// The spend always goes to "web", so a case that names another project tests a budget without
// matching spend. Alerts are compared as whole texts in order, which pins the wording, the two
// decimals and the sequence of the checks.
TEST(EvaluateBudgets, StatusAndAlerts) {
  struct Case {
    const char* name;
    std::string project;
    double spend;
    config::ProjectBudget budget;
    double pct;
    std::string status;
    std::vector<std::string> alerts;
  };
  // In the "odd thresholds" row 95 % lies below INT_MAX, so that one is skipped, while INT_MIN is
  // crossed. The repeated 90 alerts twice because duplicates are kept, and 74 alerts without
  // affecting the status. In the "docs" row the percentage is 0, which reaches 0 and -5 but not 1,
  // and neither is high enough to warn. For the hourly rows 40 / (10 * 8) gives 0.5, and for the
  // daily rows 40 / 200 * 10 gives 2, so both meet their caps exactly.
  const Case cases[] = {
      {"90 of 100, default thresholds",
       "web",
       90,
       Monthly(100),
       90,
       "warning",
       {"Monthly budget 75% used ($90.00 of $100.00)", "Monthly budget 90% used ($90.00 of $100.00)"}},
      {"100 of 100 reaches the third",
       "web",
       100,
       Monthly(100),
       100,
       "exceeded",
       {"Monthly budget 75% used ($100.00 of $100.00)", "Monthly budget 90% used ($100.00 of $100.00)",
        "Monthly budget 100% used ($100.00 of $100.00)"}},
      {"[100, 90] at 105 %: list order, stays exceeded",
       "web",
       105,
       Monthly(100, {100, 90}),
       105,
       "exceeded",
       {"Monthly budget 100% used ($105.00 of $100.00)", "Monthly budget 90% used ($105.00 of $100.00)"}},
      {"[50] at 60 % alerts but stays ok",
       "web",
       60,
       Monthly(100, {50}),
       60,
       "ok",
       {"Monthly budget 50% used ($60.00 of $100.00)"}},
      {"spelt differently: nothing spent", "Web", 90, Monthly(100), 0, "ok", {}},
      {"outside the top projects: only thresholds at or below 0",
       "docs",
       90,
       Monthly(100, {0, -5, 1}),
       0,
       "ok",
       {"Monthly budget 0% used ($0.00 of $100.00)", "Monthly budget -5% used ($0.00 of $100.00)"}},
      {"odd thresholds",
       "web",
       95,
       Monthly(100, {INT_MAX, INT_MIN, 90, 90, 74}),
       95,
       "warning",
       {"Monthly budget -2147483648% used ($95.00 of $100.00)", "Monthly budget 90% used ($95.00 of $100.00)",
        "Monthly budget 90% used ($95.00 of $100.00)", "Monthly budget 74% used ($95.00 of $100.00)"}},
      {"hourly spend 0.5 at a cap of 0.5",
       "web",
       40,
       Caps(0, 0, 0.5),
       0,
       "warning",
       {"Pellomar $0.50/hr exceeds cap of $0.50/hr"}},
      {"hourly alert after exceeded keeps exceeded",
       "web",
       40,
       Caps(40, 0, 0.5),
       100,
       "exceeded",
       {"Monthly budget 75% used ($40.00 of $40.00)", "Monthly budget 90% used ($40.00 of $40.00)",
        "Monthly budget 100% used ($40.00 of $40.00)", "Pellomar $0.50/hr exceeds cap of $0.50/hr"}},
      {"daily spend at the daily cap",
       "web",
       40,
       Caps(0, 2, 0),
       0,
       "exceeded",
       {"Daily budget exceeded ($2.00 of $2.00)"}},
      {"daily spend under the daily cap", "web", 40, Caps(0, 2.01, 0), 0, "ok", {}},
      {"all caps 0", "web", 90, Caps(0, 0, 0, {0}), 0, "ok", {}},
      {"negative caps check nothing", "web", 90, Caps(-100, -1, -1, {-10}), 0, "ok", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Analytics a = Fixture(c.spend);
    const auto got = EvaluateBudgets(&a, {{c.project, c.budget}});
    // Stops the test here if there is no list, since the lines below dereference it.
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    const BudgetStatus& st = got->front();
    EXPECT_EQ(st.Project, c.project);
    EXPECT_DOUBLE_EQ(st.PctUsed, c.pct);
    EXPECT_EQ(st.Status, c.status);
    EXPECT_EQ(st.Alerts, c.alerts);
  }
}

// Each variant takes away one input to show which estimate depends on it. The daily figure needs a
// total and days, the hourly one needs sessions and days.
TEST(EvaluateBudgets, SpendFigures) {
  struct Case {
    const char* name;
    Analytics a;
    std::string project;
    double spend, daily, hourly;
  };
  // A total of 0 would be a divisor in the daily share; the hourly figure doesn't use it and stays
  // at 0.5.
  Analytics noTotal = Fixture(40);
  noTotal.CostEstimate.TotalUSD = 0;
  // An empty list here and an absent one in the next variant must both count as zero days.
  Analytics noDays = Fixture(40);
  noDays.DailyUsage = std::vector<DailyUsage>{};
  Analytics noLists = Fixture(40);
  noLists.DailyUsage.reset();
  noLists.TopProjects.reset();
  Analytics noSessions = Fixture(40);
  (*noSessions.TopProjects)[0].Sessions = 0;
  const Case cases[] = {
      {"share of the latest day, eight hours a day", Fixture(40), "web", 40, 2, 0.5},
      {"total 0: no daily estimate", noTotal, "web", 40, 0, 0.5},
      {"no daily rows: neither estimate", noDays, "web", 40, 0, 0},
      {"absent lists", noLists, "web", 0, 0, 0},
      {"no sessions: no hourly estimate", noSessions, "web", 40, 2, 0},
      {"not among the top projects", Fixture(40), "docs", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Caps this small are reached by any of the positive estimates in the table, so the number of
    // alerts shows which estimates were made. The monthly cap of 0 keeps other alerts out of that
    // count.
    const auto got = EvaluateBudgets(&c.a, {{c.project, Caps(0, 1e-9, 1e-9)}});
    ASSERT_TRUE(got.has_value());
    const BudgetStatus& st = got->front();
    EXPECT_DOUBLE_EQ(st.CurrentSpendUSD, c.spend);
    EXPECT_DOUBLE_EQ(st.DailySpendUSD, c.daily);
    EXPECT_DOUBLE_EQ(st.PellomarUSD, c.hourly);
    // A zero estimate never reaches a cap.
    EXPECT_EQ(st.Alerts.size(), (c.daily > 0 ? 1u : 0u) + (c.hourly > 0 ? 1u : 0u));
  }
}

// Either missing input gives no list at all, which callers can tell apart from a list with
// records.
TEST(EvaluateBudgets, NoListWithoutAnalyticsOrBudgets) {
  const Analytics a = Fixture(10);
  EXPECT_FALSE(EvaluateBudgets(nullptr, {{"web", Monthly(100)}}).has_value());
  EXPECT_FALSE(EvaluateBudgets(&a, {}).has_value());
}

// "docs" has neither a usage row nor a cap, yet still gets its record.
TEST(EvaluateBudgets, OneStatusPerBudget) {
  const Analytics a = Fixture(90);
  const auto got = EvaluateBudgets(&a, {{"web", Monthly(100)}, {"api", Monthly(100)}, {"docs", {}}});
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> projects;
  for (const BudgetStatus& s : *got) projects.push_back(s.Project);
  // Sorted first, so the test checks which projects appear and not their order.
  std::sort(projects.begin(), projects.end());
  EXPECT_EQ(projects, (std::vector<std::string>{"api", "docs", "web"}));
}

TEST(EvaluateBudgets, TinyCapStaysFinite) {
  // A denormal cap overflows the percentage; the record still encodes.
  const Analytics a = Fixture(90);
  // 90 / 1e-320 is beyond the range of a double and becomes infinity. The value that replaces it
  // must still be at least 100, or the status and the three default alerts expected below would be
  // lost.
  const auto got = EvaluateBudgets(&a, {{"web", Monthly(1e-320)}});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::isfinite(got->front().PctUsed));
  EXPECT_EQ(got->front().Status, "exceeded");
  EXPECT_EQ(got->front().Alerts.size(), 3u);
  EXPECT_FALSE(ToJson(got->front()).empty());
}

TEST(EvaluateBudgets, Json) {
  const Analytics a = Fixture(40);
  // 40 of 50 is 80 %, which crosses 75 and warns; the daily 2 of 2 then raises the status to
  // exceeded. The hourly 0.5 stays under its cap of 1 and adds no alert.
  const auto full = EvaluateBudgets(&a, {{"web", Caps(50, 2, 1, {75})}});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(ToJson(full->front()),
            R"({"project":"web","monthlyCapUSD":50,"dailyCapUSD":2,"pellomarCapUSD":1,)"
            R"("currentSpendUSD":40,"dailySpendUSD":2,"pellomarUSD":0.5,"pctUsed":80,"status":"exceeded",)"
            R"j("alerts":["Monthly budget 75% used ($40.00 of $50.00)","Daily budget exceeded ($2.00 of $2.00)"]})j");

  // Without caps the cap fields and the alerts disappear, but the estimates are still worked out
  // and written. The text is compared whole, so the order of the fields counts too.
  const auto bare = EvaluateBudgets(&a, {{"web", {}}});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(ToJson(bare->front()),
            R"({"project":"web","currentSpendUSD":40,"dailySpendUSD":2,"pellomarUSD":0.5,"pctUsed":0,)"
            R"("status":"ok"})");
}

}  // namespace
}  // namespace pellomar::analyzer
