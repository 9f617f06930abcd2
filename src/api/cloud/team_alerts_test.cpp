// Alert rules, their test deliveries and project budgets (team_alerts.cpp),
// through the real route table on the real PostgreSQL store.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/cloud/testing/team.h"

namespace pellomar::api::cloud {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::TeamTest;

// Follows rules from creation to deletion as seen by two people, the team's owner and an invited
// member, to pin who may change a rule and who sees its secrets.
TEST_F(TeamTest, AlertRulesAndTheirSecrets) {
  auto owner = signUp("owner7@t.example");
  auto mia = signUp("mia7@t.example");
  const std::string team = makeTeam(owner);
  const std::string code = call("POST", "/api/team/" + team + "/invites", "", owner.token).doc["code"];
  ASSERT_EQ(call("POST", "/api/invite/" + code + "/accept", "", mia.token).status, 200);
  const std::string alerts = "/api/team/" + team + "/alerts";
  // Joining the team is enough to read the list, and an empty one is [] with a trailing newline.
  EXPECT_EQ(call("GET", alerts, "", mia.token).body, "[]\n");

  struct Case {
    std::string name, body;
    int status;
    // Empty for the accepted bodies, whose answers carry no error.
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
      // An absent and a null config both come back as an empty object, so readers of a rule need
      // not tell the two apart.
      EXPECT_EQ(a.doc["config"], json::object()) << c.name;
      EXPECT_EQ(a.doc["enabled"], false) << c.name;
    }
  }
  // The secret sits in several places at once: the port, path and query of the URL, and the header
  // values. The masked form has to drop them all.
  const json secret = {{"url", "https://hooks.example:8443/services/T000/B000/XXXX?token=s3cret"},
                       {"headers", {{"Authorization", "Bearer s3cret"}, {"X-Key", "k"}}}};
  auto made = call(
      "POST", alerts,
      json{{"alertType", "budget_threshold"}, {"channel", "webhook"}, {"config", secret}, {"enabled", true}}.dump(),
      owner.token);
  ASSERT_EQ(made.status, 201) << made.body;
  // The body is a complete rule, so the refusal can only come from the ownership check.
  EXPECT_EQ(call("POST", alerts, made.body, mia.token).Error(), "not team owner");

  // Looks the rule up by ID because the accepted cases above left two more rules in the list. When
  // it is missing, the null result makes the comparisons fail instead of throwing.
  const auto find = [&](const json& list) {
    for (const auto& a : list) {
      if (a["id"] == made.doc["id"]) return a;
    }
    return json();
  };
  // The owner reads the config back exactly as sent, which also shows that masking never touches
  // the stored rule.
  EXPECT_EQ(find(call("GET", alerts, "", owner.token).doc)["config"], secret);
  auto masked = find(call("GET", alerts, "", mia.token).doc);
  // The port 8443 disappears together with the path and the token; only scheme and host survive.
  EXPECT_EQ(masked["config"]["url"], "https://hooks.example/***");
  EXPECT_EQ(masked["config"]["headers"], (json{{"Authorization", "***"}, {"X-Key", "***"}}));
  EXPECT_EQ(masked["channel"], "webhook");

  const std::string id = made.doc["id"];
  // Leaves out both enabled and config. The update replaces rather than merges, so the checks
  // below expect the rule disabled and its config emptied.
  EXPECT_EQ(call("PUT", alerts + "/" + id, R"({"alertType":"budget_threshold","channel":"webhook"})", owner.token).body,
            "{\"status\":\"updated\"}\n");
  auto updated = find(call("GET", alerts, "", owner.token).doc);
  EXPECT_EQ(updated["enabled"], false);
  EXPECT_EQ(updated["config"], json::object());
  // An empty object would be refused for its missing fields too; getting the ID error shows that
  // the ID is looked at first.
  EXPECT_EQ(call("PUT", alerts + "/nope", "{}", owner.token).Error(), "invalid alert ID");
  // A well-formed ID that names no rule is a 404, unlike the 400 for one that does not parse.
  EXPECT_EQ(call("DELETE", alerts + "/00000000-0000-0000-0000-000000000007", "", owner.token).Error(),
            "alert not found");
  EXPECT_EQ(call("DELETE", alerts + "/" + id, "", owner.token).status, 200);
}

// Pins the nesting limit for rule bodies at its edge and far beyond it, for both creating and
// updating, and checks that a refused body changes nothing.
TEST_F(TeamTest, AlertBodiesNestOnlySoDeep) {
  auto owner = signUp("deep@t.example");
  const std::string alerts = "/api/team/" + makeTeam(owner) + "/alerts";
  // The body, its "config" and then `levels` arrays.
  const auto body = [](int levels) {
    return R"({"alertType":"budget_threshold","channel":"email","config":{"x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}}";
  };
  // Body and config take two levels, so 62 arrays make 64, the deepest accepted here; 63 arrays
  // make 65 and are refused below.
  auto made = call("POST", alerts, body(62), owner.token);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string rule = alerts + "/" + made.doc["id"].get<std::string>();
  EXPECT_EQ(call("PUT", rule, body(62), owner.token).status, 200);
  // Starts with one empty array and wraps it 61 times, which gives the 62 levels sent. json::array
  // is spelled out because plain braces around a single json value may copy it instead of wrapping
  // it.
  json want = json::array();
  for (int i = 1; i < 62; ++i) want = json::array({want});
  auto listed = call("GET", alerts, "", owner.token);
  ASSERT_EQ(listed.doc.size(), 1u) << listed.body;
  EXPECT_EQ(listed.doc[0]["config"]["x"], want);

  // 63 is the first depth refused; 30000 is deep enough to trouble a parser that recursed without
  // a bound.
  for (const int levels : {63, 30000}) {
    EXPECT_EQ(call("POST", alerts, body(levels), owner.token).Error(), "invalid request body") << levels;
    EXPECT_EQ(call("PUT", rule, body(levels), owner.token).Error(), "invalid request body") << levels;
  }
  // The service is still there, and the rule is as it was.
  EXPECT_EQ(call("GET", alerts, "", owner.token).doc[0]["config"]["x"], want);
}

TEST_F(TeamTest, TestMessages) {
  auto owner = signUp("owner8@t.example");
  // The quotes in the team name must reach the message escaped.
  const std::string team = makeTeam(owner, "Say \"hi\"");
  const std::string alerts = "/api/team/" + team + "/alerts";
  // Stores a rule and returns its ID. It never sets enabled, so the rules tested below are all
  // disabled ones.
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

  // Queues the webhook's next answer. A 204 has no body and still has to count as delivered.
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
  // dump writes object keys in alphabetical order and the handler adds its fields in that same
  // order, so the bytes can be compared directly.
  EXPECT_EQ(seen.body, want.dump());
  EXPECT_EQ(seen.HeaderValue("X-Secret"), "") << "the test sends no rule headers";

  // One queued answer is enough for the whole table: only the first case gets as far as the
  // webhook, and the others are refused before anything is sent.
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
  // This handler is called directly and not through the routes, so the claims and path values that
  // routing would provide are set by hand.
  server::ServerRequest r;
  r.method = "POST";
  r.ctx = Context::Background();
  SetClaims(r, Claims{*db::UserID::Parse(owner.id), owner.email});
  r.SetPathValue("teamId", team);
  r.SetPathValue("alertId", hook);
  server::ResponseWriter w;
  guarded.TestAlert(w, r);
  // The caller gets a generic message; the reason for the failure goes to the log only.
  EXPECT_EQ(w.Status(), 502);
  EXPECT_EQ(w.BodyText(), "{\"error\":\"webhook request failed\"}\n");
  // Still the two requests from before, the 204 and the 404: the guarded client gave up without
  // reaching the webhook.
  EXPECT_EQ(webhook_->Requests().size(), 2u);
}

// Test deliveries wait on the team's own webhook: two of a team at a time,
// the third refused at once, another team's untouched.
TEST_F(TeamTest, TwoTestDeliveriesInFlightPerTeam) {
  // Makes a new team for the given owner with one webhook rule and returns that rule's test route.
  // Each call yields another team, and so a separate set of slots.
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

  // Both answers are held until Release, which keeps two deliveries in flight for as long as the
  // test needs.
  webhook_->Push({.held = true});
  webhook_->Push({.held = true});
  // Sized before the threads start, since each writes through a reference to its element, and
  // declared outside their scope so that it outlives them.
  std::vector<Answer> held(2);
  {
    std::vector<std::jthread> waiting;
    for (auto& a : held) waiting.emplace_back([&] { a = call("POST", slow, "", ann.token); });
    // Once both requests are at the webhook, both slots are surely taken. Without this wait the
    // third call could win a slot and hang on the webhook itself.
    ASSERT_TRUE(webhook_->WaitForRequests(2, std::chrono::seconds(60)));
    auto third = call("POST", slow, "", ann.token);
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(third.body, "{\"error\":\"too many test deliveries in flight\"}\n");
    EXPECT_EQ(webhook_->Requests().size(), 2u) << "the refused one reached the webhook";
    // The held answers are already spent on the two waiting requests, so this one goes to the
    // other team's delivery.
    webhook_->Push({200, {}, "ok"});
    EXPECT_EQ(call("POST", fast, "", bob.token).status, 200) << "another team waits for nobody";
    // Has to happen before the scope closes: the jthreads join there, and their calls return only
    // after the release.
    webhook_->Release();
  }
  for (const auto& a : held) EXPECT_EQ(a.status, 200) << a.body;
  webhook_->Push({200, {}, "ok"});
  // The first two deliveries are over, so their slots must be free for the same team again.
  EXPECT_EQ(call("POST", slow, "", ann.token).status, 200) << "the slots came back";
}

TEST_F(TeamTest, ProjectBudgets) {
  auto owner = signUp("owner9@t.example");
  const std::string team = makeTeam(owner);
  const std::string path = "/api/team/" + team + "/project-budgets";
  EXPECT_EQ(call("GET", path, "", owner.token).body, "[]\n");
  // A slash and a comma in the name test that the DELETE path below is decoded as a single
  // segment.
  EXPECT_EQ(call("PUT", path, R"({"projectName":"a/b,c","monthlyCap":10})", owner.token).status, 200);
  // Same project again, with another cap and an explicit empty threshold list. The checks below
  // expect monthlyCap gone and the list empty, not the defaults.
  EXPECT_EQ(call("PUT", path, R"({"projectName":"a/b,c","dailyCap":2,"alertThresholds":[]})", owner.token).status, 200);
  EXPECT_EQ(call("PUT", path, R"({"projectName":""})", owner.token).Error(), "projectName is required");
  // A fraction is no integer, so the list has the wrong type and the whole body is refused.
  EXPECT_EQ(call("PUT", path, R"({"projectName":"x","alertThresholds":[1.5]})", owner.token).Error(),
            "invalid request body");
  auto list = call("GET", path, "", owner.token);
  // Two PUTs for one name leave one budget, and the two refused ones added none.
  ASSERT_EQ(list.doc.size(), 1u);
  EXPECT_TRUE(list.doc[0]["monthlyCap"].is_null());
  EXPECT_EQ(list.doc[0]["dailyCap"], 2);
  EXPECT_EQ(list.doc[0]["alertThresholds"], json::array());
  EXPECT_EQ(call("DELETE", path + "/a%2Fb%2Cc", "", owner.token).body, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(call("DELETE", path + "/a%2Fb%2Cc", "", owner.token).Error(), "project budget not found");
}

}  // namespace
}  // namespace pellomar::api::cloud
