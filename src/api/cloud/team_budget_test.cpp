// The team budget (team_budget.cpp), through the real route table on the
// real PostgreSQL store.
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

// 5, 10, ... n thresholds.
json upTo(int n) {
  // Only the length matters to the handler's limit: upTo(20) ends at 100 and upTo(21) at 105, but
  // the latter is refused for its count.
  json list = json::array();
  for (int i = 1; i <= n; ++i) list.push_back(5 * i);
  return list;
}

// The cases run in order against one team, so each accepted body overwrites the budget of the one
// before. The check after the loop relies on that order: the last accepted list has twenty entries
// and only refused ones follow.
TEST_F(BudgetTest, SetBudgetBodies) {
  const std::string team = budgetTeam("s");
  struct Case {
    std::string name, body;
    int status;
    json thresholds;
  };
  // Thresholds are compared for status 200 alone, so refused cases carry nullptr. A null or
  // missing list expects the defaults, an empty one stays empty.
  const std::vector<Case> cases = {
      {"fractional threshold", R"({"monthlyBudget":100,"alertThresholds":[75.5]})", 400, nullptr},
      {"text amount", R"({"monthlyBudget":"100"})", 400, nullptr},
      {"not JSON", "budget", 400, nullptr},
      {"null thresholds", R"({"monthlyBudget":100,"alertThresholds":null})", 200, json{75, 90, 100}},
      {"no thresholds", R"({"monthlyBudget":100})", 200, json{75, 90, 100}},
      {"empty thresholds", R"({"monthlyBudget":100,"alertThresholds":[]})", 200, json::array()},
      {"too big for the column", R"({"monthlyBudget":1e12})", 500, nullptr},
      {"twenty thresholds", json{{"monthlyBudget", 100}, {"alertThresholds", upTo(20)}}.dump(), 200, upTo(20)},
      {"twenty-one thresholds", json{{"monthlyBudget", 100}, {"alertThresholds", upTo(21)}}.dump(), 400, nullptr},
      {"a thousand thresholds", json{{"monthlyBudget", 100}, {"alertThresholds", upTo(1000)}}.dump(), 400, nullptr},
  };
  for (const auto& c : cases) {
    auto a = call("PUT", "/api/team/" + team + "/budget", c.body, owner_.token);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.doc["alertThresholds"], c.thresholds) << c.name;
      // Each accepted case sends 100, so one figure serves them all.
      EXPECT_EQ(a.doc["monthlyBudget"], 100) << c.name;
    }
  }
  EXPECT_EQ(call("PUT", "/api/team/" + team + "/budget", json{{"alertThresholds", upTo(21)}}.dump(), owner_.token)
                .Error(),
            "at most 20 alert thresholds");
  // Still twenty after three longer lists were refused, which shows the count is checked before
  // anything is written.
  EXPECT_EQ(db().GetTeamBudget(ctx(), *db::TeamID::Parse(team))->AlertThresholds->size(), 20u)
      << "a refused list was stored";
  // Changing the budget takes the owner; the same member can read it in the next test.
  EXPECT_EQ(call("PUT", "/api/team/" + team + "/budget", "{}", mate_.token).Error(), "not team owner");
}

TEST_F(BudgetTest, MonthToDateSpendAndItsFallback) {
  const std::string team = budgetTeam("g");
  // Only the two ends count: 10, 12, 11 is a rise of 1.
  storeSnapshot(owner_, 10, month_.Add(std::chrono::hours(1)));
  // The peak of 12 must leave no trace: adding up the single steps upward would give 2, the two
  // ends give 1.
  storeSnapshot(owner_, 12, month_.Add(std::chrono::hours(30)));
  storeSnapshot(owner_, 11, month_.Add(std::chrono::hours(50)));
  storeSnapshot(mate_, 4, month_.Add(std::chrono::hours(5)));  // one snapshot: nothing
  auto a = call("GET", "/api/team/" + team + "/budget", "", mate_.token);
  ASSERT_EQ(a.status, 200) << a.body;
  const int days = DaysInLocalMonth(clock_->Now());
  EXPECT_EQ(a.doc["currentSpend"], 1);
  // The fixture's clock stands on the 15th, hence 15 elapsed days here and days - 15 remaining.
  EXPECT_DOUBLE_EQ(a.doc["pellomar"].get<double>(), 1.0 / 15);
  EXPECT_EQ(a.doc["daysRemaining"], days - 15);
  EXPECT_DOUBLE_EQ(a.doc["projectedEnd"].get<double>(), 1.0 / 15 * days);
  // The second member has no rise and so no entry at all.
  EXPECT_EQ(a.doc["perMemberSpend"], (json{{owner_.email, 1}}));
  // 1 spent of a budget of 100 is 1 percent.
  EXPECT_EQ(a.doc["budgetUsedPct"], 1);
  EXPECT_EQ(a.doc["budget"]["monthlyBudget"], 100);

  // No snapshot this month: the members' lifetime costs, and no budget.
  auto other = signUp("fallback@t.example");
  const std::string quiet = makeTeam(other, "Quiet");
  // Two hours before the month starts, so the month itself is empty and the full 42 is reported,
  // not a rise.
  storeSnapshot(other, 42, month_.Add(std::chrono::hours(-2)));
  auto q = call("GET", "/api/team/" + quiet + "/budget", "", other.token);
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_TRUE(q.doc["budget"].is_null());
  EXPECT_EQ(q.doc["currentSpend"], 42);
  // Without a budget the percentage stays 0 whatever the spend.
  EXPECT_EQ(q.doc["budgetUsedPct"], 0);
  EXPECT_EQ(call("GET", "/api/team/" + quiet + "/budget", "", owner_.token).Error(), "not a team member");
}

}  // namespace
}  // namespace pellomar::api::cloud
