// Two copies of the cloud face over one PostgreSQL, a client alternating
// between them as a round-robin balancer would: the sign-up, log-in and push
// limits count across the copies, the global one per copy.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/cloud/service.h"
#include "api/cloud/testing/cloud.h"
#include "db/testing/test_db.h"
#include "server/router_server.h"

namespace pellomar::api::cloud {
namespace {

using nlohmann::json;

const std::string kSecret = "a-several-copies-test-secret-32-bytes";

class SeveralCopiesLimitsTest : public db::testing::StoreTest {
 protected:
  // One copy: a store handle (a pool) of its own, whose now() is the test's
  // clock, its own in-process limiters, key cache and handlers.
  struct Copy {
    std::unique_ptr<db::DB> db;
    std::unique_ptr<server::testing::RouterServer> server;
  };

  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sql("DELETE FROM rate_limit_buckets");
    settings_ = std::make_shared<CloudSettings>();
    settings_->public_base_url = "https://copies.example";
    settings_->trusted_proxies = {"127.0.0.1"};
    for (auto& c : copies_) {
      c.db = FixedNowDB(clock_->Now());
      ASSERT_TRUE(c.db);
      const db::DB& store = *c.db;
      auto team = std::make_shared<TeamHandler>(
          TeamDeps{&store, clock_, settings_,
                   std::make_shared<const notify::TeamAlertDispatcher>(nullptr, notify::SafeWebhookClient()), false,
                   notify::SafeWebhookClient()});
      auto router = std::make_unique<server::Router>();
      MountCloud(*router, testing::TestFace(store, clock_, settings_, testing::TestAuth(store, clock_, kSecret), team));
      auto server = server::testing::RouterServer::Start(std::move(router));
      ASSERT_OK(server);
      c.server = std::move(*server);
    }
  }
  void TearDown() override {
    for (auto& c : copies_) {
      if (c.server) c.server->Stop();
    }
    if (moved_away_) Sql("ALTER TABLE rate_limit_buckets_away RENAME TO rate_limit_buckets");
  }

  // Both clocks: the copies' and the database's.
  void advance(Duration d) {
    clock_->Advance(d);
    Sql("UPDATE pellomar_clock.fixed SET t = $1", db::pg::Params().Time(clock_->Now()));
  }
  // The next request's copy, in turn.
  http::Response call(std::string_view method, std::string_view target, std::string body, std::string_view client,
                      const std::string& auth = "") {
    std::vector<http::Header> headers = {{"X-Forwarded-For", std::string(client)}};
    if (!auth.empty()) headers.push_back({"Authorization", auth});
    const Copy& c = copies_[next_++ % copies_.size()];
    return c.server->Call(method, target, std::move(body), std::move(headers));
  }
  static std::string creds(const std::string& email, const std::string& password = "password123") {
    return json{{"email", email}, {"password", password}}.dump();
  }
  // Statuses of n requests, counted.
  std::map<int, int> count(int n, const std::function<http::Response()>& send) {
    std::map<int, int> got;
    for (int i = 0; i < n; ++i) ++got[send().status];
    return got;
  }
  // A new account's token ("Bearer ..."), signed up from an address of its own.
  std::string account(const std::string& email) {
    auto a = call("POST", "/api/auth/signup", creds(email), "192.0.2." + std::to_string(++accounts_));
    EXPECT_EQ(a.status, 201) << a.body;
    return "Bearer " + json::parse(a.body, nullptr, false).value("token", "");
  }
  std::string syncKey(const std::string& token) {
    auto k = call("POST", "/api/sync/generate", "", "198.51.100.200", token);
    EXPECT_EQ(k.status, 201) << k.body;
    return "Bearer " + json::parse(k.body, nullptr, false).value("key", "");
  }
  http::Response push(const std::string& key) {
    return call("POST", "/api/team/metrics", R"({"deviceId":"copies"})", "198.51.100.201", key);
  }
  std::int64_t stored(const std::string& token) {
    auto me = call("GET", "/api/auth/me", "", "198.51.100.202", token);
    const std::string id = json::parse(me.body, nullptr, false).value("id", "");
    auto n = db().GetPool().Exec(ctx(), "SELECT count(*) FROM metrics_snapshots WHERE user_id::text = $1",
                                 db::pg::Params().Text(id));
    EXPECT_OK(n);
    return n ? n->Int(0, 0).value_or(-1) : -1;
  }

  std::shared_ptr<CloudSettings> settings_;
  std::array<Copy, 2> copies_;
  std::size_t next_ = 0;
  int accounts_ = 0;
  bool moved_away_ = false;
};

TEST_F(SeveralCopiesLimitsTest, SignUpsAndLogInsCountAsOneCopy) {
  // Sign-ups from one address: 3 at once, then one per 12 s.
  int n = 0;
  const auto signup = [&] {
    return call("POST", "/api/auth/signup", creds("s" + std::to_string(++n) + "@copies.example"), "203.0.113.10");
  };
  EXPECT_EQ(count(8, signup), (std::map<int, int>{{201, 3}, {429, 5}}));
  advance(std::chrono::seconds(12));
  EXPECT_EQ(count(2, signup), (std::map<int, int>{{201, 1}, {429, 1}}));

  // Log-ins from one address: 5 at once, then one per 6 s.
  (void)account("ann@copies.example");
  const auto login = [&] { return call("POST", "/api/auth/login", creds("ann@copies.example"), "203.0.113.11"); };
  EXPECT_EQ(count(8, login), (std::map<int, int>{{200, 5}, {429, 3}}));
  advance(std::chrono::seconds(6));
  EXPECT_EQ(count(2, login), (std::map<int, int>{{200, 1}, {429, 1}}));

  // Password guesses from one address, one every 2 s for a minute: 15 reach
  // the password check (5 at once, 10 refilled), as through one copy.
  std::map<int, int> guesses;
  for (int s = 0; s <= 60; s += 2) {
    ++guesses[call("POST", "/api/auth/login", creds("ann@copies.example", "wrong-guess"), "203.0.113.12").status];
    advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(guesses, (std::map<int, int>{{401, 15}, {429, 16}}));
}

TEST_F(SeveralCopiesLimitsTest, PushesCountPerAccountAsOneCopy) {
  const std::string ann = account("pusher@copies.example");
  const std::string key = syncKey(ann);
  // A burst of 5, then one per 10 s: 4 of 40 pushes in the next 40 s.
  EXPECT_EQ(count(10, [&] { return push(key); }), (std::map<int, int>{{201, 5}, {429, 5}}));
  std::map<int, int> sustained;
  for (int s = 1; s <= 40; ++s) {
    advance(std::chrono::seconds(1));
    ++sustained[push(key).status];
  }
  EXPECT_EQ(sustained, (std::map<int, int>{{201, 4}, {429, 36}}));
  EXPECT_EQ(stored(ann), 9);

  // Many keys of one account: one quota.
  const std::string bob = account("many-keys@copies.example");
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back(syncKey(bob));
  std::map<int, int> got;
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : keys) ++got[push(k).status];
  }
  EXPECT_EQ(got, (std::map<int, int>{{201, 5}, {429, 19}}));
  EXPECT_EQ(stored(bob), 5);
}

// The global per-address limit stays in each copy: 60 at once per copy.
TEST_F(SeveralCopiesLimitsTest, TheGlobalLimitCountsPerCopy) {
  std::map<int, int> got;
  for (int i = 0; i < 130; ++i) {
    auto a = copies_[i < 65 ? 0 : 1].server->Call("GET", "/api/auth/me", "", {{"X-Forwarded-For", "203.0.113.20"}});
    ++got[a.status];
  }
  EXPECT_EQ(got, (std::map<int, int>{{401, 120}, {429, 10}})) << "60 at once through each copy";
}

// A limiter whose store fails refuses the request as a failed store does on
// its route; nothing goes through unlimited, and nothing is stored.
TEST_F(SeveralCopiesLimitsTest, AFailingStoreLetsNothingThrough) {
  const std::string ann = account("down@copies.example");
  const std::string key = syncKey(ann);
  Sql("ALTER TABLE rate_limit_buckets RENAME TO rate_limit_buckets_away");
  moved_away_ = true;
  for (int i = 0; i < 2; ++i) {  // through both copies
    auto s = call("POST", "/api/auth/signup", creds("never@copies.example"), "203.0.113.30");
    EXPECT_EQ(s.status, 500);
    EXPECT_EQ(s.body, "{\"error\":\"internal error\"}\n");
    auto l = call("POST", "/api/auth/login", creds("down@copies.example"), "203.0.113.31");
    EXPECT_EQ(l.status, 500);
    EXPECT_EQ(l.body, "{\"error\":\"internal error\"}\n");
    auto p = push(key);
    EXPECT_EQ(p.status, 500);
    EXPECT_EQ(p.body, "{\"error\":\"failed to store metrics\"}\n");
  }
  auto nobody = db().GetUserByEmail(ctx(), "never@copies.example");
  EXPECT_THAT(nobody, ::pellomar::testing::IsErrorKind(ErrorKind::kNoRows));
  EXPECT_EQ(stored(ann), 0);

  Sql("ALTER TABLE rate_limit_buckets_away RENAME TO rate_limit_buckets");
  moved_away_ = false;
  EXPECT_EQ(call("POST", "/api/auth/login", creds("down@copies.example"), "203.0.113.31").status, 200);
  EXPECT_EQ(push(key).status, 201);
}

}  // namespace
}  // namespace pellomar::api::cloud
