// The fixtures of the team routes' tests: the cloud face with its team
// handler served over the suite's store, a TLS server standing for the
// webhooks, and the accounts, teams and snapshots the tests build on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/cloud/spend.h"
#include "api/cloud/team.h"
#include "api/cloud/testing/cloud.h"
#include "common/testing/status.h"
#include "db/testing/test_db.h"
#include "http/testing/test_server.h"
#include "notify/webhook.h"
#include "team/snapshot.h"

namespace pellomar::api::cloud::testing {

inline const std::string kTeamSecret = "a-team-routes-test-secret-of-32-bytes";

class TeamTest : public CloudSocketTest {
 protected:
  void SetUp() override {
    CloudSocketTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto hook = http::testing::TlsServer::Start();
    ASSERT_OK(hook);
    webhook_ = std::move(*hook);
    serveWith(UnlimitedSettings("https://team.example"));
  }
  // A fresh handler and face over the store (the suite's, or `store`) with
  // these settings; the limits' buckets in `buckets` when given.
  void serveWith(std::shared_ptr<const CloudSettings> settings, std::chrono::milliseconds check_gap = kCheckGap,
                 const db::DB* buckets = nullptr, const db::DB* store = nullptr) {
    if (store == nullptr) store = &db();
    stopServing();
    // The test's authority and loopback admitted: the production guard stays
    // in the binary.
    notify::WebhookClientOptions wo;
    wo.allow = [](const std::optional<notify::IPAddress>&) { return true; };
    wo.ca_file = webhook_->CaFile();
    team_ = std::make_shared<TeamHandler>(
        TeamDeps{store, clock_, settings,
                 std::make_shared<const notify::TeamAlertDispatcher>(nullptr, notify::SafeWebhookClient(wo)), false,
                 notify::SafeWebhookClient(wo), buckets, check_gap});
    auto face = TestFace(*store, clock_, settings, TestAuth(*store, clock_, kTeamSecret), team_);
    face.buckets = buckets;
    serve(face);
  }

  struct Account {
    std::string token;  // "Bearer ..."
    std::string id;
    std::string email;
  };
  Account signUp(const std::string& email) {
    auto a = call("POST", "/api/auth/signup", nlohmann::json{{"email", email}, {"password", "password123"}}.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    if (a.status != 201) return {};
    return {"Bearer " + a.doc["token"].get<std::string>(), a.doc["user"]["id"], email};
  }
  std::string makeTeam(const Account& owner, const std::string& name = "Core") {
    auto a = call("POST", "/api/team", nlohmann::json{{"name", name}}.dump(), owner.token);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.status == 201 ? a.doc["id"].get<std::string>() : "";
  }
  std::string syncKey(const Account& a) {
    auto k = call("POST", "/api/sync/generate", "", a.token);
    return "Bearer " + k.doc["key"].get<std::string>();
  }
  bool isMember(const std::string& team, const std::string& user) {
    return *db().IsTeamMember(ctx(), *db::TeamID::Parse(team), *db::UserID::Parse(user));
  }
  // A snapshot with the cost, stored at `at` (the store's own time is now()),
  // from the device of a push that names none.
  void storeSnapshot(const Account& a, double cost, const Instant& at) {
    team::MetricsSnapshot s;
    s.EstimatedCostUSD = cost;
    storeDoc(a, s, at);
  }
  // The document as pushed from its device, stored at `at`.
  void storeDoc(const Account& a, const team::MetricsSnapshot& s, const Instant& at) {
    Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) VALUES ($1, $2, $3::jsonb, $4)",
        db::pg::Params().Id(*db::UserID::Parse(a.id)).Text(s.DeviceID).Text(*team::EncodeSnapshot(s)).Time(at));
    // and its day's rows, as a push writes them.
    ASSERT_OK(db().RollUpSnapshotDays(ctx(), LocalDayBounds(at, 1)));
  }

  std::unique_ptr<http::testing::TlsServer> webhook_;
  std::shared_ptr<TeamHandler> team_;
};

class BudgetTest : public TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Mid-month, so that every snapshot below is this month's.
    clock_->Set(AddLocalDays(LocalMonthStart(DbNow()), 14).Add(std::chrono::hours(12)));
    month_ = LocalMonthStart(clock_->Now());
  }
  // A team "Core" of two members with a budget of 100, one webhook rule.
  std::string budgetTeam(const std::string& tag, std::vector<int> thresholds = {75, 90, 100}) {
    owner_ = signUp("bo" + tag + "@t.example");
    mate_ = signUp("bm" + tag + "@t.example");
    std::string team = makeTeam(owner_);
    const std::string code = call("POST", "/api/team/" + team + "/invites", "", owner_.token).doc["code"];
    EXPECT_EQ(call("POST", "/api/invite/" + code + "/accept", "", mate_.token).status, 200);
    const auto id = *db::TeamID::Parse(team);
    EXPECT_TRUE(db().UpsertTeamBudget(ctx(), id, 100.0, std::nullopt, thresholds).has_value());
    EXPECT_TRUE(
        db().CreateTeamAlert(ctx(), id, "budget_threshold", "webhook", {{"url", webhook_->BaseURL() + "/hook"}}, true)
            .has_value());
    return team;
  }
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    for (const auto& r : webhook_->Requests()) out.push_back(nlohmann::json::parse(r.body).value("text", ""));
    return out;
  }
  // One check of the owner's teams, and the deliveries it hands on.
  void check() {
    team_->CheckBudgetAlerts(*db::UserID::Parse(owner_.id));
    ASSERT_TRUE(team_->WaitIdle());
  }

  Account owner_, mate_;
  Instant month_;
};

}  // namespace pellomar::api::cloud::testing
