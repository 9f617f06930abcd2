// Teams, invites, team keys and the metrics push with its budget check,
// through the real route table on the real PostgreSQL store.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/cloud/answers.h"
#include "api/cloud/service.h"
#include "api/cloud/spend.h"
#include "api/cloud/testing/cloud.h"
#include "common/testing/scoped_tz.h"
#include "db/testing/test_db.h"
#include "http/client.h"
#include "http/testing/test_server.h"
#include "team/snapshot.h"

namespace pellomar::api::cloud {
namespace {

using nlohmann::json;

const std::string kSecret = "a-team-routes-test-secret-of-32-bytes";

using testing::Answer;

class TeamTest : public testing::CloudSocketTest {
 protected:
  void SetUp() override {
    CloudSocketTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto hook = http::testing::TlsServer::Start();
    ASSERT_OK(hook);
    webhook_ = std::move(*hook);
    serveWith(testing::UnlimitedSettings("https://team.example"));
  }
  // A fresh handler and face over the store with these settings; the
  // limits' buckets in `buckets` when given.
  void serveWith(std::shared_ptr<const CloudSettings> settings, std::chrono::milliseconds check_gap = kCheckGap,
                 const db::DB* buckets = nullptr) {
    stopServing();
    // The test's authority and loopback admitted: the production guard stays
    // in the binary.
    notify::WebhookClientOptions wo;
    wo.allow = [](const std::optional<notify::IPAddress>&) { return true; };
    wo.ca_file = webhook_->CaFile();
    team_ = std::make_shared<TeamHandler>(
        TeamDeps{&db(), clock_, settings,
                 std::make_shared<const notify::TeamAlertDispatcher>(nullptr, notify::SafeWebhookClient(wo)), false,
                 notify::SafeWebhookClient(wo), buckets, check_gap});
    auto face = testing::TestFace(db(), clock_, settings, testing::TestAuth(db(), clock_, kSecret), team_);
    face.buckets = buckets;
    serve(face);
  }

  struct Account {
    std::string token;  // "Bearer ..."
    std::string id;
    std::string email;
  };
  Account signUp(const std::string& email) {
    auto a = call("POST", "/api/auth/signup", json{{"email", email}, {"password", "password123"}}.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    if (a.status != 201) return {};
    return {"Bearer " + a.doc["token"].get<std::string>(), a.doc["user"]["id"], email};
  }
  std::string makeTeam(const Account& owner, const std::string& name = "Core") {
    auto a = call("POST", "/api/team", json{{"name", name}}.dump(), owner.token);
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

TEST_F(TeamTest, CreateAndListTeams) {
  auto owner = signUp("create@t.example");
  auto loner = signUp("loner@t.example");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{nope", 400, "invalid request body"},
      {"[]", 400, "invalid request body"},
      {R"({"name":5})", 400, "invalid request body"},
      {R"({"name":""})", 400, "team name is required"},
      {R"({})", 400, "team name is required"},
      {json{{"name", " Q\"uote "}}.dump(), 201, ""},
      {std::string(R"({"name":"bad)") + "\xff" + R"("})", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/team", c.body, owner.token);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    EXPECT_EQ(a.Error(), c.error) << c.body;
    if (c.status == 201) {
      EXPECT_EQ(a.doc["name"], " Q\"uote ");  // as sent, not trimmed
      EXPECT_EQ(a.doc["ownerId"], owner.id);
    }
  }
  auto list = call("GET", "/api/teams", "", owner.token);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.doc.size(), 1u);
  EXPECT_EQ(list.doc[0]["owner_id"], owner.id);
  EXPECT_EQ(call("GET", "/api/teams", "", loner.token).body, "null\n");
}

TEST_F(TeamTest, InviteByEmailIsPendingUntilAccepted) {
  auto owner = signUp("owner1@t.example");
  auto bob = signUp("bob1@t.example");
  auto eve = signUp("eve1@t.example");
  const std::string team = makeTeam(owner);

  EXPECT_EQ(call("POST", "/api/team/" + team + "/invite", json{{"email", "bob1@t.example"}}.dump(), bob.token).Error(),
            "not team owner");
  EXPECT_EQ(call("POST", "/api/team/" + team + "/invite", "{", owner.token).Error(), "invalid request body");
  auto unknown = call("POST", "/api/team/" + team + "/invite", json{{"email", "nobody@t.example"}}.dump(), owner.token);
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.Error(), "failed to invite member");

  auto inv = call("POST", "/api/team/" + team + "/invite", json{{"email", "bob1@t.example"}}.dump(), owner.token);
  ASSERT_EQ(inv.status, 200) << inv.body;
  const std::string code = inv.doc["code"];
  EXPECT_EQ(code.size(), 16u);
  EXPECT_EQ(inv.doc["link"], "https://team.example/join/" + code);
  EXPECT_EQ(inv.doc["status"], "invited");
  EXPECT_FALSE(isMember(team, bob.id)) << "added without consent";

  auto listed = call("GET", "/api/team/" + team + "/invites", "", owner.token);
  ASSERT_EQ(listed.doc.size(), 1u);
  EXPECT_EQ(listed.doc[0]["email"], "bob1@t.example");
  EXPECT_EQ(listed.doc[0]["max_uses"], 1);
  EXPECT_FALSE(listed.doc[0].contains("expires_at"));

  // Bound to bob's address and to one use.
  EXPECT_EQ(call("POST", "/api/invite/" + code + "/accept", "", eve.token).Error(),
            "invite is restricted to a different email");
  auto joined = call("POST", "/api/invite/" + code + "/accept", "", bob.token);
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.doc["id"], team);
  EXPECT_TRUE(isMember(team, bob.id));
  EXPECT_EQ(call("POST", "/api/invite/" + code + "/accept", "", bob.token).Error(), "invite has reached maximum uses");

  // A member already: 200 and nothing made.
  auto again = call("POST", "/api/team/" + team + "/invite", json{{"email", "bob1@t.example"}}.dump(), owner.token);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"email":"bob1@t.example","status":"invited"})"
                        "\n");
  EXPECT_EQ(call("GET", "/api/team/" + team + "/invites", "", owner.token).doc.size(), 1u);
}

TEST_F(TeamTest, InviteLinkBodies) {
  auto owner = signUp("owner2@t.example");
  const std::string team = makeTeam(owner);
  struct Case {
    std::string name, body;
    bool too_large;
    int status;
  };
  const std::vector<Case> cases = {
      {"absent", "", false, 201},
      {"empty object", "{}", false, 201},
      {"text maxUses", R"({"maxUses":"1"})", false, 400},
      {"not JSON", "maxUses=1", false, 400},
      {"array", "[]", false, 400},
      {"fraction", R"({"maxUses":1.5})", false, 400},
      {"too many uses for the store", R"({"maxUses":3000000000})", false, 400},
      {"huge expiry", R"({"expiresInDays":9000000000000})", false, 400},
      {"over the limit", "", true, 400},
      {"every field", R"({"email":"X@t.example","maxUses":2,"expiresInDays":1})", false, 201},
  };
  for (const auto& c : cases) {
    const std::string body = c.too_large ? std::string(kMaxBodyBytes + 1, ' ') : c.body;
    auto a = call("POST", "/api/team/" + team + "/invites", body, owner.token);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.Error(), "invalid request body") << c.name;
    }
    if (c.status == 201) {
      EXPECT_EQ(a.doc["code"].get<std::string>().size(), 16u);
      EXPECT_EQ(a.doc["link"], "https://team.example/join/" + a.doc["code"].get<std::string>());
    }
  }
  EXPECT_EQ(call("GET", "/api/team/" + team + "/invites", "", owner.token).doc.size(), 3u);
}

TEST_F(TeamTest, AcceptRefusals) {
  auto owner = signUp("owner3@t.example");
  auto ann = signUp("ann3@t.example");
  const std::string team = makeTeam(owner);
  const auto link = [&](const json& body) {
    return call("POST", "/api/team/" + team + "/invites", body.dump(), owner.token).doc["code"].get<std::string>();
  };
  const std::string expiring = link({{"expiresInDays", 1}});
  const std::string upper = link({{"email", "Ann3@t.example"}});
  const std::string two = link({{"maxUses", 2}});

  clock_->Advance(std::chrono::hours(24));
  EXPECT_EQ(call("POST", "/api/invite/" + expiring + "/accept", "", ann.token).status, 200)
      << "the expiry itself passes";
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(call("POST", "/api/invite/" + expiring + "/accept", "", ann.token).Error(), "invite has expired");
  EXPECT_EQ(call("GET", "/api/invite/" + expiring + "/info").status, 200);
  EXPECT_EQ(call("POST", "/api/invite/" + upper + "/accept", "", ann.token).Error(),
            "invite is restricted to a different email");
  EXPECT_EQ(call("POST", "/api/invite/nosuchcode/accept", "", ann.token).Error(), "invite not found");
  EXPECT_EQ(call("POST", "/api/invite/nosuchcode/accept").Error(), "missing or invalid authorization header");
  auto info = call("GET", "/api/invite/nosuchcode/info");
  EXPECT_EQ(info.status, 404);
  EXPECT_EQ(info.Error(), "invite not found");

  // The owner's own acceptance takes a use and leaves the owner admin.
  EXPECT_EQ(call("POST", "/api/invite/" + two + "/accept", "", owner.token).status, 200);
  auto teams = call("GET", "/api/teams", "", owner.token);
  EXPECT_EQ(teams.doc[0]["owner_id"], owner.id);
  auto role = db().GetPool().Exec(ctx(), "SELECT role FROM team_members WHERE user_id = $1",
                                  db::pg::Params().Id(*db::UserID::Parse(owner.id)));
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(role->Text(0, 0), "admin");
  const auto uses = call("GET", "/api/team/" + team + "/invites", "", owner.token).doc;
  for (const auto& v : uses) {
    if (v["code"] == two) {
      EXPECT_EQ(v["uses"], 1);
    }
  }
}

TEST_F(TeamTest, AFailedJoinTakesNoUse) {
  auto owner = signUp("owner-gone@t.example");
  auto gone = signUp("gone@t.example");
  auto ann = signUp("ann-gone@t.example");
  const std::string team = makeTeam(owner);
  const std::string code =
      call("POST", "/api/team/" + team + "/invites", json{{"maxUses", 1}}.dump(), owner.token).doc["code"];
  // The account is deleted; its token is still signed and unexpired.
  Sql("DELETE FROM users WHERE id = $1", db::pg::Params().Id(*db::UserID::Parse(gone.id)));
  auto failed = call("POST", "/api/invite/" + code + "/accept", "", gone.token);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.Error(), "failed to join team");
  EXPECT_EQ(db().GetTeamInviteByCode(ctx(), code)->Uses, 0);
  // The one use is still there for a real member.
  EXPECT_EQ(call("POST", "/api/invite/" + code + "/accept", "", ann.token).status, 200);
  EXPECT_EQ(db().GetTeamInviteByCode(ctx(), code)->Uses, 1);
  EXPECT_TRUE(isMember(team, ann.id));
}

TEST_F(TeamTest, ConcurrentAcceptancesShareNoUse) {
  auto owner = signUp("owner4@t.example");
  const std::string team = makeTeam(owner);
  const std::string code =
      call("POST", "/api/team/" + team + "/invites", R"({"maxUses":1})", owner.token).doc["code"].get<std::string>();
  std::vector<Account> joiners;
  joiners.reserve(10);
  for (int i = 0; i < 10; ++i) joiners.push_back(signUp("j" + std::to_string(i) + "@t.example"));
  std::atomic<int> ok{0}, used_up{0};
  {
    std::vector<std::jthread> threads;
    threads.reserve(joiners.size());
    for (const auto& j : joiners) {
      threads.emplace_back([&, token = j.token] {
        auto a = call("POST", "/api/invite/" + code + "/accept", "", token);
        if (a.status == 200) ++ok;
        if (a.status == 410 && a.Error() == "invite has reached maximum uses") ++used_up;
      });
    }
  }
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(used_up.load(), 9);
  auto ids = db().ListTeamMemberIDs(ctx(), *db::TeamID::Parse(team));
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->size(), 2u);  // the owner and one joiner
}

TEST_F(TeamTest, TeamKeysAndTheirGuards) {
  auto owner = signUp("owner5@t.example");
  auto mia = signUp("mia5@t.example");
  auto out = signUp("out5@t.example");
  const std::string team = makeTeam(owner);
  EXPECT_EQ(call("GET", "/api/team/" + team + "/keys", "", owner.token).body, "[]\n");
  const std::string code = call("POST", "/api/team/" + team + "/invites", "", owner.token).doc["code"];
  ASSERT_EQ(call("POST", "/api/invite/" + code + "/accept", "", mia.token).status, 200);
  (void)syncKey(mia);
  (void)syncKey(out);
  auto keys = call("GET", "/api/team/" + team + "/keys", "", mia.token);
  ASSERT_EQ(keys.doc.size(), 1u);
  const std::string mia_key = keys.doc[0]["id"];
  EXPECT_FALSE(keys.doc[0].contains("key_hash"));
  const std::string out_key = call("GET", "/api/sync/keys", "", out.token).doc[0]["id"];

  struct Case {
    std::string who, team, key;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {owner.token, "nope", mia_key, 400, "invalid team ID"},
      {mia.token, team, "nope", 400, "invalid key ID"},
      {mia.token, team, mia_key, 403, "not team owner"},
      {owner.token, team, "00000000-0000-0000-0000-000000000009", 404, "key not found"},
      {owner.token, team, out_key, 403, "key does not belong to a team member"},
      {owner.token, team, mia_key, 200, ""},
      {owner.token, team, mia_key, 404, "key not found"},
  };
  for (const auto& c : cases) {
    auto a = call("DELETE", "/api/team/" + c.team + "/keys/" + c.key, "", c.who);
    EXPECT_EQ(a.status, c.status) << c.error << ": " << a.body;
    EXPECT_EQ(a.Error(), c.error);
  }
  EXPECT_EQ(call("GET", "/api/team/" + team + "/invites", "", out.token).Error(), "not a team member");
}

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
    for (const auto& r : webhook_->Requests()) out.push_back(json::parse(r.body).value("text", ""));
    return out;
  }
  void check() { team_->CheckBudgetAlerts(*db::UserID::Parse(owner_.id)); }

  Account owner_, mate_;
  Instant month_;
};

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

TEST_F(BudgetTest, CostTrendAndMemberDetail) {
  const std::string team = budgetTeam("k");
  const Instant now = clock_->Now();
  const auto dayAt = [&](int back, int hour) {
    return StartOfLocalDay(AddLocalDays(now, -back)).Add(std::chrono::hours(hour));
  };
  storeSnapshot(owner_, 10, dayAt(3, 1));
  storeSnapshot(owner_, 12, dayAt(3, 2));
  storeSnapshot(owner_, 12, dayAt(2, 2));
  storeSnapshot(owner_, 15, dayAt(1, 2));
  storeSnapshot(mate_, 1, dayAt(40, 2));  // the previous period of 30 days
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
  EXPECT_EQ(a.doc["projectedMonthly"], 75);
  for (const std::string_view range : {"7d", "30d", "", "7D", "90"}) {
    EXPECT_EQ(call("GET", costs + "?range=" + std::string(range), "", mate_.token).doc["previousPeriod"],
              range == "7d" ? 0 : 6)
        << range;
  }
  EXPECT_EQ(call("GET", costs + "?range=90d", "", mate_.token).doc["totalCost"], 11);

  const std::string detail = "/api/team/" + team + "/members/";
  auto d = call("GET", detail + owner_.id + "/detail", "", mate_.token);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.doc["cost"], 15);
  EXPECT_EQ(d.doc["costPerMessage"], 0);
  EXPECT_TRUE(d.doc["projectCosts"].is_null());
  EXPECT_EQ(d.doc["costHistory"].size(), 2u);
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
    Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
        "SELECT $1, 'd', jsonb_build_object('estimatedCostUsd', i * 0.01), $2::timestamptz + i * interval '2 minutes' "
        "FROM generate_series(0, 14399) AS i",
        db::pg::Params().Id(*db::UserID::Parse(who.id)).Time(start));
  }
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), LocalDayBounds(start, 21)));
  auto a = call("GET", "/api/team/" + team + "/costs", "", owner_.token);
  ASSERT_EQ(a.status, 200) << a.body;
  // Every push counted: two members rising 143.99 each.
  EXPECT_NEAR(a.doc["totalCost"].get<double>(), 2 * 143.99, 1e-6);
  EXPECT_EQ(a.doc["points"].size(), 20u);
}

TEST_F(BudgetTest, ViewsOverNewestSnapshots) {
  const std::string team = budgetTeam("v");
  const auto push = [&](const Account& a, const json& doc) {
    ASSERT_EQ(call("POST", "/api/team/metrics", doc.dump(), syncKey(a)).status, 201);
  };
  const std::string base = "/api/team/" + team;
  auto empty = call("GET", base + "/analytics", "", mate_.token);
  EXPECT_EQ(empty.doc["memberCount"], 0);
  EXPECT_TRUE(empty.doc["costByProject"].is_null());
  push(owner_, {{"estimatedCostUsd", 10},
                {"totalMessages", 4},
                {"cacheHitRate", 0.5},
                {"avgSessionDepth", 2},
                {"projectCosts", {{{"name", "web"}, {"cost", 10}, {"sessions", 1}, {"tokens", 5}}}},
                {"toolUsage", {{{"tool", "Read"}, {"count", 3}}}}});
  push(mate_, {{"estimatedCostUsd", 5},
               {"projectCosts",
                {{{"name", "web"}, {"cost", 5}, {"sessions", 2}, {"tokens", 1}},
                 {{"name", "api"}, {"cost", 1}, {"sessions", 1}, {"tokens", 1}}}}});
  auto a = call("GET", base + "/analytics", "", mate_.token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["memberCount"], 2);
  EXPECT_EQ(a.doc["totalCost"], 15);
  EXPECT_EQ(a.doc["avgCostPerMember"], 7.5);
  EXPECT_EQ(a.doc["avgCacheHitRate"], 0.5) << "an idle member is not averaged";
  EXPECT_EQ(a.doc["costByProject"][0],
            (json{{"name", "web"}, {"cost", 15}, {"sessions", 3}, {"tokens", 6}, {"members", 2}}));
  EXPECT_EQ(a.doc["costByProject"][1]["name"], "api");
  EXPECT_EQ(a.doc["topProjects"], a.doc["costByProject"]);
  EXPECT_EQ(a.doc["costByMember"][0]["email"], owner_.email);
  EXPECT_EQ(a.doc["toolUsage"][0], (json{{"tool", "Read"}, {"count", 3}, {"members", 1}}));

  auto dash = call("GET", base + "/dashboard", "", mate_.token);
  ASSERT_EQ(dash.status, 200) << dash.body;
  EXPECT_EQ(dash.doc["members"].size(), 2u);
  EXPECT_EQ(dash.doc["totalCost"], 15);
  EXPECT_EQ(call("GET", base + "/optimizations", "", mate_.token).status, 200);
  auto mail = call("POST", base + "/digest/preview?format=email", "", mate_.token);
  ASSERT_EQ(mail.status, 200) << mail.body;
  EXPECT_TRUE(mail.doc.contains("subject") && mail.doc.contains("body"));
  EXPECT_TRUE(call("POST", base + "/digest/preview?format=slack", "", mate_.token).doc.contains("blocks"));
  EXPECT_EQ(call("POST", base + "/digest/preview", "", mate_.token).status, 200);
  auto stranger = signUp("viewer@t.example");
  for (const std::string route : {"/dashboard", "/optimizations", "/analytics"}) {
    EXPECT_EQ(call("GET", base + route, "", stranger.token).Error(), "not a team member") << route;
  }
  EXPECT_EQ(call("POST", base + "/digest/preview", "", stranger.token).Error(), "not a team member");
}

TEST_F(BudgetTest, Report) {
  const std::string team = budgetTeam("r");
  // Last month rose by 10, this month by 5: -50 percent.
  storeSnapshot(owner_, 0, month_.Add(std::chrono::hours(-30)));
  storeSnapshot(owner_, 10, month_.Add(std::chrono::hours(-2)));
  storeSnapshot(owner_, 10, month_.Add(std::chrono::hours(2)));
  storeSnapshot(owner_, 15, month_.Add(std::chrono::hours(20)));
  ASSERT_EQ(call("POST", "/api/team/metrics",
                 json{{"estimatedCostUsd", 15},
                      {"projectCosts",
                       {{{"name", "=cmd|' /C calc'!A0"}, {"cost", 2}, {"sessions", 1}, {"tokens", 1}},
                        {{"name", "a,b"}, {"cost", 1}, {"sessions", 1}, {"tokens", 1}}}}}
                     .dump(),
                 syncKey(owner_))
                .status,
            201);
  const std::string path = "/api/team/" + team + "/report";
  auto a = call("GET", path, "", mate_.token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["momChange"], -50);
  EXPECT_EQ(a.doc["topSavings"], 0);
  EXPECT_EQ(a.doc["topProjects"], (json{"=cmd|' /C calc'!A0", "a,b"}));
  EXPECT_EQ(a.doc["topSpenders"], json{owner_.email});
  EXPECT_TRUE(a.doc["topModels"].is_null());
  EXPECT_TRUE(call("GET", path + "?format=CSV", "", mate_.token).doc.is_object());

  auto w = call("GET", path + "?format=csv", "", mate_.token);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.HeaderValue("Content-Type"), "text/csv");
  EXPECT_EQ(w.HeaderValue("Content-Disposition"), "attachment; filename=pellomar-report.csv");
  const std::string csv = w.body;
  EXPECT_NE(csv.find("\nTotal Cost,15.00\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n'=cmd|' /C calc'!A0,2.00,1,1\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n\"a,b\",1.00,1,1\n"), std::string::npos) << csv;
  EXPECT_EQ(csv.find('\r'), std::string::npos);
}

// Only the first "format" value counts, decoded, in exact letter case.
TEST_F(BudgetTest, ReportAndDigestFormats) {
  const std::string team = budgetTeam("f");
  storeSnapshot(owner_, 1, month_.Add(std::chrono::hours(1)));
  const std::string report = "/api/team/" + team + "/report";
  struct ReportCase {
    std::string query;
    bool csv;
  };
  const std::vector<ReportCase> reports = {
      {"?format=csv", true},
      {"?format=%63sv", true},
      {"?format=csv&format=json", true},
      {"?format=json&format=csv", false},
      {"?format=CSV", false},
      {"?format=json", false},
      {"", false},
      {"?format=", false},
      {"?format", false},
      {"?format=csv%20", false},
      {"?format=text%2Fcsv", false},
      {"?Format=csv", false},
  };
  for (const auto& c : reports) {
    auto a = call("GET", report + c.query, "", mate_.token);
    EXPECT_EQ(a.status, 200) << c.query << ": " << a.body;
    EXPECT_EQ(a.HeaderValue("Content-Type"), c.csv ? "text/csv" : "application/json") << c.query;
    EXPECT_EQ(a.doc.is_object() && a.doc.contains("totalSpend"), !c.csv) << c.query;
  }

  const std::string preview = "/api/team/" + team + "/digest/preview";
  const auto data = call("POST", preview, "", mate_.token);
  ASSERT_EQ(data.status, 200) << data.body;
  ASSERT_TRUE(data.doc.is_object());
  const auto mail = call("POST", preview + "?format=email", "", mate_.token);
  const auto slack = call("POST", preview + "?format=slack", "", mate_.token);
  ASSERT_TRUE(mail.doc.is_object() && slack.doc.is_object());
  EXPECT_EQ(mail.doc.size(), 2u);
  EXPECT_TRUE(mail.doc.contains("subject") && mail.doc.contains("body"));
  EXPECT_TRUE(slack.doc.contains("text") && slack.doc.contains("blocks"));
  EXPECT_NE(data.body, mail.body);
  EXPECT_NE(data.body, slack.body);
  struct PreviewCase {
    std::string query;
    const Answer* like;
  };
  const std::vector<PreviewCase> previews = {
      {"?format=%65mail", &mail},
      {"?format=slack&format=email", &slack},
      {"?format=email&format=slack", &mail},
      {"?format=EMAIL", &data},
      {"?format=Slack", &data},
      {"?format=html", &data},
      {"?format=", &data},
      {"?format", &data},
      {"?format=email%20", &data},
      {"?format=email%00", &data},
      {"?format=json", &data},
      {"?formats=slack", &data},
  };
  for (const auto& c : previews) {
    auto a = call("POST", preview + c.query, "", mate_.token);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.HeaderValue("Content-Type"), "application/json") << c.query;
    EXPECT_EQ(a.body, c.like->body) << c.query;
  }
}

TEST_F(BudgetTest, WasteFromThirtyDays) {
  const std::string team = budgetTeam("w");
  const std::string path = "/api/team/" + team + "/waste";
  EXPECT_EQ(call("GET", path, "", mate_.token).body, "{\"alerts\":[],\"totalSavings\":0,\"membersAffected\":0}\n");
  const Instant now = clock_->Now();
  // Members of more than 30 days, so that the whole month is theirs.
  Sql("UPDATE team_members SET joined_at = $2 WHERE team_id = $1",
      db::pg::Params().Id(*db::TeamID::Parse(team)).Time(AddLocalDays(now, -40)));
  // The owner pushed on 3 days (5 snapshots), the newest with two providers.
  for (int back : {5, 5, 4, 2, 2}) storeSnapshot(owner_, 1, AddLocalDays(now, -back));
  storeSnapshot(owner_, 1, AddLocalDays(now, -40));  // outside the 30 days
  team::MetricsSnapshot newest;
  newest.EstimatedCostUSD = 60;
  newest.TotalSessions = 2;
  newest.ProviderUsage = std::vector<team::ProviderEntry>{{"claude", 1, 30}, {"cursor", 1, 30}};
  Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) VALUES ($1, 'dev', $2::jsonb, $3)",
      db::pg::Params()
          .Id(*db::UserID::Parse(owner_.id))
          .Text(*team::EncodeSnapshot(newest))
          .Time(AddLocalDays(now, -1)));
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), LocalDayBounds(AddLocalDays(now, -1), 1)));
  auto a = call("GET", path, "", mate_.token);
  ASSERT_EQ(a.status, 200) << a.body;
  std::set<std::string> emails;
  double savings = 0;
  for (const auto& alert : a.doc["alerts"]) {
    emails.insert(alert["memberEmail"]);
    savings += alert["monthlySavings"].get<double>();
  }
  EXPECT_EQ(a.doc["membersAffected"], emails.size());
  EXPECT_DOUBLE_EQ(a.doc["totalSavings"].get<double>(), savings);
  EXPECT_EQ(call("GET", path, "", signUp("nowaste@t.example").token).Error(), "not a team member");
}

// Every view answers the same from the day and device rows as from the
// snapshots alone, and the second time (its documents decoded already) as
// the first: two devices per member, gaps, ties at one instant, a fall, both
// daylight-saving changes inside the ranges and a member who joined 20 days
// ago.
TEST_F(BudgetTest, ViewsOverDayRowsMatchTheSnapshots) {
  const pellomar::testing::ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  // 20 March 2026, 15:00 there: 90 days back and the 90 before them hold 8
  // March and 1 November.
  clock_->Set(Instant::FromUnix(1774033200, 0, 0));
  const Instant now = clock_->Now();
  const std::string team = budgetTeam("rollup");
  auto late = signUp("late-rollup@t.example");
  const std::string code = call("POST", "/api/team/" + team + "/invites", "", owner_.token).doc["code"];
  ASSERT_EQ(call("POST", "/api/invite/" + code + "/accept", "", late.token).status, 200);
  Sql("UPDATE team_members SET joined_at = $2 WHERE team_id = $1",
      db::pg::Params().Id(*db::TeamID::Parse(team)).Time(AddLocalDays(now, -200)));
  Sql("UPDATE team_members SET joined_at = $2 WHERE user_id = $1",
      db::pg::Params().Id(*db::UserID::Parse(late.id)).Time(AddLocalDays(now, -20)));
  const auto seed = [&](const Account& a, const std::string& device, int days_back, int hour) {
    // Every five hours from the start, one push in nine missing, every
    // thirteenth pushed twice at its instant and every fiftieth a fall.
    Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
        "SELECT $1, $2::varchar, jsonb_build_object('estimatedCostUsd', CASE WHEN i % 50 = 0 THEN i * 0.1 ELSE i * "
        "0.37 END "
        "+ t * 0.01, 'totalSessions', i, 'providerUsage', jsonb_build_array(jsonb_build_object('provider', "
        "$2::varchar, "
        "'sessions', 1, 'cost', i * 0.2))), $3::timestamptz + i * interval '5 hours' "
        "FROM generate_series(0, $4) AS i, generate_series(0, 1) AS t WHERE i % 9 <> 4 AND (t = 0 OR i % 13 = 0)",
        db::pg::Params()
            .Id(*db::UserID::Parse(a.id))
            .Text(device)
            .Time(StartOfLocalDay(AddLocalDays(now, -days_back)).Add(std::chrono::hours(hour)))
            .Int(days_back * 24 / 5));
  };
  for (const auto& who : {owner_, mate_}) {
    seed(who, "laptop", 200, 1);
    seed(who, "desktop", 150, 3);
  }
  seed(late, "laptop", 20, 2);
  seed(late, "desktop", 19, 23);
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), LocalDayBounds(AddLocalDays(now, -201), 203)));

  const std::string base = "/api/team/" + team;
  std::vector<std::string> paths = {
      "/dashboard", "/analytics", "/optimizations",     "/costs", "/costs?range=7d", "/costs?range=90d",
      "/budget",    "/report",    "/report?format=csv", "/waste"};
  for (const auto& who : {owner_, mate_, late}) paths.push_back("/members/" + who.id + "/detail");
  const auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& path : paths) {
      auto a = call("GET", base + path, "", mate_.token);
      EXPECT_EQ(a.status, 200) << path << ": " << a.body;
      out.push_back(a.body);
    }
    return out;
  };
  const auto rolled = answers();
  const auto again = answers();
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(again[i], rolled[i]) << paths[i];
  // The day rows are what the views read: a changed row changes the trend.
  Sql("UPDATE metrics_snapshot_days SET last_cost = last_cost + 1000");
  EXPECT_NE(call("GET", base + "/costs?range=90d", "", mate_.token).body, rolled[5]);
  // Without the day and device rows, every figure comes from the snapshots.
  const auto dropRollups = [&] {
    Sql("DELETE FROM metrics_snapshot_days");
    Sql("DELETE FROM metrics_snapshot_devices");
  };
  dropRollups();
  const auto raw = answers();
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(rolled[i], raw[i]) << paths[i];
  // Days before the cut are dropped from both.
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), LocalDayBounds(AddLocalDays(now, -201), 203)));
  auto cut = FixedNowDB(AddLocalDays(now, -40).Add(std::chrono::hours(5)));
  ASSERT_TRUE(cut);
  ASSERT_OK(cut->CleanupOldSnapshots(ctx(), 100));
  const auto rolled_after = answers();
  dropRollups();
  const auto raw_after = answers();
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(rolled_after[i], raw_after[i]) << paths[i];
  EXPECT_NE(rolled_after[5], rolled[5]);
}

TEST_F(BudgetTest, SetBudgetBodies) {
  const std::string team = budgetTeam("s");
  struct Case {
    std::string name, body;
    int status;
    json thresholds;
  };
  const std::vector<Case> cases = {
      {"fractional threshold", R"({"monthlyBudget":100,"alertThresholds":[75.5]})", 400, nullptr},
      {"text amount", R"({"monthlyBudget":"100"})", 400, nullptr},
      {"not JSON", "budget", 400, nullptr},
      {"null thresholds", R"({"monthlyBudget":100,"alertThresholds":null})", 200, json{75, 90, 100}},
      {"no thresholds", R"({"monthlyBudget":100})", 200, json{75, 90, 100}},
      {"empty thresholds", R"({"monthlyBudget":100,"alertThresholds":[]})", 200, json::array()},
      {"too big for the column", R"({"monthlyBudget":1e12})", 500, nullptr},
  };
  for (const auto& c : cases) {
    auto a = call("PUT", "/api/team/" + team + "/budget", c.body, owner_.token);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.doc["alertThresholds"], c.thresholds) << c.name;
      EXPECT_EQ(a.doc["monthlyBudget"], 100) << c.name;
    }
  }
  EXPECT_EQ(call("PUT", "/api/team/" + team + "/budget", "{}", mate_.token).Error(), "not team owner");
}

TEST_F(BudgetTest, MonthToDateSpendAndItsFallback) {
  const std::string team = budgetTeam("g");
  // Only the two ends count: 10, 12, 11 is a rise of 1.
  storeSnapshot(owner_, 10, month_.Add(std::chrono::hours(1)));
  storeSnapshot(owner_, 12, month_.Add(std::chrono::hours(30)));
  storeSnapshot(owner_, 11, month_.Add(std::chrono::hours(50)));
  storeSnapshot(mate_, 4, month_.Add(std::chrono::hours(5)));  // one snapshot: nothing
  auto a = call("GET", "/api/team/" + team + "/budget", "", mate_.token);
  ASSERT_EQ(a.status, 200) << a.body;
  const int days = DaysInLocalMonth(clock_->Now());
  EXPECT_EQ(a.doc["currentSpend"], 1);
  EXPECT_DOUBLE_EQ(a.doc["pellomar"].get<double>(), 1.0 / 15);
  EXPECT_EQ(a.doc["daysRemaining"], days - 15);
  EXPECT_DOUBLE_EQ(a.doc["projectedEnd"].get<double>(), 1.0 / 15 * days);
  EXPECT_EQ(a.doc["perMemberSpend"], (json{{owner_.email, 1}}));
  EXPECT_EQ(a.doc["budgetUsedPct"], 1);
  EXPECT_EQ(a.doc["budget"]["monthlyBudget"], 100);

  // No snapshot this month: the members' lifetime costs, and no budget.
  auto other = signUp("fallback@t.example");
  const std::string quiet = makeTeam(other, "Quiet");
  storeSnapshot(other, 42, month_.Add(std::chrono::hours(-2)));
  auto q = call("GET", "/api/team/" + quiet + "/budget", "", other.token);
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_TRUE(q.doc["budget"].is_null());
  EXPECT_EQ(q.doc["currentSpend"], 42);
  EXPECT_EQ(q.doc["budgetUsedPct"], 0);
  EXPECT_EQ(call("GET", "/api/team/" + quiet + "/budget", "", owner_.token).Error(), "not a team member");
}

// Each machine pushes its own cumulative figures: a member's spend is the sum
// of each device's rise, and their current figures the sum of each device's
// newest snapshot, whichever machine pushed last.
TEST_F(BudgetTest, MemberWithTwoDevices) {
  const std::string team = budgetTeam("two");
  const auto doc = [](const std::string& device, double cost, std::int64_t sessions, double web) {
    team::MetricsSnapshot s;
    s.DeviceID = device;
    s.EstimatedCostUSD = cost;
    s.TotalSessions = sessions;
    s.TotalMessages = 10 * sessions;
    s.ProjectCosts = std::vector<team::ProjectCostEntry>{{"web", sessions, web, 100}};
    return s;
  };
  const auto at = [&](int hours) { return month_.Add(std::chrono::hours(hours)); };
  storeDoc(owner_, doc("laptop", 0, 1, 0), at(1));
  storeDoc(owner_, doc("laptop", 40.81, 7, 30), at(30));
  // The second machine has done less: its totals are smaller.
  storeDoc(owner_, doc("desktop", 2, 2, 2), at(40));
  storeDoc(owner_, doc("desktop", 2.5, 3, 2.5), at(50));
  storeDoc(mate_, doc("", 1, 1, 1), at(2));  // pushed before devices had ids
  storeDoc(mate_, doc("", 4, 2, 4), at(45));
  const std::string base = "/api/team/" + team;

  auto budget = call("GET", base + "/budget", "", mate_.token);
  ASSERT_EQ(budget.status, 200) << budget.body;
  EXPECT_DOUBLE_EQ(budget.doc["currentSpend"].get<double>(), 40.81 + 0.5 + 3);
  EXPECT_DOUBLE_EQ(budget.doc["perMemberSpend"][owner_.email].get<double>(), 40.81 + 0.5);
  EXPECT_EQ(budget.doc["perMemberSpend"][mate_.email], 3);

  auto costs = call("GET", base + "/costs", "", mate_.token);
  ASSERT_EQ(costs.status, 200) << costs.body;
  EXPECT_DOUBLE_EQ(costs.doc["totalCost"].get<double>(), 40.81 + 0.5 + 3);
  double owner_series = 0;
  for (const auto& p : costs.doc["points"]) owner_series += p["byMember"].value(owner_.email, 0.0);
  EXPECT_DOUBLE_EQ(owner_series, 40.81 + 0.5);

  auto dash = call("GET", base + "/dashboard", "", mate_.token);
  ASSERT_EQ(dash.status, 200) << dash.body;
  ASSERT_EQ(dash.doc["members"].size(), 2u);
  EXPECT_EQ(dash.doc["members"][0]["email"], owner_.email);
  EXPECT_DOUBLE_EQ(dash.doc["members"][0]["totalCost"].get<double>(), 40.81 + 2.5);
  EXPECT_EQ(dash.doc["members"][0]["totalSessions"], 7 + 3);
  EXPECT_EQ(ParseRFC3339(dash.doc["members"][0]["lastSync"].get<std::string>()), at(50)) << "the newest device's";
  EXPECT_DOUBLE_EQ(dash.doc["totalCost"].get<double>(), 40.81 + 2.5 + 4);
  EXPECT_EQ(dash.doc["totalSessions"], 7 + 3 + 2);

  auto a = call("GET", base + "/analytics", "", mate_.token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["memberCount"], 2) << "devices are not members";
  EXPECT_DOUBLE_EQ(a.doc["totalCost"].get<double>(), 40.81 + 2.5 + 4);
  EXPECT_EQ(a.doc["totalSessions"], 12);
  EXPECT_EQ(a.doc["totalMessages"], 120);
  EXPECT_EQ(a.doc["costByMember"][0]["email"], owner_.email);
  EXPECT_DOUBLE_EQ(a.doc["costByMember"][0]["cost"].get<double>(), 40.81 + 2.5);
  EXPECT_EQ(a.doc["costByMember"][0]["sessions"], 10);
  ASSERT_EQ(a.doc["costByProject"].size(), 1u);
  EXPECT_DOUBLE_EQ(a.doc["costByProject"][0]["cost"].get<double>(), 30 + 2.5 + 4);
  EXPECT_EQ(a.doc["costByProject"][0]["tokens"], 300);
  EXPECT_EQ(a.doc["costByProject"][0]["members"], 2);

  auto d = call("GET", base + "/members/" + owner_.id + "/detail", "", mate_.token);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_DOUBLE_EQ(d.doc["cost"].get<double>(), 40.81 + 2.5);
  EXPECT_EQ(d.doc["sessions"], 10);
  EXPECT_EQ(d.doc["messages"], 100);
  EXPECT_DOUBLE_EQ(d.doc["costPerMessage"].get<double>(), (40.81 + 2.5) / 100);
  ASSERT_EQ(d.doc["projectCosts"].size(), 1u);
  EXPECT_DOUBLE_EQ(d.doc["projectCosts"][0]["cost"].get<double>(), 32.5);
  double history = 0;
  for (const auto& p : d.doc["costHistory"]) history += p["totalCost"].get<double>();
  EXPECT_DOUBLE_EQ(history, 40.81 + 0.5);

  auto report = call("GET", base + "/report", "", mate_.token);
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_DOUBLE_EQ(report.doc["totalSpend"].get<double>(), 40.81 + 2.5 + 4);
  EXPECT_EQ(report.doc["totalSessions"], 12);

  // The month's spend reaches the first threshold only with both devices.
  Sql("UPDATE team_budgets SET monthly_budget = 58 WHERE team_id = $1", db::pg::Params().Id(*db::TeamID::Parse(team)));
  webhook_->Push({200, {}, "ok"});
  check();
  EXPECT_EQ(delivered(), std::vector<std::string>{"Budget Alert: Core has reached 76% of its $58 monthly budget "
                                                  "($44.31 spent). Threshold: 75%."});
}

// Every JSON number of a document, with its path.
void collectNumbers(const json& v, const std::string& path, std::vector<std::pair<std::string, json>>& out) {
  if (v.is_number()) out.emplace_back(path, v);
  if (v.is_object()) {
    for (const auto& [k, x] : v.items()) collectNumbers(x, path + "." + k, out);
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) collectNumbers(v[i], path + "[" + std::to_string(i) + "]", out);
  }
}

// Members push what they like: counts at the 64-bit limit and costs at the
// edge of a double must leave every team view answering finite figures.
TEST_F(BudgetTest, HugeFiguresKeepEveryViewFinite) {
  const std::string team = budgetTeam("huge");
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto huge = [&](const std::string& device, double cost) {
    team::MetricsSnapshot s;
    s.DeviceID = device;
    s.TotalSessions = s.TotalMessages = s.TotalInput = s.TotalOutput = s.TotalCache = kMax;
    s.EstimatedCostUSD = s.ProjectedMonthlyUSD = cost;
    s.CacheHitRate = 0.1;
    s.AvgSessionDepth = 1e308;
    s.ProjectCosts = std::vector<team::ProjectCostEntry>{{"web", kMax, cost, kMax}, {"web", kMax, cost, kMax}};
    s.ModelUsage = std::vector<team::ModelUsageEntry>{{"claude-opus-4-6", kMax, kMax, cost},
                                                      {"claude-3-5-opus-20250131", kMax, kMax, cost}};
    s.ToolUsage = std::vector<team::ToolUsageEntry>{{"Read", kMax}, {"Read", kMax}};
    s.ProviderUsage = std::vector<team::ProviderEntry>{{"claude", kMax, cost}, {"cursor", kMax, cost}};
    return s;
  };
  const auto at = [&](int hours) { return month_.Add(std::chrono::hours(hours)); };
  for (const auto* who : {&owner_, &mate_}) {
    for (const std::string device : {"a", "b"}) {
      storeDoc(*who, huge(device, 0), at(1));
      storeDoc(*who, huge(device, 1e308), at(30));
    }
  }
  // The same through the push route.
  for (const auto* who : {&owner_, &mate_}) {
    auto pushed =
        call("POST", "/api/team/metrics", *team::EncodeSnapshot(huge("c", 1.7976931348623157e308)), syncKey(*who));
    ASSERT_EQ(pushed.status, 201) << pushed.body;
  }
  const std::string base = "/api/team/" + team;
  const std::vector<std::pair<std::string, std::string>> views = {
      {"GET", "/dashboard"},
      {"GET", "/analytics"},
      {"GET", "/optimizations"},
      {"GET", "/costs"},
      {"GET", "/costs?range=90d"},
      {"GET", "/members/" + owner_.id + "/detail"},
      {"GET", "/budget"},
      {"GET", "/report"},
      {"GET", "/waste"},
      {"POST", "/digest/preview"},
      {"POST", "/digest/preview?format=email"},
      {"POST", "/digest/preview?format=slack"},
  };
  for (const auto& [method, view] : views) {
    auto a = call(method, base + view, "", mate_.token);
    ASSERT_EQ(a.status, 200) << view << ": " << a.body;
    std::vector<std::pair<std::string, json>> numbers;
    collectNumbers(a.doc, "", numbers);
    // The e-mail and Slack previews carry their figures as text only.
    if (view.find("format=") == std::string::npos) {
      EXPECT_FALSE(numbers.empty()) << view;
    }
    for (const auto& [path, n] : numbers) {
      if (n.is_number_float()) {
        EXPECT_TRUE(std::isfinite(n.get<double>())) << view << path;
        EXPECT_GE(n.get<double>(), 0) << view << path;
      } else if (n.is_number_integer() && !n.is_number_unsigned()) {
        EXPECT_GE(n.get<std::int64_t>(), 0) << view << path;
      }
    }
    // Printed figures: "$inf", "inf%" and the like.
    for (const char* word : {"$inf", "$-inf", "$nan", "inf%", "nan%", "(inf", "(nan", "inf x", "infx"}) {
      EXPECT_EQ(a.body.find(word), std::string::npos) << view << " holds " << word << ": " << a.body;
    }
  }
  auto analytics = call("GET", base + "/analytics", "", mate_.token);
  EXPECT_EQ(analytics.doc["totalSessions"], kMax) << "a sum stops at the limit";
  EXPECT_EQ(analytics.doc["toolUsage"][0]["count"], kMax);
  auto csv = call("GET", base + "/report?format=csv", "", mate_.token);
  ASSERT_EQ(csv.status, 200);
  EXPECT_NE(csv.body.find("\nTotal Sessions,9223372036854775807\n"), std::string::npos) << csv.body;
  EXPECT_EQ(csv.body.find("inf"), std::string::npos) << csv.body;
  EXPECT_EQ(csv.body.find(",-"), std::string::npos) << csv.body;
}

TEST_F(TeamTest, AlertRulesAndTheirSecrets) {
  auto owner = signUp("owner7@t.example");
  auto mia = signUp("mia7@t.example");
  const std::string team = makeTeam(owner);
  const std::string code = call("POST", "/api/team/" + team + "/invites", "", owner.token).doc["code"];
  ASSERT_EQ(call("POST", "/api/invite/" + code + "/accept", "", mia.token).status, 200);
  const std::string alerts = "/api/team/" + team + "/alerts";
  EXPECT_EQ(call("GET", alerts, "", mia.token).body, "[]\n");

  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"config absent", R"({"alertType":"budget_threshold","channel":"email"})", 201, ""},
      {"config null", R"({"alertType":"budget_threshold","channel":"sms","config":null})", 201, ""},
      {"config an array", R"({"alertType":"budget_threshold","channel":"email","config":[]})", 400,
       "invalid request body"},
      {"enabled as text", R"({"alertType":"x","channel":"email","enabled":"yes"})", 400, "invalid request body"},
      {"no channel", R"({"alertType":"budget_threshold"})", 400, "alertType and channel are required"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", alerts, c.body, owner.token);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.Error(), c.error) << c.name;
    if (c.status == 201) {
      EXPECT_EQ(a.doc["config"], json::object()) << c.name;
      EXPECT_EQ(a.doc["enabled"], false) << c.name;
    }
  }
  const json secret = {{"url", "https://hooks.example:8443/services/T000/B000/XXXX?token=s3cret"},
                       {"headers", {{"Authorization", "Bearer s3cret"}, {"X-Key", "k"}}}};
  auto made = call(
      "POST", alerts,
      json{{"alertType", "budget_threshold"}, {"channel", "webhook"}, {"config", secret}, {"enabled", true}}.dump(),
      owner.token);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(call("POST", alerts, made.body, mia.token).Error(), "not team owner");

  const auto find = [&](const json& list) {
    for (const auto& a : list) {
      if (a["id"] == made.doc["id"]) return a;
    }
    return json();
  };
  EXPECT_EQ(find(call("GET", alerts, "", owner.token).doc)["config"], secret);
  auto masked = find(call("GET", alerts, "", mia.token).doc);
  EXPECT_EQ(masked["config"]["url"], "https://hooks.example/***");
  EXPECT_EQ(masked["config"]["headers"], (json{{"Authorization", "***"}, {"X-Key", "***"}}));
  EXPECT_EQ(masked["channel"], "webhook");

  const std::string id = made.doc["id"];
  EXPECT_EQ(call("PUT", alerts + "/" + id, R"({"alertType":"budget_threshold","channel":"webhook"})", owner.token).body,
            "{\"status\":\"updated\"}\n");
  auto updated = find(call("GET", alerts, "", owner.token).doc);
  EXPECT_EQ(updated["enabled"], false);
  EXPECT_EQ(updated["config"], json::object());
  EXPECT_EQ(call("PUT", alerts + "/nope", "{}", owner.token).Error(), "invalid alert ID");
  EXPECT_EQ(call("DELETE", alerts + "/00000000-0000-0000-0000-000000000007", "", owner.token).Error(),
            "alert not found");
  EXPECT_EQ(call("DELETE", alerts + "/" + id, "", owner.token).status, 200);
}

TEST_F(TeamTest, AlertBodiesNestOnlySoDeep) {
  auto owner = signUp("deep@t.example");
  const std::string alerts = "/api/team/" + makeTeam(owner) + "/alerts";
  // The body, its "config" and then `levels` arrays.
  const auto body = [](int levels) {
    return R"({"alertType":"budget_threshold","channel":"email","config":{"x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}}";
  };
  auto made = call("POST", alerts, body(62), owner.token);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string rule = alerts + "/" + made.doc["id"].get<std::string>();
  EXPECT_EQ(call("PUT", rule, body(62), owner.token).status, 200);
  json want = json::array();
  for (int i = 1; i < 62; ++i) want = json::array({want});
  auto listed = call("GET", alerts, "", owner.token);
  ASSERT_EQ(listed.doc.size(), 1u) << listed.body;
  EXPECT_EQ(listed.doc[0]["config"]["x"], want);

  for (const int levels : {63, 30000}) {
    EXPECT_EQ(call("POST", alerts, body(levels), owner.token).Error(), "invalid request body") << levels;
    EXPECT_EQ(call("PUT", rule, body(levels), owner.token).Error(), "invalid request body") << levels;
  }
  // The service is still there, and the rule is as it was.
  EXPECT_EQ(call("GET", alerts, "", owner.token).doc[0]["config"]["x"], want);
}

TEST_F(TeamTest, TestMessages) {
  auto owner = signUp("owner8@t.example");
  const std::string team = makeTeam(owner, "Say \"hi\"");
  const std::string alerts = "/api/team/" + team + "/alerts";
  const auto rule = [&](const std::string& channel, const json& config) {
    return call("POST", alerts,
                json{{"alertType", "budget_threshold"}, {"channel", channel}, {"config", config}}.dump(), owner.token)
        .doc["id"]
        .get<std::string>();
  };
  const std::string hook = rule("webhook", {{"url", webhook_->BaseURL() + "/t"}, {"headers", {{"X-Secret", "v"}}}});
  const std::string plain = rule("webhook", {{"url", "http://hooks.example/t"}});
  const std::string bare = rule("webhook", json::object());
  const std::string mail = rule("email", {{"recipients", {"a@t.example"}}});
  const std::string sms = rule("sms", json::object());

  webhook_->Push({204, {}, ""});
  auto sent = call("POST", alerts + "/" + hook + "/test", "", owner.token);
  EXPECT_EQ(sent.body, "{\"message\":\"Pellomar Test Alert\",\"status\":\"sent\"}\n");
  ASSERT_EQ(webhook_->Requests().size(), 1u);
  const auto seen = webhook_->Requests()[0];
  const json want = {{"icon_emoji", ":chart_with_upwards_trend:"},
                     {"text",
                      "[Pellomar Test] This is a test alert for team \"Say \\\"hi\\\"\". If you see this, your "
                      "alert is configured correctly."},
                     {"username", "Pellomar"}};
  EXPECT_EQ(seen.body, want.dump());
  EXPECT_EQ(seen.HeaderValue("X-Secret"), "") << "the test sends no rule headers";

  webhook_->Push({404, {}, ""});
  struct Case {
    std::string id;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {hook, 502, "webhook returned status 404"}, {plain, 400, "webhook URL must use https"},
      {bare, 400, "webhook URL not configured"},  {mail, 400, "email not configured on server"},
      {sms, 400, "unknown channel: sms"},         {"00000000-0000-0000-0000-000000000008", 404, "alert not found"},
      {"nope", 400, "invalid alert ID"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", alerts + "/" + c.id + "/test", "", owner.token);
    EXPECT_EQ(a.status, c.status) << c.error << ": " << a.body;
    EXPECT_EQ(a.Error(), c.error);
  }

  // The production guard refuses the loopback address.
  TeamHandler guarded(
      TeamDeps{&db(), clock_, std::make_shared<CloudSettings>(), nullptr, false, notify::SafeWebhookClient()});
  http::ServerRequest r;
  r.method = "POST";
  r.ctx = Context::Background();
  SetClaims(r, Claims{*db::UserID::Parse(owner.id), owner.email});
  r.SetPathValue("teamId", team);
  r.SetPathValue("alertId", hook);
  http::ResponseWriter w;
  guarded.TestAlert(w, r);
  EXPECT_EQ(w.Status(), 502);
  EXPECT_EQ(w.BodyText(), "{\"error\":\"webhook request failed\"}\n");
  EXPECT_EQ(webhook_->Requests().size(), 2u);
}

// Test deliveries wait on the team's own webhook: two of a team at a time,
// the third refused at once, another team's untouched.
TEST_F(TeamTest, TwoTestDeliveriesInFlightPerTeam) {
  const auto testRoute = [&](const Account& owner) {
    const std::string alerts = "/api/team/" + makeTeam(owner) + "/alerts";
    auto made = call("POST", alerts,
                     json{{"alertType", "budget_threshold"},
                          {"channel", "webhook"},
                          {"config", {{"url", webhook_->BaseURL() + "/t"}}}}
                         .dump(),
                     owner.token);
    EXPECT_EQ(made.status, 201) << made.body;
    return alerts + "/" + made.doc.value("id", "") + "/test";
  };
  const Account ann = signUp("slowtest@t.example");
  const Account bob = signUp("fasttest@t.example");
  const std::string slow = testRoute(ann);
  const std::string fast = testRoute(bob);

  webhook_->Push({.held = true});
  webhook_->Push({.held = true});
  std::vector<Answer> held(2);
  {
    std::vector<std::jthread> waiting;
    for (auto& a : held) waiting.emplace_back([&] { a = call("POST", slow, "", ann.token); });
    ASSERT_TRUE(webhook_->WaitForRequests(2, std::chrono::seconds(60)));
    auto third = call("POST", slow, "", ann.token);
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(third.body, "{\"error\":\"too many test deliveries in flight\"}\n");
    EXPECT_EQ(webhook_->Requests().size(), 2u) << "the refused one reached the webhook";
    webhook_->Push({200, {}, "ok"});
    EXPECT_EQ(call("POST", fast, "", bob.token).status, 200) << "another team waits for nobody";
    webhook_->Release();
  }
  for (const auto& a : held) EXPECT_EQ(a.status, 200) << a.body;
  webhook_->Push({200, {}, "ok"});
  EXPECT_EQ(call("POST", slow, "", ann.token).status, 200) << "the slots came back";
}

// Every id in every team route, each in forms that are not a UUID: 400 with
// the position's message, before any body is read.
TEST_F(TeamTest, NonUuidIdsInEveryPosition) {
  auto owner = signUp("ids@t.example");
  const std::string team = makeTeam(owner);
  syncKey(owner);
  const std::string key = call("GET", "/api/sync/keys", "", owner.token).doc[0]["id"];
  auto alert = call("POST", "/api/team/" + team + "/alerts",
                    R"({"alertType":"budget_threshold","channel":"webhook","config":{}})", owner.token);
  ASSERT_EQ(alert.status, 201) << alert.body;
  const std::string rule = alert.doc["id"];
  struct Route {
    std::string method, path;  // {t} team, {u} user, {a} alert, {k} key
  };
  const std::vector<Route> routes = {
      {"POST", "/invite"},
      {"GET", "/dashboard"},
      {"GET", "/optimizations"},
      {"POST", "/invites"},
      {"GET", "/invites"},
      {"GET", "/analytics"},
      {"GET", "/costs"},
      {"GET", "/members/{u}/detail"},
      {"GET", "/budget"},
      {"PUT", "/budget"},
      {"GET", "/report"},
      {"GET", "/project-budgets"},
      {"PUT", "/project-budgets"},
      {"DELETE", "/project-budgets/web"},
      {"GET", "/alerts"},
      {"POST", "/alerts"},
      {"PUT", "/alerts/{a}"},
      {"DELETE", "/alerts/{a}"},
      {"POST", "/alerts/{a}/test"},
      {"GET", "/waste"},
      {"POST", "/digest/preview"},
      {"GET", "/keys"},
      {"DELETE", "/keys/{k}"},
  };
  const std::vector<std::string> bad = {
      "nope",
      "0123456789abcdef0123456789abcdef",               // no hyphens
      "%7B01234567-89ab-cdef-0123-456789abcdef%7D",     // braces
      "urn:uuid:01234567-89ab-cdef-0123-456789abcdef",  // URN form
      "01234567-89ab-cdef-0123-456789abcdeg",           // not hex
      "01234567-89ab-cdef-0123-456789abcdef0",          // one too many
      "01234567_89ab_cdef_0123_456789abcdef",
  };
  const auto fill = [](std::string path, const std::map<char, std::string>& ids) {
    for (const auto& [slot, id] : ids) {
      const std::string mark = std::string("{") + slot + "}";
      for (auto at = path.find(mark); at != std::string::npos; at = path.find(mark)) path.replace(at, mark.size(), id);
    }
    return path;
  };
  const std::map<char, std::string> good = {{'u', owner.id}, {'a', rule}, {'k', key}};
  const std::map<char, std::string> errors = {
      {'t', "invalid team ID"}, {'u', "invalid user ID"}, {'a', "invalid alert ID"}, {'k', "invalid key ID"}};
  for (const auto& route : routes) {
    for (const auto& [slot, error] : errors) {
      if (slot != 't' && route.path.find(std::string("{") + slot + "}") == std::string::npos) continue;
      for (const auto& id : bad) {
        auto ids = good;
        ids[slot] = id;
        const std::string target = "/api/team/" + (slot == 't' ? id : team) + fill(route.path, ids);
        auto a = call(route.method, target, "{}", owner.token);
        EXPECT_EQ(a.status, 400) << route.method << " " << target << ": " << a.body;
        EXPECT_EQ(a.Error(), error) << route.method << " " << target;
      }
    }
  }
}

// The whole flow on the socket: accounts, a team, an invite by e-mail and a
// link, pushes with sync keys, then every view once.
TEST_F(TeamTest, EndToEnd) {
  auto owner = signUp("e2e-owner@t.example");
  auto ann = signUp("e2e-ann@t.example");
  auto bob = signUp("e2e-bob@t.example");
  const std::string team = makeTeam(owner, "Flow");
  const std::string base = "/api/team/" + team;

  auto invite = call("POST", base + "/invite", json{{"email", ann.email}}.dump(), owner.token);
  ASSERT_EQ(invite.status, 200) << invite.body;
  EXPECT_FALSE(isMember(team, ann.id)) << "pending until accepted";
  ASSERT_EQ(call("POST", "/api/invite/" + invite.doc["code"].get<std::string>() + "/accept", "", ann.token).status,
            200);
  auto link = call("POST", base + "/invites", R"({"maxUses":2})", owner.token);
  ASSERT_EQ(link.status, 201) << link.body;
  const std::string code = link.doc["code"];
  EXPECT_EQ(call("GET", "/api/invite/" + code + "/info", "").doc["teamName"], "Flow");
  ASSERT_EQ(call("POST", "/api/invite/" + code + "/accept", "", bob.token).status, 200);
  EXPECT_TRUE(isMember(team, ann.id) && isMember(team, bob.id));

  // Each member pushes twice, the cost rising by 1, 2 and 3.
  int step = 0;
  for (const auto* who : {&owner, &ann, &bob}) {
    const std::string key = syncKey(*who);
    ++step;
    for (double cost : {10.0, 10.0 + step}) {
      const json doc = {{"deviceId", "laptop"},
                        {"estimatedCostUsd", cost},
                        {"totalSessions", 3},
                        {"totalMessages", 30},
                        {"cacheHitRate", 0.5},
                        {"projectCosts", {{{"name", "web"}, {"cost", cost}, {"sessions", 3}, {"tokens", 100}}}},
                        {"providerUsage", {{{"provider", "claude"}, {"cost", cost}, {"sessions", 3}}}}};
      ASSERT_EQ(call("POST", "/api/team/metrics", doc.dump(), key).status, 201);
    }
  }
  clock_->Set(DbNow());

  auto dash = call("GET", base + "/dashboard", "", ann.token);
  ASSERT_EQ(dash.status, 200) << dash.body;
  EXPECT_EQ(dash.doc["members"].size(), 3u);
  EXPECT_EQ(dash.doc["totalCost"], 11 + 12 + 13);
  auto analytics = call("GET", base + "/analytics", "", ann.token);
  EXPECT_EQ(analytics.doc["memberCount"], 3);
  EXPECT_EQ(analytics.doc["costByProject"][0]["members"], 3);
  auto costs = call("GET", base + "/costs", "", ann.token);
  ASSERT_EQ(costs.status, 200) << costs.body;
  EXPECT_EQ(costs.doc["totalCost"], 1 + 2 + 3);
  auto detail = call("GET", base + "/members/" + bob.id + "/detail", "", ann.token);
  EXPECT_EQ(detail.doc["cost"], 13);
  EXPECT_EQ(detail.doc["costPerMessage"], 13.0 / 30);
  auto budget = call("GET", base + "/budget", "", ann.token);
  EXPECT_EQ(budget.doc["currentSpend"], 6);
  EXPECT_EQ(budget.doc["perMemberSpend"][bob.email], 3);
  auto report = call("GET", base + "/report", "", ann.token);
  EXPECT_EQ(report.doc["totalSpend"], 36);
  EXPECT_EQ(report.doc["topSpenders"][0], bob.email);
  auto csv = call("GET", base + "/report?format=csv", "", ann.token);
  for (const std::string& row :
       std::vector<std::string>{"\nActive Members,3\n", "\n" + bob.email + ",13.00,3,30\n", "\nweb,36.00,9,3\n"}) {
    EXPECT_NE(csv.body.find(row), std::string::npos) << row << " in " << csv.body;
  }
  auto waste = call("GET", base + "/waste", "", ann.token);
  ASSERT_EQ(waste.status, 200) << waste.body;
  EXPECT_TRUE(waste.doc["alerts"].is_array());
  EXPECT_EQ(call("GET", base + "/keys", "", ann.token).doc.size(), 3u);
  EXPECT_EQ(call("GET", base + "/invites", "", ann.token).doc.size(), 2u);
  for (const std::string view : {"/optimizations", "/project-budgets", "/alerts"}) {
    EXPECT_EQ(call("GET", base + view, "", ann.token).status, 200) << view;
  }
  EXPECT_EQ(call("POST", base + "/digest/preview", "", ann.token).status, 200);
  EXPECT_EQ(call("GET", "/api/teams", "", bob.token).doc[0]["id"], team);
}

TEST_F(TeamTest, ProjectBudgets) {
  auto owner = signUp("owner9@t.example");
  const std::string team = makeTeam(owner);
  const std::string path = "/api/team/" + team + "/project-budgets";
  EXPECT_EQ(call("GET", path, "", owner.token).body, "[]\n");
  EXPECT_EQ(call("PUT", path, R"({"projectName":"a/b,c","monthlyCap":10})", owner.token).status, 200);
  EXPECT_EQ(call("PUT", path, R"({"projectName":"a/b,c","dailyCap":2,"alertThresholds":[]})", owner.token).status, 200);
  EXPECT_EQ(call("PUT", path, R"({"projectName":""})", owner.token).Error(), "projectName is required");
  EXPECT_EQ(call("PUT", path, R"({"projectName":"x","alertThresholds":[1.5]})", owner.token).Error(),
            "invalid request body");
  auto list = call("GET", path, "", owner.token);
  ASSERT_EQ(list.doc.size(), 1u);
  EXPECT_TRUE(list.doc[0]["monthlyCap"].is_null());
  EXPECT_EQ(list.doc[0]["dailyCap"], 2);
  EXPECT_EQ(list.doc[0]["alertThresholds"], json::array());
  EXPECT_EQ(call("DELETE", path + "/a%2Fb%2Cc", "", owner.token).body, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(call("DELETE", path + "/a%2Fb%2Cc", "", owner.token).Error(), "project budget not found");
}

}  // namespace
}  // namespace pellomar::api::cloud
