// The real executable in each mode, on a free loopback port, with a home
// folder holding a copy of the real Claude Code logs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX kill
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dashboard.h"
#include "common/file.h"
#include "common/testing/child.h"
#include "common/testing/loopback.h"
#include "common/testing/temp_dir.h"
#include "db/testing/test_db.h"
#include "pellomar/build_info.h"

namespace pellomar::commands {
namespace {

// One request on its own connection; the answer is read separately, so a
// test can act while the request is in flight.
class Exchange {
 public:
  Exchange(int port, const std::string& path, const std::string& host, const std::string& origin = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET " + path + " HTTP/1.1\r\n";
    if (!host.empty()) req += "Host: " + host + "\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req += "Connection: close\r\n\r\n";
    sent_ = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  ~Exchange() { ::close(fd_); }

  struct Answer {
    int status = 0;
    std::string head;  // the status line and the headers
    std::string body;
  };
  Answer Read() {
    std::string raw;
    char buf[65536];
    for (ssize_t n; sent_ && (n = ::read(fd_, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    Answer a;
    if (raw.size() > 12 && raw.starts_with("HTTP/1.1 ")) a.status = std::stoi(raw.substr(9, 3));
    if (auto end = raw.find("\r\n\r\n"); end != std::string::npos) {
      a.head = raw.substr(0, end + 2);
      a.body = raw.substr(end + 4);
    }
    return a;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

Exchange::Answer get(int port, const std::string& path, const std::string& host = "localhost",
                     const std::string& origin = "") {
  return Exchange(port, path, host, origin).Read();
}

constexpr std::string_view kBannerEnd = "  Dashboard: http://localhost:";

// A dashboard child: standard output through a pipe read up to the banner's
// end, standard error in a file.
class Dashboard {
 public:
  Dashboard(const testing::TempDir& home, int port, const std::string& name, std::vector<std::string> extra = {},
            std::function<void()> before_exec = {})
      : port_(port), err_(home.Join(name + ".stderr")) {
    std::vector<std::string> env = {
        "HOME=" + home.Path(), "APPDATA=" + home.Join("appdata"), "PATH=/usr/bin:/bin", "PORT=" + std::to_string(port),
        "DO_NOT_TRACK=1",      "CLOUD_URL=http://127.0.0.1:9",
    };
    env.insert(env.end(), extra.begin(), extra.end());
    testing::Child::Options opts;
    opts.capture_stdout = true;
    opts.stderr_file = err_;
    opts.dir = home.Path();
    opts.env = std::move(env);
    opts.before_exec = std::move(before_exec);
    child_.emplace(testing::Child::Exec({PELLOMAR_BINARY}, opts));
  }

  // Reads standard output until `text` has appeared or the output ends.
  bool AwaitOutput(std::string_view text) {
    while (out.find(text) == std::string::npos) {
      if (!readMore()) return false;
    }
    return true;
  }
  // The exit status, -1 when a signal ended it; the rest of the output read.
  int Wait() {
    while (readMore()) {
    }
    return child_->Wait();
  }
  void Signal(int sig) const { child_->Signal(sig); }
  std::string Logged() const { return file::ReadAll(err_).value_or(""); }
  bool Started() const { return child_->Started(); }
  int Port() const { return port_; }
  // Whether it ended without a banner because its port was taken.
  bool PortTaken() {
    if (!Started() || AwaitOutput(kBannerEnd)) return false;
    return Wait() == 1 && Logged().find("bind: Address already in use") != std::string::npos;
  }

  std::string out;

 private:
  bool readMore() { return child_->ReadSome(out); }

  int port_;
  std::string err_;
  std::optional<testing::Child> child_;
};

// A dashboard on a port picked free, started again on a fresh one while the
// port it was given is taken before it binds it. PORT=0 cannot stand in:
// the dashboard reads it as its default port.
std::unique_ptr<Dashboard> startDashboard(const testing::TempDir& home, const std::string& name,
                                          std::vector<std::string> extra = {}, std::function<void()> before_exec = {},
                                          const testing::FreePortStarts& how = {}) {
  return testing::StartOnFreePort<std::unique_ptr<Dashboard>>(
      [&](int port) { return std::make_unique<Dashboard>(home, port, name, extra, before_exec); },
      [](std::unique_ptr<Dashboard>& d) { return d->PortTaken(); }, how);
}

class DashboardBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(PELLOMAR_REALDATA_DIR "/claude-code", home.Join(".claude"),
                          std::filesystem::copy_options::recursive);
  }
  testing::TempDir home{"pellomar-dashboard"};
};

TEST_F(DashboardBinary, ServesTheRealLogs) {
  const auto started = startDashboard(home, "first");
  Dashboard& d = *started;
  const int port = d.Port();
  ASSERT_TRUE(d.Started());
  ASSERT_TRUE(d.AwaitOutput(std::string(kBannerEnd) + std::to_string(port) + "\n\n")) << d.out << d.Logged();
  const std::string p = std::to_string(port);
  EXPECT_EQ(d.out, std::string("\n  Pellomar v") + build::kVersion + "\n  ═══════════════════\n  Plan: max | Port: " +
                       p + "\n  Mode: local (analytics only)\n  Dashboard: http://localhost:" + p + "\n\n");

  auto health = get(port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");

  // The sessions with their attached sub-agent runs, and the run whose
  // session log is gone, a session of its own.
  auto analytics = get(port, "/api/analytics", "127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(analytics.status, 200) << analytics.body;
  const auto tokens = nlohmann::json::parse(analytics.body)["totalTokens"];
  EXPECT_EQ(tokens["totalInput"], 9141);
  EXPECT_EQ(tokens["totalOutput"], 195794);
  EXPECT_EQ(tokens["totalCacheRead"], 77328535);
  EXPECT_EQ(tokens["totalCacheCreate"], 2065675);

  for (const char* host : {"evil.example", "localhost.evil.example"}) {
    auto foreign = get(port, "/api/analytics", host);
    EXPECT_EQ(foreign.status, 403) << host;
    EXPECT_EQ(foreign.body, "{\n  \"error\": \"invalid host\"\n}\n") << host;
  }
  // An HTTP/1.1 request with no Host at all is malformed.
  EXPECT_EQ(get(port, "/api/analytics", "").status, 400);

  // A second copy on the taken port says nothing on standard output.
  Dashboard second(home, port, "second");
  EXPECT_TRUE(second.PortTaken()) << second.Logged();
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.Logged().find("\"level\":\"ERROR\",\"msg\":\"server failed\""), std::string::npos)
      << second.Logged();

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_TRUE(d.out.ends_with("\n  Shutting down...\n")) << d.out;
}

// Between the pick of a free port and the child's bind another process may
// take it: the dashboard then ends, and is started again on a fresh port.
TEST_F(DashboardBinary, APortTakenBeforeTheStartCostsOneStart) {
  int held = 0;
  const int taker = testing::ListenOnLoopback(1, &held);
  ASSERT_GT(held, 0);
  std::vector<int> picked;
  testing::FreePortStarts how;
  how.pick = [&] {
    picked.push_back(picked.empty() ? held : testing::PickFreePort());
    return picked.back();
  };
  const auto d = startDashboard(home, "retried", {}, {}, how);
  ::close(taker);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(d->Port(), picked[1]);
  ASSERT_TRUE(d->AwaitOutput(std::string(kBannerEnd) + std::to_string(picked[1]) + "\n\n")) << d->Logged();
  EXPECT_EQ(get(d->Port(), "/healthz").status, 200);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0);
}

// Only the dashboard's own page, on the port it listens on, and the
// front-ends CORS_ORIGINS names may read the local API from a browser; a
// page on another loopback port may not, even for an answer kept and served
// on the reading thread.
TEST_F(DashboardBinary, OnlyItsOwnPageAndTheNamedFrontEndsMayAsk) {
  const auto started = startDashboard(home, "origins", {"CORS_ORIGINS=http://localhost:5173"});
  Dashboard& d = *started;
  ASSERT_TRUE(d.AwaitOutput(kBannerEnd)) << d.Logged();
  const std::string port = std::to_string(d.Port());
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      // The allowed ones first, so that the others meet a kept answer.
      {"", true},
      {"http://localhost:" + port, true},
      {"http://127.0.0.1:" + port, true},
      {"http://[::1]:" + port, true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1:3000", false},
      {"http://localhost:3000", false},
      {"http://localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    for (int i = 0; i < 2; ++i) {
      const auto a = get(d.Port(), "/api/costs", "localhost:" + port, c.origin);
      if (c.allowed) {
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.head.find("Access-Control-Allow-Origin: " + c.origin + "\r\n") != std::string::npos,
                  !c.origin.empty())
            << a.head;
      } else {
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.body, "{\n  \"error\": \"forbidden origin\"\n}\n");
        EXPECT_EQ(a.head.find("Access-Control-Allow-Origin"), std::string::npos) << a.head;
      }
    }
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

TEST_F(DashboardBinary, ARequestInFlightIsAnsweredBeforeTheExit) {
  const auto started = startDashboard(home, "dashboard");
  Dashboard& d = *started;
  const int port = d.Port();
  ASSERT_TRUE(d.AwaitOutput(kBannerEnd)) << d.Logged();
  // Sent at once, it waits for the initial load inside the handler.
  Exchange inFlight(port, "/api/analytics", "localhost");
  // The counter sees a request once the server has read it: wait for ours
  // before the signal, so the signal finds it running, not unread.
  for (;;) {
    auto m = get(port, "/api/metrics");
    ASSERT_EQ(m.status, 200);
    if (nlohmann::json::parse(m.body)["totalRequests"].get<int>() >= 2) break;
  }
  d.Signal(SIGTERM);
  auto answer = inFlight.Read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer.body)["totalTokens"]["totalOutput"], 195794);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_NE(d.out.find("\n  Shutting down...\n"), std::string::npos) << d.out;
  // Logged as the server stopped, just before the process ended.
  const std::string logged = d.Logged();
  EXPECT_NE(logged.find("\"msg\":\"request\",\"method\":\"GET\",\"path\":\"/api/analytics\",\"status\":200"),
            std::string::npos)
      << logged;
}

TEST_F(DashboardBinary, TheBannerNamesTheMode) {
  const struct {
    std::vector<std::string> env;
    const char* mode;
  } cases[] = {
      {{"DATABASE_URL=postgresql://nobody@127.0.0.1:9/none", "JWT_SECRET="}, "  Mode: local (analytics only)\n"},
      {{"PELLOMAR_DEV=true"}, "  Mode: dev (analytics + auth + teams — all local)\n"},
      {{"PELLOMAR_DEV=TRUE"}, "  Mode: local (analytics only)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.front());
    const auto started = startDashboard(home, "mode", c.env);
    Dashboard& d = *started;
    ASSERT_TRUE(d.AwaitOutput(kBannerEnd)) << d.Logged();
    EXPECT_NE(d.out.find(c.mode), std::string::npos) << d.out;
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
}

// The cloud face on a throw-away database: alone, it serves the team
// service's routes and pages on every interface, with no local API and no
// Host check; with the dev switch the local face stands beside it, guarded.
TEST_F(DashboardBinary, TheCloudFaceWithAndWithoutTheLocalOne) {
  if (!db::testing::AdminConnString()) {
    if (db::testing::InCI()) FAIL() << "PELLOMAR_TEST_DATABASE_URL is not set";
    GTEST_SKIP() << "PELLOMAR_TEST_DATABASE_URL is not set (run under scripts/with-postgres)";
  }
  auto database = db::testing::TestDatabase::Create("dashboard_binary");
  ASSERT_OK(database);
  for (const std::string page : {"index.html", "landing.html", "signup.html", "join.html"}) {
    home.Write("static/" + page, "page " + page);
  }
  const std::vector<std::string> cloud = {"DATABASE_URL=" + (*database)->ConnString(),
                                          "JWT_SECRET=a-secret-that-is-long-enough-for-hs256"};
  const struct {
    bool dev;
    const char* mode;
  } cases[] = {{false, "  Mode: cloud (auth + teams)\n"},
               {true, "  Mode: dev (analytics + auth + teams — all local)\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<std::string> env = cloud;
    if (c.dev) env.emplace_back("PELLOMAR_DEV=true");
    const auto started = startDashboard(home, c.dev ? "dev" : "cloud", env);
    Dashboard& d = *started;
    const int p = d.Port();
    ASSERT_TRUE(d.AwaitOutput(kBannerEnd)) << d.Logged();
    EXPECT_NE(d.out.find(c.mode), std::string::npos) << d.out;
    // The log is written by a thread of its own: the line may follow the banner.
    bool enabled = false;
    for (int i = 0; i < 30000 && !enabled; ++i) {
      enabled = d.Logged().find("\"msg\":\"cloud features enabled (auth, teams)\"") != std::string::npos;
      if (!enabled) ::usleep(1000);
    }
    EXPECT_TRUE(enabled) << d.Logged();

    const auto health = get(p, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(get(p, "/api/auth/me").status, 401);  // the signed-in sub-router
    EXPECT_EQ(get(p, "/healthz", "").status, 400);  // HTTP/1.1 with no Host
    EXPECT_EQ(get(p, "/join/abc").body, "page join.html");
    EXPECT_EQ(get(p, "/signup").body, "page signup.html");
    const auto analytics = get(p, "/api/analytics");
    const auto root = get(p, "/");
    const auto foreign = get(p, "/healthz", "evil.example");
    if (c.dev) {
      EXPECT_EQ(analytics.status, 200);
      EXPECT_EQ(root.body, "page index.html");
      EXPECT_EQ(get(p, "/landing").body, "page landing.html");
      EXPECT_EQ(foreign.status, 403);
    } else {
      EXPECT_EQ(analytics.status, 404);  // the file server's
      EXPECT_EQ(root.body, "page landing.html");
      EXPECT_EQ(get(p, "/landing").status, 404);
      EXPECT_EQ(foreign.status, 200);
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
}

// How many of n connections, all held open at once, had a health check
// answered 200, each for a client of its own behind the proxy (so that no
// client's rate limit bites).
int heldHealthChecks(int port, int n) {
  std::vector<int> fds;
  int answered = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    fds.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: 198.51." +
                            std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) continue;
    // The answer's header and its body of Content-Length bytes; a minute at most.
    std::string got;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (got.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
      const auto end = got.find("\r\n\r\n");
      const auto length = got.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos && length < end) {
        want = end + 4 + std::stoul(got.substr(length + 16));
      }
    }
    answered += got.starts_with("HTTP/1.1 200 ") && got.ends_with("{\"status\":\"ok\"}\n");
  }
  for (int fd : fds) ::close(fd);
  return answered;
}

// The trusted proxies of the settings are the server's uncapped peers: a
// balancer at 127.0.0.1 holds more connections than the per-address cap.
TEST_F(DashboardBinary, ATrustedProxyHoldsMoreConnectionsThanTheCap) {
  if (!db::testing::AdminConnString()) {
    if (db::testing::InCI()) FAIL() << "PELLOMAR_TEST_DATABASE_URL is not set";
    GTEST_SKIP() << "PELLOMAR_TEST_DATABASE_URL is not set (run under scripts/with-postgres)";
  }
  auto database = db::testing::TestDatabase::Create("dashboard_proxy");
  ASSERT_OK(database);
  constexpr int kConnections = 1100;  // the cap is 1,024
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < kConnections + 256) GTEST_SKIP() << "needs " << kConnections + 256 << " descriptors";
  const auto started = startDashboard(home, "proxied",
                                      {"DATABASE_URL=" + (*database)->ConnString(),
                                       "JWT_SECRET=a-secret-that-is-long-enough-for-hs256",
                                       "PELLOMAR_TRUSTED_PROXIES=127.0.0.1"});
  Dashboard& d = *started;
  ASSERT_NE(d.out.find(kBannerEnd), std::string::npos) << d.Logged();
  EXPECT_EQ(heldHealthChecks(d.Port(), kConnections), kConnections);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

TEST_F(DashboardBinary, AnUnreachableDatabaseEndsTheStartUp) {
  const std::string url =
      "postgresql://nobody@127.0.0.1:" + std::to_string(testing::PickFreePort()) + "/none?connect_timeout=5";
  // Nothing listens: the start ends before the port is bound.
  Dashboard d(home, testing::PickFreePort(), "cloud",
              {"DATABASE_URL=" + url, "JWT_SECRET=a-secret-that-is-long-enough-for-hs256"});
  ASSERT_TRUE(d.Started());
  EXPECT_EQ(d.Wait(), 1);
  EXPECT_EQ(d.out, "");  // no banner: nothing listened
  const std::string logged = d.Logged();
  EXPECT_NE(logged.find("\"msg\":\"failed to connect to database\""), std::string::npos) << logged;
  EXPECT_EQ(logged.find("a-secret-that"), std::string::npos) << logged;
}

// A pool size that cannot be used stops the start before the database is
// reached: nothing listens, and the log names the setting.
TEST_F(DashboardBinary, ABadPoolSizeEndsTheStartUp) {
  const std::string url =
      "postgresql://nobody@127.0.0.1:" + std::to_string(testing::PickFreePort()) + "/none?connect_timeout=5";
  for (const char* bad : {"PELLOMAR_DB_MAX_CONNS=0", "PELLOMAR_DB_MIN_CONNS=lots"}) {
    SCOPED_TRACE(bad);
    Dashboard d(home, testing::PickFreePort(), "pool",
                {"DATABASE_URL=" + url, "JWT_SECRET=a-secret-that-is-long-enough-for-hs256", bad});
    ASSERT_TRUE(d.Started());
    EXPECT_EQ(d.Wait(), 1);
    EXPECT_EQ(d.out, "");
    const std::string logged = d.Logged();
    EXPECT_NE(logged.find("\"msg\":\"invalid database pool setting\""), std::string::npos) << logged;
    EXPECT_NE(logged.find(std::string_view(bad).substr(0, std::string_view(bad).find('=')), 0), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("failed to connect to database"), std::string::npos) << logged;
  }
}

// Team sync starts only when switched on and a key is known; the key itself
// never reaches the log. The server points nowhere, and the stop comes
// before the first push is due.
TEST_F(DashboardBinary, TeamSyncStartsWithAKey) {
  const struct {
    const char* name;
    std::string settings;
    std::vector<std::string> env;
    bool enabled;
  } cases[] = {
      {"no key anywhere", R"({"teamSync": true})", {}, false},
      {"key from the environment", R"({"teamSync": true})", {"PELLOMAR_SYNC_KEY=sk-env-secret"}, true},
      {"key from the settings", R"({"teamSync": true, "syncKey": "sk-file-secret"})", {}, true},
      {"empty variable falls back", R"({"teamSync": true, "syncKey": "sk-file-secret"})", {"PELLOMAR_SYNC_KEY="}, true},
      {"switched off", R"({"syncKey": "sk-file-secret"})", {"PELLOMAR_SYNC_KEY=sk-env-secret"}, false},
  };
  std::filesystem::create_directories(home.Join(".pellomar"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string settings = c.settings;
    settings.insert(1, R"("syncServer": "http://127.0.0.1:9", )");
    ASSERT_TRUE(file::WriteFile(home.Join(".pellomar/config.json"), settings, 0600).has_value());
    const auto started = startDashboard(home, "sync", c.env);
    Dashboard& d = *started;
    ASSERT_TRUE(d.AwaitOutput(kBannerEnd)) << d.Logged();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
    const std::string logged = d.Logged();
    EXPECT_EQ(logged.find(R"("level":"INFO","msg":"team metrics sync enabled")") != std::string::npos, c.enabled)
        << logged;
    EXPECT_EQ(logged.find("-secret"), std::string::npos) << logged;
  }
}

// A connection made now; its request is sent later.
class Held {
 public:
  explicit Held(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Held() { ::close(fd_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool Ok() const { return ok_; }
  // One health check on a connection kept open; its answer.
  std::string AskHealthKept() const {
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string out;
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return out;
    char buf[4096];
    for (ssize_t n; !out.ends_with("{\"status\":\"ok\"}\n") && (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // One request; everything until the server closes.
  std::string Ask(const std::string& path) const {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string out;
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Another account of the machine opens a connection, fills the dashboard's
// descriptors with idle connections until it cannot accept, then asks on
// the first one: the owner lookup has descriptors of its own, so the other
// account is refused and the user's own connection is still served. The
// dashboard's descriptor limit is lowered so that a few hundred connections
// fill it.
TEST_F(DashboardBinary, AnAccountThatFillsTheDescriptorsIsStillRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime opens a pipe to check a type it meets for the
  // first time (an accept's error, say), and with the table full it takes
  // the failure for a bad object and ends the process: the optimised pass
  // of the tests runs this one.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  constexpr rlim_t kFiles = 128;
  const auto started = startDashboard(home, "full", {}, [] {
    const rlimit low{kFiles, kFiles};
    (void)!::setrlimit(RLIMIT_NOFILE, &low);
  });
  Dashboard& d = *started;
  const int port = d.Port();
  ASSERT_TRUE(d.AwaitOutput(kBannerEnd)) << d.Logged();
  // The first reading ends before the flood: it opens the logs, and the
  // sanitizers' first look at each of its types needs a descriptor too.
  bool loaded = false;
  for (int i = 0; i < 60000 && !loaded; ++i) {
    loaded = d.Logged().find("\"msg\":\"analytics refresh complete\"") != std::string::npos;
    if (!loaded) ::usleep(1000);
  }
  ASSERT_TRUE(loaded) << d.Logged();
  // Both answers once first: the sanitizers' first look at a type needs a
  // descriptor, and there will be none to spare.
  ASSERT_EQ(get(port, "/healthz", "127.0.0.1").status, 200);
  ASSERT_EQ(get(port, "/healthz", "evil.example").status, 403);
  // The connections are accepted in the order they came, so these two are
  // the server's before the flood is.
  const Held mine(port);
  ASSERT_TRUE(mine.Ok());
  // Served once before the flood, so that the server holds it whatever
  // order it accepts the flood in.
  ASSERT_TRUE(mine.AskHealthKept().starts_with("HTTP/1.1 200 "));
  // The other account's connection is made before the flood, so that it is
  // ahead of the flood in the kernel's queue and the server accepts it.
  int go[2], connected[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(connected), 0);
  testing::Child::Options opts;
  opts.capture_stdout = true;
  testing::Child theirs = testing::Child::Fork(
      [&] {
        // Only system calls until the answer: the parent has threads.
        ::close(go[1]);
        ::close(connected[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        const Held held(port);
        if (!held.Ok()) return 3;
        if (::write(connected[1], "c", 1) != 1) return 6;
        ::close(connected[1]);
        char b;
        if (::read(go[0], &b, 1) != 1) return 4;
        const std::string answer = held.Ask("/healthz");
        return ::write(1, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 5;
      },
      opts);
  ASSERT_TRUE(theirs.Started());
  ::close(go[0]);
  ::close(connected[1]);
  char made = 0;
  const bool theirs_connected = ::read(connected[0], &made, 1) == 1;
  ::close(connected[0]);
  ASSERT_TRUE(theirs_connected) << "the other account's connection was not made";
  std::vector<std::unique_ptr<Held>> flood;
  for (rlim_t i = 0; i < 2 * kFiles; ++i) flood.push_back(std::make_unique<Held>(port));
  bool full = false;
  for (int i = 0; i < 30000 && !full; ++i) {
    full = d.Logged().find("\"msg\":\"accepting a connection failed\"") != std::string::npos;
    if (!full) ::usleep(1000);
  }
  ASSERT_TRUE(full) << d.Logged();

  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  const std::string refused = theirs.ReadAll();
  EXPECT_EQ(theirs.Wait(), 0);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n{\n  \"error\": \"forbidden\"\n}\n")) << refused;
  const std::string served = mine.Ask("/healthz");
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200 ")) << served;
  EXPECT_TRUE(served.ends_with("\r\n\r\n{\"status\":\"ok\"}\n")) << served;

  // The stop waits until the server has descriptors again, for the same
  // reason as the answers above.
  flood.clear();
  bool again = false;
  for (int i = 0; i < 30000 && !again; ++i) {
    again = get(port, "/healthz", "127.0.0.1").status == 200;
    if (!again) ::usleep(1000);
  }
  EXPECT_TRUE(again) << d.Logged();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Logged();
}

TEST(StaticDir, PrefersTheSharedFolder) {
  testing::TempDir root("pellomar-static");
  const std::string exe = root.Join("x/bin/pellomar");
  EXPECT_EQ(StaticDir(exe), "static");
  EXPECT_EQ(StaticDir(std::nullopt), "static");
  const std::string beside = root.Mkdir("x/bin/static");
  EXPECT_EQ(StaticDir(exe), beside);
  const std::string shared = root.Mkdir("x/share/pellomar/static");
  EXPECT_EQ(StaticDir(exe), shared);
}

}  // namespace
}  // namespace pellomar::commands
