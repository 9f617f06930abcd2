// Accounts, tokens, sync keys and the guards through the real route table,
// on the real PostgreSQL store.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "api/cloud/answers.h"
#include "api/cloud/service.h"
#include "api/cloud/testing/cloud.h"
#include "common/log.h"
#include "common/scope_guard.h"
#include "common/strings.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/waitable_count.h"
#include "db/testing/test_db.h"

namespace pellomar::api::cloud {
namespace {

using nlohmann::json;

// Runs HTTP requests against a served route table and checks the statuses, bodies, log entries and
// counts of store operations that come back. The fixture starts the server with a fake clock, a
// switch that makes store calls fail and a few extra routes behind the guards. Tests get a token
// through the sign-up route and send it back as the authorization value of later calls. Some tests
// then stop that server and serve again over a second store, traced or on a database of its own;
// they must stop serving before that store goes out of scope. Health checks and guards are also
// called in process, with a request built by hand, where the server would change or hide what is
// being checked.
const std::string kSecret = "an-accounts-test-secret-of-32-bytes!";

using testing::Answer;

// The face and the extra routes share one auth_, so a token from the sign-up route also passes the
// guards of the test routes. They share clock_ too, so advancing it ages tokens and cached keys
// without waiting.
class AccountsTest : public testing::CloudSocketTest {
 protected:
  // The base must be set up first, since db() is used right after it. A fatal failure or skip in
  // the base only returns from the base's own SetUp, so it has to be asked about here before going
  // on.
  void SetUp() override {
    CloudSocketTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auth_ = testing::TestAuth(db(), clock_, kSecret);
    const CloudFace face = testing::TestFace(db(), clock_, testing::UnlimitedSettings(), auth_);
    // The push route below uses the sync key check of the face itself, not a second one, so keys
    // made through the sync routes are judged by the same object. The lambda holds its own copy of
    // the pointer because face is a local of SetUp.
    serve(face, [this, sync_auth = face.sync_auth](server::Router& root) {
      // While the store is "down", each request runs on an ended context,
      // so that every call of the store fails.
      root.Use([this](server::HandlerFunc next) {
        // The flag is read when a request arrives, not when the route is built, so a test can flip
        // store_down_ on a server that is already running.
        return [this, next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
          if (store_down_) {
            // The context is cancelled before next runs and put back into the request, so whatever
            // later takes r.ctx sees it as ended already.
            auto [ended, cancel] = WithCancel(r.ctx);
            cancel();
            r.ctx = ended;
          }
          next(w, r);
        };
      });
      // Test routes standing for the guarded team routes and the push.
      server::Router& api = root.Sub("/api");
      // Applies to the routes of this sub-router. The push gets a second sub-router under the same
      // prefix, because it takes sync keys and must not ask for a sign-in token as well.
      api.Use(AuthMiddleware(auth_));
      api.Handle({"GET"}, "/test/{teamId}/member", [](server::ResponseWriter& w, server::ServerRequest& r) {
        // RequireMember writes the refusal itself and returns false, so the handler may write only
        // when it returns true; otherwise two answers would go into one response. The owner route
        // follows the same rule.
        if (RequireMember(w, r, db())) WriteCloudStatus(w, 200, "status", "member");
      });
      api.Handle({"GET"}, "/test/{teamId}/owner", [](server::ResponseWriter& w, server::ServerRequest& r) {
        if (RequireOwner(w, r, db())) WriteCloudStatus(w, 200, "status", "owner");
      });
      server::Router& push = root.Sub("/api");
      push.Use([sync_auth](server::HandlerFunc next) { return sync_auth->Authenticate(std::move(next)); });
      push.Handle({"POST"}, "/team/metrics", [](server::ResponseWriter& w, server::ServerRequest& r) {
        // The claims can be dereferenced without a check because Authenticate answers a request
        // with no good key itself and does not call this handler. Echoing the address lets a test
        // see whose key was accepted.
        WriteCloudStatus(w, 200, "email", ClaimsOf(r)->Email);
      });
      // Registered on the root, outside both guarded sub-routers, so that a check needs no
      // credential.
      root.Handle({"GET"}, "/healthz", HandleHealthz(&db()));
    });
  }

  static std::string signupBody(std::string_view email, std::string_view password) {
    return json{{"email", email}, {"password", password}}.dump();
  }
  // Returns the whole header value, "Bearer " included, ready to pass to call(). On failure it
  // records the error and returns an empty string; EXPECT is used because ASSERT cannot be used in
  // a function that returns a value.
  std::string signUp(const std::string& email) {
    auto a = call("POST", "/api/auth/signup", signupBody(email, "password123"));
    EXPECT_EQ(a.status, 201) << a.body;
    return a.status == 201 ? "Bearer " + a.doc["token"].get<std::string>() : "";
  }

  // 1800000000 is 2027-01-15T08:00:00Z. The expiry expected of a sync key is counted from this
  // start, so changing it means changing that text too.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Instant::FromUnix(1800000000, 0, 0));
  std::shared_ptr<AuthDeps> auth_;
  // Atomic because the test's thread writes it while the server's threads read it.
  std::atomic<bool> store_down_ = false;
};

TEST_F(AccountsTest, SignupRefusesBadBodies) {
  const std::string long_email = std::string(244, 'a') + "@x.example";  // 254 + 2 = 256 below
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // "" for success
  };
  // Rows that succeed use different addresses, since they share one database and a repeat would be
  // a conflict. Password length is counted in bytes: three characters of 3 bytes make 9 and pass,
  // though they are fewer than 8 characters. The NUL row gives the length 12 (8 + 1 + 3)
  // explicitly; without it the string would end at "abcdefgh", which is a good password.
  const std::vector<Case> cases = {
      {"not JSON", "{nope", 400, "invalid request body"},
      {"an array", "[]", 400, "invalid request body"},
      {"email of the wrong type", R"({"email":5,"password":"password123"})", 400, "invalid request body"},
      {"null name", R"({"email":"n1@x.example","password":"password123","name":null})", 201, ""},
      {"no email", R"({"password":"password123"})", 400, "email and password are required"},
      {"blank email", R"({"email":"   ","password":"password123"})", 400, "email and password are required"},
      {"bad format", signupBody("not-an-address", "password123"), 400, "invalid email format"},
      {"display name form", signupBody("Ann <ann@x.example>", "password123"), 201, ""},
      {"7 bytes", signupBody("p7@x.example", "1234567"), 400, "password must be at least 8 characters"},
      {"8 bytes", signupBody("p8@x.example", "12345678"), 201, ""},
      {"72 bytes", signupBody("p72@x.example", std::string(72, 'a')), 201, ""},
      {"73 bytes", signupBody("p73@x.example", std::string(73, 'a')), 400, "password must be at most 72 characters"},
      {"3 letters of 3 bytes", signupBody("p9@x.example", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"), 201, ""},
      {"NUL inside", signupBody("nul@x.example", std::string("abcdefgh\0xyz", 12)), 400, "invalid request body"},
      {"256 characters", signupBody("xy" + long_email, "password123"), 409, "email already registered"},
      {"body over the limit", "", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    // The large body, one byte above kMaxBodyBytes, is built here and its row leaves the body
    // empty. The row is found by its name, so renaming it would send the empty body instead.
    auto a = c.name == "body over the limit" ? call("POST", "/api/auth/signup", std::string(kMaxBodyBytes + 1, ' '))
                                             : call("POST", "/api/auth/signup", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.Error(), c.error) << c.name;
    if (c.status == 201) {
      // Holds for a name left out as well as for the row that sends null: both are answered as an
      // empty string.
      EXPECT_EQ(a.doc["user"]["name"], "") << c.name;
      EXPECT_EQ(Split(a.doc["token"].get<std::string>(), ".").size(), 3u) << c.name;
    }
  }
}

// The address is trimmed and lower-cased at sign-up and again at login. The second sign-up, with
// the folded form, must therefore hit the same account and be refused.
TEST_F(AccountsTest, EmailsFoldAndLoginsFailAlike) {
  auto a = call("POST", "/api/auth/signup",
                json{{"email", "  Mixed.Case@X.Example "}, {"password", "password123"}, {"name", "M"}}.dump());
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.doc["user"]["email"], "mixed.case@x.example");
  EXPECT_EQ(a.doc["user"]["name"], "M");
  EXPECT_EQ(call("POST", "/api/auth/signup", signupBody("mixed.case@x.example", "password123")).Error(),
            "email already registered");

  struct Case {
    std::string name, email, password;
    int status;
  };
  // A wrong password and an unknown address get the same status and text, so the answer does not
  // tell which addresses have accounts. A password over the sign-up limit (11 + 62 = 73 bytes) is
  // also a plain 401 here, not a 400. The NUL row needs its length of 16 (11 + 1 + 4) to keep the
  // part after the NUL.
  const std::vector<Case> cases = {
      {"mixed case", " MIXED.case@x.example", "password123", 200},
      {"wrong password", "mixed.case@x.example", "password124", 401},
      {"unknown e-mail", "nobody@x.example", "password123", 401},
      {"73 bytes", "mixed.case@x.example", "password123" + std::string(62, 'a'), 401},
      // libcrypt would compare only "password123".
      {"NUL after the password", "mixed.case@x.example", std::string("password123\0tail", 16), 401},
      {"no password", "mixed.case@x.example", "", 400},
  };
  for (const auto& c : cases) {
    auto got = call("POST", "/api/auth/login", signupBody(c.email, c.password));
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (c.status == 401) {
      EXPECT_EQ(got.Error(), "invalid credentials") << c.name;
    }
  }
  // Ties the three routes together: the login's token must lead to the id that the sign-up
  // returned, not merely to some account with that address.
  auto ok = call("POST", "/api/auth/login", signupBody("mixed.case@x.example", "password123"));
  auto me = call("GET", "/api/auth/me", "", "Bearer " + ok.doc["token"].get<std::string>());
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.doc["email"], "mixed.case@x.example");
  EXPECT_EQ(me.doc["id"], a.doc["user"]["id"]);
}

TEST_F(AccountsTest, AStoreFailureIsNotAConflict) {
  log::ScopedCapture cap;
  // Set once the server is already running, and never reset: gtest builds a new fixture object for
  // each test, so the flag starts false again.
  store_down_ = true;
  auto a = call("POST", "/api/auth/signup", signupBody("down@x.example", "password123"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Error(), "internal error");
  // The sign-up limit's bucket is the first store call to fail.
  EXPECT_FALSE(cap.Handler().Find("rate limit check failed").empty());
}

// The user row itself refused, for reasons other than a taken address,
// while the sign-up limit's bucket is taken as usual: the caller hears our
// failure, not a conflict.
TEST_F(AccountsTest, AUserRowTheStoreRefusesIsNotAConflict) {
  // Runs even when an ASSERT leaves the test early, which would otherwise leave users refusing
  // inserts. The trigger goes first because PostgreSQL will not drop a function that a trigger
  // still uses. IF EXISTS is needed because the loop has normally dropped the trigger already.
  const ScopeGuard drop([] {
    Sql("DROP TRIGGER IF EXISTS refuse_users ON users");
    Sql("DROP FUNCTION IF EXISTS refuse_users()");
  });
  // None of these is 23505, the SQLSTATE of a unique violation, which is what a taken address
  // would raise.
  const struct {
    const char* sqlstate;
    const char* what;
  } cases[] = {
      {"57P01", "the server shutting down"},
      {"53300", "too many connections"},
      {"XX000", "an internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replacing the function changes the code that is raised from round to round. Raising in a
    // BEFORE INSERT trigger ends the statement, so the row is never stored.
    Sql(
        sprintf("CREATE OR REPLACE FUNCTION refuse_users() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN RAISE EXCEPTION 'refused' USING ERRCODE = '%s'; END $$",
                c.sqlstate));
    Sql("CREATE OR REPLACE TRIGGER refuse_users BEFORE INSERT ON users FOR EACH ROW EXECUTE FUNCTION refuse_users()");
    // A new capture for each round, so that the count of one failure below does not include those
    // of earlier rounds.
    log::ScopedCapture cap;
    // Each round needs its own address, because the retry at its end succeeds and leaves that
    // account in the table.
    const std::string email = sprintf("refused-%s@x.example", c.sqlstate);
    auto a = call("POST", "/api/auth/signup", signupBody(email, "password123"));
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_EQ(a.Error(), "internal error");
    EXPECT_TRUE(cap.Handler().Find("rate limit check failed").empty());
    auto failed = cap.Handler().Find("creating user failed");
    ASSERT_EQ(failed.size(), 1u);
    // The SQLSTATE belongs in the log, while the caller has just been shown to get no more than
    // "internal error".
    EXPECT_NE(failed[0].Get("error").find(c.sqlstate), std::string::npos) << failed[0].Get("error");
    // The limit took its token first.
    auto buckets =
        db().GetPool().Exec(ctx(), "SELECT count(*) FROM rate_limit_buckets WHERE bucket_key LIKE 'signup:%'");
    ASSERT_OK(buckets);
    // Still 1 in later rounds, after several sign-ups: they draw on the same bucket row and do not
    // add rows.
    EXPECT_EQ(buckets->Int(0, 0).value_or(0), 1);
    // With the trigger gone the same address must be accepted. Had the refused attempt left a user
    // behind, this would be a 409.
    Sql("DROP TRIGGER refuse_users ON users");
    EXPECT_EQ(call("POST", "/api/auth/signup", signupBody(email, "password123")).status, 201)
        << "nothing of the refused attempt was kept";
  }
}

TEST_F(AccountsTest, BearerHeaderAndTokenChecks) {
  const std::string token = signUp("bearer@x.example");
  // Cuts the 7 characters of "Bearer " to get the token alone.
  const std::string bare = token.substr(7);
  const std::string missing = "missing or invalid authorization header";
  const std::string invalid = "invalid or expired token";
  struct Case {
    std::string auth;
    int status;
    std::string error;
  };
  // The scheme is matched with its case, so "bearer " counts as no header at all. A header that
  // has the scheme but a bad or empty token gets the other text. One character added to a good
  // token is enough to have it refused.
  const std::vector<Case> cases = {
      {"", 401, missing},        {"bearer " + bare, 401, missing}, {"Bearer", 401, missing},
      {"Bearer ", 401, invalid}, {"Bearer x", 401, invalid},       {"Bearer " + bare + "x", 401, invalid},
      {token, 200, ""},
  };
  for (const auto& c : cases) {
    // The server's parser trims a header value, so "Bearer " arrives as
    // "Bearer"; handed to the guard in process it keeps its space.
    if (c.auth.ends_with(' ')) {
      EXPECT_EQ(call("GET", "/api/auth/me", "", c.auth).Error(), missing) << c.auth;
      server::ServerRequest r;
      r.headers.push_back({"Authorization", c.auth});
      server::ResponseWriter w;
      // The inner handler sets 200, so a 401 in w shows that the guard answered and did not pass
      // the request on.
      AuthMiddleware(auth_)([](server::ResponseWriter& ok, server::ServerRequest&) { ok.WriteHeader(200); })(w, r);
      EXPECT_EQ(w.Status(), c.status) << c.auth;
      EXPECT_EQ(json::parse(w.BodyText(), nullptr, false).value("error", ""), c.error) << c.auth;
      continue;
    }
    auto a = call("GET", "/api/auth/me", "", c.auth);
    EXPECT_EQ(a.status, c.status) << c.auth;
    EXPECT_EQ(a.Error(), c.error) << c.auth;
  }
  // Seven days on the token still holds at its last second, not after.
  clock_->Advance(std::chrono::seconds(kTokenLifetimeSeconds));
  EXPECT_EQ(call("GET", "/api/auth/me", "", token).status, 200);
  // The clock has not moved since signUp apart from the step above, so this is exactly one second
  // past the lifetime.
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(call("GET", "/api/auth/me", "", token).Error(), invalid);
}

// Deleting the account does not spoil the token: the guard still lets it through, and it is the
// lookup behind it that answers. Hence 404 and not 401.
TEST_F(AccountsTest, AGoneAccountsTokenFindsNoUser) {
  const std::string token = signUp("gone@x.example");
  Sql("DELETE FROM users WHERE email = $1", db::pg::Params().Text("gone@x.example"));
  auto a = call("GET", "/api/auth/me", "", token);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.Error(), "user not found");
}

TEST_F(AccountsTest, SyncKeysAreMadeListedAndRevoked) {
  const std::string alice = signUp("alice@x.example");
  const std::string bob = signUp("bob@x.example");
  auto first = call("POST", "/api/sync/generate", "", alice);
  clock_->Advance(std::chrono::seconds(2));
  auto second = call("POST", "/api/sync/generate", "", alice);
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string key = first.doc["key"];
  EXPECT_EQ(key.size(), 67u);
  EXPECT_TRUE(HasPrefix(key, kSyncKeyPrefix));
  // The first 12 characters are what the list shows later, so that an owner can tell keys apart
  // without seeing them whole.
  EXPECT_EQ(first.doc["key_prefix"], key.substr(0, 12));
  // 365 days after the clock's start at 2027-01-15T08:00:00Z. The clock was advanced only after
  // this key was made, so the 2 seconds do not show.
  EXPECT_EQ(first.doc["expires_at"], "2028-01-15T08:00:00Z");
  EXPECT_NE(second.doc["key"], first.doc["key"]);

  auto list = call("GET", "/api/sync/keys", "", alice);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.doc.size(), 2u);
  EXPECT_EQ(list.doc[0]["key_prefix"], second.doc["key_prefix"]);  // newest first
  EXPECT_FALSE(list.body.find(key) != std::string::npos);          // never shown again
  // Pages count from 1 over the newest-first order: with one key per page, page 2 holds the older
  // key, which is first.
  EXPECT_EQ(call("GET", "/api/sync/keys?per_page=1&page=2", "", alice).doc[0]["key_prefix"], first.doc["key_prefix"]);
  // No keys is an empty array, not null, and another user's keys do not appear in it.
  EXPECT_EQ(call("GET", "/api/sync/keys", "", bob).body, "[]\n");

  const std::string id = list.doc[1]["id"];
  struct Case {
    std::string who, id;
    int status;
    std::string error;
  };
  // The rows must run in this order. Bob's attempt has to leave the key in place for Alice's to
  // succeed, and her repeat finds it gone. Bob gets the answer given for an unknown id, so he does
  // not learn that the key exists.
  const std::vector<Case> cases = {
      {bob, id, 404, "key not found"},
      {alice, "not-a-uuid", 400, "invalid key ID"},
      {alice, "00000000-0000-0000-0000-000000000001", 404, "key not found"},
      {alice, id, 200, ""},
      {alice, id, 404, "key not found"},
  };
  for (const auto& c : cases) {
    auto a = call("DELETE", "/api/sync/keys/" + c.id, "", c.who);
    EXPECT_EQ(a.status, c.status) << c.id;
    EXPECT_EQ(a.Error(), c.error) << c.id;
  }
}

TEST_F(AccountsTest, PushKeysAreCachedForAMinute) {
  const std::string alice = signUp("pusher@x.example");
  auto made = call("POST", "/api/sync/generate", "", alice);
  const std::string key = "Bearer " + made.doc["key"].get<std::string>();
  // This first push puts the key in the cache. The clock then stands still until the revocation is
  // done, so the 59 and 60 seconds below count from here.
  auto push = call("POST", "/api/team/metrics", "{}", key);
  EXPECT_EQ(push.status, 200) << push.body;
  EXPECT_EQ(push.doc["email"], "pusher@x.example");  // the store's, not the client's

  const std::string id = call("GET", "/api/sync/keys", "", alice).doc[0]["id"];
  ASSERT_EQ(call("DELETE", "/api/sync/keys/" + id, "", alice).status, 200);
  clock_->Advance(std::chrono::seconds(59));
  // Accepted although the key is already revoked: the cached answer still stands. This use must
  // not renew the entry, or the push one second later would pass too.
  EXPECT_EQ(call("POST", "/api/team/metrics", "{}", key).status, 200);
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(call("POST", "/api/team/metrics", "{}", key).Error(), "invalid or expired sync key");

  // An expired key not cached lately is refused by the store.
  auto other = call("POST", "/api/sync/generate", "", alice);
  // Expires the rows by the database's own time, without moving the fake clock. The key in other
  // has not been pushed with, so no cached answer can stand in for the store's.
  Sql("UPDATE sync_keys SET expires_at = now() - interval '1 second'");
  EXPECT_EQ(call("POST", "/api/team/metrics", "{}", "Bearer " + other.doc["key"].get<std::string>()).Error(),
            "invalid or expired sync key");
}

TEST_F(AccountsTest, EachGuardRefusesTheWrongCredential) {
  const std::string owner = signUp("owner@x.example");
  const std::string member = signUp("member@x.example");
  const std::string stranger = signUp("stranger@x.example");
  // Dereferenced without a check, so it relies on the sign-up above having stored the row. The
  // team is then made directly in the store, with this user as owner.
  const auto owner_id = *db().GetUserByEmail(ctx(), "owner@x.example");
  const std::string team = NewTeam(owner_id.ID).String();
  ASSERT_TRUE(db().AddTeamMember(ctx(), "member@x.example", *db::TeamID::Parse(team)).has_value());
  const std::string key = "Bearer " + call("POST", "/api/sync/generate", "", owner).doc["key"].get<std::string>();

  struct Case {
    std::string name, method, target, auth;
    int status;
    std::string error;
  };
  // Sign-in tokens and sync keys are both bearer values, so the rows send each to the other's
  // routes. Revoking "x" with a sync key gives 401, not 400, because the guard comes before the id
  // is parsed. An unknown team gets the same 403 as a team the caller does not own.
  const std::vector<Case> cases = {
      {"me without token", "GET", "/api/auth/me", "", 401, "missing or invalid authorization header"},
      {"me with a sync key", "GET", "/api/auth/me", key, 401, "invalid or expired token"},
      {"generate without token", "POST", "/api/sync/generate", "", 401, "missing or invalid authorization header"},
      {"list with a sync key", "GET", "/api/sync/keys", key, 401, "invalid or expired token"},
      {"revoke with a sync key", "DELETE", "/api/sync/keys/x", key, 401, "invalid or expired token"},
      {"metrics with a sync key", "GET", "/api/metrics", key, 401, "invalid or expired token"},
      {"push with a sign-in token", "POST", "/api/team/metrics", owner, 401, "invalid or expired sync key"},
      {"push without anything", "POST", "/api/team/metrics", "", 401, "missing or invalid authorization header"},
      {"bad team id", "GET", "/api/test/nope/member", member, 400, "invalid team ID"},
      {"stranger as member", "GET", "/api/test/" + team + "/member", stranger, 403, "not a team member"},
      {"member as member", "GET", "/api/test/" + team + "/member", member, 200, ""},
      {"member as owner", "GET", "/api/test/" + team + "/owner", member, 403, "not team owner"},
      {"owner as owner", "GET", "/api/test/" + team + "/owner", owner, 200, ""},
      {"unknown team", "GET", "/api/test/00000000-0000-0000-0000-000000000009/owner", owner, 403, "not team owner"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.target, "", c.auth);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.Error(), c.error) << c.name;
  }
  auto metrics = call("GET", "/api/metrics", "", owner);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_TRUE(metrics.doc["totalRequests"].is_number_integer());
  EXPECT_EQ(metrics.doc["uptimeSeconds"], 0);
}

// Against a store that is really gone (its database dropped under it): the
// answer names no host or user, the log has the failure, once per ping.
TEST_F(AccountsTest, HealthzHidesTheFailureText) {
  EXPECT_EQ(call("GET", "/healthz").body, "{\"status\":\"ok\"}\n");
  // A database of its own, so that dropping it leaves the fixture's alone. The store has to be
  // opened while it still exists, because NewDB is expected to succeed.
  auto conn = database().CreateEmptyDatabase("healthz");
  ASSERT_TRUE(conn) << conn.error().Message();
  auto gone = db::DB::NewDB(ctx(), *conn);
  ASSERT_TRUE(gone) << gone.error().Message();
  const std::string name = database().Name() + "_healthz";
  // FORCE ends the connections that the store still holds; PostgreSQL refuses to drop a database
  // that others are connected to. It also cannot be dropped from a connection to itself, so the
  // statement goes through the fixture's database.
  Sql("DROP DATABASE \"" + name + "\" WITH (FORCE)");
  // However long a good ping would stand for the checks, a failed one
  // stands for none: each check pings again.
  const server::HandlerFunc health = HandleHealthz(gone->get(), kHour);
  log::ScopedCapture cap;
  for (int i = 1; i <= 2; ++i) {
    server::ServerRequest r;
    server::ResponseWriter w;
    health(w, r);
    EXPECT_EQ(w.Status(), 503);
    EXPECT_EQ(w.BodyText(), "{\"error\":\"database unavailable\",\"status\":\"unhealthy\"}\n");
    auto logged = cap.Handler().Find("health check failed");
    // One capture spans both rounds, so the count grows with i: 1 after the first check, 2 after
    // the second. A count still at 1 would mean that the failure had been reused.
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(i));
    EXPECT_FALSE(logged.back().Get("error").empty());
  }
}

// Checks that come together through the server all get their answer,
// whether they share a ping or not.
TEST_F(AccountsTest, ConcurrentHealthChecksAllAnswer) {
  std::vector<std::future<Answer>> checks;
  // launch::async forces a thread for each call. The default policy may put a call off until
  // get(), and the checks would then run one after another.
  for (int i = 0; i < 16; ++i)
    checks.push_back(std::async(std::launch::async, [&] { return call("GET", "/healthz"); }));
  for (auto& c : checks) {
    const Answer a = c.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
  }
}

// Counts the store operations begun, by name.
class CountingTracer final : public db::Tracer {
 public:
  // Store operations can begin on several threads at once, hence the lock. The operation's name is
  // taken from the "resource.name" tag; a span without that tag is not counted.
  std::shared_ptr<db::Span> StartSpan(std::string_view, const db::Span*, std::span<const db::SpanTag> tags) override {
    std::lock_guard lock(mu_);
    for (const auto& t : tags) {
      if (t.key == "resource.name") ++begun_[t.value];
    }
    return std::make_shared<Ended>();
  }
  // An operation not seen yet reads as 0, because operator[] adds the missing entry; that is also
  // why this cannot be const.
  int Begun(const std::string& operation) {
    std::lock_guard lock(mu_);
    return begun_[operation];
  }

 private:
  // Counting happens at the start, so the end of a span has nothing to do.
  struct Ended final : db::Span {
    void Finish() override {}
  };
  std::mutex mu_;
  std::map<std::string, int> begun_;
};

// Checks within the window of a good ping are answered by it, with no ping
// of their own, through the server as by hand; with no window each pings.
TEST_F(AccountsTest, ChecksWithinTheWindowOfAGoodPingSendNone) {
  auto tracer = std::make_shared<CountingTracer>();
  // A second store on the same database, so the count holds none of the fixture's own store calls.
  auto traced = db::DB::NewDB(ctx(), database().ConnString(), {.tracer = tracer});
  ASSERT_OK(traced);
  const auto check = [](const server::HandlerFunc& health) {
    server::ServerRequest r;
    server::ResponseWriter w;
    health(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.BodyText(), "{\"status\":\"ok\"}\n");
  };
  const server::HandlerFunc always = HandleHealthz(traced->get(), Duration{});
  for (int i = 0; i < 3; ++i) check(always);
  EXPECT_EQ(tracer->Begun("Ping"), 3);
  // The first check pings, the next two are answered by it: 3 + 1 = 4. The window belongs to the
  // handler that HandleHealthz returns, so the pings made through always do not count for this
  // one.
  const server::HandlerFunc windowed = HandleHealthz(traced->get(), kHour);
  for (int i = 0; i < 3; ++i) check(windowed);
  EXPECT_EQ(tracer->Begun("Ping"), 4);

  stopServing();
  serve(testing::TestFace(**traced, clock_, testing::UnlimitedSettings(), testing::TestAuth(**traced, clock_, kSecret)),
        [&](server::Router& root) { root.HandleQuick({"GET"}, "/healthz", HandleHealthz(traced->get(), kHour)); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", "/healthz").body, "{\"status\":\"ok\"}\n");
  // The served route has a handler of its own, so it too pings once for its three checks: 4 + 1 =
  // 5.
  EXPECT_EQ(tracer->Begun("Ping"), 5);
  // The handlers hold a plain pointer to the traced store, which is destroyed when this body ends,
  // before the fixture is torn down. The server must have stopped by then.
  stopServing();
}

// A database that answers but lacks our schema (never migrated, or behind)
// would fail every sign-up: the check says so, naming what is missing, by
// hand as through the server (the ping and the schema read on its I/O
// threads), until the schema is whole; from then on it only pings.
TEST_F(AccountsTest, HealthzNamesTheMissingSchema) {
  auto conn = database().CreateEmptyDatabase("unmigrated");
  ASSERT_OK(conn);
  auto tracer = std::make_shared<CountingTracer>();
  auto bare = db::DB::NewDB(ctx(), *conn, {.tracer = tracer});
  ASSERT_OK(bare);
  const auto migrations = db::EmbeddedMigrations();
  // The test applies three scripts and then names migrations[3], so there must be at least four.
  ASSERT_GT(migrations.size(), 3u);
  stopServing();
  serve(testing::TestFace(**bare, clock_, testing::UnlimitedSettings(), testing::TestAuth(**bare, clock_, kSecret)),
        [&](server::Router& root) { root.HandleQuick({"GET"}, "/healthz", HandleHealthz(bare->get(), Duration{})); });
  const server::HandlerFunc by_hand = HandleHealthz(bare->get(), Duration{});
  // Makes two checks, one by hand and one through the server, on two handlers with separate state,
  // and requires equal answers. Counts of log entries and store operations below therefore rise by
  // two for each call.
  const auto both = [&] {
    server::ServerRequest r;
    server::ResponseWriter w;
    by_hand(w, r);
    const Answer a = call("GET", "/healthz");
    EXPECT_EQ(a.status, w.Status());
    EXPECT_EQ(a.body, w.BodyText());
    return a;
  };
  log::ScopedCapture cap;
  Answer a = both();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body,
            "{\"error\":\"database schema missing: schema_migrations (never migrated)\",\"status\":\"unhealthy\"}\n");
  EXPECT_EQ(cap.Handler().Find("health check failed").size(), 2u);
  // Behind: the first script not applied is named.
  ASSERT_OK((*bare)->RunMigrations(ctx(), migrations.subspan(0, 3), {}));
  // Scripts 0 to 2 are now applied, so the first one lacking is migrations[3].
  a = both();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "{\"error\":\"database schema missing: " + std::string(migrations[3].name) +
                        "\",\"status\":\"unhealthy\"}\n");
  ASSERT_OK((*bare)->RunMigrations(ctx()));
  a = both();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
  const int asked = tracer->Begun("MissingSchema");
  // Three calls of both() so far, two handlers in each: 3 * 2 = 6. The third call still had to
  // ask, since that is where each handler first found the schema whole.
  EXPECT_EQ(asked, 6);
  both();
  EXPECT_EQ(tracer->Begun("MissingSchema"), asked) << "a whole schema is not asked about again";
  stopServing();
}

// Counts the requests whose handler has returned: a deferred one has
// joined its read by then.
server::Middleware countReturns(pellomar::testing::WaitableCount& returned) {
  return [&returned](server::HandlerFunc next) {
    return [&returned, next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      next(w, r);
      returned.Add();
    };
  };
}

// The signed-in user's row, read for the requests that come while reads of
// users run in one statement: each gets its own user, a gone account its
// 404 beside the others' 200. Up to AuthHandler::kUserReadsAtOnce reads run
// at once; the reads are held by a lock on the table, so that the later
// requests surely come while they run. Where the server cannot defer (a
// request built by hand) the row is read on its own, alike.
TEST_F(AccountsTest, UsersAskedForTogetherAreReadInOneStatement) {
  auto tracer = std::make_shared<CountingTracer>();
  auto traced = db::DB::NewDB(ctx(), database().ConnString(), {.tracer = tracer});
  ASSERT_OK(traced);
  pellomar::testing::WaitableCount returned;
  stopServing();
  auto auth = testing::TestAuth(**traced, clock_, kSecret);
  serve(testing::TestFace(**traced, clock_, testing::UnlimitedSettings(), auth),
        [&](server::Router& root) { root.Use(countReturns(returned)); });
  const std::vector<std::string> emails = {"ann@batch.example", "bob@batch.example", "cyd@batch.example",
                                           "gone-soon@batch.example"};
  std::map<std::string, std::string> token;
  // These sign-ups pass through the counting middleware as well, so the waits below are measured
  // from a count read beforehand and not from zero.
  for (const auto& e : emails) token[e] = signUp(e);
  Sql("DELETE FROM users WHERE email = 'gone-soon@batch.example'");

  auto settings = db::pg::ParseConnString(database().ConnString());
  ASSERT_OK(settings);
  auto locker = db::pg::Connect(ctx(), *settings);
  ASSERT_OK(locker);
  // ACCESS EXCLUSIVE conflicts even with a plain SELECT, so reads of users block until the
  // transaction ends. It needs a connection of its own that stays open, with the sign-ups and the
  // delete done beforehand, as they would block too.
  ASSERT_OK(db::pg::ExecScript(ctx(), locker->get(), "BEGIN; LOCK TABLE users IN ACCESS EXCLUSIVE MODE").rows);
  const auto me = [&](const std::string& email) {
    return std::async(std::launch::async, [&, email] { return call("GET", "/api/auth/me", "", token[email]); });
  };
  constexpr int kAtOnce = AuthHandler::kUserReadsAtOnce;
  std::vector<std::future<Answer>> first;
  for (int i = 0; i < kAtOnce; ++i) {
    const int before = returned.Get();
    first.push_back(me("ann@batch.example"));
    // Waiting for the handler to return before sending the next request makes sure that this one
    // has started its read. Sent together, some could share a read and the count below would vary.
    returned.WaitFor(before + 1);
  }
  EXPECT_EQ(tracer->Begun("GetUsersByIDs"), kAtOnce) << "each starts a read while fewer run";
  const int before = returned.Get();
  std::vector<std::pair<std::string, std::future<Answer>>> rest;
  for (const auto& e : {"bob@batch.example", "cyd@batch.example", "gone-soon@batch.example"}) {
    rest.emplace_back(e, me(e));
  }
  // The three must have joined before the lock is released. One arriving after COMMIT could start
  // a read of its own and spoil the count of one shared read.
  returned.WaitFor(before + 3);
  EXPECT_EQ(tracer->Begun("GetUsersByIDs"), kAtOnce) << "the rest wait for a held read to end";
  ASSERT_OK(db::pg::ExecScript(ctx(), locker->get(), "COMMIT").rows);

  for (auto& f : first) {
    const Answer ann = f.get();
    EXPECT_EQ(ann.status, 200);
    EXPECT_EQ(ann.doc["email"], "ann@batch.example");
  }
  for (auto& [email, f] : rest) {
    const Answer a = f.get();
    if (email == "gone-soon@batch.example") {
      EXPECT_EQ(a.status, 404) << a.body;
      EXPECT_EQ(a.Error(), "user not found");
    } else {
      EXPECT_EQ(a.status, 200) << email << ": " << a.body;
      EXPECT_EQ(a.doc["email"], email);
    }
  }
  EXPECT_EQ(tracer->Begun("GetUsersByIDs"), kAtOnce + 1) << "the rest shared one read";

  // A new handler over the same auth, behind the same guard, so the tokens from the served
  // sign-ups are valid here too.
  const server::HandlerFunc handler = AuthMiddleware(auth)(
      [h = AuthHandler(auth)](server::ResponseWriter& w, server::ServerRequest& r) { h.Me(w, r); });
  for (const auto& e : emails) {
    server::ServerRequest r;
    r.headers.push_back({"Authorization", token[e]});
    server::ResponseWriter w;
    handler(w, r);
    EXPECT_EQ(w.Status(), e == "gone-soon@batch.example" ? 404 : 200) << e;
    if (w.Status() == 200) {
      EXPECT_EQ(json::parse(w.BodyText())["email"], e);
    }
  }
  EXPECT_EQ(tracer->Begun("GetUsersByIDs"), kAtOnce + 1) << "a request built by hand reads alone";
  // One single read for each of the four addresses; the deleted account costs a read as well,
  // which finds nothing.
  EXPECT_EQ(tracer->Begun("GetUserByID"), 4);
  stopServing();
}

// Many requests for several users at once, however they fall into reads.
TEST_F(AccountsTest, ConcurrentUsersEachGetTheirOwnAccount) {
  std::vector<std::pair<std::string, std::string>> users;
  for (int i = 0; i < 6; ++i) {
    const std::string email = "many" + std::to_string(i) + "@x.example";
    users.emplace_back(email, signUp(email));
  }
  std::vector<std::pair<std::string, std::future<Answer>>> calls;
  // Goes round by round over the users, so that neighbouring requests belong to different
  // accounts: 4 * 6 = 24 in all. Were rows handed to the wrong request of a shared read, the
  // address would differ.
  for (int round = 0; round < 4; ++round) {
    for (const auto& [email, token] : users) {
      // The token is copied into the task, which may still be running when the loop has moved on.
      calls.emplace_back(
          email, std::async(std::launch::async, [&, token = token] { return call("GET", "/api/auth/me", "", token); }));
    }
  }
  for (auto& [email, f] : calls) {
    const Answer a = f.get();
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.doc["email"], email);
  }
}

// A store whose database is dropped under it, through the quick routes: the
// health check's failure answer (logged once per ping), and no user.
TEST_F(AccountsTest, ADroppedDatabaseGivesTheFailureAnswers) {
  // Signed by the fixture's server, yet good on the one started below, because both are given
  // kSecret. The account itself exists only in the fixture's database.
  const std::string token = signUp("dropped@x.example");
  auto conn = database().CreateEmptyDatabase("dropped");
  ASSERT_OK(conn);
  auto gone = db::DB::NewDB(ctx(), *conn);
  ASSERT_OK(gone);
  ASSERT_OK((*gone)->RunMigrations(ctx()));  // healthy until dropped
  stopServing();
  serve(testing::TestFace(**gone, clock_, testing::UnlimitedSettings(), testing::TestAuth(**gone, clock_, kSecret)),
        [&](server::Router& root) { root.HandleQuick({"GET"}, "/healthz", HandleHealthz(gone->get())); });
  EXPECT_EQ(call("GET", "/healthz").body, "{\"status\":\"ok\"}\n");
  Sql("DROP DATABASE \"" + database().Name() + "_dropped\" WITH (FORCE)");
  // Started after the good check and the drop, so the single entry expected below comes from the
  // one failing check.
  log::ScopedCapture cap;
  const Answer health = call("GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "{\"error\":\"database unavailable\",\"status\":\"unhealthy\"}\n");
  EXPECT_EQ(health.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(cap.Handler().Find("health check failed").size(), 1u);
  // The token still passes the guard. The lookup that then fails is answered like an account that
  // does not exist, so the client sees 404 and not 500.
  const Answer me = call("GET", "/api/auth/me", "", token);
  EXPECT_EQ(me.status, 404);
  EXPECT_EQ(me.Error(), "user not found");
  std::vector<std::future<Answer>> checks;
  for (int i = 0; i < 8; ++i) checks.push_back(std::async(std::launch::async, [&] { return call("GET", "/healthz"); }));
  for (auto& c : checks) EXPECT_EQ(c.get().status, 503);
  // The routes hold a pointer to the store in gone, so the server has to stop before that local is
  // destroyed.
  stopServing();
}

}  // namespace
}  // namespace pellomar::api::cloud
