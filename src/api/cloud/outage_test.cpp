// The cloud face while its database is gone: a store of its own, migrated,
// served, then dropped under it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/cloud/team.h"
#include "api/cloud/testing/cloud.h"
#include "common/log.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "db/testing/test_db.h"
#include "notify/webhook.h"

namespace pellomar::api::cloud {
namespace {

using nlohmann::json;

const std::string kSecret = "an-outage-test-secret-of-32-bytes-long";

class OutageTest : public testing::CloudSocketTest {
 protected:
  // A migrated database of its own, `tag`, served with the push quota's
  // buckets in `buckets` (none: that database).
  void serveOwn(const std::string& tag, const db::DB* buckets) {
    stopServing();
    team_.reset();
    own_.reset();
    auto conn = database().CreateEmptyDatabase(tag);
    ASSERT_OK(conn);
    name_ = database().Name() + "_" + tag;
    auto d = db::DB::NewDB(ctx(), *conn);
    ASSERT_OK(d);
    own_ = std::move(*d);
    ASSERT_OK(own_->RunMigrations(ctx()));
    const auto settings = testing::UnlimitedSettings();
    team_ = std::make_shared<TeamHandler>(
        TeamDeps{own_.get(), clock_, settings,
                 std::make_shared<const notify::TeamAlertDispatcher>(nullptr, notify::SafeWebhookClient()), false,
                 notify::SafeWebhookClient(), buckets});
    serve(testing::TestFace(*own_, clock_, settings, testing::TestAuth(*own_, clock_, kSecret), team_));
  }
  // The database served, gone: its connections cut, its name free.
  void dropOwn() { Sql("DROP DATABASE \"" + name_ + "\" WITH (FORCE)"); }

  std::string syncKey(const std::string& token) {
    auto k = call("POST", "/api/sync/generate", "", token);
    EXPECT_EQ(k.status, 201) << k.body;
    return k.status == 201 ? "Bearer " + k.doc["key"].get<std::string>() : "";
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Instant::FromUnix(1800000000, 0, 0));
  std::unique_ptr<db::DB> own_;
  std::shared_ptr<TeamHandler> team_;
  std::string name_;
};

// A push while the database is gone is told to come back (503 with
// Retry-After), whichever of its steps meets the outage first: the sync
// key's lookup, the quota's bucket, the snapshot's write. No push logs an
// error line of its own; the outage is logged once a minute at most.
TEST_F(OutageTest, APushDuringAnOutageIsToldToComeBack) {
  const struct {
    std::string tag;
    bool buckets_elsewhere;  // the quota's buckets on a store still up
  } cases[] = {{"quota", false}, {"write", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    serveOwn("outage_" + c.tag, c.buckets_elsewhere ? &db() : nullptr);
    if (HasFatalFailure()) return;
    auto signup = call("POST", "/api/auth/signup", json{{"email", "down@outage.example"}, {"password", "password123"}}.dump());
    ASSERT_EQ(signup.status, 201) << signup.body;
    const std::string token = "Bearer " + signup.doc["token"].get<std::string>();
    const std::string seen = syncKey(token), unseen = syncKey(token);
    const std::string body = R"({"deviceId":"d1","estimatedCostUsd":1.5})";
    ASSERT_EQ(call("POST", "/api/team/metrics", body, seen).status, 201);

    dropOwn();
    log::ScopedCapture cap;
    for (const auto& key : {seen, seen, seen, unseen}) {
      auto a = call("POST", "/api/team/metrics", body, key);
      EXPECT_EQ(a.status, 503) << a.body;
      EXPECT_EQ(a.HeaderValue("Retry-After"), "5");
      EXPECT_EQ(a.body, "{\"error\":\"database unavailable\"}\n");
    }
    for (const auto& e : cap.Handler().Entries()) EXPECT_NE(e.level, log::Level::kError) << e.message;
    EXPECT_LE(cap.Handler().Find("database unavailable").size(), 1u);
  }
}

}  // namespace
}  // namespace pellomar::api::cloud
