/*
 * Tests the export routes, mostly from request to reply. Served puts a fixed list of sessions and
 * a fake clock behind a real store, analyzer and local server, and the tests compare the replies
 * with literal values or with the store's own analysis. ProjectBaseNames and
 * LayoutFailureIsNoDocument skip the server and call BuildWrapped and WritePDF directly. The time
 * stands at kNow throughout, so dates in the replies can be written out in full. The PDF test also
 * runs pdfinfo and pdftotext, which must be installed.
 */
#include "api/export_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <regex>

#include "analyzer/pricing.h"
#include "api/testing/local_server.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_tz.h"
#include "common/testing/temp_dir.h"
#include "optimizer/optimizer.h"
#include "platform/process.h"
#include "report/report.h"

namespace pellomar::api {
namespace {

using Json = nlohmann::ordered_json;

// Hands out a copy of its list on each call. The fields are public and Served keeps a pointer to
// the source, so a test can switch `fail` on after the server has started and before it sends a
// request.
class FixedSessions final : public parser::SessionSource {
 public:
  std::vector<parser::Session> sessions;
  bool fail = false;
  Result<std::vector<parser::Session>> ParseAll(const Context&) const override {
    if (fail) return Fail(Error("disk gone"));
    return sessions;
  }
};

// A session started at that hour of 4 March 2026 (UTC), without messages:
// its usage is priced at its model as a whole.
parser::Session session(int hour, std::string project = "p", std::string provider = "") {
  // The counter runs on across all tests in the process, so the IDs are unique but their numbers
  // depend on what ran before. No expectation should name one.
  static int next = 0;
  parser::Session s{.ID = "s" + std::to_string(++next), .Provider = std::move(provider), .Project = std::move(project)};
  s.StartTime = Instant::FromCivil(2026, 3, 4, hour, 0, 0, 0, 0);
  // Two messages each make the expected totals easy to derive: 3 sessions give 6 messages, 8 give
  // 16.
  s.MessageCount = 2;
  return s;
}

// 2026-03-04T20:30:00.75Z: still the 4th in UTC, already the 5th east of it.
const Instant kNow = Instant::FromCivil(2026, 3, 4, 20, 30, 0, 750000000, 0);

// One complete stack for each instance, with nothing shared between two of them. Members are
// destroyed in reverse order, so the server goes before the store it serves.
struct Served {
  std::shared_ptr<FixedSessions> source = std::make_shared<FixedSessions>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kNow);
  std::shared_ptr<AnalyticsStore> store;
  std::unique_ptr<testing::LocalServer> server;

  explicit Served(std::vector<parser::Session> sessions = {}) {
    // The list has to be in place before the first request, which makes the store load it.
    source->sessions = std::move(sessions);
    // The store gets the fake clock, so times such as exportedAt and the month of the summary
    // follow from kNow and not from the day of the run.
    store = NewAnalyticsStore(source, analyzer::NewSessionAnalyzer(std::make_shared<const analyzer::CostCalculator>()),
                              {.clock = clock});
    server = testing::LocalServer::Start(store);
  }

  // Fetches a target that should succeed and tests what such JSON replies share: status 200, the
  // exact content type, and an object closed by a single brace and newline. Replies that should
  // fail are fetched from `server` directly.
  Json GetJson(std::string_view target) const {
    const testing::Reply r = server->Get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.HeaderValue("Content-Type"), "application/json");
    EXPECT_TRUE(r.body.ends_with("}\n")) << r.body;
    // Text that does not parse gives a discarded value instead of an exception.
    return Json::parse(r.body, nullptr, false);
  }
};

// Lists the keys in the order they were sent, which works because ordered_json keeps that order.
// The plain json type would sort them.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// The standard output of a reader of PDFs, or "" when it failed.
std::string runTool(const std::string& program, std::vector<std::string> args) {
  std::string out;
  platform::ProcessSpec job{.Program = program, .Args = std::move(args)};
  // The output may arrive in several pieces, so they are joined here.
  job.OnStdout = [&out](std::string_view chunk) { out.append(chunk); };
  // The time limit makes a hanging tool fail the test instead of blocking the run.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  auto exit = platform::RunProcess(ctx, job);
  EXPECT_TRUE(exit && exit->Success()) << program << (exit ? exit->Stderr : exit.error().Message());
  return exit && exit->Success() ? out : "";
}

// Sessions built from a few knobs, so that each case sits on one bound.
struct Mix {
  int sessions = 10;
  int hour = 12;
  int providers = 1;  // names used in turn
  int focused = 0;    // sessions in the one shared project; the rest get one each
  std::int64_t input = 1;
  std::int64_t cacheRead = 0;
};

// Providers are dealt out in turn: ten sessions over three names make 4, 3 and 3, with the empty
// name standing for claude. The first `focused` sessions share one project. At 7 of 10 that
// project holds a share of exactly 0.7, while at 0 each project holds 0.1.
std::vector<parser::Session> mixed(const Mix& m) {
  static const char* kProviders[] = {"", "openai-codex", "cursor"};
  std::vector<parser::Session> out;
  for (int i = 0; i < m.sessions; ++i) {
    parser::Session s = session(m.hour, i < m.focused ? "focus" : "p" + std::to_string(i), kProviders[i % m.providers]);
    s.Usage.InputTokens = m.input;
    s.Usage.CacheReadInputTokens = m.cacheRead;
    out.push_back(std::move(s));
  }
  return out;
}

// The default mix matches no special rule, so changing one knob shows the rule it belongs to. Most
// rules are tried on both sides of their bound: one cached token of two is a rate of 0.5 and
// fails, two of three are about 0.67 and pass. The case with 101 sessions and a high rate matches
// two rules and so pins their order.
TEST(Wrapped, PersonalityAtEachBound) {
  const struct {
    const char* name;
    Mix mix;
    const char* personality;
  } cases[] = {
      {"no sessions: hour 0 is early", {.sessions = 0}, "The Early Bird"},
      {"cache hit rate exactly one half", {.input = 1, .cacheRead = 1}, "The AI Developer"},
      {"cache hit rate above one half", {.input = 1, .cacheRead = 2}, "The Optimizer"},
      {"the optimizer before the power user", {.sessions = 101, .input = 1, .cacheRead = 2}, "The Optimizer"},
      {"exactly 100 sessions", {.sessions = 100}, "The AI Developer"},
      {"101 sessions", {.sessions = 101}, "The Power User"},
      {"busiest at 20", {.hour = 20}, "The Night Owl"},
      {"busiest at 19", {.hour = 19}, "The AI Developer"},
      {"busiest at 7", {.hour = 7}, "The Early Bird"},
      {"busiest at 8", {.hour = 8}, "The AI Developer"},
      {"three providers", {.providers = 3}, "The Multi-Tool Master"},
      {"two providers", {.providers = 2}, "The AI Developer"},
      {"top project with exactly 70 %", {.focused = 7}, "The AI Developer"},
      {"top project with 80 %", {.focused = 8}, "The Focused Builder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own stack, because the session list differs from case to case.
    Served s(mixed(c.mix));
    const Json doc = s.GetJson("/api/wrapped");
    EXPECT_EQ(doc["personality"], c.personality);
    // The full stop after the name makes sure that the text quotes the whole name.
    EXPECT_TRUE(Contains(doc["shareText"].get<std::string>(), std::string("My personality: ") + c.personality + "."));
  }
}

TEST(Wrapped, FiguresAndTheirRounding) {
  // 25,000 input tokens at $5 per million cost exactly 0.125.
  parser::Session priced = session(15, "/home/dev/work/shop/");
  priced.Model = "claude-opus-4-6";
  priced.Usage.InputTokens = 25000;
  // A Windows path and a written-out "claude", to go with the POSIX path and the empty provider of
  // the first session.
  parser::Session undated = session(0, "C:\\src\\tool", "claude");
  undated.StartTime = Instant();  // counts as a session, not towards any hour or day
  parser::Session other = session(9, "q", "openai-codex");
  // The session at 15 comes before the one at 9, so the expected hour 9 cannot come from the order
  // of the list.
  Served s({priced, other, undated});

  // Fetched without GetJson because the raw body is needed: comparing its text pins the digits as
  // written, not just the number they parse to.
  const testing::Reply r = s.server->Get("/api/wrapped");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json doc = Json::parse(r.body);
  // Compares the order of the keys as well as their names, so moving a field in WriteJson fails
  // here.
  EXPECT_EQ(keys(doc),
            (std::vector<std::string>{"period", "totalCost", "totalSessions", "totalMessages", "topModel",
                                      "topModelCost", "topProject", "topProjectCost", "mostActiveHour", "costPerDay",
                                      "cacheHitRate", "providerCount", "topProvider", "personality", "shareText"}));
  // Halves go away from zero, in the figure and after the dollar sign.
  EXPECT_TRUE(Contains(r.body, "\"totalCost\":0.13,")) << r.body;
  EXPECT_TRUE(Contains(r.body, "\"topModelCost\":0.13,")) << r.body;
  EXPECT_TRUE(Contains(r.body, "\"topProjectCost\":0.13,")) << r.body;
  EXPECT_TRUE(Contains(r.body, "\"costPerDay\":0.13,")) << r.body;  // one day with a start time
  EXPECT_EQ(doc["period"], "March 2026");
  EXPECT_EQ(doc["totalSessions"], 3);
  EXPECT_EQ(doc["totalMessages"], 6);
  EXPECT_EQ(doc["topModel"], "claude-opus-4-6");
  EXPECT_EQ(doc["topProject"], "shop");  // trailing separator ignored
  EXPECT_EQ(doc["mostActiveHour"], 9);   // 9 and 15 tie: the earlier
  EXPECT_EQ(doc["cacheHitRate"], 0);
  EXPECT_EQ(doc["providerCount"], 2);  // "" and "claude" are one
  // The unnamed and the named claude session make two against one.
  EXPECT_EQ(doc["topProvider"], "claude");
  // No rule applies: no cache reads, three sessions, busiest hour 9, two providers, and one
  // session of three in the top project.
  EXPECT_EQ(doc["personality"], "The AI Developer");
  EXPECT_EQ(doc["shareText"],
            "I spent $0.13 on AI coding tools this month. My personality: The AI Developer. "
            "Track yours free → " +
                report::PublicHost() + " #Pellomar #AICoding");
}

// A bare analysis with one project is enough here, as BuildWrapped copes with absent lists and no
// sessions. An empty name comes back as ".", the base name of an empty path.
TEST(Wrapped, ProjectBaseNames) {
  const struct {
    const char* project;
    const char* base;
  } cases[] = {
      {"/home/dev/shop", "shop"}, {R"(C:\src\tool\)", "tool"}, {R"(mixed/a\b)", "b"}, {"plain", "plain"}, {"", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    analyzer::Analytics a;
    // The list is optional and absent by default, so it has to be created before an entry can be
    // added.
    a.TopProjects.emplace().push_back({.Project = c.project, .Sessions = 1});
    EXPECT_EQ(BuildWrapped(a, {}, kNow).TopProject, c.base);
  }
}

TEST(Snapshot, CutsAndKeys) {
  std::vector<parser::Session> sessions;
  // Eight projects over two models try both cuts: the limit of five projects is exceeded, the
  // limit of three models is not reached.
  for (int i = 0; i < 8; ++i) {
    parser::Session p = session(10, "project-" + std::to_string(i));
    p.Model = i % 2 == 0 ? "claude-opus-4-6" : "claude-haiku-4-5";
    // The token counts run from 1000 to 8000, so no two sessions have the same usage.
    p.Usage.InputTokens = std::int64_t{1000} * (i + 1);
    sessions.push_back(std::move(p));
  }
  Served s(sessions);
  const Json doc = s.GetJson("/api/snapshot");
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"cacheHitRate", "estimatedCostUSD", "generatedAt", "projectedMonthly",
                                                 "topModels", "topProjects", "totalMessages", "totalSessions"}));
  EXPECT_EQ(doc["generatedAt"], "2026-03-04T20:30:00Z");  // whole seconds, UTC
  // The expected figures are read from the store, so this pins how the route copies and cuts them,
  // not how they are priced.
  const auto a = s.store->Analytics();
  EXPECT_EQ(doc["estimatedCostUSD"], a->CostEstimate.TotalUSD);
  EXPECT_EQ(doc["projectedMonthly"], a->CostEstimate.ProjectedMonthly);
  EXPECT_EQ(doc["totalSessions"], 8);
  EXPECT_EQ(doc["totalMessages"], 16);

  ASSERT_EQ(doc["topModels"].size(), 2u);  // only two models: two entries
  // The comparison covers the order of entries and, since ordered_json compares objects as
  // sequences, the order of the keys within each.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& m = (*a->ModelBreakdown)[i];
    EXPECT_EQ(doc["topModels"][i], Json({{"cost", m.Cost}, {"model", m.Model}, {"sessions", m.Sessions}}));
  }
  ASSERT_EQ(doc["topProjects"].size(), 5u);  // eight projects: the first five
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& p = (*a->TopProjects)[i];
    EXPECT_EQ(doc["topProjects"][i], Json({{"cost", p.Cost}, {"project", p.Project}, {"sessions", p.Sessions}}));
  }

  // Without sessions the lists must be empty arrays, not null.
  Served empty;
  const Json none = empty.GetJson("/api/snapshot");
  EXPECT_EQ(none["topModels"], Json::array());
  EXPECT_EQ(none["topProjects"], Json::array());
}

TEST(Export, GoldenShape) {
  // Costly sessions without cache reads, and none at all.
  std::vector<parser::Session> sessions;
  for (int i = 0; i < 12; ++i) {
    parser::Session p = session(11, "app");
    p.Model = "claude-opus-4-1";
    p.Usage.InputTokens = 2'000'000;
    p.Usage.OutputTokens = 200'000;
    p.MessageCount = 120;
    sessions.push_back(std::move(p));
  }
  // Without sessions the analytics object is still present and only the count drops to 0.
  for (bool withSessions : {true, false}) {
    SCOPED_TRACE(withSessions ? "sessions" : "none");
    Served s(withSessions ? sessions : std::vector<parser::Session>{});
    const testing::Reply r = s.server->Get("/api/export");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.HeaderValue("Content-Type"), "application/json");
    EXPECT_EQ(r.HeaderValue("Content-Disposition"), "attachment; filename=pellomar-export.json");

    const AnalyticsStore::Snapshot snap = s.store->Current();
    std::optional<std::vector<optimizer::Optimization>> opts;  // null when there are none
    // Leaving the optional empty stands for null, the same choice the route makes for an empty
    // list.
    if (!snap.optimizations->empty()) opts = *snap.optimizations;
    // Both runs must yield at least one optimization, so the golden text is compared with a filled
    // array each time.
    EXPECT_FALSE(snap.optimizations->empty());
    // The inner parts come from the encoders of the analyzer and the optimizer, so the text pins
    // what the route adds: key order, whole seconds without the .75 of kNow, the count and the
    // final newline.
    const std::string golden = R"({"analytics":)" + *analyzer::EncodeJson(*snap.analytics) +
                               R"(,"exportedAt":"2026-03-04T20:30:00Z","optimizations":)" +
                               *optimizer::EncodeJson(opts) + R"(,"sessionCount":)" +
                               std::to_string(withSessions ? sessions.size() : 0) + "}\n";
    EXPECT_EQ(r.body, golden);
  }
}

TEST(ExportPDF, ReadBackWithTheLocalDate) {
  // In the POSIX notation the sign is reversed, so "JST-9" lies nine hours east of UTC. With the
  // date shifted to the 5th, a name built from UTC would end in 03-04 and fail.
  const pellomar::testing::ScopedTZ tz("JST-9");  // kNow is 5 March, 05:30 there
  parser::Session p = session(10, "shop");
  p.Model = "claude-sonnet-4-5";
  p.Usage.InputTokens = 40000;
  Served s({p, session(11, "tool")});

  const testing::Reply r = s.server->Get("/api/export/pdf");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.HeaderValue("Content-Type"), "application/pdf");
  EXPECT_EQ(r.HeaderValue("Content-Disposition"), "attachment; filename=pellomar-report-2026-03-05.pdf");
  EXPECT_EQ(r.HeaderValue("Content-Length"), std::to_string(r.body.size()));
  // Stops before the tools are started when the body is no PDF, and shows its beginning instead.
  ASSERT_TRUE(r.body.starts_with("%PDF-")) << r.body.substr(0, 200);

  const pellomar::testing::TempDir dir("pellomar-export");
  const std::string file = dir.Write("export-report.pdf", r.body);
  std::smatch pages;
  const std::string info = runTool("pdfinfo", {file});
  ASSERT_TRUE(std::regex_search(info, pages, std::regex(R"(Pages:\s+(\d+))"))) << info;
  EXPECT_GE(std::stoi(pages[1]), 1);
  // The last argument "-" sends the text to standard output, where runTool collects it.
  const std::string text = runTool("pdftotext", {"-q", "-enc", "UTF-8", file, "-"});
  // The report is dated by the local day too, and it carries the analysis.
  EXPECT_TRUE(Contains(text, "Generated: March 5, 2026")) << text;
  EXPECT_TRUE(Contains(text, "2026-03-05")) << text;
  EXPECT_TRUE(Contains(text, "shop")) << text;
}

TEST(ExportPDF, LayoutFailureIsNoDocument) {
  auto memory = std::make_shared<log::MemoryHandler>();
  // The previous handler is put back before the expectations run, so a failing ASSERT cannot leave
  // the capturing one installed for later tests.
  auto previous = log::SetHandler(memory);
  server::ResponseWriter w;
  // Set beforehand to show that the failing path does not replace it with application/pdf.
  w.Set("Content-Type", "application/json");
  WritePDF(w, Fail(Error("disk full")), kNow);
  log::SetHandler(previous);
  EXPECT_EQ(w.Status(), 500);
  // The client sees only the fixed text. The cause, "disk full", must turn up in the log instead.
  EXPECT_EQ(w.BodyText(), "{\n  \"error\": \"failed to generate PDF\"\n}\n");
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Get("Content-Disposition"), "");
  const auto logged = memory->Find("failed to generate PDF");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Get("error"), "disk full");
}

TEST(Exports, AnalyticsThatCannotLoad) {
  // These four routes load through the same helper, so status, body and log entry must be alike,
  // and the two downloads must not name a file.
  for (const char* target : {"/api/export", "/api/export/pdf", "/api/snapshot", "/api/wrapped"}) {
    SCOPED_TRACE(target);
    auto memory = std::make_shared<log::MemoryHandler>();
    auto previous = log::SetHandler(memory);
    Served s;
    // Takes effect because the store loads on the request, not when Served is built.
    s.source->fail = true;
    const testing::Reply r = s.server->Get(target);
    log::SetHandler(previous);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.HeaderValue("Content-Type"), "application/json");
    EXPECT_EQ(r.HeaderValue("Content-Disposition"), "");
    EXPECT_EQ(r.body, "{\n  \"error\": \"failed to load analytics\"\n}\n");
    const auto logged = memory->Find("failed to load analytics");
    ASSERT_EQ(logged.size(), 1u);
    // The cause is looked for within the logged error, which leaves room for words around it.
    EXPECT_TRUE(Contains(logged[0].Get("error"), "disk gone"));
  }
}

}  // namespace
}  // namespace pellomar::api
