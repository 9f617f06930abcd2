/*
 * Sends requests to a local server and compares four places where a settings change shows: the
 * answer, config.json on disk, the record shared through LocalDeps, and the captured log. The
 * fixture builds a store over one made-up session, a server on top of it and fakes for the clock
 * and the notifier, and rebuilds store, dependencies and server whenever a test needs other
 * start-up values. Most tests walk a table of cases, putting config.json back first where a case
 * may change it. Replies made through the fixture's helper pile up, so that the last test can
 * search them all, with the log, for the sync key.
 */
#include "api/settings_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/local_server.h"
#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"

namespace pellomar::api {
namespace {

using json = nlohmann::json;

// The raw strings below spell this text out again, since a raw literal cannot take in a constant.
// Change them together, or the searches for the key look for a text that nothing holds.
constexpr std::string_view kSyncKey = "psk_live_7f3a9c0e1d";

// What config.json holds before each case: another project's budget and a
// sync key that no answer or log record may ever show.
constexpr std::string_view kConfigFile = R"({
  "syncKey": "psk_live_7f3a9c0e1d",
  "plan": "pro",
  "projectBudgets": {
    "other": {"monthlyCapUSD": 50, "alertThresholds": [80]}
  },
  "notifications": {}
})";

// One long session (60 messages over three hours) in project "app": enough
// for an automatically applicable recommendation (context-bloat-01) and one
// that is not (session-length-01).
class Source final : public parser::SessionSource {
 public:
  // Atomic because the test sets it while the reading may run on another thread.
  std::atomic<bool> fail = false;
  // Counts readings begun, failed ones included, which is how the tests tell a fresh reading from
  // stored data. It is mutable because ParseAll is const.
  mutable std::atomic<int> reads = 0;
  // When set, the reading waits here after counting down `entered`.
  std::latch* entered = nullptr;
  // Must be set whenever `entered` is: ParseAll tests only `entered` and then waits on this one.
  std::latch* release = nullptr;

  // The order matters: the reading is counted, then held if a test asks for it, and only then does
  // it look at `fail`. A held reading therefore fails or succeeds by the value `fail` has once it
  // is released.
  Result<std::vector<parser::Session>> ParseAll(const Context&) const override {
    ++reads;
    if (entered != nullptr) {
      entered->count_down();
      release->wait();
    }
    if (fail) return Fail(Error("disk gone"));
    parser::Session s{.ID = "s1", .Project = "app", .ProjectPath = "/src/app"};
    // The session starts 83,200 seconds before the fixture's clock (1,760,083,200) and lasts
    // 10,800, so it ended 72,400 seconds, a little over twenty hours, before "now".
    s.StartTime = Instant::FromUnix(1'760'000'000, 0, 0);
    s.EndTime = s.StartTime.Add(std::chrono::hours(3));
    s.Duration = s.EndTime.Sub(s.StartTime);
    s.Model = "claude-sonnet-4-5";
    s.Usage.InputTokens = 1000;
    s.Usage.OutputTokens = 500;
    s.MessageCount = 60;
    return std::vector<parser::Session>{s};
  }
};

// Records each message and answers with `result`, which a test sets between requests. Send is
// called while a request is handled, so `mu` guards the list; the tests read it after the reply
// has arrived, when Send has returned.
class FakeNotifier final : public notify::Notifier {
 public:
  Status result;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;
  Status Send(const Context&, const std::string& title, const std::string& message) override {
    std::lock_guard lk(mu);
    // Stored before the result is returned, so a send that is made to fail is recorded as well.
    sent.emplace_back(title, message);
    return result;
  }
};

// The folder, clock, source, notifier and log last for the whole test, while restart() replaces
// store, deps and server. A value that the store or server takes at its start has to be set before
// restart() or through its `configure`.
class SettingsRoutes : public ::testing::Test {
 protected:
  // config.json must be written before restart() loads it, and the clock must be in `timings`
  // before the store is made from them. The log handler is swapped before the first server starts,
  // so its records are captured too.
  void SetUp() override {
    settingsDir = tmp.Mkdir("settings");
    workDir = tmp.Mkdir("work");
    resetFile(kConfigFile);
    timings.clock = clock;
    previousLog = log::SetHandler(logs);
    restart();
  }
  // The server stops first, so that no request is still writing to the captured log when the
  // earlier handler comes back.
  void TearDown() override {
    server.reset();
    log::SetHandler(previousLog);
  }

  // A new store over config.json and a server for it; `configure` sets the
  // face's record before it is shared, as the start-up does.
  void restart(const std::function<void(LocalDeps&)>& configure = {}) {
    // The old server goes before the store and the dependencies it works on are replaced.
    server.reset();
    store = NewAnalyticsStore(source, analyzer::NewSessionAnalyzer(std::make_shared<const analyzer::CostCalculator>()),
                              timings);
    deps = testing::NewTestDeps(store);
    // Read from the disk as it is now, so changes saved by earlier requests of the same test carry
    // over a restart.
    deps->config = std::make_shared<config::Config>(config::LoadFrom(settingsDir));
    deps->settings_dir = settingsDir;
    deps->work_dir = workDir;
    deps->notifier = notifier;
    // Runs after the defaults above so that it can override any of them, a null config or an empty
    // settings folder included, and before the server starts to use them.
    if (configure) configure(*deps);
    server = testing::LocalServer::Start(deps);
    ASSERT_NE(server, nullptr);
  }

  // config.json and the store's record as if the dashboard had just started on it.
  void resetFile(std::string_view text) {
    // During SetUp `deps` is still null and only the file is written. Later the record is assigned
    // in place, so the server keeps the same object. This takes no lock, so call it only with no
    // request under way, and not after a restart that set the config to null.
    tmp.Write("settings/config.json", text);
    if (deps) *deps->config = config::LoadFrom(settingsDir);
  }
  std::string fileText() const { return file::ReadAll(path::Join({settingsDir, "config.json"})).value_or("<none>"); }
  json fileJSON() const { return json::parse(fileText()); }

  // Keeps a copy of every reply for the search in the last test. `replies` has no lock, so threads
  // that send at the same time must use server->Call directly.
  testing::Reply call(std::string_view method, std::string_view target, std::string body = "") {
    testing::Reply r = server->Call(method, target, std::move(body));
    replies.push_back(r);
    return r;
  }
  // Error answers are indented by two spaces and end in a newline, unlike the compact success
  // answers. The message goes in unescaped, so it must hold no double quote or backslash.
  static std::string errorBody(std::string_view message) {
    return "{\n  \"error\": \"" + std::string(message) + "\"\n}\n";
  }
  // Copies the record under the reader lock, so a comparison works on one consistent state. The
  // config must not be null.
  config::Config shared() const {
    ReaderLock lk(deps->config_mu);
    return *deps->config;
  }

  pellomar::testing::TempDir tmp{"pellomar-settings"};
  std::string settingsDir;
  std::string workDir;
  // The quarter of a second and the 7200 offset both have to vanish from the refresh answer, which
  // gives this instant as 2025-10-10T08:00:00Z.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Instant::FromUnix(1'760'083'200, 250'000'000, 7200));
  StoreTimings timings;
  std::shared_ptr<Source> source = std::make_shared<Source>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<log::MemoryHandler> logs = std::make_shared<log::MemoryHandler>();
  std::shared_ptr<log::Handler> previousLog;
  std::shared_ptr<AnalyticsStore> store;
  // Null until the first restart(), which resetFile() relies on.
  std::shared_ptr<LocalDeps> deps;
  // Declared after `store` and `deps`, so it is destroyed before them even if TearDown has not
  // reset it.
  std::unique_ptr<testing::LocalServer> server;
  std::vector<testing::Reply> replies;  // every answer, for the secret check
};

// Each case starts from the same file and checks one of two outcomes. A refusal must leave file
// and record alone; a success must show the same budgets in the answer, the file and the record.
TEST_F(SettingsRoutes, BudgetBodies) {
  // Well-formed apart from its size: the padding alone is 2 << 20, or 2,097,152, bytes, so only
  // the body limit can refuse it.
  const std::string huge = R"({"project":"app","pad":")" + std::string(2 << 20, 'x') + R"("})";
  const struct {
    const char* name;
    std::string body;
    int status;
    const char* answer;  // the projectBudgets answered (200) or the error text (400)
    bool logged;
  } cases[] = {
      {"one project kept beside the others",
       R"({"project":"app","monthlyCap":100,"dailyCap":5,"pellomarCap":1.5,)"
       R"("alertThresholds":[50,90]})",
       200,
       R"({"app":{"monthlyCapUSD":100,"dailyCapUSD":5,"pellomarCapUSD":1.5,"alertThresholds":[50,90]},)"
       R"("other":{"monthlyCapUSD":50,"alertThresholds":[80]}})",
       false},
      {"a project's earlier entry replaced whole", R"({"project":"other","dailyCap":2})", 200,
       R"({"other":{"dailyCapUSD":2}})", false},
      {"nulls are absent, unknown keys ignored",
       R"({"project":"app","monthlyCap":null,"dailyCap":2,"alertThresholds":null,"colour":{"deep":[1]}})", 200,
       R"({"app":{"dailyCapUSD":2},"other":{"monthlyCapUSD":50,"alertThresholds":[80]}})", false},
      {"the empty project name is a name", R"({"project":""})", 200,
       R"({"":{},"other":{"monthlyCapUSD":50,"alertThresholds":[80]}})", false},
      {"projectBudgets wins over project",
       R"({"project":"app","monthlyCap":"ten","projectBudgets":{"x":{"dailyCapUSD":3}}})", 200,
       R"({"x":{"dailyCapUSD":3}})", false},
      {"projectBudgets null leaves none", R"({"projectBudgets":null})", 200, "{}", false},
      {"a null entry is none", R"({"projectBudgets":{"x":null,"y":{"monthlyCapUSD":1}}})", 200,
       R"({"y":{"monthlyCapUSD":1}})", false},
      {"monthlyCap as text", R"({"project":"app","monthlyCap":"100"})", 400, "invalid budget format", true},
      {"a fractional threshold", R"({"project":"app","alertThresholds":[75.5]})", 400, "invalid budget format", true},
      {"a null threshold", R"({"project":"app","alertThresholds":[75,null]})", 400, "invalid budget format", true},
      {"thresholds not a list", R"({"project":"app","alertThresholds":75})", 400, "invalid budget format", true},
      {"project as a number", R"({"project":5})", 400, "invalid budget format", true},
      {"a file-form cap as text", R"({"projectBudgets":{"x":{"dailyCapUSD":"3"}}})", 400,
       "invalid projectBudgets format", true},
      {"a budget that is no object", R"({"projectBudgets":{"x":5}})", 400, "invalid projectBudgets format", true},
      {"projectBudgets as a list", R"({"projectBudgets":[]})", 400, "invalid projectBudgets format", true},
      {"neither key", R"({"monthlyCap":5})", 400, "request must include 'project' or 'projectBudgets'", false},
      {"empty", "", 400, "invalid request body", true},
      {"not JSON", "project=app", 400, "invalid request body", true},
      {"cut JSON", R"({"project":"app")", 400, "invalid request body", true},
      {"null", "null", 400, "invalid request body", true},
      {"a list", "[]", 400, "invalid request body", true},
      {"a number too large for a double", R"({"project":"app","monthlyCap":1e999})", 400, "invalid request body", true},
      {"over the body limit", huge, 400, "invalid request body", true},
  };
  const std::string before = fileText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetFile(kConfigFile);
    // Log records add up over the cases, and several cases share one error text, so the check
    // below counts only what this case has added.
    const std::size_t loggedBefore = logs->Find(c.status == 200 ? "" : c.answer).size();
    const testing::Reply r = call("POST", "/api/budgets", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, errorBody(c.answer));
      EXPECT_EQ(fileText(), before) << "a refused body changed config.json";
      // Refused bodies are decoded in full before the save, so neither side has moved and the
      // record still equals what the file loads as.
      EXPECT_EQ(shared().ProjectBudgets, config::LoadFrom(settingsDir).ProjectBudgets);
      const auto found = logs->Find(c.answer);
      // The handler gives most refusals their cause, and those are logged once. The body with
      // neither key is refused without a cause and leaves no record.
      EXPECT_EQ(found.size() - loggedBefore, c.logged ? 1u : 0u);
      if (c.logged && !found.empty()) {
        EXPECT_FALSE(found.back().Get("error").empty());
      }
      continue;
    }
    const json answer = json::parse(r.body);
    EXPECT_EQ(answer["status"], "updated");
    EXPECT_EQ(answer["projectBudgets"], json::parse(c.answer));
    // The file holds exactly what was answered, and what else it held stays.
    const json file = fileJSON();
    // The default lets a file that leaves the key out count as one with no budgets, as for the
    // case that answers {}.
    EXPECT_EQ(file.value("projectBudgets", json::object()), json::parse(c.answer));
    // The save writes the whole record, so these two values show that changing one part has not
    // dropped the rest.
    EXPECT_EQ(file["syncKey"], kSyncKey);
    EXPECT_EQ(file["plan"], "pro");
    EXPECT_EQ(shared().ProjectBudgets, config::LoadFrom(settingsDir).ProjectBudgets);
  }
}

// Separates three outcomes: a removal that saves, a removal with nothing to save, and a refusal.
// The `saved` column follows whether the file held any budget, not whether the named project had
// one.
TEST_F(SettingsRoutes, BudgetRemoval) {
  const struct {
    const char* name;
    std::string_view file;
    std::string body;
    int status;
    // Null in the refused cases, where one fixed error text applies. It may be turned into a
    // string only on the 200 branch.
    const char* answer;  // the whole answer body
    bool saved;
  } cases[] = {
      {"a budgeted project", kConfigFile, R"({"project":"other"})", 200, R"({"projectBudgets":{},"status":"deleted"})",
       true},
      {"a project without a budget", kConfigFile, R"({"project":"nobody","extra":1})", 200,
       R"({"projectBudgets":{"other":{"monthlyCapUSD":50,"alertThresholds":[80]}},"status":"deleted"})", true},
      {"a file without budgets", R"({"syncKey":"psk_live_7f3a9c0e1d"})", R"({"project":"other"})", 200,
       R"({"status":"deleted"})", false},
      {"an empty project", kConfigFile, R"({"project":""})", 400, nullptr, false},
      {"no project", kConfigFile, R"({"name":"other"})", 400, nullptr, false},
      {"project as a number", kConfigFile, R"({"project":1})", 400, nullptr, false},
      {"empty body", kConfigFile, "", 400, nullptr, false},
      {"not JSON", kConfigFile, "other", 400, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetFile(c.file);
    const std::string before = fileText();
    const testing::Reply r = call("DELETE", "/api/budgets", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, errorBody("request must include 'project' name"));
    } else {
      EXPECT_EQ(r.body, std::string(c.answer) + "\n");
    }
    // Removing "nobody" still saves: the budget map is not empty, so the change goes ahead
    // although the erase finds nothing, and the file is rewritten in its encoded form. With an
    // empty map the change is called off and the file keeps its text to the byte.
    if (c.saved) {
      // Saved in the file's own form, the sync key kept.
      EXPECT_EQ(fileText(), config::Encode(config::LoadFrom(settingsDir)).value());
      EXPECT_EQ(fileJSON()["syncKey"], kSyncKey);
    } else {
      EXPECT_EQ(fileText(), before);
    }
    EXPECT_EQ(shared().ProjectBudgets, config::LoadFrom(settingsDir).ProjectBudgets);
  }
  EXPECT_TRUE(logs->Find("request must include 'project' name").empty()) << "refusals without a cause are not logged";
}

// Each request loads the file, adds one project and saves the whole record. Were two of them to
// overlap between load and save, the later save would drop the other's project; the settings lock
// prevents that.
TEST_F(SettingsRoutes, BudgetChangesAtOnceAreAllKept) {
  constexpr int kWriters = 8;
  std::latch start(kWriters);
  // Each writer fills its own element, so the vector needs no lock.
  std::vector<int> statuses(kWriters);
  {
    // The jthreads join at the end of this block, so the statuses and the file are read only after
    // every writer has finished.
    std::vector<std::jthread> writers;
    writers.reserve(kWriters);
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        // Holds each thread until all eight have arrived, so the requests start close together.
        // The latch's count must equal the number of threads, or they wait forever.
        start.arrive_and_wait();
        // Writer 0 sends project "p0" with a cap of 1, writer 7 sends "p7" with 8; the distinct
        // caps show below that no entry was mixed up.
        const std::string body =
            R"({"project":"p)" + std::to_string(i) + R"(","monthlyCap":)" + std::to_string(i + 1) + "}";
        statuses[static_cast<std::size_t>(i)] = server->Call("POST", "/api/budgets", body).status;
      });
    }
  }
  for (int s : statuses) EXPECT_EQ(s, 200);
  const config::Config file = config::LoadFrom(settingsDir);
  // Eight new projects and "other", which was there from the start: nine.
  ASSERT_EQ(file.ProjectBudgets.size(), kWriters + 1u);
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(file.ProjectBudgets.at("p" + std::to_string(i)).MonthlyCapUSD, i + 1);
  }
  EXPECT_EQ(shared().ProjectBudgets, file.ProjectBudgets);
}

// No restart comes between the changes and the evaluations: each change puts the saved budgets
// into the shared record, and the next evaluation copies them from there.
TEST_F(SettingsRoutes, BudgetEvaluationSeesChangesAtOnce) {
  testing::Reply r = call("GET", "/api/budgets");
  ASSERT_EQ(r.status, 200) << r.body;
  json list = json::parse(r.body);
  ASSERT_EQ(list.size(), 1u);
  // The only session belongs to "app", so a budget is listed even when its project has no usage.
  EXPECT_EQ(list[0]["project"], "other");

  // An empty object replaces the whole map, so "other" goes too and the budget added below stands
  // alone.
  ASSERT_EQ(call("POST", "/api/budgets", R"({"projectBudgets":{}})").status, 200);
  r = call("GET", "/api/budgets");
  EXPECT_EQ(r.body, "[]\n") << "no budget is an empty list, never null";

  ASSERT_EQ(call("POST", "/api/budgets", R"({"project":"app","monthlyCap":1000})").status, 200);
  list = json::parse(call("GET", "/api/budgets").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["project"], "app");
  EXPECT_EQ(list[0]["monthlyCapUSD"], 1000);
}

// The store has read nothing yet, so the route has to start a reading and meets its failure.
TEST_F(SettingsRoutes, BudgetEvaluationWithoutData) {
  source->fail = true;
  const testing::Reply r = call("GET", "/api/budgets");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("failed to load analytics"));
  ASSERT_EQ(logs->Find("failed to load analytics").size(), 1u);
}

// Follows a plan from the store's default, through refused changes, to an accepted one, with the
// count of readings showing when the analysis is built again.
TEST_F(SettingsRoutes, PlanChangeReachesTheNextAnalysis) {
  json analytics = json::parse(call("GET", "/api/analytics").body);
  EXPECT_EQ(analytics["plan"]["name"], "max");
  EXPECT_EQ(call("GET", "/api/plan").body, "{\"monthlyCost\":100,\"name\":\"max\"}\n");
  // The analytics request made the one reading; asking for the plan needs none.
  ASSERT_EQ(source->reads, 1);

  const struct {
    std::string body;
  } refused[] = {{""}, {"max"}, {"null"}, {R"({"name":5})"}, {R"({"name":"pro","monthlyCost":"20"})"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const testing::Reply r = call("POST", "/api/plan", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("invalid request body"));
  }
  // Nothing before this loop logs that text, so the total can be compared with the number of
  // bodies directly.
  EXPECT_EQ(logs->Find("invalid request body").size(), std::size(refused));
  EXPECT_EQ(call("GET", "/api/plan").body, "{\"monthlyCost\":100,\"name\":\"max\"}\n");

  testing::Reply r = call("POST", "/api/plan", R"({"name":"pro","monthlyCost":20,"extra":null})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"monthlyCost\":20,\"name\":\"pro\",\"status\":\"updated\"}\n");
  EXPECT_EQ(call("GET", "/api/plan").body, "{\"monthlyCost\":20,\"name\":\"pro\"}\n");
  // Seconds-old data is analysed again with the new plan.
  analytics = json::parse(call("GET", "/api/analytics").body);
  // The test has not moved the clock, so age cannot have caused this second reading; the change of
  // plan did.
  EXPECT_EQ(source->reads, 2);
  EXPECT_EQ(analytics["plan"]["name"], "pro");
  EXPECT_EQ(analytics["plan"]["monthlyCost"], 20);
  // Not a settings-file value: config.json keeps its own plan.
  EXPECT_EQ(fileJSON()["plan"], "pro");
  // The text is the same to the byte: the plan route changes the store and does not save
  // config.json.
  EXPECT_EQ(fileText(), kConfigFile);
}

// The two error texts tell the stages apart: "invalid monthlyCost" means the number was read but
// lies outside 0 to 100,000, "invalid request body" that it could not be read as a number.
TEST_F(SettingsRoutes, PlanCostOutsideAnyPlanIsRefused) {
  // -0.01 and 100000.01 lie just outside the two bounds. The last value is an integer, 2^64 - 1,
  // and shows that a whole number of that size reaches the range check instead of wrapping into
  // it.
  const std::string refused[] = {
      R"({"name":"max","monthlyCost":1e308})",
      R"({"name":"max","monthlyCost":-1e308})",
      R"({"name":"max","monthlyCost":-0.01})",
      R"({"name":"max","monthlyCost":100000.01})",
      R"({"name":"max","monthlyCost":18446744073709551615})",
  };
  for (const std::string& body : refused) {
    SCOPED_TRACE(body);
    const testing::Reply r = call("POST", "/api/plan", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("invalid monthlyCost"));
  }
  // Spelt as text they are no number at all; an exponent past any double
  // fails the decoding.
  for (const char* body : {R"({"monthlyCost":"NaN"})", R"({"monthlyCost":"Infinity"})", R"({"monthlyCost":NaN})",
                           R"({"monthlyCost":1e999})", R"({"monthlyCost":-1e999})"}) {
    SCOPED_TRACE(body);
    const testing::Reply r = call("POST", "/api/plan", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("invalid request body"));
  }
  // None of the ten refused bodies has changed the plan.
  EXPECT_EQ(call("GET", "/api/plan").body, "{\"monthlyCost\":100,\"name\":\"max\"}\n");
  EXPECT_EQ(fileText(), kConfigFile);
  EXPECT_EQ(call("GET", "/api/analytics").status, 200);

  // The bounds and a vanishing cost are real numbers in range: taken, and
  // the analysis built on them still answers.
  for (const char* cost : {"0", "100000", "1e-310"}) {
    // 1e-310 lies below the smallest normal double, about 2.2e-308, so it is kept as a subnormal
    // value and not as zero.
    SCOPED_TRACE(cost);
    const testing::Reply r = call("POST", "/api/plan", std::string(R"({"name":"max","monthlyCost":)") + cost + "}");
    ASSERT_EQ(r.status, 200);
    const testing::Reply analytics = call("GET", "/api/analytics");
    ASSERT_EQ(analytics.status, 200);
    // Compared as JSON numbers, so it does not matter how the answer spells the value.
    EXPECT_EQ(json::parse(analytics.body)["plan"]["monthlyCost"], json::parse(cost));
    EXPECT_EQ(call("GET", "/api/export").status, 200);
  }
  EXPECT_EQ(fileText(), kConfigFile);
}

// The first thread starts a reading and is held in it. The POST joins that same flight, the
// joining releases the reading, and the reading fails for both callers.
TEST_F(SettingsRoutes, ForcedRefresh) {
  // Before any data, and after a flight that fails while this request waits on it.
  std::latch entered(1);
  // Both latches are declared before the thread, so they outlive the reading that waits on them.
  std::latch release(1);
  source->fail = true;
  source->entered = &entered;
  source->release = &release;
  // The flight goes on once the request has joined it.
  timings.on_join = [&] { release.count_down(); };
  // The store takes the timings when it is made, so the hook reaches it only through a new store.
  restart();
  std::jthread first([&] { (void)store->Refresh(Context::Background()); });
  // Without this wait the POST could arrive first and start a reading of its own instead of
  // joining one.
  entered.wait();
  testing::Reply r = call("POST", "/api/refresh");
  // The thread must be done before `entered` is cleared below, as that pointer is neither atomic
  // nor locked.
  first.join();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("refresh failed"));
  auto found = logs->Find("refresh failed");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].Get("error").find("disk gone"), std::string::npos);

  // Clearing `entered` alone switches the waiting off, as `release` is looked at only behind it.
  source->entered = nullptr;
  source->fail = false;
  r = call("POST", "/api/refresh");
  ASSERT_EQ(r.status, 200) << r.body;
  // Now in UTC, whole seconds.
  EXPECT_EQ(r.body, "{\"lastRefresh\":\"2025-10-10T08:00:00Z\",\"sessions\":1,\"status\":\"refreshed\"}\n");
  // Forced whatever the data's age.
  EXPECT_EQ(call("POST", "/api/refresh").status, 200);
  // One failed reading shared by two callers and two successful ones make three. A fourth would
  // mean that the joined request had read for itself.
  EXPECT_EQ(source->reads, 3);
}

// A POST sets all four switches at once: those it leaves out or gives as null are off afterwards,
// whatever they were before. Switches that are off do not appear in the answer, so all off reads
// as {}.
TEST_F(SettingsRoutes, NotificationSwitches) {
  EXPECT_EQ(call("GET", "/api/notifications/config").body, "{}\n");

  const std::string before = fileText();
  for (const std::string body : {"", "on", "null", "[true]", R"({"enabled":"yes"})", R"({"budgetAlerts":1})"}) {
    SCOPED_TRACE(body);
    const testing::Reply r = call("POST", "/api/notifications/config", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("invalid request body"));
    EXPECT_EQ(fileText(), before);
  }

  testing::Reply r =
      call("POST", "/api/notifications/config", R"({"enabled":true,"dailySummary":true,"budgetAlerts":null,"x":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"notifications":{"enabled":true,"dailySummary":true},"status":"updated"})"
                    "\n");
  EXPECT_EQ(call("GET", "/api/notifications/config").body, R"({"enabled":true,"dailySummary":true})"
                                                           "\n");
  // Only the notifications part has changed; the budget and the sync key come through the same
  // save.
  const json file = fileJSON();
  EXPECT_EQ(file["notifications"], json::parse(R"({"enabled":true,"dailySummary":true})"));
  EXPECT_EQ(file["syncKey"], kSyncKey);
  EXPECT_EQ(file["projectBudgets"]["other"]["monthlyCapUSD"], 50);

  // Without a settings record the store answers every switch off.
  restart([](LocalDeps& s) { s.config = nullptr; });
  EXPECT_EQ(call("GET", "/api/notifications/config").body, "{}\n");
}

// The record was loaded before `configure` emptied the folder, so it still holds the budget of
// "other" and a wrongly published change would show.
TEST_F(SettingsRoutes, SettingsThatCannotBeSaved) {
  restart([](LocalDeps& s) { s.settings_dir = ""; });  // no home folder: nowhere to write
  const struct {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"POST", "/api/budgets", R"({"project":"app","monthlyCap":1})"},
      {"DELETE", "/api/budgets", R"({"project":"other"})"},
      {"POST", "/api/notifications/config", R"({"enabled":true})"},
  };
  const config::Config before = shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const testing::Reply r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, errorBody("failed to save config"));
  }
  // The record is replaced only after the file has been saved, so a failed save ends before that
  // step.
  EXPECT_EQ(shared(), before) << "a failed save leaves the shared record as it was";
  EXPECT_EQ(logs->Find("failed to save config").size(), std::size(cases));
}

// The handler waits for Send and answers by its status, so the recorded message is there once the
// reply has arrived.
TEST_F(SettingsRoutes, TestNotification) {
  testing::Reply r = call("POST", "/api/notifications/test");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Test notification dispatched successfully.","status":"sent"})"
                    "\n");
  ASSERT_EQ(notifier->sent.size(), 1u);
  EXPECT_EQ(notifier->sent[0].first, "Pellomar");
  EXPECT_EQ(notifier->sent[0].second, "This is a test notification from Pellomar.");

  // The cause goes to the log alone; the answer carries just the general text.
  notifier->result = Fail(Error("powershell: exit status 1"));
  r = call("POST", "/api/notifications/test");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("failed to send notification"));
  const auto found = logs->Find("failed to send notification");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Get("error"), "powershell: exit status 1");
}

// These values are read from the dependencies, so each set of them needs a restart.
TEST_F(SettingsRoutes, FrontEndSettings) {
  restart([](LocalDeps& s) { s.cloud_url = "https://cloud.example"; });
  EXPECT_EQ(call("GET", "/api/config").body, R"({"cloudURL":"https://cloud.example"})"
                                             "\n");
  // A set of keys in byte order, each identifier only when set.
  restart([](LocalDeps& s) {
    s.cloud_url = "https://cloud.example/<x>";
    s.ga_measurement_id = "G-1";
    s.clarity_project_id = "c1";
    s.sentry_dsn = "https://k@sentry.example/2";
  });
  EXPECT_EQ(call("GET", "/api/config").body,
            R"({"clarityProjectId":"c1","cloudURL":"https://cloud.example/\u003cx\u003e","gaMeasurementID":"G-1",)"
            R"("sentryDsn":"https://k@sentry.example/2"})"
            "\n");
}

// Every file below the temporary folder with its content, to see what a request wrote.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  EXPECT_TRUE(path::Walk(root, [&](const path::WalkEntry& e) {
    // Folders are skipped, so two trees compare by their files alone; a file that cannot be read
    // counts as empty.
    if (!e.is_dir) out[e.path] = file::ReadAll(e.path).value_or("");
    return path::WalkAction::kContinue;
  }));
  return out;
}

// Takes the files before and after each request, so a write in the wrong place shows wherever it
// lands below the temporary folder.
TEST_F(SettingsRoutes, RecommendationWriteBack) {
  tmp.Mkdir("work/sub");
  tmp.Mkdir("work/a/b");
  // The folder is judged by its text, not by where it leads: "a/b/.." would end in work/a, which
  // exists inside the working folder, but its ".." element refuses it. "c:x" has no separator at
  // all and fails on the drive letter.
  const struct {
    const char* dir;
    const char* written;  // the file that receives the snippet, "" when refused
  } cases[] = {
      {"", "work/CLAUDE.md"},
      {"sub", "work/sub/CLAUDE.md"},
      {"../x", ""},
      {"a/../b", ""},
      {"a/b/..", ""},
      {"..", ""},
      {"/abs", ""},
      {R"(\x)", ""},
      {R"(sub\..\..\x)", ""},
      {R"(C:\x)", ""},
      {"c:x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Taken anew for each case, because the accepted ones leave their CLAUDE.md behind.
    const auto before = tree(tmp.Path());
    // Built as JSON and dumped so that the backslashes in some folders are escaped.
    json body = {{"optimizationId", "context-bloat-01"}, {"projectDir", c.dir}};
    const testing::Reply r = call("POST", "/api/optimizations/apply", body.dump());
    const auto after = tree(tmp.Path());
    if (std::string_view(c.written).empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, errorBody("invalid projectDir"));
      EXPECT_EQ(after, before) << "a refused folder got a write";
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), json::parse(R"([{"optimizationId":"context-bloat-01","targetFile":"CLAUDE.md",)"
                                               R"("applied":true}])"));
    const std::string target = tmp.Join(c.written);
    ASSERT_TRUE(after.contains(target));
    EXPECT_NE(after.at(target).find("# Context Management"), std::string::npos);
    EXPECT_EQ(after.size(), before.size() + 1) << "only the snippet's file is new";
  }
  EXPECT_TRUE(logs->Find("invalid projectDir").empty());
}

// The first case names a bad folder as well and still gets 404, because the recommendation is
// looked up before the folder is checked. An id must match exactly, case included.
TEST_F(SettingsRoutes, RecommendationWriteBackRefusals) {
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string error;
    bool logged;
  } cases[] = {
      {"unknown id", R"({"optimizationId":"no-such-rule","projectDir":"../x"})", 404, "optimization not found", false},
      {"no id", R"({})", 404, "optimization not found", false},
      {"id in another case", R"({"optimizationId":"Context-Bloat-01"})", 404, "optimization not found", false},
      {"not automatically applicable", R"({"optimizationId":"session-length-01"})", 400,
       "optimization session-length-01 is not auto-applyable", false},
      {"id as a number", R"({"optimizationId":1})", 400, "invalid request body", true},
      {"projectDir as a list", R"({"optimizationId":"context-bloat-01","projectDir":["sub"]})", 400,
       "invalid request body", true},
      {"empty", "", 400, "invalid request body", true},
      {"not JSON", "context-bloat-01", 400, "invalid request body", true},
  };
  const auto before = tree(tmp.Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share one text, so only the records that this case adds are counted.
    const std::size_t seen = logs->Find(c.error).size();
    const testing::Reply r = call("POST", "/api/optimizations/apply", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, errorBody(c.error));
    EXPECT_EQ(logs->Find(c.error).size() - seen, c.logged ? 1u : 0u);
  }
  EXPECT_EQ(tree(tmp.Path()), before);

  // The cases above have loaded data that would still answer, so the store is made anew and has to
  // read again, which now fails.
  source->fail = true;
  restart();
  const testing::Reply r = call("POST", "/api/optimizations/apply", R"({"optimizationId":"context-bloat-01"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("failed to load analytics"));
}

// Runs successes and failures alike and looks only at what they reveal, so the statuses go
// unchecked. One body carries the key itself as a value of the wrong type, and the error for it
// must not quote the value.
TEST_F(SettingsRoutes, NoAnswerOrLogRecordHoldsTheSyncKey) {
  const struct {
    const char* method;
    const char* target;
    const char* body;
  } calls[] = {
      {"GET", "/api/config", ""},
      {"GET", "/api/plan", ""},
      {"POST", "/api/plan", R"({"name":"pro","monthlyCost":20})"},
      {"POST", "/api/plan", "{"},
      {"POST", "/api/refresh", ""},
      {"GET", "/api/budgets", ""},
      {"POST", "/api/budgets", R"({"project":"app","monthlyCap":10})"},
      {"POST", "/api/budgets", R"({"projectBudgets":{"app":{"monthlyCapUSD":"x"}}})"},
      {"POST", "/api/budgets", "syncKey"},
      {"DELETE", "/api/budgets", R"({"project":"app"})"},
      {"GET", "/api/notifications/config", ""},
      {"POST", "/api/notifications/config", R"({"enabled":true})"},
      {"POST", "/api/notifications/config", R"({"enabled":"psk_live_7f3a9c0e1d"})"},
      {"POST", "/api/notifications/test", ""},
      {"POST", "/api/optimizations/apply", R"({"optimizationId":"context-bloat-01","projectDir":"sub"})"},
  };
  // A settings file the record cannot keep whole: the save keeps a copy and says so.
  resetFile(R"({"syncKey":"psk_live_7f3a9c0e1d","port":"8089"})");
  for (const auto& c : calls) call(c.method, c.target, c.body);
  // These calls reach the failures that come from outside the request, a notifier and a reading
  // that fail, whose causes are logged.
  notifier->result = Fail(Error("no display"));
  call("POST", "/api/notifications/test");
  source->fail = true;
  call("POST", "/api/refresh");

  for (const auto& r : replies) {
    EXPECT_EQ(r.body.find(kSyncKey), std::string::npos) << r.body;
    for (const auto& h : r.headers) EXPECT_EQ(h.value.find(kSyncKey), std::string::npos) << h.name;
  }
  const auto entries = logs->Entries();
  // An empty log would let the loop below pass without checking anything.
  EXPECT_FALSE(entries.empty());
  for (const auto& e : entries) {
    EXPECT_EQ(e.message.find(kSyncKey), std::string::npos) << e.message;
    // Attributes are searched as well as messages, since the cause of an error is stored in one.
    for (const auto& a : e.attrs) {
      EXPECT_EQ(e.Get(a.key).find(kSyncKey), std::string::npos) << e.message << " " << a.key;
    }
  }
  // The changes kept it in the file.
  EXPECT_EQ(fileJSON()["syncKey"], kSyncKey);
}

}  // namespace
}  // namespace pellomar::api
