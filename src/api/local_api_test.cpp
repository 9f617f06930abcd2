/*
 * Exercises the analytics route, the loopback Host check and the two answer writers. Several tests
 * run in process: they hand a request built by hand to the router's handler and read the writer
 * that comes back, with no port opened. Others start a server and go through a socket. The session
 * source behind the analytics checks gives fixed sessions whose input counts tell from a total
 * which of them were counted. Where a log record is expected, the log handler is swapped for one
 * in memory before the call that logs.
 */
#include "api/local_api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "analyzer/pricing.h"
#include "api/testing/local_server.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/testing/log_capture.h"
#include "parser/claude.h"
#include "parser/providers.h"

namespace pellomar::api {
namespace {

// Sessions of three readers, each with its own input count so that an
// answer tells which sessions it was made of.
class Sessions final : public parser::SessionSource {
 public:
  // Read at each ParseAll, so a test can switch it on after the store has been built around this
  // source.
  bool fail = false;
  Result<std::vector<parser::Session>> ParseAll(const Context&) const override {
    if (fail) return Fail(Error("disk gone"));
    // Powers of ten keep every sum readable: 11 can only be a and b, 100 is c alone, 111 is all
    // three.
    return std::vector<parser::Session>{session("a", "", 1), session("b", "claude", 10),
                                        session("c", "openai-codex", 100)};
  }

 private:
  static parser::Session session(std::string id, std::string provider, std::int64_t input) {
    parser::Session s{.ID = std::move(id), .Provider = std::move(provider)};
    s.Usage.InputTokens = input;
    s.MessageCount = 1;
    return s;
  }
};

// Members are initialised in declaration order and the store is built from the source, so `source`
// has to stay above `store`. Both remain reachable for tests that change the source or look into
// the store.
struct LocalAPI {
  std::shared_ptr<Sessions> source = std::make_shared<Sessions>();
  std::shared_ptr<AnalyticsStore> store =
      NewAnalyticsStore(source, analyzer::NewSessionAnalyzer(std::make_shared<const analyzer::CostCalculator>()));
  server::Router root;
  server::HandlerFunc handler;

  // A shorter chain than MountLocalAPI's: the Host check on the root, the content type and the
  // routes under "/api". Nothing here refuses foreign origins, logs requests or stamps timings.
  LocalAPI() {
    root.Use(LoopbackHostMiddleware());
    server::Router& api = root.Sub("/api");
    api.Use(JSONContentTypeMiddleware());
    RegisterHandlers(api, testing::NewTestDeps(store));
    handler = root.Handler();
  }

  // Runs the handler on the calling thread and returns the finished writer. An empty `host` sends
  // no Host header at all, not an empty one, and the target gets its "?" only when there is a
  // query.
  server::ResponseWriter Get(std::string path, std::string query = "", std::string host = "localhost:8089") {
    server::ServerRequest r;
    r.method = "GET";
    r.path = std::move(path);
    r.query = std::move(query);
    r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
    if (!host.empty()) r.headers.push_back({"Host", std::move(host)});
    server::ResponseWriter w;
    handler(w, r);
    return w;
  }
};

TEST(LocalAPI, AnalyticsByProvider) {
  // For "provider=claude" the sessions are a (empty provider, 1) and b (10), hence 2 sessions and
  // an input of 11.
  const struct {
    const char* query;
    std::int64_t sessions;
    std::int64_t input;
  } cases[] = {
      {"", 3, 111},
      {"provider=all", 3, 111},
      {"provider=claude", 2, 11},  // an empty provider is Claude Code's
      {"provider=openai-codex", 1, 100},
      {"provider=Claude", 0, 0},  // exact, letter case included
      {"provider=nobody", 0, 0},
  };
  // One store serves all the rows, so a filter that changed the stored record would spoil the
  // later rows too.
  LocalAPI api;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    server::ResponseWriter w = api.Get("/api/analytics", c.query);
    ASSERT_EQ(w.Status(), 200) << w.BodyText();
    EXPECT_EQ(w.Get("Content-Type"), "application/json");
    ASSERT_TRUE(w.BodyText().ends_with("}\n"));
    const auto doc = nlohmann::json::parse(w.BodyText());
    EXPECT_EQ(doc["totalSessions"], c.sessions);
    EXPECT_EQ(doc["totalTokens"]["totalInput"], c.input);
  }
  // The filter built new lists: the stored record is whole afterwards.
  EXPECT_EQ(api.store->Analytics()->TotalSessions, 3);
}

TEST(LocalAPI, AnalyticsThatCannotLoad) {
  auto memory = std::make_shared<log::MemoryHandler>();
  auto previous = log::SetHandler(memory);
  LocalAPI api;
  api.source->fail = true;
  server::ResponseWriter w = api.Get("/api/analytics");
  // Put back before the first assertion: ASSERT_EQ returns from the test at once and would leave
  // the memory handler in place for the tests after it.
  log::SetHandler(previous);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.BodyText(), "{\n  \"error\": \"failed to load analytics\"\n}\n");
  auto logged = memory->Find("failed to load analytics");
  ASSERT_EQ(logged.size(), 1u);
  // A substring is enough, so context added around the source's error does not break the test.
  EXPECT_NE(logged[0].Get("error").find("disk gone"), std::string::npos);
}

TEST(LocalAPI, OnlyLoopbackHostsAreServed) {
  const struct {
    const char* host;
    bool served;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST:8089", true},
      {"127.0.0.1:8089", true},
      {"[::1]", true},
      {"[::1]:8089", true},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"evil.example:8089", false},
      {"127.0.0.1.evil.example", false},
      {"localhost:8089@evil.example", false},
      {"localhost:", false},
      {"[::1", false},
      {"", false},  // absent
  };
  LocalAPI api;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Each host is tried on the function and then through the router. For "" these differ: the
    // function gets an empty text, the request carries no Host header.
    EXPECT_EQ(IsLoopbackHost(c.host), c.served);
    server::ResponseWriter w = api.Get("/api/analytics", "", c.host);
    if (c.served) {
      EXPECT_EQ(w.Status(), 200);
    } else {
      EXPECT_EQ(w.Status(), 403);
      EXPECT_EQ(w.Get("Content-Type"), "application/json");
      EXPECT_EQ(w.BodyText(), "{\n  \"error\": \"invalid host\"\n}\n");
    }
  }
}

TEST(LocalAPI, WriteJSONEncodesBeforeTheStatus) {
  auto memory = std::make_shared<log::MemoryHandler>();
  auto previous = log::SetHandler(memory);
  JsonWriter bad;
  // JSON has no form for infinity, so Finish yields an error and the 200 passed to WriteJSON must
  // not show.
  bad.BeginObject().Field("cost", std::numeric_limits<double>::infinity()).EndObject();
  server::ResponseWriter w;
  WriteJSON(w, 200, bad.Finish());
  JsonWriter good;
  good.BeginObject().Field("a", "<b>").EndObject();
  server::ResponseWriter ok;
  WriteJSON(ok, 201, good.Finish());
  log::SetHandler(previous);

  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.BodyText(), "{\n  \"error\": \"failed to encode response\"\n}\n");
  const auto logged = memory->Find("failed to encode response");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].Has("error"));
  EXPECT_EQ(ok.Status(), 201);
  EXPECT_EQ(ok.BodyText(), "{\"a\":\"\\u003cb\\u003e\"}\n");
}

TEST(LocalAPI, WriteErrorLogsTheCauseOnly) {
  auto memory = std::make_shared<log::MemoryHandler>();
  auto previous = log::SetHandler(memory);
  server::ResponseWriter withCause;
  const Error cause("password authentication failed for user bob");
  WriteError(withCause, 500, "failed to load analytics", &cause);
  server::ResponseWriter without;
  WriteError(without, 404, "session not found");
  log::SetHandler(previous);

  EXPECT_EQ(withCause.BodyText(), "{\n  \"error\": \"failed to load analytics\"\n}\n");
  EXPECT_EQ(without.Status(), 404);
  EXPECT_EQ(without.BodyText(), "{\n  \"error\": \"session not found\"\n}\n");
  // Counts every record, not just those with one message, so the 404 written without a cause must
  // have logged nothing.
  const auto entries = memory->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "failed to load analytics");
  EXPECT_EQ(entries[0].Get("error"), cause.Message());
}

TEST(LocalAPI, ServedOverASocket) {
  auto source = std::make_shared<Sessions>();
  auto store =
      NewAnalyticsStore(source, analyzer::NewSessionAnalyzer(std::make_shared<const analyzer::CostCalculator>()));
  const auto server = testing::LocalServer::Start(store);
  ASSERT_NE(server, nullptr);
  const auto res = server->Get("/api/analytics?provider=claude");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(res.body)["totalSessions"], 2);
  const auto metrics = nlohmann::json::parse(server->Get("/api/metrics").body);
  // The analytics request and this metrics request itself: a request is counted before its handler
  // runs.
  EXPECT_EQ(metrics["totalRequests"], 2);
  EXPECT_EQ(server->Get("/api/nothing").status, 404);
}

}  // namespace
}  // namespace pellomar::api

namespace pellomar::api {
namespace {

// A providers setting that selects no reader reads no sessions: the first
// refresh gives an empty analysis, in both mounts, and the warning names it.
TEST(LocalAPI, NoReaderSelected) {
  // Folders that do not exist keep the sessions of the machine running the test out of it.
  const parser::DataDirs dirs =
      parser::DefaultDataDirs({.home = "/nonexistent/home", .appdata = "/nonexistent/appdata"});
  // "Claude" and " auto" show that the setting is neither folded to lower case nor trimmed before
  // it is matched.
  for (const char* setting : {"cursor", "Claude", " auto", "none"}) {
    for (const bool cloud_face : {false, true}) {
      SCOPED_TRACE(std::string("providers \"") + setting + "\"" + (cloud_face ? ", cloud face" : ""));
      // Opened before BuildProviders, which logs the warning, and anew for each round, so that the
      // count below is 1 every time.
      log::ScopedCapture capture;
      auto source = std::make_shared<const parser::MultiProvider>(
          parser::BuildProviders(setting, parser::NewSessionParser(dirs.claude), dirs));
      ASSERT_TRUE(source->Providers().empty());
      const auto warned = capture.Handler().Find("no reader selected by the providers setting");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].Get("providers"), setting);

      const auto server = testing::LocalServer::Start(testing::NewTestStore(source), {.cloud_face = cloud_face});
      ASSERT_NE(server, nullptr);
      const auto analytics = server->Get("/api/analytics");
      ASSERT_EQ(analytics.status, 200) << analytics.body;
      EXPECT_EQ(nlohmann::json::parse(analytics.body)["totalSessions"], 0);
      const auto sessions = server->Get("/api/sessions");
      EXPECT_EQ(sessions.status, 200);
      // No sessions still make an empty array, never null, so a page can loop over the answer as
      // it is.
      EXPECT_EQ(sessions.body, "[]\n");
      // A second reading (forced) finds nothing either.
      EXPECT_EQ(server->Call("POST", "/api/refresh").status, 200);
      EXPECT_EQ(server->Get("/api/costs").status, 200);
    }
  }
}

}  // namespace
}  // namespace pellomar::api
