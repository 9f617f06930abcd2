#include "commands/dashboard.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX sigset_t and sigwait
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "analyzer/analyzer.h"
#include "api/analytics_store.h"
#include "api/cloud/service.h"
#include "api/local_api.h"
#include "api/local_deps.h"
#include "api/read_routes.h"
#include "api/shared/rate_limiter.h"
#include "api/shared/request_stats.h"
#include "commands/pages.h"
#include "commands/ping.h"
#include "commands/startup.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/parallel.h"
#include "common/path.h"
#include "common/phase_timer.h"
#include "common/task.h"
#include "common/time.h"
#include "config/config.h"
#include "db/db.h"
#include "limits/cache.h"
#include "limits/limits.h"
#include "notify/monitor.h"
#include "parser/claude.h"
#include "parser/providers.h"
#include "pellomar/build_info.h"
#include "platform/browser.h"
#include "platform/executable.h"
#include "platform/home.h"
#include "platform/peer.h"
#include "server/file_server.h"
#include "server/router.h"
#include "server/server.h"
#include "team/device.h"
#include "team/push.h"

namespace pellomar::commands {

std::string StaticDir(const std::optional<std::string>& executable) {
  if (executable) {
    const std::string bin = path::Dir(*executable);
    const std::string prefix = path::Dir(bin);
    if (std::string shared = path::Join({prefix, "share", "pellomar", "static"}); path::Exists(shared)) return shared;
    if (std::string beside = path::Join({bin, "static"}); path::Exists(beside)) return beside;
  }
  return "static";
}

namespace {

// Before any thread starts, so that every later thread inherits the mask and
// only the signal thread sees them. A client gone mid-answer must not end us.
sigset_t blockSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return set;
}

// Every record of the process, from here on, as one JSON object a line,
// written by a thread of its own: a request never waits on standard error.
void installLogger() {
  log::SetHandler(std::make_shared<log::LineHandler>(log::Format::kJson, std::make_shared<log::BufferedSink>(stderr),
                                                     log::Level::kInfo));
}

// Flushes what we logged and printed, then ends without running
// destructors: the initial load, a refresh or the ping may still run and
// end with us.
[[noreturn]] void endProcess(int status) {
  log::Flush();
  std::fflush(nullptr);
  ::_exit(status);
}

[[noreturn]] void serverFailed(const Error& err) {
  log::Error("server failed", {{"error", err}});
  endProcess(1);
}

std::shared_ptr<config::Config> loadSettings(const std::string& dir) {
  auto cfg = std::make_shared<config::Config>(config::LoadFrom(dir));
  cfg->Defaults();
  return cfg;
}

int portOrExit(const Environment& env, const config::Config& cfg) {
  auto port = DashboardPort(env, cfg);
  if (!port) serverFailed(port.error());
  return *port;
}

// Informative only: nothing depends on it, and a missing file is silent.
void noteSubscriptionPlan(const config::Config& cfg, const parser::SessionParser& claude) {
  if (cfg.Plan != "max" || cfg.PlanCost != 0) return;
  auto stats = claude.ParseStatsCache(Context::Background());
  if (stats && parser::IsSubscriptionPlan(*stats)) log::Info("detected subscription plan (costUSD=0 in stats-cache)");
}

std::shared_ptr<const parser::SessionSource> buildReaders(const config::Config& cfg,
                                                          std::shared_ptr<const parser::Provider> claude,
                                                          const parser::DataDirs& dirs) {
  return std::make_shared<const parser::MultiProvider>(parser::BuildProviders(cfg.Providers, std::move(claude), dirs));
}

std::shared_ptr<analyzer::SessionAnalyzer> buildAnalyzer(const config::Config& cfg) {
  auto calc = std::make_shared<const analyzer::CostCalculator>(analyzer::NewCostCalculator());
  std::shared_ptr<analyzer::SessionAnalyzer> a = analyzer::NewSessionAnalyzer(std::move(calc));
  a->SetPlan({cfg.Plan, PlanMonthlyCost(cfg)});
  if (!cfg.ProviderPlans.empty()) a->SetProviderPlans(cfg.ProviderPlans);
  return a;
}

// The usage-limit services load their disk caches here, before any route
// can read them.
void attachLimits(api::LocalDeps& local, const config::Config& cfg, const parser::DataDirs& dirs,
                  const std::string& settings_dir) {
  std::vector<std::shared_ptr<limits::Checker>> checkers{limits::NewClaudeChecker(cfg.Plan)};
  if (path::Exists(dirs.cursor)) checkers.push_back(limits::NewCursorChecker(dirs.cursor, cfg.Plan));
  if (path::Exists(dirs.codex)) checkers.push_back(limits::NewCodexChecker(dirs.codex, cfg.Plan));
  local.limits = limits::NewAggregator(std::move(checkers), cfg.Plan, settings_dir);
  local.forecast = limits::NewForecastTracker(settings_dir);
}

void frontEndSettings(api::LocalDeps& local, const Environment& env) {
  local.cloud_url = PublicBaseURL(env);
  local.ga_measurement_id = env.Get("GA_MEASUREMENT_ID");
  local.clarity_project_id = env.Get("CLARITY_PROJECT_ID");
  local.posthog_key = env.Get("POSTHOG_KEY");
  local.sentry_dsn = env.Get("SENTRY_DSN");
}

// The folders the settings and file routes work in, and the box of the
// test notification.
void workFolders(api::LocalDeps& local, const Environment& env, const std::string& settings_dir) {
  local.settings_dir = settings_dir;
  local.home_dir = platform::HomeDir(env.user);
  std::error_code ec;
  local.work_dir = std::filesystem::current_path(ec).string();
  if (ec) local.work_dir = ".";
  local.notifier = std::make_shared<notify::DesktopNotifier>(platform::MessageBoxSetupFromEnv());
}

// The local face's record: the cache, the settings record it shares with the
// settings routes, and what the start-up gives it besides.
std::shared_ptr<const api::LocalDeps> buildLocalDeps(std::shared_ptr<api::AnalyticsStore> store,
                                                     std::shared_ptr<config::Config> cfg, const Environment& env,
                                                     const parser::DataDirs& dirs, const std::string& settings_dir) {
  auto local = std::make_shared<api::LocalDeps>();
  local->store = std::move(store);
  local->config = std::move(cfg);
  attachLimits(*local, *local->config, dirs, settings_dir);
  frontEndSettings(*local, env);
  workFolders(*local, env, settings_dir);
  return local;
}

// A background task of the dashboard; one that cannot start is left out.
void startOrWarn(const std::string& task, std::function<void()> fn) {
  if (auto st = StartDetached(task, std::move(fn)); !st) {
    log::Warn("background task not started", {{"task", task}, {"error", st.error()}});
  }
}

// Not waited for: the server answers meanwhile, and a request that comes
// first waits for this same reading inside EnsureData.
void startInitialLoad(std::shared_ptr<api::AnalyticsStore> store) {
  startOrWarn("initial-load", [store = std::move(store)] {
    if (auto st = store->EnsureData(Context::Background()); st) {
      log::Info("initial analytics data loaded");
    } else {
      log::Warn("initial data load failed", {{"error", st.error()}});
    }
  });
}

// The cloud face's settings, read once at start; a pool size that cannot be
// used is an error.
Result<api::cloud::CloudStart> cloudStart(const Environment& env) {
  api::cloud::CloudStart s;
  auto pool = PoolSizes(env);
  if (!pool) return Fail(pool.error());
  s.pool = *pool;
  s.database_url = env.Get("DATABASE_URL");
  s.jwt_secret = env.Get("JWT_SECRET");
  s.migrate = env.Get("PELLOMAR_MIGRATE") == "true";
  s.migration = db::MigrationSettings::FromVariables(env.vars);
  s.settings = api::cloud::CloudSettings::FromVariables(env.vars);
  return s;
}

struct Faces {
  std::shared_ptr<const api::LocalDeps> local;
  // The local read routes' kept answers.
  std::shared_ptr<api::ReadAnswers> answers;
  std::shared_ptr<api::shared::RequestStats> stats;
  std::shared_ptr<api::shared::RateLimiterStore> limiters;
  std::shared_ptr<const Clock> clock;
};

// Whether a request's connection is refused as not the user's: another
// account's, or one whose owner cannot be established now (kept
// descriptors, so that filling the process's own cannot bring that about).
// A socket's owner is fixed when it is made, so an owner found is kept for
// the connection; one not established is asked again on its next request.
std::function<bool(const server::ServerRequest&)> fromAnotherUser(std::shared_ptr<const platform::PeerTable> peers) {
  return [peers = std::move(peers)](const server::ServerRequest& r) {
    using platform::PeerOwner;
    const PeerOwner owner = r.ConnectionValue<PeerOwner>(
        "peer-owner", [&] { return peers->Owner(r.peer, r.peer_port, r.local, r.local_port); },
        [](PeerOwner o) { return o != PeerOwner::kUnavailable; });
    return owner == PeerOwner::kOther || owner == PeerOwner::kUnavailable;
  };
}

// The route table in order: the counter first; with the local face the
// user and Host checks, so that every route of the loopback listener is guarded; the cloud
// branch (its middlewares in place of the local ones); the health route, the
// local API, the pages and the files. A cloud branch that fails ends the
// process here, before anything listens.
std::unique_ptr<api::cloud::CloudRuntime> buildRoutes(server::Router& root, const Environment& env, const Faces& f,
                                                      const std::string& static_dir, const Modes& modes) {
  root.Use(api::shared::RequestCounterMiddleware(f.stats));
  if (modes.local) {
    root.Use(api::SameUserMiddleware(fromAnotherUser(std::make_shared<const platform::PeerTable>())));
    root.Use(api::LoopbackHostMiddleware());
  }
  std::unique_ptr<api::cloud::CloudRuntime> cloud;
  if (modes.cloud) {
    auto start = cloudStart(env);
    if (!start) {
      log::Error("invalid database pool setting", {{"error", start.error()}});
      endProcess(1);
    }
    auto started = api::cloud::StartCloud(root, *start, f.stats, f.limiters, f.clock);
    if (!started) endProcess(1);
    cloud = std::move(*started);
  }
  root.HandleQuick({"GET"}, "/healthz", api::cloud::HandleHealthz(cloud ? cloud->db.get() : nullptr));
  if (modes.local) {
    // Besides the dashboard's own page, only the front-ends the owner names.
    api::MountLocalAPI(root, f.local, f.stats,
                       {.cloud_face = modes.cloud,
                        .answers = f.answers,
                        .origins = api::LocalOrigins::FromList(env.Get("CORS_ORIGINS"))});
  }
  RegisterPageRoutes(root, static_dir, modes, build::kPublicBaseURL);
  root.HandlePrefix("/", server::FileServer(static_dir));
  return cloud;
}

// Binds at once: a taken port ends the process before anything announces
// a dashboard that is not there.
// Besides the quick routes, a local read whose answer is kept runs on the
// I/O thread; not with the cloud face, whose chain may wait.
std::function<bool(server::ServerRequest&)> runsInline(const server::Router& router, const Faces& f,
                                                       const Modes& modes) {
  auto quick = router.QuickRequests();
  if (!modes.local || modes.cloud) return quick;
  auto reads = api::CachedReads(f.local->store, f.answers);
  if (!quick) return reads;
  return
      [quick = std::move(quick), reads = std::move(reads)](server::ServerRequest& r) { return quick(r) || reads(r); };
}

std::unique_ptr<server::Server> listenOrExit(const Environment& env, int port, const Modes& modes, const Faces& f,
                                             server::Router& router, const api::cloud::CloudRuntime* cloud) {
  server::HandlerFunc handler = router.Handler();
  server::ServerOptions opts;
  // A balancer in front holds all its clients' connections.
  if (cloud != nullptr) opts.uncapped_peers = cloud->trusted_proxies;
  opts.runs_inline = runsInline(router, f, modes);
  opts.own_answers = router.RootMiddlewares();
  opts.host = ListenHost(env, modes);
  opts.port = static_cast<std::uint16_t>(port);
  opts.workers = WorkerThreads(modes, std::max(1u, std::thread::hardware_concurrency()));
  auto server = server::Server::Listen(std::move(opts), std::move(handler));
  if (!server) serverFailed(server.error());
  return std::move(*server);
}

void printBanner(const config::Config& cfg, int port, const Modes& modes) {
  std::fputs(Banner(cfg.Plan, port, modes).c_str(), stdout);
  std::fflush(stdout);
}

void startInstallPing(const Environment& env, const std::string& settings_dir) {
  PingOptions opts;
  opts.base_url = PublicBaseURL(env);
  opts.version = build::kVersion;
  opts.settings_dir = settings_dir;
  opts.device_id = [] { return team::DeviceID(); };
  startOrWarn("install-ping", [env, opts = std::move(opts)] {
    auto client = http::NewCurlClient();
    SendInstallPing(env, *client, opts);
  });
}

void openBrowser(const Environment& env, int port) {
  platform::OpenBrowser({env.Get("DISPLAY"), env.Get("WAYLAND_DISPLAY")}, DashboardURL(port));
}

// Team sync: the push task runs until the one stop; the client keeps the
// server and key of this start. The key is never logged.
std::jthread startTeamSync(const Environment& env, const config::Config& cfg,
                           std::shared_ptr<api::AnalyticsStore> store, std::stop_token stop) {
  std::string key = SyncKey(env, cfg);
  if (!cfg.TeamSync || key.empty()) return {};
  auto client = team::NewSyncClient(cfg.SyncServer, std::move(key), team::DeviceID());
  auto fresh = [store = std::move(store)](const Context& ctx) -> Result<std::shared_ptr<const analyzer::Analytics>> {
    if (auto st = store->EnsureData(ctx); !st) return Fail(st.error());
    return store->Analytics();
  };
  std::jthread task = team::StartPushTask(std::move(stop), std::move(fresh), std::move(client));
  log::Info("team metrics sync enabled");
  return task;
}

// Desktop notifications: the budget monitor runs on a thread of its own
// until the one stop cancels its context (a box still open is then closed).
void startMonitor(const config::Config& cfg, std::shared_ptr<api::AnalyticsStore> store, std::stop_token stop) {
  if (!cfg.Notifications.Enabled) return;
  startOrWarn("desktop-notifications", [cfg, store = std::move(store), stop]() mutable {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::stop_callback onStop(stop, [cancel] { cancel(); });
    notify::DesktopNotifier notifier(platform::MessageBoxSetupFromEnv());
    const SystemClock clock;
    notify::Monitor monitor(*store, cfg, notifier, clock);
    monitor.Run(ctx);
  });
  log::Info("desktop notifications enabled");
}

// The one thread that takes the signals; the stop reaches every waiter.
void watchSignals(sigset_t set, const std::stop_source& stop) {
  auto started = StartDetached("signal-watcher", [set, stop]() mutable {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stop.request_stop();
  });
  // The signals are blocked: without their watcher nothing could stop us.
  if (!started) serverFailed(started.error());
}

void waitForStop(std::stop_token stop) {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lk(mu);
  cv.wait(lk, stop, [] { return false; });
}

// Running requests and the team service's budget checks share five
// seconds; signals that come meanwhile stay blocked and change nothing.
[[noreturn]] void shutDown(server::Server& server, const api::cloud::CloudRuntime* cloud) {
  std::fputs("\n  Shutting down...\n", stdout);
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The last second is the checks' alone: a delivery cut then still gives
  // its claim back.
  server.Shutdown(std::chrono::seconds(4));
  // The pushes answered, their checks and deliveries end or give their
  // claims back.
  if (cloud != nullptr && cloud->team) cloud->team->Stop(deadline);
  endProcess(0);
}

}  // namespace

void RunDashboard(const Environment& env, const std::string& settings_dir) {
  // The steps before the listen, each timed from the end of the one before:
  // what delays the listen shows in one line once it listens.
  PhaseTimer steps;
  const sigset_t signals = blockSignals();
  installLogger();
  const std::shared_ptr<config::Config> cfg = loadSettings(settings_dir);
  const int port = portOrExit(env, *cfg);
  steps.Mark("settings");
  const parser::DataDirs dirs = parser::DefaultDataDirs(env.user);
  const std::shared_ptr<parser::SessionParser> claude = parser::NewSessionParser(dirs.claude);
  const auto readers = buildReaders(*cfg, claude, dirs);
  const auto analyzer = buildAnalyzer(*cfg);
  const Modes modes = ReadModes(env);
  const auto store = api::NewAnalyticsStore(readers, analyzer);
  steps.Mark("readers");
  const auto local = buildLocalDeps(store, cfg, env, dirs, settings_dir);
  steps.Mark("local");
  const auto clock = std::make_shared<const SystemClock>();
  const Faces faces{local, std::make_shared<api::ReadAnswers>(), std::make_shared<api::shared::RequestStats>(clock),
                    std::make_shared<api::shared::RateLimiterStore>(clock), clock};
  const auto sweep = api::shared::StartLimiterSweep(faces.limiters);
  server::Router router;
  const auto cloud = buildRoutes(router, env, faces, StaticDir(platform::ExecutablePath()), modes);
  steps.Mark("routes");
  std::stop_source stop;
  watchSignals(signals, stop);
  // Once the port is held, the settings routes may change *cfg (under
  // local->config_mu): the steps after it read this copy.
  const config::Config started = *cfg;
  const auto server = listenOrExit(env, port, modes, faces, router, cloud.get());
  steps.Mark("listen");
  log::Log(log::Level::kInfo, "listening", PhaseAttrs(steps.Done()));
  // The first reading starts once the port is held: its threads would only
  // slow the steps above, and a request that comes first starts (and this
  // then joins) the same single-flight reading.
  startInitialLoad(store);
  noteSubscriptionPlan(started, *claude);
  const std::jthread push = startTeamSync(env, started, store, stop.get_token());
  startMonitor(started, store, stop.get_token());
  printBanner(started, port, modes);
  startInstallPing(env, settings_dir);
  openBrowser(env, port);
  waitForStop(stop.get_token());
  shutDown(*server, cloud.get());
}

}  // namespace pellomar::commands
