// The cost trend and a member's detail (team_costs.cpp), through the real
// route table on the real PostgreSQL store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/cloud/spend.h"
#include "api/cloud/testing/team.h"

namespace pellomar::api::cloud {
namespace {

using nlohmann::json;
using testing::BudgetTest;

// The owner's snapshots fall within the last 30 days and the other member's in the 30 before, so
// each total can be traced to one person.
TEST_F(BudgetTest, CostTrendAndMemberDetail) {
  const std::string team = budgetTeam("k");
  const Instant now = clock_->Now();
  // Hours count from local midnight of the day, so the clock's own time of day doesn't shift a
  // snapshot to another date.
  const auto dayAt = [&](int back, int hour) {
    return StartOfLocalDay(AddLocalDays(now, -back)).Add(std::chrono::hours(hour));
  };
  // The first 10 is only a baseline. The days then rise by 2 (10 to 12), 0 (12 to 12) and 3 (12 to
  // 15): a total of 5 and two points, as the flat day yields none.
  storeSnapshot(owner_, 10, dayAt(3, 1));
  storeSnapshot(owner_, 12, dayAt(3, 2));
  storeSnapshot(owner_, 12, dayAt(2, 2));
  storeSnapshot(owner_, 15, dayAt(1, 2));
  storeSnapshot(mate_, 1, dayAt(40, 2));  // the previous period of 30 days
  // From 1 to 7 is the previous period's total of 6.
  storeSnapshot(mate_, 7, dayAt(35, 2));
  const std::string costs = "/api/team/" + team + "/costs";
  auto a = call("GET", costs, "", mate_.token);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.doc["points"].size(), 2u);
  EXPECT_EQ(a.doc["points"][0]["date"], dayAt(3, 0).DateString());
  EXPECT_EQ(a.doc["points"][0]["byMember"], (json{{owner_.email, 2}}));
  EXPECT_EQ(a.doc["points"][0]["byProvider"], json::object());
  EXPECT_EQ(a.doc["totalCost"], 5);
  EXPECT_EQ(a.doc["previousPeriod"], 6);
  EXPECT_DOUBLE_EQ(a.doc["changePercent"].get<double>(), (5.0 - 6) / 6 * 100);
  // 5 over two days with spend is 2.5 a day, times 30.
  EXPECT_EQ(a.doc["projectedMonthly"], 75);
  // Only "7d" shortens the period, and the week before it holds no snapshots; the other values all
  // act as 30 days.
  for (const std::string_view range : {"7d", "30d", "", "7D", "90"}) {
    EXPECT_EQ(call("GET", costs + "?range=" + std::string(range), "", mate_.token).doc["previousPeriod"],
              range == "7d" ? 0 : 6)
        << range;
  }
  // Ninety days take in both members' rises, 5 and 6.
  EXPECT_EQ(call("GET", costs + "?range=90d", "", mate_.token).doc["totalCost"], 11);

  const std::string detail = "/api/team/" + team + "/members/";
  auto d = call("GET", detail + owner_.id + "/detail", "", mate_.token);
  ASSERT_EQ(d.status, 200) << d.body;
  // The newest snapshot's full cost, not the rise of 5 within the period.
  EXPECT_EQ(d.doc["cost"], 15);
  EXPECT_EQ(d.doc["costPerMessage"], 0);
  EXPECT_TRUE(d.doc["projectCosts"].is_null());
  EXPECT_EQ(d.doc["costHistory"].size(), 2u);
  // Tried both as the member asked for and as the caller, which give different errors.
  auto stranger = signUp("stranger@t.example");
  EXPECT_EQ(call("GET", detail + stranger.id + "/detail", "", mate_.token).Error(), "member not found in team");
  EXPECT_EQ(call("GET", detail + "nope/detail", "", mate_.token).Error(), "invalid user ID");
  EXPECT_EQ(call("GET", detail + owner_.id + "/detail", "", stranger.token).Error(), "not a team member");
}

TEST_F(BudgetTest, CostsCompleteWellPastTenThousandRows) {
  const std::string team = budgetTeam("big");
  // Pushes every 2 minutes for the last 20 days: 14,400 rows per member,
  // rising a cent each.
  const Instant start = StartOfLocalDay(AddLocalDays(clock_->Now(), -20));
  for (const auto& who : {owner_, mate_}) {
    // 14,400 steps of 2 minutes fill 20 days, 720 rows a day, with the cost going from 0 to
    // 143.99.
    Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
        "SELECT $1, 'd', jsonb_build_object('estimatedCostUsd', i * 0.01), $2::timestamptz + i * interval '2 minutes' "
        "FROM generate_series(0, 14399) AS i",
        db::pg::Params().Id(*db::UserID::Parse(who.id)).Time(start));
  }
  // The rows went in by plain SQL, so the days are rolled up explicitly; 21 days from the start
  // reach through today.
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), LocalDayBounds(start, 21)));
  auto a = call("GET", "/api/team/" + team + "/costs", "", owner_.token);
  ASSERT_EQ(a.status, 200) << a.body;
  // Every push counted: two members rising 143.99 each.
  EXPECT_NEAR(a.doc["totalCost"].get<double>(), 2 * 143.99, 1e-6);
  // The last push falls two minutes before today begins, so today adds no point.
  EXPECT_EQ(a.doc["points"].size(), 20u);
}

}  // namespace
}  // namespace pellomar::api::cloud
