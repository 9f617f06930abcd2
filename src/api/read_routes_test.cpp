/*
 * Tests the read routes over real sockets and the answer cache on its own. Home writes small
 * session logs to a temporary folder, reads them with the real parsers into a store and serves
 * that store, so most tests ask for a path and compare status and body. InlineFace serves the same
 * routes but may run a request on the server's I/O thread when its answer is already kept, and
 * records that decision per target. Where timing matters, a fake clock decides when data turns
 * stale and HeldSource decides when a reading ends, so no test sleeps.
 */
#include "api/read_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "analyzer/pricing.h"
#include "api/shared/request_stats.h"
#include "api/testing/local_server.h"
#include "common/log.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "http/client.h"
#include "parser/claude.h"
#include "parser/codex.h"
#include "server/server.h"

namespace pellomar::api {
namespace {

using nlohmann::json;

// The logs hold one JSON document per line, so each record ends in a line break.
std::string line(const json& j) { return j.dump() + "\n"; }

// A Claude Code session of one exchange in the project folder `cwd`.
std::string claudeLog(const std::string& id, const std::string& cwd, const std::string& ts, int input) {
  // `ts` stops at the minute and the seconds are added here: "2026-02-10T10:00" gives a prompt at
  // 10:00:00Z and a reply at 10:00:30Z. Request, message and tool ids are built from the session
  // id, so two sessions never share one.
  return line({{"type", "user"},
               {"sessionId", id},
               {"timestamp", ts + ":00Z"},
               {"cwd", cwd},
               {"message", {{"role", "user"}, {"content", "fix the <form>"}}}}) +
         line({{"type", "assistant"},
               {"sessionId", id},
               {"timestamp", ts + ":30Z"},
               {"requestId", "r-" + id},
               {"message",
                {{"model", "claude-sonnet-4-5-20250929"},
                 {"id", "m-" + id},
                 {"usage",
                  {{"input_tokens", input},
                   {"output_tokens", 200},
                   {"cache_read_input_tokens", 1000},
                   {"cache_creation_input_tokens", 50}}},
                 {"content",
                  {{{"type", "tool_use"}, {"name", "Read"}, {"id", "t-" + id}, {"input", json::object()}}}}}}});
}

// A Codex rollout whose session id repeats a Claude one.
std::string codexRollout(const std::string& id) {
  // The date is fixed to 2026-02-11, a day after the Claude sessions, and matches the folder and
  // file name Home gives this log. The project folder /w/api is one that no Claude session uses.
  return line({{"timestamp", "2026-02-11T09:00:00Z"},
               {"type", "session_meta"},
               {"payload", {{"id", id}, {"cwd", "/w/api"}, {"cli_version", "0.46.0"}}}}) +
         line({{"timestamp", "2026-02-11T09:00:05Z"},
               {"type", "response_item"},
               {"payload", {{"type", "message"}, {"role", "user"}, {"content", json::array()}}}}) +
         line({{"timestamp", "2026-02-11T09:00:09Z"},
               {"type", "response_item"},
               {"payload",
                {{"type", "message"},
                 {"role", "assistant"},
                 {"model", "o4-mini"},
                 {"usage", {{"input_tokens", 900}, {"output_tokens", 90}}}}}});
}

// A home with two Claude Code sessions ("c1", "c2") and one Codex session
// that is also called "c2", read by the two readers the dashboard builds.
struct Home {
  // Declared first and so destroyed last, after the server and the store that read from it.
  pellomar::testing::TempDir dir{"pellomar-read-routes"};
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<AnalyticsStore> store;

  explicit Home(bool with_data = true) {
    // The folders are made even without data, so an empty home means folders with no sessions in
    // them and not folders that are missing.
    dir.Mkdir(".claude/projects");
    dir.Mkdir(".codex/sessions");
    if (with_data) {
      dir.Write(".claude/projects/-w-app/c1.jsonl", claudeLog("c1", "/w/app", "2026-02-10T10:00", 100));
      dir.Write(".claude/projects/-w-web/c2.jsonl", claudeLog("c2", "/w/web", "2026-02-10T11:00", 300));
      dir.Write(".codex/sessions/2026/02/11/rollout-2026-02-11T09-00-00-c2.jsonl", codexRollout("c2"));
    }
    auto source = std::make_shared<parser::MultiProvider>(std::vector<std::shared_ptr<const parser::Provider>>{
        parser::NewSessionParser(dir.Join(".claude")), parser::NewCodexParser(dir.Join(".codex"))});
    // Nothing is read yet at this point by the test itself; the tests add or remove logs before
    // the first request when they need another set.
    store = NewAnalyticsStore(source, analyzer::NewSessionAnalyzer(std::make_shared<const analyzer::CostCalculator>()));
  }

  // The local API over this home on a real socket.
  const testing::LocalServer& Serve() {
    auto deps = testing::NewTestDeps(store);
    // The config is shared and not copied, so budgets a test sets on `cfg` are what the handlers
    // read.
    deps->config = cfg;
    server = testing::LocalServer::Start(deps);
    // Thrown because the ASSERT macros work only in functions that return void.
    if (!server) throw std::runtime_error("the local API did not start");
    return *server;
  }
  // Declared after the store and the folder, so it goes first and no request is left running over
  // them. A second Serve replaces it and ends the reference handed out before.
  std::unique_ptr<testing::LocalServer> server;
};

json body(const testing::Reply& r) { return json::parse(r.body); }

// Guards against two routes being wired to each other's handler, which a status check alone would
// not notice.
TEST(ReadRoutes, EveryRouteReachesItsHandler) {
  Home home;
  const auto& server = home.Serve();
  // Each answer is told apart by a key only its handler writes.
  const struct {
    const char* path;
    const char* mark;  // a key of the object, or "[" for a list
  } cases[] = {
      {"/sessions", "["},
      {"/sessions/agentic", "agenticSessionCount"},
      {"/sessions/c1", "toolCalls"},
      {"/costs", "projectedMonthly"},
      {"/optimizations", "["},
      {"/trends", "hourly"},
      {"/tools", "["},
      {"/projects", "["},
      {"/providers", "["},
      {"/health", "status"},
      {"/comparison", "providers"},
      {"/usage-limits", "["},
      {"/limits/forecast", "computedAt"},
      {"/forecast", "projectedQuarterly"},
      {"/plans/recommendations", "["},
      {"/subagents", "totalSubagents"},
      {"/roi", "weekOverWeek"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string target = std::string("/api") + c.path;
    const auto res = server.Get(target);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.HeaderValue("Content-Type"), "application/json");
    // The line break is part of the bytes that ServeRead keeps, so it must be there on kept and
    // new answers alike.
    EXPECT_TRUE(res.body.ends_with("\n"));
    const auto doc = body(res);
    // A list has no key to look for at the top, so for these routes only the kind of document is
    // checked.
    if (std::string_view(c.mark) == "[") {
      EXPECT_TRUE(doc.is_array()) << res.body;
    } else {
      EXPECT_TRUE(doc.is_object() && doc.contains(c.mark)) << res.body;
    }
    // Each route takes GET only; another method is the file server's.
    for (const char* method : {"POST", "DELETE"}) {
      const auto other = server.Call(method, target);
      EXPECT_EQ(other.status, 404) << method;
      EXPECT_EQ(other.body, "404 page not found\n") << method;
    }
  }
}

TEST(ReadRoutes, SessionsByProvider) {
  Home home;
  const auto& server = home.Serve();
  // The id "c2" appears under both providers, so ids alone cannot show which session was returned;
  // the provider column settles it.
  const struct {
    const char* query;
    std::vector<std::string> ids;  // in stored order
    std::vector<std::string> providers;
  } cases[] = {
      {"", {"c1", "c2", "c2"}, {"", "", "openai-codex"}},
      {"?provider=all", {"c1", "c2", "c2"}, {"", "", "openai-codex"}},
      {"?provider=claude", {"c1", "c2"}, {"", ""}},  // Claude Code's empty name
      {"?provider=openai-codex", {"c2"}, {"openai-codex"}},
      {"?provider=Claude", {}, {}},  // letter case counts
      {"?provider=unknown", {}, {}},
      {"?provider=claude", {"c1", "c2"}, {"", ""}},  // again, from the kept answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto res = server.Get(std::string("/api/sessions") + c.query);
    ASSERT_EQ(res.status, 200);
    if (c.ids.empty()) {
      // Compared as text, since a filter that matches nothing must give an empty array and not
      // null.
      EXPECT_EQ(res.body, "[]\n");
      continue;
    }
    // Collected in the order of the answer, so the comparison below checks the order as well as
    // the members.
    std::vector<std::string> ids;
    std::vector<std::string> providers;
    for (const auto& s : body(res)) {
      ids.push_back(s["id"]);
      providers.push_back(s["provider"]);
      EXPECT_TRUE(s.contains("sessionType")) << "summaries are classified";
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(providers, c.providers);
  }
}

TEST(ReadRoutes, SessionsAnswersFollowTheStoredList) {
  // A kept answer belongs to one session list: a later refresh is served anew.
  Home home;
  const auto& server = home.Serve();
  // This read also leaves an answer of two sessions in the cache, which would come back below if
  // the key were looked up without its version.
  ASSERT_EQ(body(server.Get("/api/sessions?provider=claude")).size(), 2u);
  home.dir.Write(".claude/projects/-w-app/c3.jsonl", claudeLog("c3", "/w/app", "2026-02-12T10:00", 10));
  // Refreshed by hand, so the test does not depend on when the store would count its data as
  // stale.
  ASSERT_TRUE(home.store->Refresh(Context::Background()));
  EXPECT_EQ(body(server.Get("/api/sessions?provider=claude")).size(), 3u);
}

TEST(ReadRoutes, KeptAnswersAreTheFreshOnesAcrossARefresh) {
  // Each route's answer served again from the kept bytes is what a server
  // with nothing kept makes, and a refresh that changes the analysis drops
  // the kept answers of the routes it changes.
  const struct {
    const char* path;
    bool changes;  // by the third Claude session
  } cases[] = {
      {"/analytics", true},
      {"/analytics?provider=claude", true},
      {"/analytics?provider=openai-codex", false},
      {"/analytics?provider=nobody", false},
      {"/sessions", true},
      {"/sessions?provider=claude", true},
      {"/sessions?provider=openai-codex", false},
      {"/sessions/agentic", true},
      {"/sessions/c1", false},
      {"/sessions/c3", true},  // 404 until it is read
      {"/costs", true},
      {"/optimizations", true},
      {"/trends", true},
      {"/tools", true},
      {"/projects", true},
      {"/providers", true},
      {"/comparison", true},
      {"/plans/recommendations", true},
      {"/subagents", false},
  };
  Home home;
  const auto& kept = home.Serve();
  std::map<std::string, testing::Reply> before;
  for (int phase = 0; phase < 2; ++phase) {
    SCOPED_TRACE(phase == 0 ? "before the refresh" : "after the refresh");
    // Started anew in each phase, so its cache is empty and it encodes what the long-running
    // server may take from its own. Both share one store and thus one snapshot.
    const auto fresh = testing::LocalServer::Start(home.store);
    ASSERT_NE(fresh, nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      const std::string target = std::string("/api") + c.path;
      // Three requests per path: the first fills the cache, the second can be served from it, and
      // the third is made by the other server. A path that gives a 404 is looked up anew each time
      // and must still agree.
      const auto first = kept.Get(target);
      const auto again = kept.Get(target);
      const auto made = fresh->Get(target);
      EXPECT_EQ(again.status, made.status);
      EXPECT_EQ(again.body, made.body);
      EXPECT_EQ(first.body, again.body);
      EXPECT_EQ(again.HeaderValue("Content-Type"), "application/json");
      if (phase == 0) {
        before[c.path] = again;
      } else {
        // Checked in both directions. A path marked as changing would fail if old bytes were still
        // served, and one marked as unchanged shows that the third Claude session leaves its
        // document alone.
        EXPECT_EQ(again.body != before[c.path].body, c.changes);
      }
    }
    if (phase == 0) {
      // Written only after the whole table has been recorded, so `before` holds answers of the
      // first snapshot throughout.
      home.dir.Write(".claude/projects/-w-app/c3.jsonl", claudeLog("c3", "/w/app", "2026-02-12T10:00", 10));
      ASSERT_TRUE(home.store->Refresh(Context::Background()));
    }
  }
}

// The local face as the dashboard serves it without the cloud one: kept
// reads on the I/O thread (CachedReads as the server's inline test), every
// answer of that test recorded per target.
class InlineFace {
 public:
  explicit InlineFace(std::shared_ptr<LocalDeps> deps) {
    auto stats = std::make_shared<shared::RequestStats>(std::make_shared<const SystemClock>());
    root_.Use(shared::RequestCounterMiddleware(stats));
    root_.Use(LoopbackHostMiddleware());
    // The routes keep their answers in the same object that CachedReads looks into below. With two
    // objects the inline test would never find a kept answer.
    MountLocalAPI(root_, deps, stats, {.answers = answers_});
    handler_ = root_.Handler();
    auto reads = CachedReads(deps->store, answers_);
    auto server = server::Server::Listen({.host = "127.0.0.1",
                                          .runs_inline =
                                              [this, reads](server::ServerRequest& r) {
                                                // Decided before the hook runs, so what the hook
                                                // changes cannot alter this request's decision.
                                                const bool quick = reads(r);
                                                std::function<void()> then;
                                                {
                                                  // The test thread reads the records and sets the
                                                  // hook while the I/O thread is in here, so both go
                                                  // through the mutex.
                                                  std::lock_guard lock(mu_);
                                                  inline_[r.target].push_back(quick);
                                                  // The exchange empties the hook as it is taken, so
                                                  // it runs for one request only.
                                                  then = std::exchange(after_test_, nullptr);
                                                }
                                                // Called with the mutex released, since a hook that
                                                // used Inline or AfterNextTest would otherwise lock
                                                // it twice and hang.
                                                if (then) then();
                                                return quick;
                                              }},
                                         handler_);
    if (!server) throw std::runtime_error(server.error().Message());
    server_ = std::move(*server);
  }
  // Stops the server while the members its callbacks use are still alive, giving running requests
  // up to ten seconds.
  ~InlineFace() { server_->Shutdown(std::chrono::seconds(10)); }

  http::Response Get(const std::string& target) {
    http::Request req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + target;
    req.allow_http = true;
    req.timeout = std::chrono::seconds(60);
    auto res = client_->Do(Context::Background(), req);
    if (!res) {
      // A transport error marks the test as failed and hands back an empty response, so the
      // caller's remaining checks still run.
      ADD_FAILURE() << target << ": " << res.error().Message();
      return {};
    }
    return std::move(*res);
  }
  // The inline test's answers for the target, one per request, in order.
  std::vector<bool> Inline(const std::string& target) {
    std::lock_guard lock(mu_);
    // Returns a copy, so the result stays valid while further requests are recorded. The key is
    // the target as sent, with its query and undecoded, so "/api/sessions/c%31" and
    // "/api/sessions/c1" have separate records.
    return inline_[target];
  }
  const std::shared_ptr<ReadAnswers>& Answers() const { return answers_; }
  // Runs once, on the I/O thread, after the next request's inline test and
  // before its handler.
  void AfterNextTest(std::function<void()> f) {
    std::lock_guard lock(mu_);
    after_test_ = std::move(f);
  }

 private:
  // Set up before the constructor body, which passes it to both the routes and the inline test.
  std::shared_ptr<ReadAnswers> answers_ = std::make_shared<ReadAnswers>();
  server::Router root_;
  server::HandlerFunc handler_;
  std::mutex mu_;
  std::map<std::string, std::vector<bool>> inline_;
  std::function<void()> after_test_;
  std::shared_ptr<http::Client> client_ = http::NewCurlClient({.max_body_bytes = 64 << 20});
  std::unique_ptr<server::Server> server_;  // last: stopped before the rest goes
};

TEST(ReadRoutes, KeptAnswersRunInlineAndAnswerTheSame) {
  // Each read route: the first request encodes on a worker, the next is
  // served inline from the kept bytes, and both are what a face with nothing
  // kept answers. Other routes and a 404 never run inline.
  const struct {
    const char* target;
    bool kept;
  } cases[] = {
      {"/api/analytics", true},
      {"/api/analytics?provider=claude", true},
      {"/api/sessions", true},
      {"/api/sessions?provider=openai-codex", true},
      {"/api/sessions/agentic", true},
      {"/api/sessions/c1", true},
      {"/api/costs", true},
      {"/api/optimizations", true},
      {"/api/trends", true},
      {"/api/tools", true},
      {"/api/projects", true},
      {"/api/providers", true},
      {"/api/comparison", true},
      {"/api/plans/recommendations", true},
      {"/api/subagents", true},
      {"/api/sessions/c9", false},  // 404: nothing kept
      {"/api/forecast", false},
      {"/api/health", false},
      {"/api/config", false},
  };
  Home home;
  auto deps = testing::NewTestDeps(home.store);
  deps->config = home.cfg;
  InlineFace face(deps);
  // This server has its own cache and is asked once per target in the loop, so it gives the
  // encoded document to compare with.
  const auto fresh = testing::LocalServer::Start(home.store);
  ASSERT_NE(fresh, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto first = face.Get(c.target);
    const auto again = face.Get(c.target);
    const auto made = fresh->Get(c.target);
    EXPECT_EQ(first.status, made.status);
    EXPECT_EQ(again.status, made.status);
    EXPECT_EQ(first.body, made.body);
    EXPECT_EQ(again.body, made.body);
    EXPECT_EQ(again.HeaderValue("Content-Type"), made.HeaderValue("Content-Type"));
    EXPECT_TRUE(again.HeaderValue("Server-Timing").starts_with("total;dur=")) << "the chain ran inline too";
    // The first request of a target finds nothing kept and is never inline; the second is inline
    // exactly when the route keeps its answer.
    EXPECT_EQ(face.Inline(c.target), (std::vector<bool>{false, c.kept}));
  }
  // The answer of "c1" was kept by the loop above, so this target goes to a worker because of its
  // encoding and not for want of an answer.
  EXPECT_EQ(face.Get("/api/sessions/c%31").body, fresh->Get("/api/sessions/c1").body);
  EXPECT_EQ(face.Inline("/api/sessions/c%31"), std::vector<bool>{false}) << "a path to decode goes to a worker";

  // A refresh that changes the analysis: the next read encodes on a worker.
  home.dir.Write(".claude/projects/-w-app/c3.jsonl", claudeLog("c3", "/w/app", "2026-02-12T10:00", 10));
  ASSERT_TRUE(home.store->Refresh(Context::Background()));
  // The earlier answer for this route belongs to the old version, so this request must encode
  // again, and the one after it can be served inline.
  const auto after = face.Get("/api/costs");
  EXPECT_EQ(after.body, fresh->Get("/api/costs").body);
  EXPECT_EQ(face.Get("/api/costs").body, after.body);
  // Two requests in the loop and two after the refresh: each pair is a miss followed by a hit.
  EXPECT_EQ(face.Inline("/api/costs"), (std::vector<bool>{false, true, false, true}));
}

TEST(ReadRoutes, StaleDataIsNeverReadInline) {
  // Once the data is stale a read refreshes it, which waits on the reading:
  // a worker's job, however many answers are kept.
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-02-12T10:00:00Z"));
  const auto store = testing::NewTestStore(std::make_shared<testing::NoSessions>(), {.clock = clock});
  const auto answers = std::make_shared<ReadAnswers>();
  const auto server = testing::LocalServer::Start(testing::NewTestDeps(store), {.answers = answers});
  ASSERT_NE(server, nullptr);
  // Asked directly and not through a server, over the same store and cache that the server below
  // fills.
  const auto reads = CachedReads(store, answers);
  server::ServerRequest costs;
  costs.method = "GET";
  // No query is given, so target and path are the same text.
  costs.target = costs.path = "/api/costs";
  EXPECT_FALSE(reads(costs)) << "nothing loaded yet";
  // Goes through the server, whose handler loads the data and keeps the answer that the next check
  // finds.
  ASSERT_EQ(server->Get("/api/costs").status, 200);
  EXPECT_TRUE(reads(costs));
  server::ServerRequest head = costs;
  head.method = "HEAD";
  // Refused although the GET answer for the same path is kept and the data is still fresh.
  EXPECT_FALSE(reads(head));
  // Only the clock moves and the cache is left alone, so the refusal that follows comes from the
  // age of the data.
  clock->Advance(std::chrono::seconds(300));
  EXPECT_FALSE(reads(costs));
  ASSERT_EQ(server->Get("/api/costs").status, 200);
  EXPECT_TRUE(reads(costs)) << "fresh again once a worker refreshed it";
}

// No sessions, read at once or held in the reading until let go.
class HeldSource final : public parser::SessionSource {
 public:
  // The count goes up and is announced before the wait, so AwaitReadings can return while this
  // reading is still held. The wait lets go of the mutex, which is what allows Release to get in.
  // If nothing is held, the call returns at once.
  Result<std::vector<parser::Session>> ParseAll(const Context&) const override {
    std::unique_lock lock(mu_);
    ++readings_;
    // One condition variable serves both the held readings and the threads in AwaitReadings, so
    // everyone is woken and checks their own condition.
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    return std::vector<parser::Session>{};
  }
  // Affects readings that reach their wait from now on; one that has already returned is not
  // called back.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  int Readings() const {
    std::lock_guard lock(mu_);
    return readings_;
  }
  // The count is never reset, so a caller waiting for one more reading passes the earlier count
  // plus one.
  void AwaitReadings(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return readings_ >= n; });
  }

 private:
  // Mutable because ParseAll is const in the interface yet has to lock, count and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int readings_ = 0;
  bool held_ = false;
};

TEST(ReadRoutes, AKeptReadAnswersInlineWhileARefreshIsHeld) {
  // A refresh is held in its reading, and the data turns stale after the
  // inline test found the kept answer but before the handler runs: the I/O
  // thread serves the bytes found and never waits on the refresh. A joiner
  // lets the reading go, so that a handler that does wait still ends.
  auto clock = std::make_shared<FakeClock>(*ParseRFC3339("2026-02-12T10:00:00Z"));
  const auto source = std::make_shared<HeldSource>();
  // Atomic because the callback may run on a thread other than the test's.
  std::atomic<int> joins = 0;
  const auto store = testing::NewTestStore(source, {.clock = clock, .on_join = [&] {
                                                      ++joins;
                                                      source->Release();
                                                    }});
  InlineFace face(testing::NewTestDeps(store));
  // The answer is kept while readings still pass freely; holding the source before this would
  // block the very first load.
  const auto first = face.Get("/api/costs");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(face.Get("/api/costs").body, first.body);
  ASSERT_EQ(face.Inline("/api/costs"), (std::vector<bool>{false, true}));

  source->Hold();
  // Taken before the refresh starts. Read afterwards, it might already include the new reading,
  // and the wait for one more would not end.
  const int readings = source->Readings();
  // Needs its own thread, since the call stays inside ParseAll until the source is released.
  auto refresh = std::async(std::launch::async, [&] { return store->Refresh(Context::Background()); });
  source->AwaitReadings(readings + 1);
  // The clock jumps between the inline test and the handler, so the request was accepted with
  // fresh data and is answered with stale data.
  face.AfterNextTest([&] { clock->Advance(std::chrono::seconds(300)); });
  const auto during = face.Get("/api/costs");
  // Checked before the release. These checks are EXPECT and not ASSERT: leaving early would
  // destroy the future, whose destructor waits for a refresh that is still held.
  EXPECT_EQ(joins.load(), 0) << "the I/O thread waited on the running refresh";
  source->Release();
  EXPECT_TRUE(refresh.get().has_value());
  EXPECT_EQ(during.status, 200);
  EXPECT_EQ(during.body, first.body);
  EXPECT_EQ(during.HeaderValue("Content-Type"), "application/json");
  // The last request counts as inline because it was judged before the clock moved.
  EXPECT_EQ(face.Inline("/api/costs"), (std::vector<bool>{false, true, true}));
}

TEST(ReadRoutes, ReadAnswersKeepOneVersionAndABoundedCount) {
  // Room for two answers, so the third key of a version forces one out.
  ReadAnswers cache(2);
  const auto text = [](const char* t) { return std::make_shared<const std::string>(t); };
  // A miss is shown as "-", which none of the kept texts uses, so hits and misses compare as plain
  // strings.
  const auto find = [&](std::uint64_t v, std::string_view key) {
    const auto got = cache.Find(v, key);
    return got ? *got : std::string("-");
  };
  cache.Keep(1, "a", text("A1"));
  cache.Keep(1, "b", text("B1"));
  EXPECT_EQ(find(1, "a"), "A1");
  EXPECT_EQ(find(0, "a"), "-") << "another version's answer is not this one's";
  cache.Keep(0, "c", text("C0"));
  EXPECT_EQ(find(0, "c"), "-") << "an older version is not kept";
  // Also shows that the late answer did not take over the cache: had version 0 become the current
  // one, "b" would be gone.
  EXPECT_EQ(find(1, "b"), "B1");
  cache.Keep(1, "c", text("C1"));
  // "a" was looked up after "b" was added and is still the one to go: age counts from insertion,
  // not from last use.
  EXPECT_EQ(find(1, "a"), "-") << "the oldest goes past the bound";
  EXPECT_EQ(find(1, "b"), "B1");
  EXPECT_EQ(find(1, "c"), "C1");
  // The key "a" was evicted under version 1 and is taken again here, with "b" and "c" dropped by
  // the change of version.
  cache.Keep(2, "a", text("A2"));
  EXPECT_EQ(find(2, "a"), "A2");
  EXPECT_EQ(find(2, "b"), "-") << "a newer version drops the older answers";
  EXPECT_EQ(find(1, "b"), "-");
}

TEST(ReadRoutes, AnalyticsReanalysedOnlyWhenSessionsWereRemoved) {
  // The plan is changed on the analyser behind the store's back: the stored
  // record keeps the old name, a fresh analysis shows the new one.
  const struct {
    bool codex;  // with the Codex session beside the Claude ones
    const char* query;
    const char* plan;
    std::int64_t sessions;
  } cases[] = {
      {true, "", "max", 3},
      {true, "?provider=all", "max", 3},
      {true, "?provider=claude", "pro", 2},
      {true, "?provider=nobody", "", 0},      // a record of zeros
      {false, "?provider=claude", "max", 2},  // every session kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codex ? "mixed" : "claude only") + c.query);
    Home home;
    // Removed before the first request, so the store's first reading finds only the two Claude
    // sessions.
    if (!c.codex) std::filesystem::remove_all(home.dir.Join(".codex/sessions/2026"));
    const auto& server = home.Serve();
    // Makes the store analyse and hold its record while the plan is still "max"; changing the plan
    // first would leave no difference to see.
    ASSERT_EQ(server.Get("/api/analytics").status, 200);
    home.store->Analyzer().SetPlan({"pro", 20});
    const auto doc = body(server.Get(std::string("/api/analytics") + c.query));
    // The plan name tells which record was served. The Claude filter drops the Codex session in
    // the mixed home, so two sessions are analysed anew and show "pro"; in the Claude-only home it
    // drops none, and the stored "max" record is used.
    EXPECT_EQ(doc["plan"]["name"], c.plan);
    EXPECT_EQ(doc["totalSessions"], c.sessions);
  }
}

TEST(ReadRoutes, ProvidersAsASet) {
  Home home;
  const auto& server = home.Serve();
  // Collected by name, so the test does not depend on the order of the list.
  std::map<std::string, std::int64_t> got;
  for (const auto& p : body(server.Get("/api/providers"))) {
    // Exactly a name and a count; a further field in the answer fails here.
    ASSERT_EQ(p.size(), 2u);
    got[p["name"]] = p["sessions"];
  }
  EXPECT_EQ(got, (std::map<std::string, std::int64_t>{{"claude", 2}, {"openai-codex", 1}}));
}

TEST(ReadRoutes, SessionByID) {
  Home home;
  const auto& server = home.Serve();
  const struct {
    const char* id;
    int status;
    const char* provider;  // of the answer when found
  } cases[] = {
      {"c1", 200, ""},     {"c%31", 200, ""},  // decoded before the lookup
      {"c2", 200, ""},                         // two sessions have it: the first stored one
      {"nobody", 404, ""}, {"C1", 404, ""},   {"c1%2Fx", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto res = server.Get(std::string("/api/sessions/") + c.id);
    ASSERT_EQ(res.status, c.status);
    if (c.status == 404) {
      // Error bodies are indented, unlike the compact documents of the successful answers, and the
      // comparison covers that layout.
      EXPECT_EQ(res.body, "{\n  \"error\": \"session not found\"\n}\n");
      continue;
    }
    const auto doc = body(res);
    EXPECT_EQ(doc["provider"], c.provider);
    EXPECT_FALSE(doc.contains("sessionType")) << "the lookup does not classify";
  }
}

TEST(ReadRoutes, FallbacksOnEmptyData) {
  // The folders exist but hold no logs, so loading succeeds with nothing in it and the fallback
  // documents are written in place of errors.
  Home home(false);
  const auto& server = home.Serve();
  const struct {
    const char* path;
    const char* body;
  } cases[] = {
      {"/sessions", "[]"},
      {"/providers", "null"},
      {"/plans/recommendations", "[]"},
      {"/usage-limits", "[]"},
      {"/comparison", R"({"potentialSaving":0,"providers":[],"recommendation":""})"},
      {"/subagents", R"({"byType":{},"topSessions":[],"totalSubagentCost":0,"totalSubagents":0})"},
      {"/sessions/agentic",
       R"({"agenticSessionCount":0,"interactiveSessionCount":0,"mixedSessionCount":0,"agenticSpend":0,)"
       R"("interactiveSpend":0,"mixedSpend":0,"agenticPctOfSpend":0,"interactivePctOfSpend":0,)"
       R"("topAgenticSessions":null})"},
  };
  for (const auto& c : cases) {
    const auto res = server.Get(std::string("/api") + c.path);
    EXPECT_EQ(res.status, 200) << c.path;
    // Compared byte for byte, so the order of the keys counts too, and so does the difference
    // between [] for sessions and null for providers.
    EXPECT_EQ(res.body, std::string(c.body) + "\n") << c.path;
  }
  // Without a forecast tracker: the current time and no providers.
  const auto res = server.Get("/api/limits/forecast");
  ASSERT_EQ(res.status, 200);
  const auto doc = body(res);
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["providers"], json::array());
  EXPECT_TRUE(ParseRFC3339(doc["computedAt"].get<std::string>()).has_value()) << doc["computedAt"];
  // Checked on the raw text because the parsed document sorts its keys and no longer shows the
  // order in which they were written.
  EXPECT_TRUE(res.body.starts_with("{\"computedAt\":\""));
}

TEST(ReadRoutes, SubagentFallbackWithSessionsButNoRuns) {
  // The logs contain just a "Read" tool call and no sub-agent, so the zero document must also
  // appear when sessions are present.
  Home home;
  const auto& server = home.Serve();
  EXPECT_EQ(server.Get("/api/subagents").body,
            "{\"byType\":{},\"topSessions\":[],\"totalSubagentCost\":0,\"totalSubagents\":0}\n");
}

TEST(ReadRoutes, ForecastReadsTheBudgets) {
  Home home;
  // The cap is tiny, so the little that session "c1" costs in /w/app already passes it. The budget
  // is named after the last folder of the path, and it is set before the first request.
  home.cfg->ProjectBudgets["app"] = config::ProjectBudget{.MonthlyCapUSD = 0.0001};
  const auto& server = home.Serve();
  const auto doc = body(server.Get("/api/forecast"));
  ASSERT_TRUE(doc.contains("budgetAlerts")) << doc;
  // Three projects have sessions but only one has a budget, so a single alert is expected.
  ASSERT_EQ(doc["budgetAlerts"].size(), 1u);
  EXPECT_EQ(doc["budgetAlerts"][0]["project"], "app");
  // One projection for the Claude sessions and one for the Codex session.
  EXPECT_EQ(doc["projectedByProvider"].size(), 2u) << doc["projectedByProvider"];
}

TEST(ReadRoutes, ROIOverSessionsWithoutRepositories) {
  Home home;
  const auto& server = home.Serve();
  const auto doc = body(server.Get("/api/roi"));
  // The project folders are just text in the logs and no repository is set up for them, so all
  // three sessions are counted and none is matched to a commit.
  EXPECT_EQ(doc["totalSessions"], 3);
  EXPECT_EQ(doc["matchedSessions"], 0);
}

TEST(ReadRoutes, FailureMessagesWhenNothingLoads) {
  // No data folder can be read and nothing was ever loaded.
  class Broken final : public parser::SessionSource {
    // Private here, yet still callable, because the store reaches it through the base class where
    // access is checked.
    Result<std::vector<parser::Session>> ParseAll(const Context&) const override { return Fail(Error("disk gone")); }
  };
  auto store = NewAnalyticsStore(std::make_shared<Broken>(),
                                 analyzer::NewSessionAnalyzer(std::make_shared<const analyzer::CostCalculator>()));
  const auto server = testing::LocalServer::Start(store);
  ASSERT_NE(server, nullptr);
  log::ScopedCapture capture;
  const struct {
    const char* path;
    int status;
    const char* message;  // "" for an answer that needs no analysis
  } cases[] = {
      {"/sessions", 500, "failed to load sessions"},
      {"/sessions/c1", 500, "failed to load sessions"},
      {"/providers", 500, "failed to load providers"},
      {"/sessions/agentic", 500, "failed to load analytics"},
      {"/costs", 500, "failed to load analytics"},
      {"/optimizations", 500, "failed to load analytics"},
      {"/trends", 500, "failed to load analytics"},
      {"/tools", 500, "failed to load analytics"},
      {"/projects", 500, "failed to load analytics"},
      {"/comparison", 500, "failed to load analytics"},
      {"/roi", 500, "failed to load analytics"},
      {"/forecast", 500, "failed to load analytics"},
      {"/plans/recommendations", 500, "failed to load analytics"},
      {"/subagents", 500, "failed to load analytics"},
      {"/usage-limits", 200, ""},
      {"/limits/forecast", 200, ""},
      {"/health", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Several routes log the same message, so finding it could mean an entry from an earlier row.
    // The growing count shows that this request logged something itself.
    const auto before = capture.Handler().Entries().size();
    const auto res = server->Get(std::string("/api") + c.path);
    EXPECT_EQ(res.status, c.status);
    // The remaining rows answer 200 without the store's data, so they have neither an error body
    // nor a log entry to check.
    if (c.status != 500) continue;
    // The client sees the route's general message alone; the cause, "disk gone", is looked for in
    // the log below.
    EXPECT_EQ(res.body, std::string("{\n  \"error\": \"") + c.message + "\"\n}\n");
    const auto logged = capture.Handler().Find(c.message);
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().Get("error").find("disk gone"), std::string::npos);
    EXPECT_GT(capture.Handler().Entries().size(), before);
  }
}

}  // namespace
}  // namespace pellomar::api
