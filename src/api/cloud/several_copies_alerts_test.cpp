// Several copies of the team service over one store: each budget threshold
// is delivered and logged once, a failed delivery is tried again by a later
// check of any copy, and a team's checks keep their gap across the copies.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "api/cloud/service.h"
#include "api/cloud/spend.h"
#include "api/cloud/testing/cloud.h"
#include "db/testing/test_db.h"
#include "http/testing/test_server.h"
#include "server/router_server.h"

namespace pellomar::api::cloud {
namespace {

using nlohmann::json;

const std::string kSecret = "a-several-copies-test-secret-of-32b";

// What the copies' check hooks saw; waits end when the test ends a gap.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  bool hold_first = false;  // the first check waits for Release
  bool released = false;
  std::vector<int> waiting;   // per copy, now
  std::vector<int> waits;     // per copy, so far
  std::vector<int> deferred;  // per copy: asks left to its check
  std::vector<int> gap_ends;  // per copy: a wait ends when its count moves
  bool closing = false;

  TeamHandler::CheckHooks Hooks(int copy) {
    return {[this](const db::TeamID&) {
              std::unique_lock lock(mu);
              const bool first = ++checks == 1;
              cv.notify_all();
              if (first && hold_first) cv.wait(lock, [&] { return released || closing; });
            },
            [this, copy](const db::TeamID&) {
              std::lock_guard lock(mu);
              ++deferred[copy];
              cv.notify_all();
            },
            [this, copy](const db::TeamID&, std::chrono::microseconds) {
              std::unique_lock lock(mu);
              ++waiting[copy];
              ++waits[copy];
              cv.notify_all();
              const int gen = gap_ends[copy];
              cv.wait(lock, [&] { return gap_ends[copy] != gen || closing; });
              --waiting[copy];
              cv.notify_all();
            }};
  }
  bool Until(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), done);
  }
  void Set(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }
};

class SeveralCopiesTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto hook = http::testing::TlsServer::Start();
    ASSERT_OK(hook);
    webhook_ = std::move(*hook);
    // Pushes are stored at the store's time, and a check reads the month up
    // to the handler's clock: an hour ahead, in the same month.
    const Instant now = DbNow();
    if (LocalMonthStart(now) != LocalMonthStart(now.Add(std::chrono::hours(1)))) {
      GTEST_SKIP() << "the month ends within the hour";
    }
    clock_->Set(now.Add(std::chrono::hours(1)));
  }
  void TearDown() override {
    watch_.Set([&] { watch_.closing = true; });
    stop();
  }

  // `n` copies, each a face with its own limiters and handler.
  void start(int n, std::chrono::milliseconds gap) {
    stop();
    notify::WebhookClientOptions wo;
    wo.allow = [](const std::optional<notify::IPAddress>&) { return true; };
    wo.ca_file = webhook_->CaFile();
    auto settings = testing::UnlimitedSettings("https://team.example");
    for (int i = 0; i < n; ++i) {
      auto team = std::make_shared<TeamHandler>(
          TeamDeps{&db(), clock_, settings,
                   std::make_shared<const notify::TeamAlertDispatcher>(nullptr, notify::SafeWebhookClient(wo)), false,
                   notify::SafeWebhookClient(wo), nullptr, gap});
      auto router = std::make_unique<server::Router>();
      MountCloud(*router, testing::TestFace(db(), clock_, settings, testing::TestAuth(db(), clock_, kSecret), team));
      auto server = server::testing::RouterServer::Start(std::move(router));
      ASSERT_OK(server);
      copies_.push_back({team, std::move(*server), std::make_shared<std::atomic<std::int64_t>>(0)});
    }
  }
  // Every holder of the handlers dropped: their workers are joined.
  void stop() {
    for (auto& c : copies_) c.server->Stop();
    copies_.clear();
  }
  // Holds the first check until released, and each wait for a gap until
  // the test ends it.
  void watch() {
    watch_.hold_first = true;
    watch_.waiting.assign(copies_.size(), 0);
    watch_.waits.assign(copies_.size(), 0);
    watch_.deferred.assign(copies_.size(), 0);
    watch_.gap_ends.assign(copies_.size(), 0);
    for (std::size_t i = 0; i < copies_.size(); ++i) copies_[i].team->SetCheckHooks(watch_.Hooks(static_cast<int>(i)));
  }

  testing::Answer call(std::size_t copy, std::string_view method, std::string_view target, std::string body = "",
                       const std::string& auth = "") {
    std::vector<http::Header> headers;
    if (!auth.empty()) headers.push_back({"Authorization", auth});
    testing::Answer a;
    static_cast<http::Response&>(a) = copies_[copy].server->Call(method, target, std::move(body), std::move(headers));
    a.doc = json::parse(a.body, nullptr, false);
    return a;
  }
  // A push of the cost through the copy, its check handed to the copy's
  // workers before the answer.
  void push(std::size_t copy, const std::string& key, double cost) {
    auto a = call(copy, "POST", "/api/team/metrics", json{{"deviceId", "d"}, {"estimatedCostUsd", cost}}.dump(), key);
    EXPECT_EQ(a.status, 201) << a.body;
    ++*copies_[copy].pushes;
  }
  // Looks until `done` holds (a minute at most): for counts no hook tells of.
  static bool Eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Every push's check begun and every check ended, in every copy.
  void settle() {
    for (auto& c : copies_) {
      ASSERT_TRUE(Eventually([&] { return c.team->ChecksRun() + c.team->ChecksSkipped() == *c.pushes; }));
      ASSERT_TRUE(c.team->WaitIdle());
    }
  }

  // A team "Core" of `members` with a budget of 100 and its thresholds, one
  // webhook rule; the members' sync keys.
  std::vector<std::string> budgetTeam(const std::string& tag, int members, std::vector<int> thresholds) {
    std::vector<std::string> tokens, keys;
    for (int i = 0; i < members; ++i) {
      auto a = call(0, "POST", "/api/auth/signup",
                    json{{"email", tag + std::to_string(i) + "@t.example"}, {"password", "password123"}}.dump());
      EXPECT_EQ(a.status, 201) << a.body;
      tokens.push_back("Bearer " + a.doc.value("token", ""));
      keys.push_back("Bearer " + call(0, "POST", "/api/sync/generate", "", tokens.back()).doc.value("key", ""));
    }
    team_ = call(0, "POST", "/api/team", json{{"name", "Core"}}.dump(), tokens[0]).doc.value("id", "");
    for (int i = 1; i < members; ++i) {
      const std::string code = call(0, "POST", "/api/team/" + team_ + "/invites", "", tokens[0]).doc.value("code", "");
      EXPECT_EQ(call(0, "POST", "/api/invite/" + code + "/accept", "", tokens[i]).status, 200);
    }
    const auto id = *db::TeamID::Parse(team_);
    EXPECT_OK(db().UpsertTeamBudget(ctx(), id, 100.0, std::nullopt, thresholds));
    EXPECT_OK(
        db().CreateTeamAlert(ctx(), id, "budget_threshold", "webhook", {{"url", webhook_->BaseURL() + "/hook"}}, true));
    return keys;
  }
  std::vector<std::string> delivered(std::size_t from = 0) {
    std::vector<std::string> out;
    const auto seen = webhook_->Requests();
    for (std::size_t i = from; i < seen.size(); ++i) out.push_back(json::parse(seen[i].body).value("text", ""));
    return out;
  }
  // The team's log: each threshold with its entries.
  std::map<int, int> logged() {
    auto rows = db().GetPool().Exec(
        ctx(), "SELECT threshold_pct, count(*) FROM team_alert_log WHERE team_id = $1 GROUP BY 1 ORDER BY 1",
        db::pg::Params().Id(*db::TeamID::Parse(team_)));
    EXPECT_OK(rows);
    std::map<int, int> out;
    for (int i = 0; rows && i < rows->Count(); ++i) out[*rows->Int(i, 0)] = static_cast<int>(*rows->Int(i, 1));
    return out;
  }

  struct Copy {
    std::shared_ptr<TeamHandler> team;
    std::unique_ptr<server::testing::RouterServer> server;
    std::shared_ptr<std::atomic<std::int64_t>> pushes;  // answered
  };
  std::unique_ptr<http::testing::TlsServer> webhook_;
  std::vector<Copy> copies_;
  Watch watch_;
  std::string team_;
};

std::string alertAt(int pct) {
  return "Budget Alert: Core has reached " + std::to_string(pct) + "% of its $100 monthly budget ($" +
         std::to_string(pct) + ".00 spent). Threshold: " + std::to_string(pct) + "%.";
}

// Eight members push at once, spread over the copies, until the team has
// crossed every threshold: one delivery and one log entry each.
TEST_F(SeveralCopiesTest, SeveralCopiesDeliverAndLogEachThresholdOnce) {
  constexpr int kMembers = 8;
  for (const int n : {2, 3}) {
    SCOPED_TRACE(std::to_string(n) + " copies");
    start(n, std::chrono::milliseconds(20));
    const auto keys = budgetTeam("once" + std::to_string(n) + "-", kMembers, {25, 50, 75, 100});
    const std::size_t before = webhook_->Requests().size();
    std::vector<std::string> want;
    // Each round raises every member by an eighth of 25 dollars.
    for (int round = 0; round <= 4; ++round) {
      if (round > 0) webhook_->Push({200, {}, "ok"});
      std::vector<std::thread> pushers;
      pushers.reserve(kMembers);
      for (int m = 0; m < kMembers; ++m) {
        pushers.emplace_back([&, m] { push(m % n, keys[m], 3.125 * round); });
      }
      for (auto& t : pushers) t.join();
      settle();
      if (round > 0) want.push_back(alertAt(25 * round));
      EXPECT_EQ(delivered(before), want) << "after round " << round;
    }
    EXPECT_EQ(logged(), (std::map<int, int>{{25, 1}, {50, 1}, {75, 1}, {100, 1}}));
    for (const auto& c : copies_) EXPECT_EQ(c.team->ChecksSkipped(), 0);
  }
}

// A delivery that fails in one copy gives its claim back: the next check,
// in the other copy, delivers it, and it is logged once.
TEST_F(SeveralCopiesTest, SeveralCopiesRetryAFailedDelivery) {
  start(2, std::chrono::milliseconds(20));
  const auto keys = budgetTeam("retry-", 2, {25, 50});
  push(0, keys[0], 0);
  push(1, keys[1], 0);
  settle();
  webhook_->Push({500, {}, "down"});
  push(0, keys[0], 25);
  settle();
  EXPECT_EQ(delivered(), std::vector<std::string>{alertAt(25)}) << "one attempt";
  EXPECT_TRUE(logged().empty()) << "a failed delivery was logged";

  webhook_->Push({200, {}, "ok"});
  push(1, keys[1], 0);
  settle();
  EXPECT_EQ(delivered(), (std::vector<std::string>{alertAt(25), alertAt(25)}));
  EXPECT_EQ(logged(), (std::map<int, int>{{25, 1}}));
  push(0, keys[0], 25);
  push(1, keys[1], 0);
  settle();
  EXPECT_EQ(delivered().size(), 2u) << "delivered again after it went out";
}

// Pushes within a team's gap, through one copy or two: the first push's
// check now, one waiting check per copy, and at the gap's end one check of
// them all; a copy whose asks may be newer than that check waits for the
// next gap, not for a check back to back.
TEST_F(SeveralCopiesTest, SeveralCopiesKeepTheGapBetweenChecks) {
  constexpr int kPushes = 4;
  for (const int n : {1, 2}) {
    SCOPED_TRACE(std::to_string(n) + " copies");
    start(n, std::chrono::hours(1));
    watch_.Set([&] {
      watch_.checks = 0;
      watch_.released = false;
    });
    watch();
    const auto keys = budgetTeam("gap" + std::to_string(n) + "-", 2, {25});
    const auto waits = [&](int copy) {
      std::lock_guard lock(watch_.mu);
      return watch_.waits[copy];
    };
    push(0, keys[0], 0);
    ASSERT_TRUE(watch_.Until([&] { return watch_.checks == 1; }));
    if (n == 2) {
      // The other copy finds the turn taken and waits; its later asks come
      // while it waits.
      push(1, keys[1], 0);
      ASSERT_TRUE(watch_.Until([&] { return watch_.waits[1] == 1; }));
    }
    std::vector<std::thread> pushers;
    for (int c = 0; c < n; ++c) {
      pushers.emplace_back([&, c] {
        for (int i = 0; i < kPushes; ++i) push(c, keys[i % 2], 0);
      });
    }
    for (auto& t : pushers) t.join();
    // Every later ask has reached its copy's check.
    ASSERT_TRUE(watch_.Until([&] { return watch_.deferred == std::vector<int>(n, kPushes); }));
    // The held check's copy has asks from during it: one more, which waits.
    watch_.Set([&] { watch_.released = true; });
    ASSERT_TRUE(watch_.Until([&] { return watch_.waits[0] == 1; }));
    {
      std::lock_guard lock(watch_.mu);
      EXPECT_EQ(watch_.checks, 1) << "a check within the gap";
      EXPECT_EQ(watch_.waiting, std::vector<int>(n, 1)) << "one waiting check per copy";
    }
    // The gap ends (the store's record of the last start moved back by it):
    // the first copy's waiting check runs, and nothing is left in it.
    Sql("UPDATE team_alert_checks SET checked_at = checked_at - interval '1 hour'");
    watch_.Set([&] { ++watch_.gap_ends[0]; });
    ASSERT_TRUE(watch_.Until([&] { return watch_.checks == 2; }));
    copies_[0].team->WaitIdleCheckWorkers(5);
    if (n == 2) {
      // The other finds that check begun, and waits for the next gap.
      watch_.Set([&] { ++watch_.gap_ends[1]; });
      ASSERT_TRUE(watch_.Until([&] { return watch_.waits[1] == 2 && watch_.waiting[1] == 1; }));
      EXPECT_EQ(waits(0), 1);
    }
    std::lock_guard lock(watch_.mu);
    EXPECT_EQ(watch_.checks, 2) << "more than one check at the gap's end";
  }
}

}  // namespace
}  // namespace pellomar::api::cloud
