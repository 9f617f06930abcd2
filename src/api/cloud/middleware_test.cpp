/*
 * Checks the cloud service's limits, headers and address rules, mostly by passing hand-made
 * requests through a middleware chain with no socket between. ChainTest builds that chain over a
 * test database whose now() is pinned to the test's clock, so time moves only through advance(),
 * which keeps both clocks in step. A request meets the body limit, the security headers, CORS and
 * the global limit before the auth routes' own limit, and several tests draw their conclusion from
 * that order. Two tests run the global limit behind a listening server, to see how a peer or
 * forwarded address becomes a bucket. The remaining tests are mainly tables over single functions:
 * addresses, settings, origins, pagination, error bodies and guarded tasks.
 */
#include "api/cloud/middleware.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/cloud/answers.h"
#include "common/log.h"
#include "common/task.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/status.h"
#include "db/testing/test_db.h"
#include "http/client.h"
#include "server/router.h"
#include "server/router_server.h"
#include "server/server.h"

namespace pellomar::api::cloud {
namespace {

// The default peer is the one passes() uses too, so requests made without naming a peer all draw
// on the same client's buckets.
server::ServerRequest request(std::string method, std::string path, std::string peer = "203.0.113.7") {
  server::ServerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.peer = std::move(peer);
  return r;
}

// The chain over the suite's store, whose sign-up and log-in buckets see
// the database's now() as the test's clock.
class ChainTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base's SetUp leaves only that function, so it has to be asked
    // for here; the lines below need the database.
    if (IsSkipped() || HasFatalFailure()) return;
    // A row left in the table would start its client with a partly spent bucket and upset the
    // exact counts.
    Sql("DELETE FROM rate_limit_buckets");
    // The database's now() starts at the same instant as clock_; advance() keeps it there.
    buckets_ = FixedNowDB(clock_->Now());
    ASSERT_TRUE(buckets_);
    settings_ = std::make_shared<CloudSettings>();
    settings_->public_base_url = "https://pellomar.example";
    build();
  }
  // Moves both clocks: the process's and the database's.
  void advance(Duration d) {
    clock_->Advance(d);
    // Runs after the process's clock has moved, so the database is given the new instant. Without
    // this line the global buckets would refill while the sign-up and log-in ones stood still.
    Sql("UPDATE pellomar_clock.fixed SET t = $1", db::pg::Params().Time(clock_->Now()));
  }
  // The order counts: headers and CORS come before the global limit, so a 429 still carries their
  // headers and a preflight is answered without costing a token. A test that changes settings_
  // calls this again to have the middlewares made from the new values. store_ and buckets_ are
  // kept over a rebuild, and with them the tokens already spent.
  void build() {
    router_ = std::make_unique<server::Router>();
    router_->Use(MaxBodyMiddleware());
    router_->Use(SecurityHeadersMiddleware(*settings_));
    router_->Use(CloudCORSMiddleware(settings_));
    router_->Use(RateLimitMiddleware(store_, settings_));
    // The auth limit sits on the sub-router, behind the global one: a request the global limit
    // refuses never reaches the sign-up or log-in bucket.
    server::Router& auth = router_->Sub("/api/auth");
    auth.Use(AuthRateLimitMiddleware(buckets_.get(), settings_));
    auth.Handle({"POST"}, "/signup", ok());
    auth.Handle({"POST"}, "/login", ok());
    router_->Handle({"GET"}, "/x", ok());
    handler_ = router_->Handler();
  }
  // Answers 200 in both cases and tells them apart by the body, so a test of the body limit must
  // read the text, not the status.
  static server::HandlerFunc ok() {
    return [](server::ResponseWriter& w, server::ServerRequest& r) { w.Write(r.BodyTooLarge() ? "too large" : "ok"); };
  }
  server::ResponseWriter serve(server::ServerRequest r) {
    server::ResponseWriter w;
    handler_(w, r);
    return w;
  }
  // How many of n requests pass.
  int passes(int n, const std::string& method, const std::string& path, const std::string& peer = "203.0.113.7") {
    // Anything but 200 counts as not passed, a 429 as well as a store failure's 500; tests that
    // care which it was read the status themselves.
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += serve(request(method, path, peer)).Status() == 200;
    return ok;
  }

  // Declared before store_, whose initializer takes this clock: members are initialized in the
  // order of declaration.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Instant::FromUnix(1800000000, 0, 0));
  std::shared_ptr<shared::RateLimiterStore> store_ = std::make_shared<shared::RateLimiterStore>(clock_);
  std::unique_ptr<db::DB> buckets_;
  std::shared_ptr<CloudSettings> settings_;
  std::unique_ptr<server::Router> router_;
  server::HandlerFunc handler_;
};

TEST_F(ChainTest, RateLimitsPerClassAndClient) {
  // Three sign-ups at once, then one every 12 s; log-ins have their own five.
  EXPECT_EQ(passes(4, "POST", "/api/auth/signup"), 3);
  auto refused = serve(request("POST", "/api/auth/signup"));
  EXPECT_EQ(refused.Status(), 429);
  EXPECT_EQ(refused.BodyText(), "{\"error\":\"too many requests, please try again later\"}\n");
  EXPECT_EQ(passes(6, "POST", "/api/auth/login"), 5);
  // 11 s at one token per 12 s make 11/12 of a token, too little for a sign-up. The twelfth second
  // completes it, which also shows that the refused try in between cost nothing.
  advance(std::chrono::seconds(11));
  EXPECT_EQ(passes(1, "POST", "/api/auth/signup"), 0);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(passes(2, "POST", "/api/auth/signup"), 1);
  // Another address starts full.
  EXPECT_EQ(passes(3, "POST", "/api/auth/signup", "198.51.100.1"), 3);

  // The global bucket: 60 at once (the 17 auth requests above took some),
  // then 30 a second.
  advance(std::chrono::seconds(10));
  // Ten seconds at 30 a second would add 300 tokens, but the bucket holds no more than its burst
  // of 60, so the 61st request is refused.
  EXPECT_EQ(passes(61, "GET", "/x"), 60);
  auto limited = serve(request("GET", "/x"));
  EXPECT_EQ(limited.BodyText(), "{\"error\":\"rate limit exceeded\"}\n");
  // A refusal still carries the headers of the middlewares before it.
  EXPECT_EQ(limited.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(limited.Get("Vary"), "Origin");
  // One second brings 30 tokens, so 30 of the 40 requests pass; the refusals before it left no
  // debt.
  advance(std::chrono::seconds(1));
  EXPECT_EQ(passes(40, "GET", "/x"), 30);
}

// A limit keys on the route the router matched: every spelling of the path
// draws from the one bucket of its class.
TEST_F(ChainTest, EverySpellingOfARouteDrawsFromItsBucket) {
  struct Case {
    std::string cls;
    std::vector<std::string> spellings;
    int burst;
  };
  // Percent-encoded spellings come first and the plain one last, so that by the time the plain
  // path is asked for, a sign-up bucket of 3 has been emptied by the encoded ones alone.
  const std::vector<Case> cases = {
      {"signup", {"/api/auth/signu%70", "/api/auth/%73ignup", "/api/aut%68/signup", "/api/auth/signup"}, 3},
      {"login", {"/api/auth/logi%6E", "/api/auth/%6c%6f%67%69%6e", "/%61pi/auth/login", "/api/auth/login"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    std::vector<int> got;
    // Twelve requests go round the four spellings while the clock stands still. For log-in the
    // fifth token goes to the first spelling's second turn. Both cases make 24 requests, well
    // under the global burst of 60, so each 429 comes from the auth limit.
    for (int i = 0; i < 12; ++i) got.push_back(serve(request("POST", c.spellings[i % c.spellings.size()])).Status());
    std::vector<int> want(12, 429);
    std::fill_n(want.begin(), c.burst, 200);
    EXPECT_EQ(got, want);
  }
  // The rows prove it from the other side: the key is made of class and client, with no trace of
  // the path, and eight spellings left two rows.
  const auto rows = db().GetPool().Exec(ctx(), "SELECT bucket_key FROM rate_limit_buckets ORDER BY 1");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->Count(), 2);
  EXPECT_EQ(rows->Text(0, 0), "login:203.0.113.7");
  EXPECT_EQ(rows->Text(1, 0), "signup:203.0.113.7");
}

TEST_F(ChainTest, SweepForgetsIdleClients) {
  // Empties the bucket and leaves one entry in the store, that of the default peer.
  EXPECT_EQ(passes(61, "GET", "/x"), 60);
  advance(std::chrono::minutes(10));
  EXPECT_EQ(store_->Cleanup(), 0u);  // exactly 10 minutes: kept
  advance(std::chrono::seconds(1));
  // The ten minutes do not start at the refill: the drained bucket needs 2 s to fill up (60 at 30
  // a second), yet it is gone after 10 minutes and 1 s.
  EXPECT_EQ(store_->Cleanup(), 1u);
  EXPECT_EQ(store_->Size(), 0u);
  // A forgotten client starts again with a full bucket. It gains nothing by that, since its old
  // one would have refilled long before.
  EXPECT_EQ(passes(60, "GET", "/x"), 60);
}

TEST(LimiterClientTest, IPv6ByItsSlash64) {
  struct Case {
    std::string ip, want;
  };
  // The first four groups are kept and written in canonical form, so upper case or a different
  // tail gives the same key. A mapped address has to be turned into IPv4 first: its leading 64
  // bits are zero, so cutting it at /64 would give "::/64" and put all mapped clients into one
  // bucket.
  const std::vector<Case> cases = {
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"2001:db8:ffff:ffff:ffff::1", "2001:db8:ffff:ffff::/64"},
      {"::1", "::/64"},
      {"203.0.113.7", "203.0.113.7"},
      {" 203.0.113.8 ", "203.0.113.8"},
      {"::ffff:203.0.113.7", "203.0.113.7"},  // mapped: its IPv4
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(LimiterClient(c.ip), c.want) << c.ip;
}

TEST_F(ChainTest, AddressesOfOneSlash64ShareTheirLimits) {
  int passed = 0;
  for (int i = 0; i < 61; ++i) {
    // The addresses run from ::1 to ::3d in hexadecimal, 61 different hosts of one /64, and the
    // last finds the 60 tokens gone.
    passed += serve(request("GET", "/x", fmt::format("2001:db8:7:8::{:x}", i + 1))).Status() == 200;
  }
  EXPECT_EQ(passed, 60);
  EXPECT_EQ(passes(4, "POST", "/api/auth/signup", "2001:db8:7:8:dead:beef:0:1"), 0) << "the global bucket is empty";
  EXPECT_EQ(passes(1, "GET", "/x", "2001:db8:7:9::1"), 1) << "the next /64 is another client";
  // Refills the global bucket but would add just 10/12 of a sign-up token. Three sign-ups pass
  // below all the same, so the four tries refused above never touched the sign-up bucket.
  advance(std::chrono::seconds(10));
  int signups = 0;
  for (int i = 0; i < 4; ++i)
    signups += serve(request("POST", "/api/auth/signup", fmt::format("2001:db8:7:8::{}", i))).Status() == 200;
  EXPECT_EQ(signups, 3);
}

// A router of the limits alone, on the wire.
std::unique_ptr<server::Router> limitedRouter(std::shared_ptr<shared::RateLimiterStore> store,
                                              std::shared_ptr<const CloudSettings> s) {
  // Leaves out the auth limits and with them the database, so the wire tests run as plain tests
  // without the store fixture.
  auto router = std::make_unique<server::Router>();
  router->Use(RateLimitMiddleware(std::move(store), s));
  router->Handle({"GET"}, "/x", [](server::ResponseWriter& w, server::ServerRequest&) { w.Write("ok"); });
  return router;
}

TEST(RateLimitWireTest, ForwardedAddressesOfOneSlash64ShareOneBucket) {
  auto clock = std::make_shared<FakeClock>(Instant::FromUnix(1800000000, 0, 0));
  auto store = std::make_shared<shared::RateLimiterStore>(clock);
  auto settings = std::make_shared<CloudSettings>();
  // A burst of 3 on a clock that is never advanced: the fourth request is refused however long the
  // real calls take.
  settings->global = {1, 3};
  // The calls come in over loopback. Were that peer not trusted, X-Forwarded-For would be ignored
  // and all the calls would share the peer's own bucket.
  settings->trusted_proxies = {"127.0.0.1"};
  auto server = server::testing::RouterServer::Start(limitedRouter(store, settings));
  ASSERT_OK(server);
  const auto from = [&](const std::string& client) {
    return (*server)->Call("GET", "/x", "", {{"X-Forwarded-For", client}}).status;
  };
  std::vector<int> got;
  // The third address writes its fourth group out as 0, so it lies in 2001:db8:5::/64 like the
  // others despite the ffff after it.
  for (const char* c : {"2001:db8:5::1", "2001:db8:5::2", "2001:db8:5:0:ffff::9", "2001:db8:5::4"})
    got.push_back(from(c));
  EXPECT_EQ(got, (std::vector<int>{200, 200, 200, 429}));
  EXPECT_EQ(from("2001:db8:6::1"), 200);
  // One bucket for each of the two /64s, and none for the proxy itself.
  EXPECT_EQ(store->Size(), 2u);
}

// The loopback ::1, where the machine has it: the peer is keyed by its /64.
TEST(RateLimitWireTest, AnIPv6PeerIsKeyedByItsSlash64) {
  auto clock = std::make_shared<FakeClock>(Instant::FromUnix(1800000000, 0, 0));
  auto store = std::make_shared<shared::RateLimiterStore>(clock);
  auto settings = std::make_shared<CloudSettings>();
  settings->global = {1, 2};
  auto router = limitedRouter(store, settings);
  auto server = server::Server::Listen({.host = "::1", .port = 0}, router->Handler());
  // A machine without IPv6 loopback skips the test rather than failing it.
  if (!server) GTEST_SKIP() << "no IPv6 loopback: " << server.error().Message();
  auto client = http::NewCurlClient({});
  const auto get = [&] {
    http::Request req;
    req.url = "http://[::1]:" + std::to_string((*server)->Port()) + "/x";
    req.allow_http = true;
    req.timeout = std::chrono::seconds(60);
    auto res = client->Do(Context::Background(), req);
    EXPECT_OK(res);
    // A failed call yields 0, which matches none of the expected statuses.
    return res ? res->status : 0;
  };
  EXPECT_EQ(get(), 200);
  EXPECT_EQ(get(), 200);
  EXPECT_EQ(get(), 429);
  (*server)->Shutdown(std::chrono::seconds(10));
  // Another address of the /64 of ::1 finds the bucket empty.
  EXPECT_FALSE(store->Get(LimiterClient("::2"), "global", 1, 2)->Allow(clock->Now()));
  // Asking for "::2" made no second entry: both addresses become the key "::/64", so the lookup
  // found the bucket the three requests had emptied.
  EXPECT_EQ(store->Size(), 1u);
}

TEST_F(ChainTest, PreflightAnswersBeforeEverythingElse) {
  // No route is registered for this path; the CORS middleware answers before the router could give
  // a 404.
  auto r = request("OPTIONS", "/api/anything/at/all");
  r.headers = {{"Origin", "https://app.pellomar.example"}};
  auto w = serve(r);
  EXPECT_EQ(w.Status(), 204);
  EXPECT_EQ(w.BodyText(), "");
  EXPECT_EQ(w.Get("Access-Control-Allow-Origin"), "https://app.pellomar.example");
  EXPECT_EQ(w.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(w.Get("Access-Control-Max-Age"), "86400");
  // The second origin ends in the service's domain, but behind a slash, so a comparison of the
  // text's end alone would let it in. With the first, allowed one this makes three preflights; had
  // they cost tokens, at most 57 of the 60 requests at the end would pass.
  for (const char* foreign : {"https://evil.example", "https://x.evil.example/.pellomar.example"}) {
    r.headers = {{"Origin", foreign}};
    w = serve(r);
    EXPECT_EQ(w.Get("Access-Control-Allow-Origin"), "") << foreign;
  }
  // Vary is sent to a foreign origin too, so a cache does not hand an answer made for one origin
  // to another.
  EXPECT_EQ(w.Get("Vary"), "Origin");
  // Preflights take no token from any bucket.
  EXPECT_EQ(passes(60, "GET", "/x"), 60);
}

TEST_F(ChainTest, BodyOverOneMebibyteReadsAsTooLarge) {
  auto r = request("POST", "/api/auth/login");
  // The limit is inclusive: 1,048,576 bytes pass and one more is too large. The middleware does
  // not answer by itself here; the handler still runs and learns of it from BodyTooLarge().
  r.SetBody(std::string(kMaxBodyBytes + 1, 'x'));
  EXPECT_EQ(serve(std::move(r)).BodyText(), "too large");
  auto at = request("POST", "/api/auth/login");
  at.SetBody(std::string(kMaxBodyBytes, 'x'));
  EXPECT_EQ(serve(std::move(at)).BodyText(), "ok");
}

TEST_F(ChainTest, SecurityHeadersAndPolicy) {
  // Replaces the whole map, so the directives other than script-src are left with their fixed
  // sources, and the expected text shows the outside ones appended after those.
  settings_->csp = {{"script-src", {"https://a.example", "https://b.example"}}};
  build();
  auto w = serve(request("GET", "/x"));
  EXPECT_EQ(w.Get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' https://a.example https://b.example; "
            "style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data: https:; connect-src 'self'; "
            "frame-src 'self'");
  EXPECT_EQ(w.Get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
  EXPECT_EQ(w.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  // Zero switches off the old built-in script filter of browsers; the policy above takes its
  // place.
  EXPECT_EQ(w.Get("X-XSS-Protection"), "0");
}

TEST(ClientIPTest, ForwardedForCountsOnlyFromATrustedProxy) {
  struct Case {
    std::string peer, xff;
    std::vector<std::string> trusted;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", "1.2.3.4", {}, "203.0.113.7"},              // spoof ignored
      {"203.0.113.7", "1.2.3.4", {"10.0.0.1"}, "203.0.113.7"},    // peer not trusted
      {"10.0.0.1", "1.2.3.4, 5.6.7.8", {"10.0.0.1"}, "5.6.7.8"},  // from the right
      {"10.0.0.1", "1.2.3.4, 10.0.0.2 ", {"10.0.0.1", "10.0.0.2"}, "1.2.3.4"},
      {"10.0.0.1", "10.0.0.2,10.0.0.1", {"10.0.0.1", "10.0.0.2"}, "10.0.0.2"},  // all trusted: left-most
      {"::ffff:10.0.0.1", "9.9.9.9", {"10.0.0.1"}, "9.9.9.9"},                  // mapped reads as IPv4
      {"::ffff:203.0.113.7", "", {}, "203.0.113.7"},
      {"10.0.0.1", "", {"10.0.0.1"}, "10.0.0.1"},
      // Entries as balancers write them: the address, canonical.
      {"10.0.0.1", "198.51.100.7:1000", {"10.0.0.1"}, "198.51.100.7"},
      {"10.0.0.1", "[2001:db8::1]:1000", {"10.0.0.1"}, "2001:db8::1"},
      {"10.0.0.1", "[2001:DB8:0::1]", {"10.0.0.1"}, "2001:db8::1"},
      {"10.0.0.1", "fe80::1%eth0", {"10.0.0.1"}, "fe80::1"},
      {"10.0.0.1", "[fe80::1%25eth0]:8080", {"10.0.0.1"}, "fe80::1"},
      {"10.0.0.1", "[::ffff:198.51.100.7]:1000", {"10.0.0.1"}, "198.51.100.7"},
      {"10.0.0.1", "1.2.3.4, 10.0.0.2:443", {"10.0.0.1", "10.0.0.2"}, "1.2.3.4"},
      {"10.0.0.1", "1.2.3.4,, ", {"10.0.0.1"}, "1.2.3.4"},  // empty elements are none
      // No address, however written: the proxy that wrote it.
      {"10.0.0.1", "198.51.100.010", {"10.0.0.1"}, "10.0.0.1"},  // leading zero: octal or decimal?
      {"10.0.0.1", "198.51.100.7:1000x", {"10.0.0.1"}, "10.0.0.1"},
      {"10.0.0.1", "198.51.100.7:123456", {"10.0.0.1"}, "10.0.0.1"},
      {"10.0.0.1", "[2001:db8::1", {"10.0.0.1"}, "10.0.0.1"},
      {"10.0.0.1", "[2001:db8::1]x", {"10.0.0.1"}, "10.0.0.1"},
      {"10.0.0.1", "[198.51.100.7]:1000", {"10.0.0.1"}, "10.0.0.1"},
      {"10.0.0.1", "unknown", {"10.0.0.1"}, "10.0.0.1"},
      {"10.0.0.1", "_hidden:1000", {"10.0.0.1"}, "10.0.0.1"},
      {"10.0.0.1", "1.2.3.4, junk, 10.0.0.2", {"10.0.0.1", "10.0.0.2"}, "10.0.0.2"},
  };
  for (const auto& c : cases) {
    server::ServerRequest r;
    r.peer = c.peer;
    // An empty text stands for a request with no such header at all, not for a header with an
    // empty value.
    if (!c.xff.empty()) r.headers = {{"X-Forwarded-For", c.xff}};
    EXPECT_EQ(ClientIP(r, c.trusted), c.want) << c.peer << " / " << c.xff;
  }
}

// A proxy that adds a line of its own after the client's: the lines are
// one list, read from the right.
TEST(ClientIPTest, EveryForwardedLineCounts) {
  server::ServerRequest r;
  r.peer = "10.0.0.1";
  r.headers = {{"X-Forwarded-For", "203.0.113.99"}, {"Host", "a"}, {"x-forwarded-for", "198.51.100.7:1000"}};
  EXPECT_EQ(ClientIP(r, {"10.0.0.1"}), "198.51.100.7");
}

// Behind a trusted proxy, the spellings of one client's address are one
// client for every limit, and what is no address counts as the proxy:
// neither makes a bucket of its own.
TEST_F(ChainTest, ForwardedSpellingsOfOneClientShareItsBuckets) {
  settings_->trusted_proxies = {"10.0.0.1"};
  build();
  // The peer is always the trusted proxy, so the client counted depends on the header alone.
  const auto via = [&](const std::string& path, const std::string& xff) {
    auto r = request("POST", path, "10.0.0.1");
    r.headers = {{"X-Forwarded-For", xff}};
    return serve(std::move(r)).Status();
  };
  struct Case {
    std::string path;
    std::vector<std::string> spellings;
    int burst;
  };
  // The second and third case use the same route but different clients, so the third starts with a
  // full bucket of its own. Its last spelling is a valid address: it names the proxy, is passed
  // over as trusted, and with nothing left of it the proxy is the client again.
  const std::vector<Case> cases = {
      {"/api/auth/login",
       {"198.51.100.7:1000", "198.51.100.7:1001", "198.51.100.7:1002", "198.51.100.7:1003", "198.51.100.7:1004",
        "198.51.100.7:1005", "198.51.100.7", "[::ffff:198.51.100.7]:1006"},
       5},
      {"/api/auth/signup",
       {"[2001:db8::1]:1000", "[2001:db8::1]:1001", "2001:db8::1", "[2001:db8::1%eth0]:1002", "2001:db8::1%eth0",
        "[2001:DB8::1]", "2001:db8:0:0::1", "[2001:db8::1]:1003"},
       3},
      {"/api/auth/signup",
       {"198.51.100.010", "198.51.100.010:1000", "198.51.100.0010", "unknown", "[198.51.100.7]", "1.2.3.4:x",
        "[2001:db8::1", "10.0.0.1:1000"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spellings.front());
    std::vector<int> got;
    for (const auto& xff : c.spellings) got.push_back(via(c.path, xff));
    std::vector<int> want(c.spellings.size(), 429);
    // With the clock standing still, the first requests up to the burst pass and the rest are
    // refused. Each client sends eight, far below the global 60, so the refusals come from the
    // auth limits.
    std::fill_n(want.begin(), c.burst, 200);
    EXPECT_EQ(got, want);
  }
  const auto rows = db().GetPool().Exec(ctx(), "SELECT bucket_key FROM rate_limit_buckets ORDER BY 1");
  ASSERT_OK(rows);
  std::vector<std::string> keys;
  for (int i = 0; i < rows->Count(); ++i) keys.emplace_back(rows->Text(i, 0));
  // 24 spellings come down to three keys. The log-in and sign-up keys show the address in
  // canonical form, IPv6 by its /64.
  EXPECT_EQ(keys, (std::vector<std::string>{"login:198.51.100.7", "signup:10.0.0.1", "signup:2001:db8::/64"}));
  EXPECT_EQ(store_->Size(), 3u) << "the global limit's buckets";
}

TEST(CloudSettingsTest, FromVariables) {
  const CloudSettings none = CloudSettings::FromVariables({});
  EXPECT_TRUE(none.trusted_proxies.empty());
  EXPECT_EQ(none.csp, CloudSettings::DefaultCspSources());
  EXPECT_EQ(none.cors_origins, "");

  // Has to stand before the call, so that the entry logged for the text that is no address is
  // caught.
  log::ScopedCapture logs;
  const CloudSettings s = CloudSettings::FromVariables({
      {"PELLOMAR_TRUSTED_PROXIES", " 10.0.0.1,::ffff:10.0.0.2  not-an-ip "},
      {"PELLOMAR_CSP_SCRIPT_SRC", "https://a.example, https://b.example"},
      {"PELLOMAR_CSP_CONNECT_SRC", ""},  // set and empty: no outside sources
      {"PELLOMAR_CSP_FRAME_SRC", "https://f.example"},
      {"CORS_ORIGINS", "https://c.example"},
  });
  // Blanks and commas both separate. The mapped address is stored as IPv4, the form a peer is
  // compared in, and "not-an-ip" is dropped with one log entry instead of failing the start.
  EXPECT_EQ(s.trusted_proxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(logs.Handler().Entries().size(), 1u);
  // Starts from the defaults, since a directive whose variable is not set keeps them; one that is
  // set replaces its list and does not add to it.
  CspSources want = CloudSettings::DefaultCspSources();
  want["script-src"] = {"https://a.example", "https://b.example"};
  want["connect-src"] = {};
  want["frame-src"] = {"https://f.example"};
  EXPECT_EQ(s.csp, want);
  EXPECT_EQ(s.cors_origins, "https://c.example");
}

TEST(OriginTest, DefaultAndConfiguredLists) {
  CloudSettings s;
  s.public_base_url = "https://pellomar.example";
  struct Case {
    std::string origin;
    bool want;
  };
  // The near misses guard the comparison: "localhost.evil.example" would pass a test of the
  // beginning, "evilpellomar.example" a test of the end that forgot the dot. The table accepts a
  // port on localhost and on the www host, but not on another sub-domain.
  const std::vector<Case> defaults = {
      {"http://localhost", true},
      {"https://localhost:5173", true},
      {"http://localhost:8089", true},
      {"http://localhost.evil.example", false},
      {"https://pellomar.example", true},
      {"https://www.pellomar.example:8443", true},
      {"https://app.pellomar.example", true},
      {"https://app.pellomar.example:8443", false},
      {"http://pellomar.example", false},
      {"https://evilpellomar.example", false},
      // The sub-domain rule reads the host, not the text's end.
      {"https://a.b.pellomar.example", true},
      {"https://x.evil.example/.pellomar.example", false},
      {"https://x.evil.example?.pellomar.example", false},
      {"https://x.evil.example#.pellomar.example", false},
      {"https://evil.example@x.pellomar.example", false},
      {"https://x.evil.example\\.pellomar.example", false},
      {"https://.pellomar.example", false},
      {"https://a..pellomar.example", false},
      {"", false},
      {"null", false},
  };
  for (const auto& c : defaults) EXPECT_EQ(IsOriginAllowed(c.origin, s), c.want) << c.origin;
  // A configured list takes the place of the default one entirely, so localhost is refused below.
  // Blanks around the comma are dropped.
  s.cors_origins = "https://a.example , https://b.example:8443";
  EXPECT_TRUE(IsOriginAllowed("https://a.example", s));
  EXPECT_TRUE(IsOriginAllowed("https://b.example:8443", s));
  EXPECT_FALSE(IsOriginAllowed("http://localhost", s));
}

TEST(PaginationTest, Table) {
  struct Case {
    std::string query;
    int limit, offset;
  };
  // Pages count from 1, so the offset is (page - 1) * limit: page 3 of 20 starts at 40. A size
  // that is zero, negative or no number becomes 50, and one over 100 becomes 100. Page 200000 of
  // size 1 would start at 199999 and is held at 99999, which bounds how far a query can skip.
  const std::vector<Case> cases = {
      {"", 50, 0},
      {"per_page=0", 50, 0},
      {"per_page=abc", 50, 0},
      {"per_page=500", 100, 0},
      {"page=1", 50, 0},
      {"page=0", 50, 0},
      {"page=x", 50, 0},
      {"page=3&per_page=20", 20, 40},
      {"page=200000&per_page=1", 1, 99999},
      {"per_page=-5&page=2", 50, 50},
  };
  for (const auto& c : cases) {
    server::ServerRequest r;
    r.query = c.query;
    const Page p = ParsePagination(r);
    EXPECT_EQ(p.limit, c.limit) << c.query;
    EXPECT_EQ(p.offset, c.offset) << c.query;
  }
}

TEST(AnswersTest, ErrorBodyIsCompactAndEscaped) {
  server::ResponseWriter w;
  // A type set by an earlier step must not survive: the error writer overrides it with JSON.
  w.Set("Content-Type", "text/html");
  WriteCloudError(w, 418, "a <b> & c");
  EXPECT_EQ(w.Status(), 418);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.BodyText(), "{\"error\":\"a \\u003cb\\u003e \\u0026 c\"}\n");
}

TEST(RunGuardedTest, LogsAndContains) {
  log::ScopedCapture cap;
  // An exception that leaves a thread's function ends the whole process, so the guard has to catch
  // it. The test going on to the next line is itself part of the proof.
  RunGuarded("rate-limiter-cleanup", [] { throw std::runtime_error("boom"); });
  RunGuarded("fine", [] {});
  auto e = cap.Handler().Entries();
  // One entry for two calls: the task that ended normally logs nothing.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].level, log::Level::kError);
  EXPECT_EQ(e[0].Get("where"), "rate-limiter-cleanup");
  EXPECT_EQ(e[0].Get("panic"), "boom");
}

}  // namespace
}  // namespace pellomar::api::cloud
