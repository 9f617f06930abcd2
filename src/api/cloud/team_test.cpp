// Teams, invites and team keys (team.cpp), and the route table's ids end to end,
// through the real route table on the real PostgreSQL store.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/cloud/testing/team.h"

namespace pellomar::api::cloud {
namespace {

using nlohmann::json;
using testing::TeamTest;

// The bodies run in order against one owner and only one of them makes a team, so the list read at
// the end must hold exactly one. A wrong type for the name is refused as a bad body, while an
// empty or absent name gets the message about the name.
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
  // The list spells the field owner_id where the create answer above spells it ownerId; clients
  // read both, so neither can be renamed alone.
  auto list = call("GET", "/api/teams", "", owner.token);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.doc.size(), 1u);
  EXPECT_EQ(list.doc[0]["owner_id"], owner.id);
  // A user without teams gets JSON null rather than an empty array. The raw text is compared, so
  // the closing newline counts too.
  EXPECT_EQ(call("GET", "/api/teams", "", loner.token).body, "null\n");
}

TEST_F(TeamTest, InviteByEmailIsPendingUntilAccepted) {
  auto owner = signUp("owner1@t.example");
  auto bob = signUp("bob1@t.example");
  auto eve = signUp("eve1@t.example");
  const std::string team = makeTeam(owner);

  // Bob is not yet in the team, and the body is a good one, so the refusal can only come from the
  // owner check.
  EXPECT_EQ(call("POST", "/api/team/" + team + "/invite", json{{"email", "bob1@t.example"}}.dump(), bob.token).Error(),
            "not team owner");
  EXPECT_EQ(call("POST", "/api/team/" + team + "/invite", "{", owner.token).Error(), "invalid request body");
  // An address without an account is answered with a plain 500 and a general message, which does
  // not tell the owner that the account is absent.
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
  // An e-mail invite is made for one use without being asked, and without an expiry the field is
  // left out of the listing instead of being null.
  EXPECT_EQ(listed.doc[0]["max_uses"], 1);
  EXPECT_FALSE(listed.doc[0].contains("expires_at"));

  // Bound to bob's address and to one use.
  EXPECT_EQ(call("POST", "/api/invite/" + code + "/accept", "", eve.token).Error(),
            "invite is restricted to a different email");
  auto joined = call("POST", "/api/invite/" + code + "/accept", "", bob.token);
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.doc["id"], team);
  EXPECT_TRUE(isMember(team, bob.id));
  // Bob is a member by now, yet the use limit is what answers him: being in the team does not turn
  // a second acceptance into a success.
  EXPECT_EQ(call("POST", "/api/invite/" + code + "/accept", "", bob.token).Error(), "invite has reached maximum uses");

  // A member already: 200 and nothing made.
  auto again = call("POST", "/api/team/" + team + "/invite", json{{"email", "bob1@t.example"}}.dump(), owner.token);
  EXPECT_EQ(again.status, 200);
  // The whole body is compared to show that no code or link is given out here, although the status
  // still reads "invited".
  EXPECT_EQ(again.body, R"({"email":"bob1@t.example","status":"invited"})"
                        "\n");
  // The used-up invite stays in the list, so a count of one shows that the call for an existing
  // member added nothing.
  EXPECT_EQ(call("GET", "/api/team/" + team + "/invites", "", owner.token).doc.size(), 1u);
}

// Creating a link needs no body at all, but a body that is sent has to be a JSON object with whole
// numbers inside the accepted range. Each refusal carries the same status and message, whatever
// the reason.
TEST_F(TeamTest, InviteLinkBodies) {
  auto owner = signUp("owner2@t.example");
  const std::string team = makeTeam(owner);
  struct Case {
    std::string name, body;
    bool too_large;
    int status;
  };
  // 3000000000 is above 2147483647, the largest signed 32-bit number. The huge expiry fits 64 bits
  // as days, but as microseconds it would be about 7.8e23, which does not, so the range has to be
  // checked before converting.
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
    // One byte above the limit is the smallest body that must be refused. It is built here from
    // the flag so that the table need not hold it, and c.name rather than the body labels a
    // failure.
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
  // Three rows expect 201: the absent body, the empty object and the one with every field. A
  // fourth invite here would mean that a refused body had been stored.
  EXPECT_EQ(call("GET", "/api/team/" + team + "/invites", "", owner.token).doc.size(), 3u);
}

// All three links are made before the clock moves, so the expiry counts from the starting time.
// The two links without expiresInDays remain usable after the day has passed.
TEST_F(TeamTest, AcceptRefusals) {
  auto owner = signUp("owner3@t.example");
  auto ann = signUp("ann3@t.example");
  const std::string team = makeTeam(owner);
  // Makes a link as the owner and returns its code. If the request is refused there is no code
  // string to convert, so the test stops here instead of going on with an empty code.
  const auto link = [&](const json& body) {
    return call("POST", "/api/team/" + team + "/invites", body.dump(), owner.token).doc["code"].get<std::string>();
  };
  const std::string expiring = link({{"expiresInDays", 1}});
  const std::string upper = link({{"email", "Ann3@t.example"}});
  const std::string two = link({{"maxUses", 2}});

  // The limit is inclusive: at exactly 24 hours the one-day invite is still accepted, and one
  // second later it is not. A change from "after" to "at or after" in the handler would fail on
  // the first of these two calls.
  clock_->Advance(std::chrono::hours(24));
  EXPECT_EQ(call("POST", "/api/invite/" + expiring + "/accept", "", ann.token).status, 200)
      << "the expiry itself passes";
  clock_->Advance(std::chrono::seconds(1));
  // Ann joined through this same link a moment ago, and the expiry is still what she is told.
  EXPECT_EQ(call("POST", "/api/invite/" + expiring + "/accept", "", ann.token).Error(), "invite has expired");
  // The info route needs no token and goes on answering for an expired invite; only acceptance is
  // refused.
  EXPECT_EQ(call("GET", "/api/invite/" + expiring + "/info").status, 200);
  // The invite was written for Ann3 and the account is ann3. Addresses are compared with their
  // case, so these two do not match.
  EXPECT_EQ(call("POST", "/api/invite/" + upper + "/accept", "", ann.token).Error(),
            "invite is restricted to a different email");
  EXPECT_EQ(call("POST", "/api/invite/nosuchcode/accept", "", ann.token).Error(), "invite not found");
  // The same unknown code as above, now without a token. The header is checked before the code is
  // looked up, so a caller who is not signed in cannot learn whether a code exists.
  EXPECT_EQ(call("POST", "/api/invite/nosuchcode/accept").Error(), "missing or invalid authorization header");
  auto info = call("GET", "/api/invite/nosuchcode/info");
  EXPECT_EQ(info.status, 404);
  EXPECT_EQ(info.Error(), "invite not found");

  // The owner's own acceptance takes a use and leaves the owner admin.
  EXPECT_EQ(call("POST", "/api/invite/" + two + "/accept", "", owner.token).status, 200);
  auto teams = call("GET", "/api/teams", "", owner.token);
  EXPECT_EQ(teams.doc[0]["owner_id"], owner.id);
  // The role is read straight from the table. The query filters on the user alone, which is enough
  // because this owner belongs to a single team and so has one row.
  auto role = db().GetPool().Exec(ctx(), "SELECT role FROM team_members WHERE user_id = $1",
                                  db::pg::Params().Id(*db::UserID::Parse(owner.id)));
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(role->Text(0, 0), "admin");
  const auto uses = call("GET", "/api/team/" + team + "/invites", "", owner.token).doc;
  // The list holds three invites, so the wanted one is picked by its code and not by its position.
  for (const auto& v : uses) {
    if (v["code"] == two) {
      EXPECT_EQ(v["uses"], 1);
    }
  }
}

// Counting a use and adding the member must succeed or fail together. With a limit of one, a use
// lost to a failed join would lock out the next person.
TEST_F(TeamTest, AFailedJoinTakesNoUse) {
  auto owner = signUp("owner-gone@t.example");
  auto gone = signUp("gone@t.example");
  auto ann = signUp("ann-gone@t.example");
  const std::string team = makeTeam(owner);
  const std::string code =
      call("POST", "/api/team/" + team + "/invites", json{{"maxUses", 1}}.dump(), owner.token).doc["code"];
  // The account is deleted; its token is still signed and unexpired.
  Sql("DELETE FROM users WHERE id = $1", db::pg::Params().Id(*db::UserID::Parse(gone.id)));
  // The token still passes the authorization check, so the request gets as far as the join and
  // fails there with a 500, not a 401.
  auto failed = call("POST", "/api/invite/" + code + "/accept", "", gone.token);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.Error(), "failed to join team");
  // The count is read from the store rather than through the API, to show that nothing of the
  // failed attempt was kept.
  EXPECT_EQ(db().GetTeamInviteByCode(ctx(), code)->Uses, 0);
  // The one use is still there for a real member.
  EXPECT_EQ(call("POST", "/api/invite/" + code + "/accept", "", ann.token).status, 200);
  EXPECT_EQ(db().GetTeamInviteByCode(ctx(), code)->Uses, 1);
  EXPECT_TRUE(isMember(team, ann.id));
}

// Ten users race for an invite with one use. If the limit were read first and the count raised in
// a later, separate step, several of them could pass the check before any use was recorded.
TEST_F(TeamTest, ConcurrentAcceptancesShareNoUse) {
  auto owner = signUp("owner4@t.example");
  const std::string team = makeTeam(owner);
  const std::string code =
      call("POST", "/api/team/" + team + "/invites", R"({"maxUses":1})", owner.token).doc["code"].get<std::string>();
  // The accounts are made before any thread starts, so the threads compete over the acceptance and
  // nothing else.
  std::vector<Account> joiners;
  joiners.reserve(10);
  for (int i = 0; i < 10; ++i) joiners.push_back(signUp("j" + std::to_string(i) + "@t.example"));
  std::atomic<int> ok{0}, used_up{0};
  {
    // The threads live in this inner block because a jthread joins when it is destroyed. At the
    // closing brace all requests have ended, and the counters can be read as final.
    std::vector<std::jthread> threads;
    threads.reserve(joiners.size());
    for (const auto& j : joiners) {
      // The token is copied into each thread, while the code and the counters are shared by
      // reference; they are declared outside the block and so outlive the threads.
      threads.emplace_back([&, token = j.token] {
        auto a = call("POST", "/api/invite/" + code + "/accept", "", token);
        if (a.status == 200) ++ok;
        // Only the expected refusal is counted. A loser that got a 500 or another message would
        // leave the sum below nine and fail the test.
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

// A team's key list shows the sync keys of its members, and only the owner may delete one through
// the team.
TEST_F(TeamTest, TeamKeysAndTheirGuards) {
  auto owner = signUp("owner5@t.example");
  auto mia = signUp("mia5@t.example");
  auto out = signUp("out5@t.example");
  const std::string team = makeTeam(owner);
  // A team without keys lists an empty array, unlike the list of teams, which is null when empty.
  EXPECT_EQ(call("GET", "/api/team/" + team + "/keys", "", owner.token).body, "[]\n");
  const std::string code = call("POST", "/api/team/" + team + "/invites", "", owner.token).doc["code"];
  ASSERT_EQ(call("POST", "/api/invite/" + code + "/accept", "", mia.token).status, 200);
  (void)syncKey(mia);
  (void)syncKey(out);
  auto keys = call("GET", "/api/team/" + team + "/keys", "", mia.token);
  // Mia and the outsider have both made a key, so a size of one proves that the list is narrowed
  // to members.
  ASSERT_EQ(keys.doc.size(), 1u);
  const std::string mia_key = keys.doc[0]["id"];
  EXPECT_FALSE(keys.doc[0].contains("key_hash"));
  // The outsider's key id is taken from their own list; the table needs a key that exists but
  // belongs to nobody in the team.
  const std::string out_key = call("GET", "/api/sync/keys", "", out.token).doc[0]["id"];

  struct Case {
    std::string who, team, key;
    int status;
    std::string error;
  };
  // The order matters: the last two rows send the same request, the first deletes the key and the
  // second no longer finds it. Mia's malformed key id gives 400 although she is not the owner, so
  // ids are parsed before the owner check. Her own key is refused to her as well, because this
  // route is the owner's.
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

// Every id in every team route, each in forms that are not a UUID: 400 with
// the position's message, before any body is read.
TEST_F(TeamTest, NonUuidIdsInEveryPosition) {
  auto owner = signUp("ids@t.example");
  const std::string team = makeTeam(owner);
  // A real key and, below, a real alert rule are made, so that the ids not under test are valid
  // and only the replaced one can cause the 400.
  syncKey(owner);
  const std::string key = call("GET", "/api/sync/keys", "", owner.token).doc[0]["id"];
  auto alert = call("POST", "/api/team/" + team + "/alerts",
                    R"({"alertType":"budget_threshold","channel":"webhook","config":{}})", owner.token);
  ASSERT_EQ(alert.status, 201) << alert.body;
  const std::string rule = alert.doc["id"];
  struct Route {
    std::string method, path;  // {t} team, {u} user, {a} alert, {k} key
  };
  // Paths are relative to the team, whose id is put in front later. A new team route belongs in
  // this list, or its id checks go untested.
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
  // Several of these are spellings that lenient UUID parsers accept, such as the one without
  // hyphens, the braces and the URN form. Only the plain hyphenated form may pass, so that an id
  // has one spelling.
  const std::vector<std::string> bad = {
      "nope",
      "0123456789abcdef0123456789abcdef",               // no hyphens
      "%7B01234567-89ab-cdef-0123-456789abcdef%7D",     // braces
      "urn:uuid:01234567-89ab-cdef-0123-456789abcdef",  // URN form
      "01234567-89ab-cdef-0123-456789abcdeg",           // not hex
      "01234567-89ab-cdef-0123-456789abcdef0",          // one too many
      "01234567_89ab_cdef_0123_456789abcdef",
  };
  // Puts the ids into the marks of a path: "/keys/{k}" becomes "/keys/" and the key's id. The
  // search starts over after each replacement and ends because no id contains a mark itself; the
  // braces in the bad list are percent-encoded.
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
      // The team id is tried on each route, the other ids only where the path has their mark. That
      // makes 23 + 1 + 3 + 1 = 28 positions, and with seven bad forms 196 requests.
      if (slot != 't' && route.path.find(std::string("{") + slot + "}") == std::string::npos) continue;
      for (const auto& id : bad) {
        auto ids = good;
        // One id is spoiled at a time, so the message shows which position was refused.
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
  // The order fixes the figures below: the owner goes from 10 to 11, ann from 10 to 12 and bob
  // from 10 to 13. The newest totals add up to 36 and the rises to 6, which lets the checks tell
  // the two kinds of sum apart.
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
  // The spending windows end just past the handlers' clock. It is moved to DbNow() after the
  // pushes, because a rise recorded later than the clock would fall outside them.
  clock_->Set(DbNow());

  auto dash = call("GET", base + "/dashboard", "", ann.token);
  ASSERT_EQ(dash.status, 200) << dash.body;
  EXPECT_EQ(dash.doc["members"].size(), 3u);
  // The dashboard adds each member's newest total, so the earlier push of 10 is replaced and not
  // added.
  EXPECT_EQ(dash.doc["totalCost"], 11 + 12 + 13);
  auto analytics = call("GET", base + "/analytics", "", ann.token);
  EXPECT_EQ(analytics.doc["memberCount"], 3);
  EXPECT_EQ(analytics.doc["costByProject"][0]["members"], 3);
  auto costs = call("GET", base + "/costs", "", ann.token);
  ASSERT_EQ(costs.status, 200) << costs.body;
  // Costs count only what was spent between pushes. A member's first push sets the starting point
  // and adds nothing, which leaves 6 and not 36.
  EXPECT_EQ(costs.doc["totalCost"], 1 + 2 + 3);
  auto detail = call("GET", base + "/members/" + bob.id + "/detail", "", ann.token);
  EXPECT_EQ(detail.doc["cost"], 13);
  // Both sides are the same division of doubles, 13 by 30, so exact equality holds.
  EXPECT_EQ(detail.doc["costPerMessage"], 13.0 / 30);
  auto budget = call("GET", base + "/budget", "", ann.token);
  // The budget follows the rises as the costs do: 6 for the team and 3 for bob.
  EXPECT_EQ(budget.doc["currentSpend"], 6);
  EXPECT_EQ(budget.doc["perMemberSpend"][bob.email], 3);
  auto report = call("GET", base + "/report", "", ann.token);
  // The report goes back to the newest totals, where bob leads with 13.
  EXPECT_EQ(report.doc["totalSpend"], 36);
  EXPECT_EQ(report.doc["topSpenders"][0], bob.email);
  auto csv = call("GET", base + "/report?format=csv", "", ann.token);
  // Each row is framed by newlines so that it has to match a whole line. The web project sums
  // three members with 12, 11 and 13 in cost and three sessions each, giving 36.00 and 9.
  for (const std::string& row :
       std::vector<std::string>{"\nActive Members,3\n", "\n" + bob.email + ",13.00,3,30\n", "\nweb,36.00,9,3\n"}) {
    EXPECT_NE(csv.body.find(row), std::string::npos) << row << " in " << csv.body;
  }
  auto waste = call("GET", base + "/waste", "", ann.token);
  ASSERT_EQ(waste.status, 200) << waste.body;
  // Only the shape is checked, since the alerts depend on the detector's own rules.
  EXPECT_TRUE(waste.doc["alerts"].is_array());
  EXPECT_EQ(call("GET", base + "/keys", "", ann.token).doc.size(), 3u);
  // The e-mail invite is used up and the link has one use left; the list shows both.
  EXPECT_EQ(call("GET", base + "/invites", "", ann.token).doc.size(), 2u);
  // Ann is a plain member, so these calls also show that the views do not require the owner.
  for (const std::string view : {"/optimizations", "/project-budgets", "/alerts"}) {
    EXPECT_EQ(call("GET", base + view, "", ann.token).status, 200) << view;
  }
  EXPECT_EQ(call("POST", base + "/digest/preview", "", ann.token).status, 200);
  EXPECT_EQ(call("GET", "/api/teams", "", bob.token).doc[0]["id"], team);
}

}  // namespace
}  // namespace pellomar::api::cloud
