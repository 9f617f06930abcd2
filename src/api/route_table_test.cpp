// The whole route table of the local API as the dashboard mounts it, and the
// cross-site write refusal in front of the real write routes.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/testing/local_server.h"
#include "common/file.h"
#include "common/path.h"
#include "common/strings.h"
#include "common/testing/temp_dir.h"

namespace pellomar::api {
namespace {

class QuietNotifier final : public notify::Notifier {
 public:
  Status Send(const Context&, const std::string&, const std::string&) override { return {}; }
};

constexpr std::string_view kConfig = R"({"projectBudgets": {"other": {"monthlyCapUSD": 50}}})";

struct Mounted {
  pellomar::testing::TempDir dir{"pellomar-routes"};
  std::shared_ptr<AnalyticsStore> store = testing::NewTestStore(std::make_shared<testing::NoSessions>());
  std::shared_ptr<LocalDeps> deps = testing::NewTestDeps(store);
  std::unique_ptr<testing::LocalServer> server;

  Mounted() {
    deps->settings_dir = dir.Mkdir("settings");
    deps->home_dir = dir.Mkdir("home");
    deps->work_dir = dir.Mkdir("work");
    deps->notifier = std::make_shared<QuietNotifier>();
    dir.Write("settings/config.json", kConfig);
    server = testing::LocalServer::Start(deps);
  }
  std::string Config() const { return file::ReadAll(dir.Join("settings/config.json")).value_or(""); }
};

// A route of the sub-router answers through its JSON content type (or the
// PDF's own); whatever no route takes is the file server's plain 404.
TEST(RouteTable, EveryRowReachesItsHandler) {
  Mounted m;
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } rows[] = {
      {"GET", "/analytics", ""},
      {"GET", "/sessions", ""},
      {"GET", "/sessions/agentic", ""},
      {"GET", "/sessions/nobody", ""},
      {"GET", "/costs", ""},
      {"GET", "/optimizations", ""},
      {"GET", "/trends", ""},
      {"GET", "/tools", ""},
      {"GET", "/projects", ""},
      {"GET", "/providers", ""},
      {"GET", "/health", ""},
      {"GET", "/config", ""},
      {"GET", "/export", ""},
      {"GET", "/export/pdf", ""},
      {"POST", "/refresh", ""},
      {"GET", "/snapshot", ""},
      {"GET", "/plan", ""},
      {"POST", "/plan", R"({"name":"pro","monthlyCost":20})"},
      {"GET", "/comparison", ""},
      {"POST", "/optimizations/apply", R"({"optimizationId":"none"})"},
      {"GET", "/budgets", ""},
      {"POST", "/budgets", R"({"project":"app","monthlyCap":10})"},
      {"DELETE", "/budgets", R"({"project":"app"})"},
      {"GET", "/notifications/config", ""},
      {"POST", "/notifications/config", R"({"enabled":true})"},
      {"POST", "/notifications/test", ""},
      {"GET", "/usage-limits", ""},
      {"GET", "/limits/forecast", ""},
      {"GET", "/forecast", ""},
      {"GET", "/plans/recommendations", ""},
      {"GET", "/subagents", ""},
      {"GET", "/agent-definitions", ""},
      {"POST", "/agent-definitions", R"({"name":"helper","scope":"global","description":"d"})"},
      {"DELETE", "/agent-definitions", R"({"filePath":"/nowhere/.claude/agents/x.md"})"},
      {"GET", "/live-sessions", ""},
      {"GET", "/session-messages", ""},
      {"GET", "/roi", ""},
      {"GET", "/wrapped", ""},
      {"GET", "/metrics", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const auto res = m.server->Call(row.method, std::string("/api") + row.path, row.body);
    const std::string type = res.HeaderValue("Content-Type");
    EXPECT_TRUE(type == "application/json" || type == "application/pdf") << res.status << " " << type << res.body;
    EXPECT_NE(res.body, "404 page not found\n");
  }
  // A method no row lists, on a listed path, falls through to the files.
  for (const auto& [method, path] : {std::pair{"PUT", "/budgets"}, {"POST", "/analytics"}, {"DELETE", "/plan"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    const auto res = m.server->Call(method, std::string("/api") + path);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
  }
}

// A page of another site can send a simple POST; only the dashboard's own
// page (and requests without an Origin, which browsers always send on a
// cross-site write) may change settings.
TEST(RouteTable, CrossSiteWritesChangeNothing) {
  const struct {
    const char* origin;  // "{port}" is the server's
    bool refused;
  } cases[] = {
      {"http://evil.example", true},           {"null", true},
      {"http://localhost.evil.example", true}, {"http://127.0.0.1:3000", true},
      {"http://[::1]:{port}", false},          {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Mounted m;
    const std::string origin = ReplaceAll(c.origin, "{port}", std::to_string(m.server->Port()));
    std::vector<http::Header> headers = {{"Content-Type", "text/plain"}};
    if (!origin.empty()) headers.push_back({"Origin", origin});
    const auto res = m.server->Call("POST", "/api/budgets", R"({"project":"app","monthlyCap":10})", std::move(headers));
    if (c.refused) {
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "{\n  \"error\": \"forbidden origin\"\n}\n");
      EXPECT_EQ(m.Config(), kConfig);
    } else {
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_NE(m.Config().find("\"app\""), std::string::npos);
    }
  }
}

// The owner's browser opens a page that a server on another loopback port
// serves (another account's, say): it can neither read the owner's figures
// nor plant an agent in the owner's home. The dashboard's own page may, on
// any of its three names, and so may a request without an Origin.
TEST(RouteTable, APageOnAnotherLoopbackPortReadsAndWritesNothing) {
  const struct {
    const char* origin;  // "{port}" is the server's
    bool refused;
  } cases[] = {
      {"http://127.0.0.1:3000", true},
      {"http://localhost:3000", true},
      {"http://[::1]:3000", true},
      {"http://127.0.0.1:{port}", false},
      {"http://localhost:{port}", false},
      {"http://[::1]:{port}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Mounted m;
    const std::string origin = ReplaceAll(c.origin, "{port}", std::to_string(m.server->Port()));
    const auto with = [&](std::vector<http::Header> headers) {
      if (!origin.empty()) headers.push_back({"Origin", origin});
      return headers;
    };
    const auto exported = m.server->Call("GET", "/api/export", "", with({}));
    const auto costs = m.server->Call("GET", "/api/costs", "", with({}));
    const auto saved = m.server->Call("POST", "/api/agent-definitions", R"({"name":"x","scope":"global"})",
                                      with({{"Content-Type", "application/json"}}));
    const std::string planted = m.dir.Join("home/.claude/agents/x.md");
    if (c.refused) {
      for (const auto* res : {&exported, &costs, &saved}) {
        EXPECT_EQ(res->status, 403);
        EXPECT_EQ(res->body, "{\n  \"error\": \"forbidden origin\"\n}\n");
        EXPECT_EQ(res->HeaderValue("Access-Control-Allow-Origin"), "");
      }
      EXPECT_FALSE(path::Exists(planted));
    } else {
      EXPECT_EQ(exported.status, 200) << exported.body;
      EXPECT_NE(exported.body.find("\"exportedAt\""), std::string::npos) << exported.body;
      EXPECT_EQ(costs.status, 200) << costs.body;
      EXPECT_EQ(saved.status, 200) << saved.body;
      EXPECT_TRUE(path::Exists(planted));
      EXPECT_EQ(exported.HeaderValue("Access-Control-Allow-Origin"), origin);
    }
  }
}

// The README's table of routes is what a user reads first: every route the
// local API registers (as its source registers them) must stand in it, and
// nothing else.
TEST(RouteTable, ReadmeListsEveryRoute) {
  const auto source = file::ReadAll(std::string(PELLOMAR_SOURCE_DIR) + "/src/api/local_api.cpp");
  const auto readme = file::ReadAll(std::string(PELLOMAR_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(source.has_value());
  ASSERT_TRUE(readme.has_value());
  using Route = std::pair<std::string, std::string>;
  std::set<Route> registered, documented;
  const std::regex handle(R"re((?:api|local)\.Handle\(\{"([A-Z]+)"\}, "([^"]+)")re");
  for (auto it = std::sregex_iterator(source->begin(), source->end(), handle); it != std::sregex_iterator(); ++it) {
    registered.insert({(*it)[1], "/api" + (*it)[2].str()});
  }
  // The dashboard's own section: the team service's table follows it.
  const auto start = readme->find("\n## The dashboard\n");
  ASSERT_NE(start, std::string::npos);
  const auto end = readme->find("\n## ", start + 1);
  const std::string local = readme->substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::regex row(R"re(\n\| (GET|POST|PUT|DELETE) \| (/api/[^ |]*) \|)re");
  for (auto it = std::sregex_iterator(local.begin(), local.end(), row); it != std::sregex_iterator(); ++it) {
    documented.insert({(*it)[1], (*it)[2]});
  }
  ASSERT_GE(registered.size(), 39u) << "the route pattern no longer matches the source";
  EXPECT_EQ(registered, documented);
}

}  // namespace
}  // namespace pellomar::api
