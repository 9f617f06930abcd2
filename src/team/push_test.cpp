/*
 * Tests the snapshot's exact JSON, the client's handling of answers and failures, and the push
 * task's schedule. Requests go to a local server that gives queued answers and records what it
 * received. The task tests replace the real waits with Steps and the clock with a fake one: a test
 * queues any answers it needs, starts the task, then alternates Await and Release, so the task
 * stands still whenever the test looks at the requests. Each ends with a stop and a join before
 * the final checks.
 */
#include "team/push.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/status.h"
#include "http/testing/test_server.h"

namespace pellomar::team {
namespace {

using http::testing::Answer;
using http::testing::TlsServer;

// 2026-03-01T12:00:00.25 at +02:00, so that the snapshot's UTC shows.
Instant testNow() { return Instant::FromCivil(2026, 3, 1, 12, 0, 0, 250000000, 2 * 3600); }

// Input 1000, output 500 and cache 8500 add up to 10000, which makes the expected ratios 0.05 and
// 0.85. Several fields set here, such as a tool's Sessions or PlanName, have no place in the
// snapshot and must not appear in the JSON.
analyzer::Analytics fullAnalytics() {
  analyzer::Analytics a;
  a.TotalSessions = 4;
  a.TotalMessages = 10;
  a.TotalTokens.Usage = parser::TokenUsage{.InputTokens = 1000,
                                           .OutputTokens = 500,
                                           .CacheReadInputTokens = 8500,
                                           .CacheCreationInputTokens = 777};  // not sent
  a.CostEstimate.TotalUSD = 12.5;
  a.CostEstimate.ProjectedMonthly = 40.25;
  a.TopProjects = std::vector<analyzer::ProjectUsage>{
      {.Project = "/home/dev/web", .Sessions = 3, .Messages = 8, .TotalTokens = 9000, .Cost = 10},
      {.Project = "C:\\work\\api", .Sessions = 1, .TotalTokens = 1000, .Cost = 2.5}};
  // The model's 9000 cache reads stay out of its token count, which the golden JSON gives as 1000
  // + 500 = 1500.
  a.ModelBreakdown = std::vector<analyzer::ModelUsage>{
      {.Model = "claude-opus-4-6",
       .Sessions = 4,
       .Usage = parser::TokenUsage{.InputTokens = 1000, .OutputTokens = 500, .CacheReadInputTokens = 9000},
       .Cost = 12.5}};
  a.TopTools = std::vector<analyzer::ToolUsage>{{.Name = "Read", .Count = 7, .Sessions = 2},
                                                {.Name = "Bash", .Count = 3, .Sessions = 1}};
  a.ProviderBreakdown = std::vector<analyzer::ProviderUsage>{
      {.Provider = "claude", .Sessions = 4, .Messages = 10, .TotalTokens = 10000, .Cost = 12.5, .PlanName = "max"}};
  return a;
}

std::string encode(const MetricsSnapshot& s) {
  auto out = EncodeSnapshot(s);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

// Compares the whole text, so key order and number format count as well. The time 12:00 at +02:00
// appears as 10:00 with Z.
TEST(BuildSnapshot, GoldenJson) {
  EXPECT_EQ(encode(BuildSnapshot("dev1", fullAnalytics(), testNow())),
            R"({"deviceId":"dev1","timestamp":"2026-03-01T10:00:00.25Z","totalSessions":4,"totalMessages":10,)"
            R"("totalInput":1000,"totalOutput":500,"totalCache":8500,"estimatedCostUsd":12.5,)"
            R"("projectedMonthlyUsd":40.25,"projectCosts":[{"name":"web","sessions":3,"cost":10,"tokens":9000},)"
            R"({"name":"api","sessions":1,"cost":2.5,"tokens":1000}],)"
            R"("modelUsage":[{"model":"claude-opus-4-6","sessions":4,"tokens":1500,"cost":12.5}],)"
            R"("toolUsage":[{"tool":"Read","count":7},{"tool":"Bash","count":3}],)"
            R"("providerUsage":[{"provider":"claude","sessions":4,"cost":12.5}],)"
            R"("cacheHitRate":0.85,"avgSessionDepth":2.5,"outputRatio":0.05})");
}

// TopProjects is present but empty and the other lists were never set; all four come out as null.
// With no tokens and no sessions each ratio's whole is 0, which gives 0 and not NaN.
TEST(BuildSnapshot, EmptyAnalyticsHasNullListsAndZeroRatios) {
  analyzer::Analytics a;
  a.TopProjects = std::vector<analyzer::ProjectUsage>{};  // present but empty is none as well
  EXPECT_EQ(encode(BuildSnapshot("d", a, testNow())),
            R"({"deviceId":"d","timestamp":"2026-03-01T10:00:00.25Z","totalSessions":0,"totalMessages":0,)"
            R"("totalInput":0,"totalOutput":0,"totalCache":0,"estimatedCostUsd":0,"projectedMonthlyUsd":0,)"
            R"("projectCosts":null,"modelUsage":null,"toolUsage":null,"providerUsage":null,)"
            R"("cacheHitRate":0,"avgSessionDepth":0,"outputRatio":0})");
}

// Either separator cuts, whichever comes last: "a\b/c" and "a/b\c" both give "c". Only a name
// empty from the start becomes "unknown"; "/srv/site/" gives an empty one.
TEST(BuildSnapshot, ProjectNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\work\\api", "api"},
      {"/home/dev/web", "web"},
      {"team/app", "app"},
      {"plain", "plain"},
      {"", "unknown"},
      {"/srv/site/", ""},
      {"a\\b/c", "c"},
      {"a/b\\c", "c"},
      {"/", ""},
      {"\\", ""},
      {"name with space", "name with space"},
  };
  for (const auto& [given, want] : cases) {
    analyzer::Analytics a;
    a.TopProjects = std::vector<analyzer::ProjectUsage>{{.Project = given}};
    const MetricsSnapshot s = BuildSnapshot("d", a, testNow());
    ASSERT_TRUE(s.ProjectCosts.has_value()) << given;
    EXPECT_EQ(s.ProjectCosts->at(0).Name, want) << given;
  }
}

TEST(BuildSnapshot, LeavesTheAnalyticsAlone) {
  const analyzer::Analytics a = fullAnalytics();
  analyzer::Analytics copy = a;
  MetricsSnapshot s = BuildSnapshot("d", copy, testNow());
  // Changed after the snapshot was built: one that held a view into the analytics would now show
  // "changed" instead of "web".
  copy.TopProjects->at(0).Project = "changed";
  EXPECT_EQ(s.ProjectCosts->at(0).Name, "web") << "an entry is a copy";
  EXPECT_EQ(a.TopProjects->at(0).Project, "/home/dev/web");
}

std::unique_ptr<TlsServer> startServer(http::testing::ServerOptions o = {}) {
  auto s = TlsServer::Start(std::move(o));
  EXPECT_OK(s);
  return s ? std::move(*s) : nullptr;
}

std::shared_ptr<SyncClient> clientFor(const TlsServer& srv, std::string key = "sk-test") {
  return std::make_shared<SyncClient>(srv.BaseURL(), std::move(key), "dev1",
                                      http::NewCurlClient({.ca_file = srv.CaFile()}));
}

TEST(SyncClientPush, AnswerTable) {
  struct Case {
    int status;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {200, ""},
      {201, ""},
      {204, "team sync returned 204"},
      {302, "team sync returned 302"},
      {401, "team sync returned 401"},
      {500, "team sync returned 500"},
  };
  const MetricsSnapshot snap = BuildSnapshot("dev1", fullAnalytics(), testNow());
  for (const auto& c : cases) {
    auto srv = startServer();
    ASSERT_NE(srv, nullptr);
    // A followed redirect would ask for this target, and the queue's end
    // answers 500 to anything more.
    srv->Push(Answer{.status = c.status,
                     .headers = {{"Location", "/elsewhere"}},
                     .body = c.status == 204 ? "" : R"({"status":"synced"})"});
    const Status st = clientFor(*srv)->Push(Context::Background(), snap);
    if (c.error.empty()) {
      EXPECT_OK(st) << c.status;
    } else {
      ASSERT_FALSE(st.has_value()) << c.status;
      EXPECT_EQ(st.error().Message(), c.error);
    }
    const auto seen = srv->Requests();
    // One request for each status: a 302 is not followed and a 500 is not retried, as retrying
    // belongs to the push task.
    ASSERT_EQ(seen.size(), 1U) << c.status;
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/team/metrics");
    EXPECT_EQ(seen[0].HeaderValue("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].HeaderValue("Authorization"), "Bearer sk-test");
    EXPECT_EQ(seen[0].body, encode(snap));
  }
}

TEST(SyncClientPush, FailuresBeforeAndAroundTheRequest) {
  auto srv = startServer();
  ASSERT_NE(srv, nullptr);
  auto curl = http::NewCurlClient({.ca_file = srv->CaFile()});
  MetricsSnapshot bad;
  bad.CacheHitRate = std::numeric_limits<double>::quiet_NaN();
  const MetricsSnapshot good = BuildSnapshot("d", fullAnalytics(), testNow());
  struct Case {
    const char* name;
    std::string server;
    std::string key;
    const MetricsSnapshot* snap;
    std::string prefix;  // "" for success
  };
  // The third case pairs the unencodable snapshot with an empty key and still succeeds, as Push
  // returns before encoding. The later ones stop at encoding, at URL parsing, in the client's
  // https rule and at the connection. Only the start of each message is compared.
  const Case cases[] = {
      {"no server: nothing sent", "", "k", &good, ""},
      {"no key: nothing sent", srv->BaseURL(), "", &good, ""},
      {"no key, bad figure: nothing encoded", srv->BaseURL(), "", &bad, ""},
      {"non-finite figure", srv->BaseURL(), "k", &bad, "marshaling snapshot: "},
      {"unusable URL", "https://bad host%zz", "k", &good, "invalid"},
      {"plain http off this machine", "http://sync.example.invalid", "k", &good, "pushing metrics: only https"},
      {"nothing listens", "https://127.0.0.1:1", "k", &good, "pushing metrics: "},
  };
  for (const auto& c : cases) {
    const Status st = SyncClient(c.server, c.key, "d", curl).Push(Context::Background(), *c.snap);
    if (c.prefix.empty()) {
      EXPECT_OK(st) << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_TRUE(st.error().Message().starts_with(c.prefix)) << c.name << ": " << st.error().Message();
    }
  }
  // The cases that name the running server stop at the empty key or at encoding, so none may reach
  // it.
  EXPECT_TRUE(srv->Requests().empty());
}

TEST(SyncClientPush, PlainHttpToThisMachine) {
  // Works without TLS because the server's address counts as loopback, which sets allow_http; the
  // same scheme with another host fails in the test above.
  auto srv = startServer({.tls = false});
  ASSERT_NE(srv, nullptr);
  srv->Push(Answer{.status = 201});
  const Status st = clientFor(*srv)->Push(Context::Background(), BuildSnapshot("d", {}, testNow()));
  EXPECT_OK(st);
  EXPECT_EQ(srv->Requests().size(), 1U);
}

TEST(SyncClientPush, KeyNeverInTheErrorOrTheLog) {
  log::ScopedCapture logs;
  auto srv = startServer();
  ASSERT_NE(srv, nullptr);
  // One success and one refusal, so both the debug entry and the returned error are searched for
  // the key.
  srv->Push(Answer{.status = 201});
  srv->Push(Answer{.status = 401});
  auto client = clientFor(*srv, "sk-secret-value");
  const MetricsSnapshot s = BuildSnapshot("d", fullAnalytics(), testNow());
  ASSERT_TRUE(client->Push(Context::Background(), s).has_value());
  const Status st = client->Push(Context::Background(), s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().find("sk-secret"), std::string::npos);
  const auto synced = logs.Handler().Find("team metrics synced");
  ASSERT_EQ(synced.size(), 1U);
  EXPECT_EQ(synced[0].level, log::Level::kDebug);
  EXPECT_EQ(synced[0].Get("sessions"), "4");
  EXPECT_EQ(synced[0].Get("cost"), "12.5");
  for (const auto& e : logs.Handler().Entries()) {
    for (const auto& a : e.attrs) EXPECT_EQ(log::ValueText(a.value).find("sk-secret"), std::string::npos);
  }
}

// The push task's waits, run one step at a time by the test: each wait
// blocks until the test releases it or the stop comes.
class Steps {
 public:
  struct Seen {
    PushWait kind;
    Duration d;
  };

  // The returned function holds a pointer to this object, so Steps must outlive the task. Each
  // call takes its number from seen_: for the second wait mine is 2, released_ is 1 after the
  // first Release, and the call blocks until the next Release sets it to 2.
  std::function<bool(PushWait, Duration, std::stop_token)> Wait() {
    return [this](PushWait kind, Duration d, std::stop_token stop) {
      std::unique_lock lk(mu_);
      seen_.push_back({kind, d});
      const std::size_t mine = seen_.size();
      cv_.notify_all();
      cv_.wait(lk, stop, [&] { return released_ >= mine; });
      // True means stopped, as PushTimings::wait requires. If a release and a stop both came, the
      // release wins and the task goes on to the work after this wait.
      return released_ < mine;
    };
  }

  // The n-th wait (from 1), once the task is in it; a guard against a hang,
  // not a time the test relies on.
  Seen Await(std::size_t n) {
    std::unique_lock lk(mu_);
    const bool there = cv_.wait_for(lk, std::chrono::seconds(60), [&] { return seen_.size() >= n; });
    EXPECT_TRUE(there) << "the task never reached wait " << n;
    // After a timeout seen_ has no such entry, so a filler value goes back beside the recorded
    // failure.
    return there ? seen_[n - 1] : Seen{PushWait::kFirst, Duration()};
  }

  // Ends the latest wait as if its time had passed.
  void Release() {
    std::lock_guard lk(mu_);
    // Call this only after Await has seen the wait. A release made earlier stores the old count,
    // and the next wait still blocks.
    released_ = seen_.size();
    cv_.notify_all();
  }

  std::size_t Count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  mutable std::mutex mu_;
  // The _any form is the one with a wait that takes a stop token. Both directions share it, the
  // task's arrival and the test's release, hence notify_all.
  std::condition_variable_any cv_;
  std::vector<Seen> seen_;
  std::size_t released_ = 0;
};

// Each test keeps the task in a local jthread, which is stopped and joined on leaving the test,
// even by a failed assertion. The fixture's server, steps and clock therefore outlast the thread
// that uses them.
class PushTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = startServer();
    ASSERT_NE(srv_, nullptr);
  }

  std::jthread start(AnalyticsSource source) {
    PushTimings t;
    t.wait = steps_.Wait();
    t.clock = clock_;
    return StartPushTask(stop_.get_token(), std::move(source), clientFor(*srv_), t);
  }

  // Hands out the same record on each call, so bodies of different ticks can differ only in their
  // timestamp.
  static AnalyticsSource serving(std::shared_ptr<const analyzer::Analytics> a) {
    return [a](const Context&) -> Result<std::shared_ptr<const analyzer::Analytics>> { return a; };
  }

  std::unique_ptr<TlsServer> srv_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(testNow());
  Steps steps_;
  std::stop_source stop_;
  log::ScopedCapture logs_;
};

TEST_F(PushTaskTest, StopWithinTheFirstWaitSendsNothing) {
  // Declared before the task that refers to it, and read only after the join, so the two threads
  // never touch it at once.
  int asked = 0;
  auto task = start([&](const Context&) -> Result<std::shared_ptr<const analyzer::Analytics>> {
    ++asked;
    return std::make_shared<const analyzer::Analytics>(fullAnalytics());
  });
  const auto first = steps_.Await(1);
  EXPECT_EQ(first.kind, PushWait::kFirst);
  EXPECT_EQ(first.d, Duration(std::chrono::seconds(10)));
  stop_.request_stop();
  task.join();
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(srv_->Requests().empty());
  EXPECT_EQ(steps_.Count(), 1U);
}

TEST_F(PushTaskTest, InitialPushThenTicksWithOneRetryOfTheSameBody) {
  srv_->Push(Answer{.status = 201});  // the initial push
  srv_->Push(Answer{.status = 500});  // the first tick
  srv_->Push(Answer{.status = 201});  // its retry
  srv_->Push(Answer{.status = 401});  // the second tick
  srv_->Push(Answer{.status = 401});  // its retry
  srv_->Push(Answer{.status = 201});  // the third tick
  auto task = start(serving(std::make_shared<const analyzer::Analytics>(fullAnalytics())));

  const PushWait want[] = {PushWait::kFirst, PushWait::kTick, PushWait::kRetry, PushWait::kTick,
                           PushWait::kRetry, PushWait::kTick, PushWait::kTick};
  // Requests sent by the time each wait begins. The initial push is sent between waits 1 and 2,
  // the failed first tick between 2 and 3, its retry between 3 and 4.
  const std::size_t sentBefore[] = {0, 1, 2, 3, 4, 5, 6};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto w = steps_.Await(i + 1);
    EXPECT_EQ(w.kind, want[i]) << "wait " << i + 1;
    EXPECT_EQ(srv_->Requests().size(), sentBefore[i]) << "before wait " << i + 1 << " ends";
    if (w.kind == PushWait::kTick) {
      // The first counts from the end of the initial push; later ones lose
      // what their tick's work took.
      EXPECT_LE(w.d, Duration(std::chrono::minutes(15)));
      // Exact only here, because no tick has run yet to take time off the period; later tick waits
      // depend on real elapsed time.
      if (i == 1) {
        EXPECT_EQ(w.d, Duration(std::chrono::minutes(15)));
      }
    }
    if (w.kind == PushWait::kRetry) {
      EXPECT_EQ(w.d, Duration(std::chrono::seconds(30)));
    }
    clock_->Advance(std::chrono::seconds(30));  // a rebuilt snapshot would show it
    // The seventh wait is left closed, so the stop finds the task there and no seventh request is
    // made.
    if (i + 1 < std::size(want)) steps_.Release();
  }
  stop_.request_stop();
  task.join();

  const auto seen = srv_->Requests();
  ASSERT_EQ(seen.size(), 6U) << "nothing after the stop";
  EXPECT_EQ(seen[2].body, seen[1].body) << "the retry sends the failed body, byte for byte";
  EXPECT_EQ(seen[4].body, seen[3].body);
  EXPECT_NE(seen[3].body, seen[1].body) << "each tick builds a new snapshot";
  EXPECT_NE(seen[5].body, seen[3].body);
  EXPECT_EQ(logs_.Handler().Find("initial team sync completed").size(), 1U);
  const auto retrying = logs_.Handler().Find("team sync failed, retrying in 30s");
  ASSERT_EQ(retrying.size(), 2U);
  EXPECT_EQ(retrying[0].level, log::Level::kWarn);
  EXPECT_EQ(retrying[0].Get("error"), "team sync returned 500");
  EXPECT_EQ(retrying[1].Get("error"), "team sync returned 401");
  const auto retryFailed = logs_.Handler().Find("team sync retry failed");
  // The first tick's retry got 201 and logs nothing; only the second tick's pair of 401 answers
  // ends in this entry.
  ASSERT_EQ(retryFailed.size(), 1U);
  EXPECT_EQ(retryFailed[0].Get("error"), "team sync returned 401");
}

TEST_F(PushTaskTest, StopDuringTheRetryWaitSendsNoRetry) {
  srv_->Push(Answer{.status = 500});  // the initial push: never retried
  srv_->Push(Answer{.status = 500});  // the first tick
  auto task = start(serving(std::make_shared<const analyzer::Analytics>(fullAnalytics())));
  for (std::size_t n = 1; n <= 2; ++n) {
    steps_.Await(n);
    steps_.Release();
  }
  EXPECT_EQ(steps_.Await(3).kind, PushWait::kRetry);
  stop_.request_stop();
  task.join();
  EXPECT_EQ(srv_->Requests().size(), 2U);
  const auto initial = logs_.Handler().Find("initial team sync failed");
  ASSERT_EQ(initial.size(), 1U);
  EXPECT_EQ(initial[0].Get("error"), "team sync returned 500");
}

TEST_F(PushTaskTest, NoAnalysisSendsNothing) {
  // The initial push fails to get data, the first tick gets none, the second
  // fails again: each is skipped.
  int calls = 0;
  auto task = start([&](const Context&) -> Result<std::shared_ptr<const analyzer::Analytics>> {
    ++calls;
    if (calls == 2) return std::shared_ptr<const analyzer::Analytics>();
    return Fail("no sessions found");
  });
  for (std::size_t n = 1; n <= 3; ++n) {
    steps_.Await(n);
    steps_.Release();
  }
  // A tick wait and not a retry wait: having no analysis is not a failed push, so the 30-second
  // retry is not entered.
  EXPECT_EQ(steps_.Await(4).kind, PushWait::kTick);
  task.request_stop();  // the thread's own stop ends it as well
  task.join();
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(srv_->Requests().empty());
  EXPECT_TRUE(logs_.Handler().Find("initial team sync failed").empty()) << "the initial skip is silent";
  const auto refresh = logs_.Handler().Find("team sync: failed to refresh analytics");
  // One entry from three calls: the initial failure is silent and a null record is not an error,
  // which leaves the second tick's.
  ASSERT_EQ(refresh.size(), 1U);
  EXPECT_EQ(refresh[0].Get("error"), "no sessions found");
}

}  // namespace
}  // namespace pellomar::team
