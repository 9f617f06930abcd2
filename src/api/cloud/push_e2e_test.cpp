// The metrics push end to end: a member's dashboard analyses the real Claude
// Code logs and pushes the snapshot over a real socket into the cloud face,
// which stores it on PostgreSQL and shows it on the team dashboard.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analyzer/analyzer.h"
#include "api/cloud/cloud_testing.h"
#include "api/cloud/service.h"
#include "db/test_db.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "parser/claude.h"
#include "team/device.h"
#include "team/push.h"
#include "team/snapshot.h"

namespace pellomar::api::cloud {
namespace {

using db::testing::StoreTest;
using nlohmann::json;

class PushEndToEnd : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto settings = testing::UnlimitedSettings("https://team.example");
    auto auth = testing::TestAuth(db(), clock_, "a-push-end-to-end-secret-of-32-bytes");
    notify::SafeWebhookClient webhooks;
    auto team = std::make_shared<TeamHandler>(
        TeamDeps{&db(), clock_, settings, std::make_shared<const notify::TeamAlertDispatcher>(nullptr, webhooks), false,
                 webhooks});
    MountCloud(router_, CloudFace{&db(), clock_, settings, std::make_shared<RateLimiterStore>(clock_),
                                  std::make_shared<RequestStats>(clock_), auth,
                                  std::make_shared<SyncKeyAuth>(db(), clock_), team});
    auto srv = http::Server::Listen({.host = "127.0.0.1", .port = 0}, router_.Handler());
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    server_ = std::move(*srv);
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }

  json call(const std::string& method, const std::string& path, const std::string& body, const std::string& token,
            int want) {
    http::Request req;
    req.method = method;
    req.url = base_ + path;
    req.allow_http = true;
    req.body = body;
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    auto resp = curl_->Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << path << ": " << resp.error().Message();
    if (!resp) return {};
    EXPECT_EQ(resp->status, want) << path << ": " << resp->body;
    return json::parse(resp->body, nullptr, false);
  }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
  std::shared_ptr<http::Client> curl_ = http::NewCurlClient();
};

TEST_F(PushEndToEnd, TheRealLogsReachTheTeamDashboard) {
  auto sessions = parser::NewSessionParser(PELLOMAR_REALDATA_DIR "/claude-code")->ParseAll(Context::Background());
  ASSERT_TRUE(sessions.has_value()) << sessions.error().Message();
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
  ASSERT_TRUE(team::NewSyncClient(base_, key, device)->Push(Context::Background(), sent).has_value());

  auto rows = db().GetPool().Exec(ctx(), "SELECT device_id, snapshot::text FROM metrics_snapshots WHERE user_id = $1",
                                  db::pg::Params().Id(*db::UserID::Parse(user)));
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->Count(), 1);
  EXPECT_EQ(rows->Text(0, 0), device);
  auto stored = team::DecodeSnapshot(rows->Text(0, 1));
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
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

}  // namespace
}  // namespace pellomar::api::cloud
