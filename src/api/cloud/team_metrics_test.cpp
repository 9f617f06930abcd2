// The metrics push and its budget checks (team_metrics.cpp), through the
// real route table on the real PostgreSQL store.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/cloud/testing/team.h"

namespace pellomar::api::cloud {
namespace {

using nlohmann::json;
using testing::BudgetTest;
using testing::TeamTest;

// A JSON text grown to `size` bytes with trailing blanks.
std::string padded(std::string json, std::size_t size) {
  json.resize(size, ' ');
  return json;
}

TEST_F(TeamTest, PushPayloads) {
  auto ann = signUp("push6@t.example");
  const std::string key = syncKey(ann);
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", 400, "invalid metrics payload"},
      {"text for totalSessions", R"({"totalSessions":"3"})", 400, "invalid metrics payload"},
      {"fraction for an integer", R"({"totalInput":1.5})", 400, "invalid metrics payload"},
      {"bad timestamp", R"({"timestamp":"2026-13-01"})", 400, "invalid metrics payload"},
      {"negative count", R"({"totalSessions":-1})", 400, "invalid metrics payload"},
      {"negative tokens", R"({"totalCache":-9223372036854775808})", 400, "invalid metrics payload"},
      {"negative cost", R"({"estimatedCostUsd":-0.01})", 400, "invalid metrics payload"},
      {"negative projection", R"({"projectedMonthlyUsd":-5})", 400, "invalid metrics payload"},
      {"negative entry cost", R"({"modelUsage":[{"model":"m","cost":-1}]})", 400, "invalid metrics payload"},
      {"negative entry count", R"({"toolUsage":[{"tool":"Read","count":-3}]})", 400, "invalid metrics payload"},
      {"cost past a double", R"({"estimatedCostUsd":1e400})", 400, "invalid metrics payload"},
      {"65-character device", json{{"deviceId", std::string(65, 'd')}}.dump(), 500, "failed to store metrics"},
      {"extra key, no timestamp", R"({"deviceId":"d1","estimatedCostUsd":2.5,"secret":"x"})", 201, ""},
      {"null lists", R"({"deviceId":"d2","projectCosts":null,"toolUsage":null})", 201, ""},
      {"at the body limit", padded(R"({"deviceId":"d3"})", kMaxSnapshotBytes), 201, ""},
      {"over the body limit", padded(R"({"deviceId":"d4"})", kMaxSnapshotBytes + 1), 400, "invalid metrics payload"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/team/metrics", c.body, key);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.Error(), c.error) << c.name;
    if (c.status == 201) {
      EXPECT_EQ(a.body, "{\"status\":\"synced\"}\n");
    }
  }
  auto stored = db().GetPool().Exec(
      ctx(), "SELECT snapshot::text, estimated_cost_usd FROM metrics_snapshots WHERE device_id = 'd1'", {});
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->Count(), 1);
  auto doc = json::parse(stored->Text(0, 0));
  EXPECT_FALSE(doc.contains("secret"));
  EXPECT_EQ(doc["timestamp"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(doc["projectCosts"].is_null());
  EXPECT_EQ(*stored->Double(0, 1), 2.5);
  auto over = db().GetPool().Exec(ctx(), "SELECT 1 FROM metrics_snapshots WHERE device_id = 'd4'", {});
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->Count(), 0);
}

TEST_F(TeamTest, PushQuotaPerAccount) {
  auto settings = testing::UnlimitedSettings("https://team.example");
  settings->push = CloudSettings().push;
  // The quota's buckets on a database clock that moves with the test's.
  auto buckets = FixedNowDB(clock_->Now());
  ASSERT_TRUE(buckets);
  const auto advance = [&](Duration d) {
    clock_->Advance(d);
    Sql("UPDATE pellomar_clock.fixed SET t = $1", db::pg::Params().Time(clock_->Now()));
  };
  serveWith(settings, kCheckGap, buckets.get());
  auto ann = signUp("quota@t.example");
  const std::string key = syncKey(ann);
  const std::string second = syncKey(ann);
  const std::string bobs = syncKey(signUp("quota-bob@t.example"));
  const auto push = [&](const std::string& k) { return call("POST", "/api/team/metrics", R"({"deviceId":"q"})", k); };
  const auto stored = [&] {
    auto n = db().GetPool().Exec(ctx(), "SELECT count(*) FROM metrics_snapshots WHERE user_id = $1",
                                 db::pg::Params().Id(*db::UserID::Parse(ann.id)));
    return n ? *n->Int(0, 0) : -1;
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(push(key).status, 201) << "push " << i + 1 << " of the burst";
  auto refused = push(key);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"too many pushes, please try again later\"}\n");
  EXPECT_EQ(stored(), 5) << "a refused push is not stored";
  EXPECT_EQ(push(second).status, 429) << "the account's keys share one quota";
  EXPECT_EQ(push(bobs).status, 201) << "each account has its own";
  advance(std::chrono::seconds(9));
  EXPECT_EQ(push(key).status, 429);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(push(second).status, 201) << "one more every 10 seconds";
  EXPECT_EQ(push(key).status, 429);
  EXPECT_EQ(stored(), 6);
}

TEST_F(BudgetTest, ThresholdsFireOncePerMonthInOrder) {
  budgetTeam("a");
  storeSnapshot(owner_, 10, month_.Add(std::chrono::hours(1)));
  storeSnapshot(owner_, 50, month_.Add(std::chrono::hours(30)));
  storeSnapshot(mate_, 0, month_.Add(std::chrono::hours(2)));
  storeSnapshot(mate_, 35.5, month_.Add(std::chrono::hours(40)));
  storeSnapshot(owner_, 999, month_.Add(std::chrono::hours(-1)));  // last month
  webhook_->Push({200, {}, "ok"});
  check();
  const std::string at75 =
      "Budget Alert: Core has reached 75% of its $100 monthly budget ($75.50 spent). Threshold: 75%.";
  EXPECT_EQ(delivered(), std::vector<std::string>{at75});
  check();
  EXPECT_EQ(delivered().size(), 1u) << "fired twice in one month";

  // 95 percent: 90 fires, 75 not again.
  storeSnapshot(mate_, 55, month_.Add(std::chrono::hours(50)));
  webhook_->Push({200, {}, "ok"});
  check();
  ASSERT_EQ(delivered().size(), 2u);
  EXPECT_EQ(delivered()[1],
            "Budget Alert: Core has reached 95% of its $100 monthly budget ($95.00 spent). Threshold: 90%.");
}

TEST_F(BudgetTest, FirstCheckAtNinetyFiveSendsBothAndFailuresRetry) {
  budgetTeam("b");
  storeSnapshot(owner_, 0, month_.Add(std::chrono::hours(1)));
  storeSnapshot(owner_, 95, month_.Add(std::chrono::hours(3)));
  webhook_->Push({500, {}, "down"});  // the 75 delivery fails
  webhook_->Push({200, {}, "ok"});    // 90 goes out
  check();
  ASSERT_EQ(delivered().size(), 2u);
  webhook_->Push({200, {}, "ok"});
  check();  // only the failed one again
  ASSERT_EQ(delivered().size(), 3u);
  EXPECT_NE(delivered()[2].find("Threshold: 75%."), std::string::npos);
  check();
  EXPECT_EQ(delivered().size(), 3u);
}

TEST_F(BudgetTest, NothingBelowTheFirstThresholdOrWithOneSnapshot) {
  budgetTeam("c");
  storeSnapshot(owner_, 0, month_.Add(std::chrono::hours(1)));
  storeSnapshot(owner_, 74.99, month_.Add(std::chrono::hours(3)));
  storeSnapshot(mate_, 80, month_.Add(std::chrono::hours(3)));  // one snapshot adds nothing
  check();
  EXPECT_TRUE(delivered().empty());
}

// Test hooks that hold the checks of the teams in `held` until release and
// count what each team saw.
struct CheckGate {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> held;
  bool hold_all = false;
  bool released = false;
  std::map<std::string, int> entered, deferred;

  TeamHandler::CheckHooks Hooks() {
    return {[this](const db::TeamID& t) {
              std::unique_lock lock(mu);
              ++entered[t.String()];
              cv.notify_all();
              if (hold_all || held.contains(t.String())) cv.wait(lock, [&] { return released; });
            },
            [this](const db::TeamID& t) {
              std::lock_guard lock(mu);
              ++deferred[t.String()];
              cv.notify_all();
            }};
  }
  // Waits (a minute at most) until the counts say so.
  bool Until(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), done);
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

TEST_F(BudgetTest, AtMostFiveChecksAtOnceTheRestSkipped) {
  CheckGate gate;
  gate.hold_all = true;
  team_->SetCheckHooks(gate.Hooks());
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) {
    const Account a = signUp("bound" + std::to_string(i) + "@t.example");
    makeTeam(a);
    keys.push_back(syncKey(a));
  }
  for (int i = 0; i < 5; ++i) ASSERT_EQ(call("POST", "/api/team/metrics", "{}", keys[i]).status, 201);
  ASSERT_TRUE(gate.Until([&] { return gate.entered.size() == 5; }));
  EXPECT_EQ(call("POST", "/api/team/metrics", "{}", keys[5]).status, 201) << "the push waits for no check";
  EXPECT_EQ(team_->ChecksSkipped(), 1);
  gate.Release();
  // Dropping every holder of the handler joins its workers: each check is over.
  stopServing();
  std::weak_ptr<TeamHandler> gone = team_;
  const std::int64_t skipped = team_->ChecksSkipped();
  team_.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(gate.entered.size(), 5u);
}

// A team whose check hangs on its webhook holds one worker: its later pushes
// leave one more check behind it and end, and another team's check runs.
TEST_F(BudgetTest, ASlowTeamHoldsOneWorkerAndItsPushesFoldIntoOneMoreCheck) {
  const std::string slow = budgetTeam("d");
  const Account slow_owner = owner_;
  storeSnapshot(owner_, 0, month_.Add(std::chrono::hours(1)));
  storeSnapshot(owner_, 80, month_.Add(std::chrono::hours(3)));
  const std::string quick = budgetTeam("e");
  storeSnapshot(owner_, 0, month_.Add(std::chrono::hours(1)));
  storeSnapshot(owner_, 76, month_.Add(std::chrono::hours(3)));
  CheckGate gate;
  gate.held = {slow};
  team_->SetCheckHooks(gate.Hooks());
  webhook_->Push({200, {}, "ok"});
  webhook_->Push({200, {}, "ok"});

  const std::string slow_key = syncKey(slow_owner);
  ASSERT_EQ(call("POST", "/api/team/metrics", "{}", slow_key).status, 201);
  ASSERT_TRUE(gate.Until([&] { return gate.entered[slow] == 1; }));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(call("POST", "/api/team/metrics", "{}", slow_key).status, 201);
  ASSERT_TRUE(gate.Until([&] { return gate.deferred[slow] == 4; })) << "a push waited for the team's check";
  team_->WaitIdleCheckWorkers(4);
  ASSERT_EQ(call("POST", "/api/team/metrics", "{}", syncKey(owner_)).status, 201);
  ASSERT_TRUE(gate.Until([&] { return gate.entered[quick] == 1; })) << "the other team's check did not run";
  ASSERT_TRUE(webhook_->WaitForRequests(1, std::chrono::seconds(60)));
  EXPECT_EQ(webhook_->Requests().size(), 1u);
  EXPECT_EQ(team_->ChecksSkipped(), 0);

  gate.Release();
  stopServing();
  team_.reset();
  EXPECT_EQ(gate.entered[slow], 2) << "four waiting pushes make one more check";
  EXPECT_EQ(gate.entered[quick], 1);
  EXPECT_EQ(delivered().size(), 2u) << "the second check of the slow team found its alert sent";
}

// The one more check that pushes during a team's check ask for starts no
// sooner than the gap after the one before began. The gap is kept on the
// database's clock, so each start is read from the team's gate row there.
TEST_F(BudgetTest, AFoldedCheckWaitsOutTheGap) {
  constexpr auto kGap = std::chrono::milliseconds(300);
  serveWith(testing::UnlimitedSettings("https://team.example"), kGap);
  const std::string team = budgetTeam("gap");
  CheckGate gate;
  gate.held = {team};
  std::mutex mu;
  std::vector<std::chrono::microseconds> starts;
  auto hooks = gate.Hooks();
  team_->SetCheckHooks({[&, before = hooks.before](const db::TeamID& t) {
                          auto at =
                              db().GetPool().Exec(ctx(),
                                                  "SELECT (extract(epoch FROM checked_at) * 1000000)::bigint::text "
                                                  "FROM team_alert_checks WHERE team_id = $1",
                                                  db::pg::Params().Id(t));
                          {
                            std::lock_guard lock(mu);
                            if (at && at->Count() == 1) {
                              starts.emplace_back(std::stoll(std::string(at->Text(0, 0))));
                            }
                          }
                          before(t);
                        },
                        hooks.deferred});
  const std::string key = syncKey(owner_);
  ASSERT_EQ(call("POST", "/api/team/metrics", "{}", key).status, 201);
  ASSERT_TRUE(gate.Until([&] { return gate.entered[team] == 1; }));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(call("POST", "/api/team/metrics", "{}", key).status, 201);
  ASSERT_TRUE(gate.Until([&] { return gate.deferred[team] == 3; }));
  gate.Release();
  ASSERT_TRUE(gate.Until([&] { return gate.entered[team] == 2; }));
  team_->WaitIdleCheckWorkers(5);
  std::lock_guard lock(mu);
  ASSERT_EQ(starts.size(), 2u) << "three pushes during a check make one more";
  EXPECT_GE(starts[1] - starts[0], kGap);
}

}  // namespace
}  // namespace pellomar::api::cloud
