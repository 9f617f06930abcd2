/*
 * Exercises the local face's middlewares. The origin and path rules are called as plain functions,
 * the timing wrapper runs around small handlers with a bare writer, and the rest is observed
 * through running servers by status, headers, body and log records. A mount with a counting probe
 * route shows whether a refused request reached its handler. Where the exact header lines or the
 * connecting user matter, the request goes out as raw text over a socket, once from a forked child
 * that has given up root.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <stdexcept>

#include "analyzer/pricing.h"
#include "api/local_api.h"
#include "api/testing/local_server.h"
#include "common/log.h"
#include "common/testing/child.h"
#include "common/testing/log_capture.h"
#include "common/testing/status.h"
#include "platform/peer.h"
#include "server/router_server.h"

namespace pellomar::api {
namespace {

using testing::NewTestDeps;
using testing::NewTestStore;
using testing::NoSessions;

// Used with regex_match, so the whole value must fit: "total;dur=0.4" passes, "total;dur=0" and
// "total;dur=0.42" do not.
const std::regex kTiming(R"(total;dur=\d+\.\d)");

TEST(LocalMiddleware, OwnOrigins) {
  // The port is compared as whole text: with 8089, a prefix comparison would accept "80890" and a
  // parsed number would accept "08089".
  const struct {
    const char* origin;
    std::uint16_t port;
    bool own;
  } cases[] = {
      {"http://localhost:8089", 8089, true},
      {"http://127.0.0.1:8089", 8089, true},
      {"http://[::1]:8089", 8089, true},
      {"http://localhost", 80, true},     // browsers leave the default port out
      {"http://127.0.0.1:80", 80, true},  // the same origin, spelt out
      // Another port of this machine is another site.
      {"http://localhost:5173", 8089, false},
      {"https://127.0.0.1:3000", 8089, false},
      {"http://127.0.0.1:3000", 8089, false},
      {"http://localhost", 8089, false},
      {"http://[::1]", 8089, false},
      {"http://localhost:80890", 8089, false},
      {"http://localhost:08089", 8089, false},
      {"http://localhost:", 8089, false},
      {"http://localhost:8089/", 8089, false},
      {"https://localhost:8089", 8089, false},  // the dashboard serves plain http
      {"localhost:8089", 8089, false},
      {"chrome-extension://localhost", 8089, false},
      {"", 8089, false},
      {"null", 8089, false},
      {"http://localhost.evil.example", 8089, false},
      {"http://localhost.evil.example:8089", 8089, false},
      {"http://127.0.0.1.evil.example:8089", 8089, false},
      {"http://evil.example:8089", 8089, false},
      {"http://LOCALHOST:8089", 8089, false},  // as browsers write it only
      {"http://[::1:8089", 8089, false},
      {"http://::1:8089", 8089, false},
      {"http://[::2]:8089", 8089, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnOrigin(c.origin, c.port), c.own) << c.origin << " on " << c.port;
}

TEST(LocalMiddleware, NamedOrigins) {
  // The list has blanks around its elements, an empty element between two commas and a trailing
  // comma. Trimming and dropping the empty ones leaves two origins, in their order.
  const LocalOrigins o = LocalOrigins::FromList(" http://localhost:5173 ,, https://app.example.com,");
  EXPECT_EQ(o.named, (std::vector<std::string>{"http://localhost:5173", "https://app.example.com"}));
  EXPECT_TRUE(LocalOrigins::FromList("").named.empty());
  server::ServerRequest r;
  r.local_port = 8089;
  // The last row is an Origin header that is present but empty. That is not an allowed origin,
  // while a request with no Origin header is let through by ForeignOriginMiddleware.
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:5173", true},   {"https://app.example.com", true},
      {"http://127.0.0.1:8089", true},   {"http://localhost:5174", false},
      {"http://localhost", false},       {"https://app.example.com:443", false},
      {"http://app.example.com", false}, {"", false},
  };
  for (const auto& c : cases) {
    r.headers = {{"Origin", c.origin}};
    EXPECT_EQ(IsAllowedOrigin(r, o), c.allowed) << c.origin;
  }
  // A request that came in on no port known has no own origin.
  r.local_port = 0;
  // Port 0 means that the port is unknown. Written into an origin like any other port, it would
  // make this one match.
  r.headers = {{"Origin", "http://127.0.0.1:0"}};
  EXPECT_FALSE(IsAllowedOrigin(r, o));
}

TEST(LocalMiddleware, ParentTraversal) {
  // Only an element that is exactly ".." counts. "a..b", "file..txt" and "..." contain the two
  // dots, so a plain substring search would refuse them wrongly.
  const struct {
    const char* path;
    bool traverses;
  } cases[] = {
      {"..", true},        {"../x", true},        {"a/../b", true}, {"a\\..\\b", true},   {"a/..", true},
      {"C:\\x\\..", true}, {"/abs/../etc", true}, {"a..b", false},  {"file..txt", false}, {"...", false},
      {"a/./b", false},    {".", false},          {"", false},      {"sub/dir", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathHasParentTraversal(c.path), c.traverses) << c.path;
}

TEST(LocalMiddleware, CORSHeadersOnlyForAllowedOrigins) {
  const auto server = testing::LocalServer::Start(NewTestStore(std::make_shared<NoSessions>()),
                                                  {.origins = LocalOrigins::FromList("http://localhost:5173")});
  ASSERT_NE(server, nullptr);
  const std::string port = std::to_string(server->Port());
  // Any port but the server's own will do. 65535 is the highest there is, so in that case the
  // neighbour below is taken.
  const std::string other = std::to_string(server->Port() == 65535 ? 65534 : server->Port() + 1);
  const char* kCORS[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"};
  // The same foreign origin gets 403 for a GET but 204 for an OPTIONS, as every OPTIONS is
  // answered at once. The missing CORS headers do the refusing there: a browser whose preflight
  // comes back without them does not send the real request.
  const struct {
    std::string method;
    std::string origin;  // "" for none
    int status;
    bool headers;
  } cases[] = {
      {"GET", "http://[::1]:" + port, 200, true},
      {"GET", "http://localhost:" + port, 200, true},
      {"GET", "http://127.0.0.1:" + port, 200, true},
      {"GET", "http://localhost:5173", 200, true},  // named
      {"GET", "http://localhost:" + other, 403, false},
      {"GET", "http://127.0.0.1:3000", 403, false},
      {"GET", "http://evil.example", 403, false},
      {"GET", "null", 403, false},
      {"GET", "", 200, false},
      {"OPTIONS", "http://localhost:" + port, 204, true},
      {"OPTIONS", "http://localhost:" + other, 204, false},
      {"OPTIONS", "http://evil.example", 204, false},
      {"OPTIONS", "", 204, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    std::vector<http::Header> headers;
    if (!c.origin.empty()) headers.push_back({"Origin", c.origin});
    const auto res = server->Call(c.method, "/api/health", "", headers);
    EXPECT_EQ(res.status, c.status);
    if (c.headers) {
      EXPECT_EQ(res.HeaderValue("Access-Control-Allow-Origin"), c.origin);
      // The allowed origin is echoed, so the answer differs by Origin; Vary keeps a cache from
      // giving one origin's answer to another.
      EXPECT_EQ(res.HeaderValue("Vary"), "Origin");
      EXPECT_EQ(res.HeaderValue("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(res.HeaderValue("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    } else {
      for (const char* h : kCORS) EXPECT_EQ(res.HeaderValue(h), "") << h;
    }
    if (c.method == "OPTIONS") {
      EXPECT_EQ(res.body, "");
    }
  }
}

TEST(LocalMiddleware, OneRequestRecordPerNonAssetRequest) {
  auto source = std::make_shared<NoSessions>();
  const auto server = testing::LocalServer::Start(NewTestStore(source));
  ASSERT_NE(server, nullptr);
  log::ScopedCapture capture(log::Level::kInfo);
  // The target decides whether a record is written, not the status: every row from "/missing.html"
  // on answers 404, yet that one is logged. The extension is not the whole rule either, as
  // "/static/page.html" leaves no record.
  const struct {
    const char* target;
    const char* path;  // logged; "" for no record
    int status;
  } cases[] = {
      {"/api/health?x=1", "/api/health", 200},
      {"/api/sessions/nobody", "/api/sessions/nobody", 404},
      {"/missing.html", "/missing.html", 404},
      {"/app.js", "", 404},
      {"/logo.svg", "", 404},
      {"/icon.png", "", 404},
      {"/style.css", "", 404},
      {"/static/page.html", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The capture keeps the records of the earlier rows, so each row is judged by how much the
    // count grows.
    const auto before = capture.Handler().Find("request").size();
    const auto res = server->Call("GET", c.target, "", {{"User-Agent", "probe/1.0"}});
    EXPECT_EQ(res.status, c.status);
    const auto records = capture.Handler().Find("request");
    if (*c.path == '\0') {
      EXPECT_EQ(records.size(), before);
      continue;
    }
    ASSERT_EQ(records.size(), before + 1);
    const auto& rec = records.back();
    EXPECT_EQ(rec.level, log::Level::kInfo);
    // The keys are compared as a list, which fixes their order as well as their names. A field
    // added to the record has to be added here too.
    std::vector<std::string> keys;
    keys.reserve(rec.attrs.size());
    for (const auto& a : rec.attrs) keys.push_back(a.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"method", "path", "status", "duration_ms", "user_agent"}));
    EXPECT_EQ(rec.Get("method"), "GET");
    EXPECT_EQ(rec.Get("path"), c.path);
    EXPECT_EQ(rec.Get("status"), std::to_string(c.status));
    EXPECT_EQ(rec.Get("user_agent"), "probe/1.0");
  }
}

TEST(LocalMiddleware, ServerTimingOnEveryAnswer) {
  auto source = std::make_shared<NoSessions>();
  const auto server = testing::LocalServer::Start(NewTestStore(source));
  ASSERT_NE(server, nullptr);
  const struct {
    const char* target;
    int status;
  } cases[] = {
      {"/api/health", 200},
      {"/api/sessions/nobody", 404},  // a handler's error answer
      {"/nothing-here", 404},         // the file server's
  };
  for (const auto& c : cases) {
    const auto res = server->Get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_TRUE(std::regex_match(res.HeaderValue("Server-Timing"), kTiming))
        << c.target << ": " << res.HeaderValue("Server-Timing");
  }
  // A store that cannot load: the 500 carries it as well.
  auto failing = std::make_shared<NoSessions>();
  failing->fail = true;
  const auto broken = testing::LocalServer::Start(NewTestStore(failing));
  ASSERT_NE(broken, nullptr);
  // Takes in the log records of the failure that this request is meant to cause.
  log::ScopedCapture quiet;
  const auto res = broken->Get("/api/costs");
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(std::regex_match(res.HeaderValue("Server-Timing"), kTiming)) << res.HeaderValue("Server-Timing");
}

TEST(LocalMiddleware, TimingStampsWhenTheStatusIsFixed) {
  // Stamped by the first status, again for a failure answer the server makes
  // after a handler threw half-way, and at the end when nothing was written.
  const auto timed = [](server::HandlerFunc h) { return TimingMiddleware()(std::move(h)); };
  {
    server::ResponseWriter w;
    server::ServerRequest r;
    std::string seen;
    // The header is read inside the handler, straight after WriteHeader. A middleware that stamped
    // only once the handler had returned would leave `seen` empty.
    timed([&seen](server::ResponseWriter& w, server::ServerRequest&) {
      w.WriteHeader(503);
      seen = w.Get("Server-Timing");
    })(w, r);
    EXPECT_TRUE(std::regex_match(seen, kTiming)) << "not stamped as the status was fixed: " << seen;
    // Still the same value after the middleware has returned: the end of the request does not
    // stamp a second time.
    EXPECT_EQ(w.Get("Server-Timing"), seen);
  }
  {
    server::ResponseWriter w;
    server::ServerRequest r;
    // This handler fixes no status, so the stamp has to come from the middleware as the handler
    // returns.
    timed([](server::ResponseWriter&, server::ServerRequest&) {})(w, r);
    EXPECT_TRUE(std::regex_match(std::string(w.Get("Server-Timing")), kTiming));
  }
  {
    server::ResponseWriter w;
    server::ServerRequest r;
    // The exception has to pass through the middleware; if it were swallowed, the server would not
    // know to answer 500.
    EXPECT_THROW(timed([](server::ResponseWriter& w, server::ServerRequest&) {
                   w.Write("half");
                   throw std::runtime_error("boom");
                 })(w, r),
                 std::runtime_error);
    // Plays the server's part after a throw: drop the half-written answer, then fix a failure
    // status. The header must be there even though the middleware's call is long over.
    w.Reset();
    w.WriteHeader(500);
    EXPECT_TRUE(std::regex_match(std::string(w.Get("Server-Timing")), kTiming));
  }
}

TEST(LocalMiddleware, MetricsCountEachRequest) {
  const auto server = testing::LocalServer::Start(NewTestStore(std::make_shared<NoSessions>()));
  ASSERT_NE(server, nullptr);
  const auto first = nlohmann::json::parse(server->Get("/api/metrics").body);
  const auto second = nlohmann::json::parse(server->Get("/api/metrics").body);
  // The metrics request counts itself, so two in a row differ by one. Comparing the two leaves out
  // whatever was counted before them.
  EXPECT_EQ(second["totalRequests"].get<std::int64_t>(), first["totalRequests"].get<std::int64_t>() + 1);
}

TEST(LocalMiddleware, HealthAnswersTheTimeInWholeSeconds) {
  const auto server = testing::LocalServer::Start(NewTestStore(std::make_shared<NoSessions>()));
  ASSERT_NE(server, nullptr);
  const auto res = server->Get("/api/health");
  ASSERT_EQ(res.status, 200);
  const auto doc = nlohmann::json::parse(res.body);
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["status"], "ok");
  // The pattern has no place for a fraction or a numeric offset: whole seconds, then "Z".
  EXPECT_TRUE(std::regex_match(doc["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << doc["time"];
  // Looks at the raw body because the parsed document cannot tell: nlohmann::json sorts the keys
  // itself and forgets the spacing.
  EXPECT_TRUE(res.body.starts_with("{\"status\":\"ok\",\"time\":")) << "keys ascending, compact";
}

// The local face mounted as the dashboard mounts it, with probe routes of
// every method on its "/api" sub-router, each counting its calls.
class ProbedMount {
 public:
  // Throws when the server does not start, since GoogleTest's ASSERT macros cannot be used in a
  // constructor; the test then fails with the server's own message.
  ProbedMount() {
    auto stats = std::make_shared<shared::RequestStats>(std::make_shared<const SystemClock>());
    auto root = std::make_unique<server::Router>();
    root->Use(shared::RequestCounterMiddleware(stats));
    server::Router& api = MountLocalAPI(*root, NewTestDeps(NewTestStore(std::make_shared<NoSessions>())), stats);
    // The handler keeps `this`, so the mount must stay where it is while the server runs. The
    // atomic member already rules out copying and moving it.
    api.Handle({"GET", "POST", "PUT", "DELETE"}, "/probe", [this](server::ResponseWriter& w, server::ServerRequest&) {
      ++calls;
      w.Write("{}");
    });
    auto server = server::testing::RouterServer::Start(std::move(root));
    if (!server) throw std::runtime_error(server.error().Message());
    server_ = std::move(*server);
  }

  http::Response Call(const std::string& method, const std::string& origin) {
    // With text/plain a cross-site POST is a simple request, which a browser sends without a
    // preflight. The refusal therefore cannot count on an OPTIONS having come first.
    std::vector<http::Header> headers = {{"Content-Type", "text/plain"}};
    if (!origin.empty()) headers.push_back({"Origin", origin});
    return server_->Call(method, "/api/probe", method == "GET" ? "" : R"({"plan":"pro"})", std::move(headers));
  }
  std::uint16_t Port() const { return server_->Port(); }

  // Atomic because the handler may run on a server thread while the test reads the count. Declared
  // before `server_`, so that it is destroyed after the server whose handler uses it.
  std::atomic<int> calls{0};

 private:
  std::unique_ptr<server::testing::RouterServer> server_;
};

// Every method: a page of another origin, another loopback port included,
// neither reads nor writes.
TEST(LocalMiddleware, ForeignOriginsAreRefused) {
  ProbedMount mount;
  const std::string port = std::to_string(mount.Port());
  // The empty entry stands for a request with no Origin header, which is served like the
  // dashboard's own page.
  const std::vector<std::string> own = {"http://[::1]:" + port, "http://localhost:" + port, "http://127.0.0.1:" + port,
                                        ""};
  // The last one has the right host and port and differs in its scheme alone, which already makes
  // it another origin.
  const std::vector<std::string> foreign = {
      "http://evil.example",
      "null",
      "http://localhost.evil.example",
      "http://127.0.0.1:3000",
      "http://[::1]:8089",
      "https://localhost:" + port,
  };
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    for (const auto& origin : foreign) {
      SCOPED_TRACE(std::string(method) + " " + origin);
      const int before = mount.calls;
      const auto res = mount.Call(method, origin);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "{\n  \"error\": \"forbidden origin\"\n}\n");
      EXPECT_EQ(res.HeaderValue("Access-Control-Allow-Origin"), "");
      // The status alone would not show a handler that ran and had its answer replaced afterwards;
      // for a write that would be too late.
      EXPECT_EQ(mount.calls, before) << "the handler ran";
    }
    for (const auto& origin : own) {
      SCOPED_TRACE(std::string(method) + " " + origin);
      const int before = mount.calls;
      EXPECT_EQ(mount.Call(method, origin).status, 200);
      EXPECT_EQ(mount.calls, before + 1);
    }
  }
}

// Sends a request as raw text to 127.0.0.1:port and hands each piece of
// the answer to `sink` (the request asks the server to close). System calls
// only, with a sink that only writes, so that a forked child of this
// threaded process may run it.
template <typename Sink>
void rawExchange(std::uint16_t port, std::string_view request, Sink sink) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A short write counts as a failure and is not continued. The sink is then never called, as when
  // the socket or the connection fails, and the caller sees an empty answer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // Reads until the server closes, so the request needs "Connection: close"; on a connection
    // kept open, read would go on waiting after the answer.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) sink(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// For the test's own process only: the growing string allocates memory, which a forked child of a
// threaded process must not do.
std::string rawExchange(std::uint16_t port, std::string_view request) {
  std::string out;
  rawExchange(port, request, [&](const char* data, std::size_t n) { out.append(data, n); });
  return out;
}

std::uint16_t portOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

TEST(LocalMiddleware, ConnectionsOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // The dashboard's own wiring: the user check before the Host check.
  auto stats = std::make_shared<shared::RequestStats>(std::make_shared<const SystemClock>());
  auto root = std::make_unique<server::Router>();
  // The table is made once and held by a shared pointer, so every copy of this function asks the
  // same one. Only kOther refuses; any other answer of the table lets the connection pass.
  root->Use(SameUserMiddleware([peers = std::make_shared<const platform::PeerTable>()](const server::ServerRequest& r) {
    return peers->Owner(r.peer, r.peer_port, r.local, r.local_port) == platform::PeerOwner::kOther;
  }));
  root->Use(LoopbackHostMiddleware());
  MountLocalAPI(*root, NewTestDeps(NewTestStore(std::make_shared<NoSessions>())), stats);
  auto server = server::testing::RouterServer::Start(std::move(root));
  ASSERT_OK(server);
  const std::uint16_t port = (*server)->Port();
  // Built before the fork, so the child only reads it and allocates nothing.
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  pellomar::testing::Child::Options opts;
  opts.capture_stdout = true;
  pellomar::testing::Child child = pellomar::testing::Child::Fork(
      [&] {
        // The group goes first: once setuid has given up root, setgid would no longer be
        // permitted. If either fails, the child exits with 2 instead of connecting as root.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        // Descriptor 1 is the captured standard output, which is how the answer reaches the
        // parent. The "!" with the cast drops write's result without a compiler warning.
        rawExchange(port, request, [&](const char* data, std::size_t n) { (void)!::write(1, data, n); });
        return 0;
      },
      opts);
  ASSERT_TRUE(child.Started());
  // Read to the end before waiting, since a child blocked on output that nobody takes would never
  // exit.
  const std::string theirs = child.ReadAll();
  const int status = child.Wait();
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(theirs.starts_with("HTTP/1.1 403 ")) << theirs;
  // The blank line that ends the headers is part of the expected text, so the body is exactly this
  // document with nothing before it.
  EXPECT_TRUE(theirs.ends_with("\r\n\r\n{\n  \"error\": \"forbidden\"\n}\n")) << theirs;

  // The user's own tools: a raw socket and the test client alike.
  const std::string ours = rawExchange(port, request);
  EXPECT_TRUE(ours.starts_with("HTTP/1.1 200 ")) << ours;
  EXPECT_EQ((*server)->Call("GET", "/api/health").status, 200);
}

TEST(LocalMiddleware, OneHostHeaderOnly) {
  const auto server = testing::LocalServer::Start(NewTestStore(std::make_shared<NoSessions>()));
  ASSERT_NE(server, nullptr);
  const std::uint16_t port = portOf(server->URL(""));
  // The two names come in both orders, so a check of only the first or only the last header would
  // serve one of these rows. The row with "HOST" shows that header names are matched in any letter
  // case and that a repeated equal value is refused too.
  const struct {
    const char* hosts;  // the Host lines
    const char* status;
    const char* error;  // "" for a served answer
  } cases[] = {
      {"Host: 127.0.0.1\r\n", "200", ""},
      {"host: localhost:8089\r\n", "200", ""},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", "400", "invalid host"},
      {"Host: evil.example\r\nHost: 127.0.0.1\r\n", "400", "invalid host"},
      {"Host: 127.0.0.1\r\nHOST: 127.0.0.1\r\n", "400", "invalid host"},
      {"Host: evil.example\r\n", "403", "invalid host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts);
    const std::string answer =
        rawExchange(port, std::string("GET /api/health HTTP/1.1\r\n") + c.hosts + "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << answer;
    if (*c.error != '\0') {
      EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n{\n  \"error\": \"") + c.error + "\"\n}\n")) << answer;
    }
  }
}

TEST(LocalMiddleware, NoPageMayFrameTheLocalFace) {
  const auto server = testing::LocalServer::Start(NewTestStore(std::make_shared<NoSessions>()));
  ASSERT_NE(server, nullptr);
  // The rows take different ways through the chain: a served route, an unknown route, an OPTIONS
  // answered early, a handler's refusal of an empty body and a missing file outside "/api". The
  // headers must be on each, so their middleware has to sit outside whatever answers.
  const struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/api/health", 200},        {"GET", "/api/nothing", 404},
      {"OPTIONS", "/api/analytics", 204}, {"POST", "/api/agent-definitions", 400},
      {"GET", "/missing.js", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto res = server->Call(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.HeaderValue("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.HeaderValue("Content-Security-Policy"), "frame-ancestors 'none'");
  }
}

}  // namespace
}  // namespace pellomar::api
