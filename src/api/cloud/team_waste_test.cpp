// The team waste view judges each member over the days they have been in the
// team, through the real route table on the real PostgreSQL store.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/cloud/service.h"
#include "api/cloud/team.h"
#include "api/cloud/testing/cloud.h"
#include "db/testing/test_db.h"
#include "team/snapshot.h"

namespace pellomar::api::cloud {
namespace {

using nlohmann::json;

class TeamWasteTest : public testing::CloudSocketTest {
 protected:
  void SetUp() override {
    CloudSocketTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Noon, so that an hour either side of it stays on its day.
    clock_->Set(StartOfLocalDay(DbNow()).Add(std::chrono::hours(12)));
    auto settings = testing::UnlimitedSettings();
    auto team = std::make_shared<TeamHandler>(
        TeamDeps{&db(), clock_, settings,
                 std::make_shared<const notify::TeamAlertDispatcher>(nullptr, notify::SafeWebhookClient()), false,
                 notify::SafeWebhookClient()});
    serve(testing::TestFace(db(), clock_, settings, testing::TestAuth(db(), clock_, kSecret), team));
  }

  // Signs up and returns "Bearer <token>" and the user's id.
  std::pair<std::string, db::UserID> signUp(const std::string& email) {
    auto a = call("POST", "/api/auth/signup", json{{"email", email}, {"password", "password123"}}.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    if (a.status != 201) return {};
    return {"Bearer " + a.doc["token"].get<std::string>(), *db::UserID::Parse(a.doc["user"]["id"].get<std::string>())};
  }
  // The day `days_back` days before today, at `hour` o'clock.
  Instant dayAt(int days_back, int hour) const {
    return AddLocalDays(StartOfLocalDay(clock_->Now()), -days_back).Add(std::chrono::hours(hour));
  }
  // The member in the team since 11:00 of `days_back` days ago.
  void join(const db::TeamID& team, const db::UserID& user, int days_back) {
    Sql("INSERT INTO team_members (team_id, user_id, role) VALUES ($1, $2, 'member') ON CONFLICT DO NOTHING",
        db::pg::Params().Id(team).Id(user));
    Sql("UPDATE team_members SET joined_at = $3 WHERE team_id = $1 AND user_id = $2",
        db::pg::Params().Id(team).Id(user).Time(dayAt(days_back, 11)));
  }
  // A push at 9:00 of each day back, its figures those of the whole history.
  void pushes(const db::UserID& user, const std::vector<int>& days_back, std::int64_t sessions, double cost) {
    team::MetricsSnapshot s;
    s.EstimatedCostUSD = cost;
    s.TotalSessions = sessions;
    s.ProviderUsage = std::vector<team::ProviderEntry>{{"claude", sessions, cost}};
    for (int back : days_back) StoreAt(user, "laptop", *team::EncodeSnapshot(s), dayAt(back, 9));
  }
  // email|type|provider|savings of each alert, and the totals.
  static std::vector<std::string> describe(const testing::Answer& a) {
    std::vector<std::string> out;
    for (const auto& alert : a.doc["alerts"]) {
      out.push_back(fmt::format("{}|{}|{}|{}", alert["memberEmail"].get<std::string>(),
                                alert["alertType"].get<std::string>(), alert["provider"].get<std::string>(),
                                alert["monthlySavings"].get<double>()));
    }
    out.push_back(fmt::format("total {:.2f} over {}", a.doc["totalSavings"].get<double>(),
                              a.doc["membersAffected"].get<std::int64_t>()));
    return out;
  }

  static constexpr const char* kSecret = "a-team-waste-test-secret-of-32-bytes";
};

TEST_F(TeamWasteTest, MembersAreJudgedOverTheDaysSinceTheyJoined) {
  const auto [token, ann] = signUp("ann@waste.example");
  auto made = call("POST", "/api/team", json{{"name", "Week"}}.dump(), token);
  ASSERT_EQ(made.status, 201) << made.body;
  const auto team = *db::TeamID::Parse(made.doc["id"].get<std::string>());
  const std::string path = "/api/team/" + team.String() + "/waste";

  // Two members who joined this week and pushed on one or two of its days:
  // the month before they joined is not theirs to have idled.
  const db::UserID bo = NewUser("bo@waste.example", "Bo");
  join(team, ann, 3);
  join(team, bo, 1);
  pushes(ann, {2, 0}, 40, 1210.04);
  pushes(bo, {0}, 12, 310.5);
  auto week = call("GET", path, "", token);
  ASSERT_EQ(week.status, 200) << week.body;
  EXPECT_EQ(week.body, "{\"alerts\":[],\"totalSavings\":0,\"membersAffected\":0}\n");

  // Ten days in with one active day (its push at 9:00 of the join day,
  // before the joining at 11:00: the join day counts whole) is under the
  // bound of 5 × 10 ÷ 30 days; the five days pushed before joining are not
  // the team's.
  const db::UserID cy = NewUser("cy@waste.example", "Cy");
  join(team, cy, 9);
  pushes(cy, {25, 24, 23, 22, 21, 9}, 10, 30);
  // Forty days in: the last 30 days, exactly as for anyone.
  const db::UserID dee = NewUser("dee@waste.example", "Dee");
  join(team, dee, 40);
  pushes(dee, {38, 20, 12, 4}, 10, 40);
  // Ten days in, active on two of them, many cheap sessions: past the bound,
  // so the seat is oversized rather than underused.
  const db::UserID eve = NewUser("eve@waste.example", "Eve");
  join(team, eve, 9);
  pushes(eve, {6, 2}, 60, 25);
  auto all = call("GET", path, "", token);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(describe(all), (std::vector<std::string>{
                               "dee@waste.example|underutilized_seat|claude|20",
                               "cy@waste.example|underutilized_seat|claude|15",
                               "eve@waste.example|oversized_plan|claude|7.5",
                               "total 42.50 over 3",
                           }));

  // The same members with 30 days and more in the team get the rule's own
  // alerts: Ann's and Bo's seats are underused, Cy's six days are not.
  Sql("UPDATE team_members SET joined_at = $2 WHERE team_id = $1", db::pg::Params().Id(team).Time(dayAt(45, 11)));
  auto month = call("GET", path, "", token);
  ASSERT_EQ(month.status, 200) << month.body;
  EXPECT_EQ(describe(month), (std::vector<std::string>{
                                 "ann@waste.example|underutilized_seat|claude|605.02",
                                 "bo@waste.example|underutilized_seat|claude|155.25",
                                 "dee@waste.example|underutilized_seat|claude|20",
                                 "eve@waste.example|underutilized_seat|claude|12.5",
                                 "total 792.77 over 4",
                             }));
}

}  // namespace
}  // namespace pellomar::api::cloud
