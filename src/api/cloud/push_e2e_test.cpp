// The metrics push end to end: a member's dashboard analyses the real Claude
// Code logs and pushes the snapshot over a real socket into the cloud face,
// which stores it on PostgreSQL and shows it on the team dashboard.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "analyzer/analyzer.h"
#include "api/cloud/service.h"
#include "api/cloud/testing/cloud.h"
#include "db/testing/test_db.h"
#include "parser/claude.h"
#include "team/device.h"
#include "team/push.h"
#include "team/snapshot.h"

namespace pellomar::api::cloud {
namespace {

using nlohmann::json;

class PushEndToEnd : public testing::CloudSocketTest {
 protected:
  void SetUp() override {
    CloudSocketTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto settings = testing::UnlimitedSettings("https://team.example");
    auto auth = testing::TestAuth(db(), clock_, "a-push-end-to-end-secret-of-32-bytes");
    notify::SafeWebhookClient webhooks;
    auto team = std::make_shared<TeamHandler>(
        TeamDeps{&db(), clock_, settings, std::make_shared<const notify::TeamAlertDispatcher>(nullptr, webhooks), false,
                 webhooks});
    serve(testing::TestFace(db(), clock_, settings, auth, team));
  }

  // A JSON body goes with its Content-Type, as a browser sends it.
  json call(const std::string& method, const std::string& path, const std::string& body, const std::string& token,
            int want) {
    std::vector<http::Header> headers;
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    auto a = CloudSocketTest::call(method, path, body, token.empty() ? "" : "Bearer " + token, std::move(headers));
    EXPECT_EQ(a.status, want) << path << ": " << a.body;
    return a.doc;
  }
};

TEST_F(PushEndToEnd, TheRealLogsReachTheTeamDashboard) {
  auto sessions = parser::NewSessionParser(PELLOMAR_REALDATA_DIR "/claude-code")->ParseAll(Context::Background());
  ASSERT_OK(sessions);
  const analyzer::SessionAnalyzer analyzer(std::make_shared<const analyzer::CostCalculator>());
  const analyzer::Analytics analytics = analyzer.Analyze(Context::Background(), *sessions);
  ASSERT_GT(analytics.TotalSessions, 0);

  const json signup =
      call("POST", "/api/auth/signup", R"({"email":"push@t.example","password":"password123"})", "", 201);
  const std::string token = signup.value("token", "");
  const std::string user = signup["user"].value("id", "");
  const std::string key = call("POST", "/api/sync/generate", "", token, 201).value("key", "");
  const std::string team = call("POST", "/api/team", R"({"name":"Core"})", token, 201).value("id", "");
  ASSERT_FALSE(key.empty());
  ASSERT_FALSE(team.empty());

  const std::string device = team::DeviceID();
  const team::MetricsSnapshot sent = team::BuildSnapshot(device, analytics, SystemClock().Now());
  // The push's body limit leaves this snapshot room to grow eightfold.
  EXPECT_LE(8 * team::EncodeSnapshot(sent)->size(), kMaxSnapshotBytes);
  ASSERT_TRUE(team::NewSyncClient(baseURL(), key, device)->Push(Context::Background(), sent).has_value());

  auto rows = db().GetPool().Exec(ctx(), "SELECT device_id, snapshot::text FROM metrics_snapshots WHERE user_id = $1",
                                  db::pg::Params().Id(*db::UserID::Parse(user)));
  ASSERT_OK(rows);
  ASSERT_EQ(rows->Count(), 1);
  EXPECT_EQ(rows->Text(0, 0), device);
  auto stored = team::DecodeSnapshot(rows->Text(0, 1));
  ASSERT_OK(stored);
  // The store keeps a JSON document, not the bytes: compared field by field
  // through the one encoder.
  EXPECT_EQ(*team::EncodeSnapshot(*stored), *team::EncodeSnapshot(sent));

  const json dash = call("GET", "/api/team/" + team + "/dashboard", "", token, 200);
  ASSERT_EQ(dash["members"].size(), 1U) << dash.dump();
  EXPECT_EQ(dash["members"][0]["totalCost"].get<double>(), sent.EstimatedCostUSD);
  EXPECT_EQ(dash["members"][0]["totalSessions"].get<std::int64_t>(), sent.TotalSessions);
  EXPECT_EQ(dash["totalCost"].get<double>(), sent.EstimatedCostUSD);
  EXPECT_EQ(dash["totalSessions"].get<std::int64_t>(), analytics.TotalSessions);
}

// Pushes that come together wait for their batch off the server's workers,
// and each is answered with its own outcome: every good one is stored once,
// a snapshot that cannot be stored fails alone.
TEST_F(PushEndToEnd, PushesThatComeTogetherAreEachAnsweredWithTheirOutcome) {
  constexpr int kMembers = 6, kPushes = 5;
  std::vector<std::string> keys, users;
  for (int m = 0; m < kMembers; ++m) {
    const json signup =
        call("POST", "/api/auth/signup",
             json{{"email", "m" + std::to_string(m) + "@t.example"}, {"password", "password123"}}.dump(), "", 201);
    users.push_back(signup["user"].value("id", ""));
    keys.push_back(call("POST", "/api/sync/generate", "", signup.value("token", ""), 201).value("key", ""));
  }
  std::vector<std::thread> pushers;
  pushers.reserve(kMembers);
  for (int m = 0; m < kMembers; ++m) {
    pushers.emplace_back([&, m] {
      for (int i = 0; i < kPushes; ++i) {
        call("POST", "/api/team/metrics", json{{"deviceId", "d" + std::to_string(i % 2)}}.dump(), keys[m], 201);
      }
      const json bad = call("POST", "/api/team/metrics", json{{"deviceId", std::string(65, 'd')}}.dump(), keys[m], 500);
      EXPECT_EQ(bad.value("error", ""), "failed to store metrics");
    });
  }
  for (auto& t : pushers) t.join();
  for (const std::string& user : users) {
    auto rows = db().GetPool().Exec(ctx(), "SELECT count(*) FROM metrics_snapshots WHERE user_id = $1",
                                    db::pg::Params().Id(*db::UserID::Parse(user)));
    ASSERT_OK(rows);
    EXPECT_EQ(rows->Text(0, 0), std::to_string(kPushes)) << user;
  }
}

}  // namespace
}  // namespace pellomar::api::cloud
