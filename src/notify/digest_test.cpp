/*
 * Checks the digest records built from analytics and from a team dashboard, and their JSON form. A
 * fake clock fixes the moment and, where local days matter, a scoped time zone fixes the place, so
 * the week's edges don't depend on the machine. Most cases sit in tables with a loop that builds
 * the input, runs the generator and compares single fields. The JSON test compares whole text, so
 * it also holds the names and order of the keys.
 */
#include "notify/digest.h"

#include <fmt/printf.h>
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "common/testing/fake_clock.h"
#include "notify/testing/fixtures.h"
#include "optimizer/optimizer.h"

namespace pellomar::notify {
namespace {

using testing::day;
using testing::member;
using testing::ScopedTZ;

// For literals known to parse, as the value is taken without a check.
Instant utc(const char* text) { return ParseRFC3339(text).value(); }

// Passes null for the calculator and the session analyzer, which GenerateLocal does not use.
// Without an engine the tip stays empty.
DigestData local(const Clock& clock, const analyzer::Analytics& a,
                 std::shared_ptr<const optimizer::OptimizationEngine> engine = nullptr) {
  return DigestGenerator(clock, nullptr, nullptr, std::move(engine)).GenerateLocal(&a);
}

TEST(DigestLocalTest, TrendBounds) {
  ScopedTZ tz("UTC0");
  FakeClock clock(utc("2024-03-14T12:00:00Z").Local());
  struct Case {
    double prev, cur;
    const char* trend;
    const char* emoji;
  };
  // The pairs lie on and just past the 5 % bounds. 10.51 after 10.00 is a rise of 5.1 %, which is
  // no longer flat but rounds to "up 5%", and 10.00 after 4.00 is 6 / 4, or 150 %.
  const Case cases[] = {
      {0, 0, "no usage", ":zzz:"},
      {0, 3, "new (no prior week)", ":new:"},
      {10.00, 10.50, "flat", ":left_right_arrow:"},  // exactly +5 %
      {10.00, 9.50, "flat", ":left_right_arrow:"},   // exactly -5 %
      {10.00, 10.51, "up 5%", ":chart_with_upwards_trend:"},
      {10.00, 0, "down 100%", ":chart_with_downwards_trend:"},
      {4.00, 10.00, "up 150%", ":chart_with_upwards_trend:"},
  };
  for (const Case& c : cases) {
    analyzer::Analytics a;
    // With the clock at noon on the 14th, the 5th lies in the week before and the 12th in the
    // current one, so each cost lands in its own sum.
    a.DailyUsage = std::vector{day("2024-03-05", c.prev), day("2024-03-12", c.cur)};
    DigestData d = local(clock, a);
    EXPECT_DOUBLE_EQ(d.PrevWeekSpend, c.prev);
    EXPECT_DOUBLE_EQ(d.TotalSpend, c.cur);
    EXPECT_EQ(d.SpendTrend, c.trend) << c.prev << " -> " << c.cur;
    EXPECT_EQ(d.TrendEmoji, c.emoji) << c.prev << " -> " << c.cur;
  }
}

// Each date's week at a clock of noon: in UTC, and east of UTC where the
// local date runs ahead of the UTC date.
TEST(DigestLocalTest, WeekEdges) {
  struct Case {
    // In this POSIX form the sign runs the other way: JST-9 is nine hours ahead of UTC.
    const char* tz;
    const char* now;
    const char* date;
    // The day costs 1, so these two show which sum it went to. Two zeros mean that it was left
    // out, as out of range or unreadable.
    double cur, prev;
  };
  const Case cases[] = {
      {"UTC0", "2024-03-14T12:00:00Z", "2024-03-07", 0, 1},  // seven days earlier
      {"UTC0", "2024-03-14T12:00:00Z", "2024-03-08", 1, 0},  // six days earlier
      {"UTC0", "2024-03-14T12:00:00Z", "2024-03-14", 1, 0},  // today
      {"UTC0", "2024-03-14T12:00:00Z", "2024-03-15", 0, 0},  // tomorrow
      {"UTC0", "2024-03-14T12:00:00Z", "2024-03-01", 0, 1},  // thirteen days earlier
      {"UTC0", "2024-03-14T12:00:00Z", "2024-02-29", 0, 0},  // fourteen: midnight is before noon
      {"UTC0", "2024-03-14T12:00:00Z", "2024-13-01", 0, 0},  // thirteenth month
      {"UTC0", "2024-03-14T12:00:00Z", "", 0, 0},
      {"UTC0", "2024-03-14T12:00:00Z", "2024-3-14", 0, 0},
      {"UTC0", "2024-03-14T12:00:00Z", "not a date", 0, 0},
      // 05:00 on the 15th in Tokyo: the local date is not yet the UTC date.
      {"JST-9", "2024-03-14T20:00:00Z", "2024-03-15", 0, 0},
      {"JST-9", "2024-03-14T20:00:00Z", "2024-03-14", 1, 0},
      // The week starts at 05:00 local on the 8th, 20:00 UTC on the 7th.
      {"JST-9", "2024-03-14T20:00:00Z", "2024-03-08", 1, 0},
      {"JST-9", "2024-03-14T20:00:00Z", "2024-03-07", 0, 1},
  };
  for (const Case& c : cases) {
    // The zone must be set before the clock is made, because Local() on the next line depends on
    // it.
    ScopedTZ tz(c.tz);
    FakeClock clock(utc(c.now).Local());
    analyzer::Analytics a;
    a.TotalSessions = 9;
    a.DailyUsage = std::vector{day(c.date, 1)};
    DigestData d = local(clock, a);
    EXPECT_DOUBLE_EQ(d.TotalSpend, c.cur) << c.tz << " " << c.date;
    EXPECT_DOUBLE_EQ(d.PrevWeekSpend, c.prev) << c.tz << " " << c.date;
    EXPECT_EQ(d.TotalSessions, 9);  // the whole record, not the week
    EXPECT_EQ(d.PeriodEnd, clock.Now());
    // Seven times 24 hours equals seven local days here because neither zone changes its clocks.
    // In a zone that does, the two could differ by an hour.
    EXPECT_EQ(d.PeriodStart, utc(c.now).Add(Duration(-7LL * 24 * kHour.Nanoseconds())));
  }
}

TEST(DigestLocalTest, TopPicks) {
  ScopedTZ tz("UTC0");
  FakeClock clock(utc("2024-03-14T12:00:00Z"));
  analyzer::Analytics a;
  // Two providers share the top cost and a cheaper one stands before them, so neither taking the
  // first entry nor letting a later tie win would pass.
  a.ProviderBreakdown = std::vector{analyzer::ProviderUsage{.Provider = "cheap", .Cost = 1},
                                    analyzer::ProviderUsage{.Provider = "first", .Cost = 5},
                                    analyzer::ProviderUsage{.Provider = "second", .Cost = 5}};
  // The second model costs more, 9 against 4, so this fails if the generator starts to compare
  // model costs itself.
  a.ModelBreakdown =
      std::vector{analyzer::ModelUsage{.Model = "opus", .Cost = 4}, analyzer::ModelUsage{.Model = "haiku", .Cost = 9}};
  a.TopProjects = std::vector{analyzer::ProjectUsage{.Project = "web", .Cost = 3}};
  DigestData d = local(clock, a);
  EXPECT_EQ(d.TopProvider, "first");  // of equal costs the earliest
  EXPECT_DOUBLE_EQ(d.TopProviderCost, 5);
  EXPECT_EQ(d.TopModel, "opus");  // the list's first, as ordered upstream
  EXPECT_EQ(d.TopProject, "web");
  EXPECT_EQ(d.TopTip, "");  // no engine

  // The lists are left unset here, which must give empty names and zero costs rather than a read
  // of a first entry.
  analyzer::Analytics empty;
  d = local(clock, empty);
  EXPECT_EQ(d.TopProvider, "");
  EXPECT_DOUBLE_EQ(d.TopProviderCost, 0);
}

TEST(DigestLocalTest, TipIsTheEnginesBestInOneLine) {
  FakeClock clock(utc("2024-03-14T12:00:00Z"));
  analyzer::Analytics a;
  // High spend with a low cache hit rate gives the engine something to advise on; the assertion
  // below stops the test if it has no advice.
  a.TotalSessions = 40;
  a.TotalMessages = 4000;
  a.CostEstimate.TotalUSD = 900;
  a.CostEstimate.ProjectedMonthly = 900;
  a.ContextEfficiency.AvgCacheHitRate = 0.05;
  auto engine = std::make_shared<optimizer::OptimizationEngine>();
  // The engine is asked directly with the same input, so the expected tip follows its wording and
  // the test fixes just the layout around it.
  auto recs = engine->Generate(&a);
  ASSERT_TRUE(recs && !recs->empty());
  DigestData d = local(clock, a, engine);
  const auto& best = recs->front();
  EXPECT_EQ(d.TopTip,
            "*" + best.Title + "* \u2014 " + best.Description + fmt::sprintf(" (est. $%.2f/mo savings)", best.Savings));
}

TEST(DigestTeamTest, Picks) {
  ScopedTZ tz("UTC0");
  FakeClock clock(utc("2024-03-14T12:00:00Z"));
  struct Case {
    const char* name;
    std::vector<db::TeamMemberSummary> members;
    std::string biggest;
    double biggestAmt;
    std::string efficient;
  };
  // In the zero-cost team nobody is the biggest spender. Yan and Xi both cost 0 per session, so
  // the earlier of them is the most efficient, while Zed has no sessions and is passed over.
  const Case cases[] = {
      {"no display name",
       {member("", "ann@example.com", 30, 3), member("Bob", "bob@example.com", 20, 1)},
       "ann@example.com",
       30,
       "ann@example.com"},
      {"all zero cost",
       {member("Zed", "z@x", 0, 0), member("Yan", "y@x", 0, 2), member("Xi", "x@x", 0, 1)},
       "",
       0,
       "Yan"},
      {"no sessions never most efficient", {member("A", "a@x", 5, 0), member("B", "b@x", 4, 2)}, "A", 5, "B"},
      {"equal costs keep the earlier", {member("A", "a@x", 5, 5), member("B", "b@x", 5, 5)}, "A", 5, "A"},
  };
  for (const Case& c : cases) {
    db::TeamDashboard dash;
    dash.Team.Name = "Core";
    // These totals don't match the members' own figures, which shows that the digest copies them
    // from the dashboard and does not add them up.
    dash.TotalCost = 50;
    dash.TotalSessions = 4;
    dash.Members = c.members;
    DigestData d = DigestGenerator(clock, nullptr, nullptr, nullptr).GenerateTeam(&dash);
    EXPECT_EQ(d.BiggestSpender, c.biggest) << c.name;
    EXPECT_DOUBLE_EQ(d.BiggestSpenderAmt, c.biggestAmt) << c.name;
    EXPECT_EQ(d.MostEfficient, c.efficient) << c.name;
    ASSERT_TRUE(d.Members) << c.name;
    // Each case lists its costliest member first, or a tie, so sorting leaves the first entry
    // where it was. The email stands in for an empty name in the picks, not in the list.
    EXPECT_EQ((*d.Members)[0].Name, c.members[0].Name) << c.name;  // kept empty when it is
    EXPECT_EQ(d.TeamName, "Core");
    EXPECT_DOUBLE_EQ(d.TeamTotalSpend, 50);
    EXPECT_EQ(d.TotalSessions, 4);
    // A dashboard brings no prior week to compare with, so the team form sets no trend, not even
    // "no usage".
    EXPECT_EQ(d.SpendTrend, "");
  }
}

TEST(DigestTeamTest, MembersSortedByCostWithCostPerSession) {
  FakeClock clock(utc("2024-03-14T12:00:00Z"));
  db::TeamDashboard dash;
  // The input is out of order on purpose: costs 1, 9 and 2 must come out as 9, 2 and 1. Idle has a
  // cost but no sessions, so its cost per session stays 0 instead of being divided by zero.
  dash.Members = std::vector{member("Low", "l@x", 1, 4), member("High", "h@x", 9, 3), member("Idle", "i@x", 2, 0)};
  DigestData d = DigestGenerator(clock, nullptr, nullptr, nullptr).GenerateTeam(&dash);
  ASSERT_TRUE(d.Members);
  ASSERT_EQ(d.Members->size(), 3u);
  EXPECT_EQ((*d.Members)[0].Name, "High");
  EXPECT_DOUBLE_EQ((*d.Members)[0].CostPerSession, 3);
  EXPECT_EQ((*d.Members)[1].Name, "Idle");
  EXPECT_DOUBLE_EQ((*d.Members)[1].CostPerSession, 0);
  EXPECT_EQ((*d.Members)[2].Name, "Low");
  EXPECT_DOUBLE_EQ((*d.Members)[2].CostPerSession, 0.25);
}

std::string json(const DigestData& d) {
  JsonWriter w;
  WriteJson(w, d);
  return w.Finish().value();
}

TEST(DigestJsonTest, AbsentInputsAndMembers) {
  ScopedTZ tz("UTC0");
  // The half second shows that fractions survive both the step back by a week and the JSON form.
  FakeClock clock(utc("2024-03-14T12:00:00.5Z").Local());
  DigestGenerator gen(clock, nullptr, nullptr, nullptr);
  // A null input returns before the clock is read, so both period ends keep the default instant,
  // written as year 1.
  const std::string empty =
      "{\"PeriodStart\":\"0001-01-01T00:00:00Z\",\"PeriodEnd\":\"0001-01-01T00:00:00Z\",\"TotalSpend\":0,"
      "\"PrevWeekSpend\":0,\"SpendTrend\":\"\",\"TrendEmoji\":\"\",\"TotalSessions\":0,\"TotalMessages\":0,"
      "\"TopProvider\":\"\",\"TopProviderCost\":0,\"TopModel\":\"\",\"TopModelCost\":0,\"TopProject\":\"\","
      "\"TopProjectCost\":0,\"TopTip\":\"\",\"TeamName\":\"\",\"Members\":null,\"TeamTotalSpend\":0,"
      "\"BiggestSpender\":\"\",\"BiggestSpenderAmt\":0,\"MostEfficient\":\"\"}";
  EXPECT_EQ(json(gen.GenerateLocal(nullptr)), empty);
  EXPECT_EQ(json(gen.GenerateTeam(nullptr)), empty);

  db::TeamDashboard dash;
  dash.Team.Name = "Core";
  // Here the dashboard exists but has no member list: the period is filled in, while the picks
  // stay empty and the members null.
  DigestData d = gen.GenerateTeam(&dash);
  EXPECT_FALSE(d.Members);
  EXPECT_EQ(d.BiggestSpender, "");
  EXPECT_EQ(d.MostEfficient, "");
  const std::string text = json(d);
  EXPECT_NE(text.find("\"PeriodStart\":\"2024-03-07T12:00:00.5Z\",\"PeriodEnd\":\"2024-03-14T12:00:00.5Z\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"Members\":null"), std::string::npos);

  dash.Members = std::vector{member("A <b>", "a@x", 1.5, 2)};
  EXPECT_NE(json(gen.GenerateTeam(&dash))
                .find("\"Members\":[{\"Name\":\"A \\u003cb\\u003e\",\"Email\":\"a@x\",\"TotalCost\":1.5,"
                      "\"Sessions\":2,\"CostPerSession\":0.75}]"),
            std::string::npos);
}

}  // namespace
}  // namespace pellomar::notify
