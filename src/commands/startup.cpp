#include "commands/startup.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "analyzer/pricing.h"
#include "common/strings.h"
#include "pellomar/build_info.h"

namespace pellomar::commands {

namespace {

// The decimal value, as a signed number with an optional sign; 0 when the
// text is no number (which the start-up takes as "unset").
std::int64_t decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// A count of connections: digits alone, from 1 up.
Result<int> connCount(std::string_view name, std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.starts_with('-') || v < 1) {
    return Fail(InvalidInputError(std::string(name) + " must be a whole number of at least 1, not \"" +
                                  std::string(text) + "\""));
  }
  return v;
}

}  // namespace

Result<db::PoolSettings> PoolSizes(const Environment& env) {
  db::PoolSettings s;
  const std::string pooler = env.Get("PELLOMAR_DB_POOLER");
  if (pooler == "transaction") {
    s.transaction_pooler = true;
  } else if (!pooler.empty() && pooler != "session") {
    return Fail(InvalidInputError("PELLOMAR_DB_POOLER must be \"transaction\" or \"session\", not \"" + pooler + "\""));
  }
  const std::string max = env.Get("PELLOMAR_DB_MAX_CONNS"), min = env.Get("PELLOMAR_DB_MIN_CONNS");
  if (!max.empty()) {
    auto n = connCount("PELLOMAR_DB_MAX_CONNS", max);
    if (!n) return Fail(n.error());
    s.max_conns = *n;
  }
  if (min.empty()) {
    s.min_conns = std::min(s.min_conns, s.max_conns);
    return s;
  }
  auto n = connCount("PELLOMAR_DB_MIN_CONNS", min);
  if (!n) return Fail(n.error());
  if (*n > s.max_conns) {
    return Fail(
        InvalidInputError(sprintf("PELLOMAR_DB_MIN_CONNS (%d) is above PELLOMAR_DB_MAX_CONNS (%d)", *n, s.max_conns)));
  }
  s.min_conns = *n;
  return s;
}

int WorkerThreads(const Modes& modes, unsigned cores) {
  if (modes.cloud) return 0;
  // One user's browser, whose kept reads are answered on the I/O threads:
  // a worker runs a refresh (which every other caller joins), a PDF, a
  // settings write or the git histories, each bound by the disk or by one
  // flight rather than by waiting on a store. One per core, at least four so
  // that a slow export leaves the other routes a thread.
  return std::max(4, static_cast<int>(cores));
}

Result<int> DashboardPort(const Environment& env, const config::Config& cfg) {
  const std::string fromEnv = env.Get("PORT");
  const std::int64_t v = fromEnv.empty() ? cfg.Port : decimal(fromEnv);
  if (v == 0) return kDefaultPort;
  if (v < 1 || v > 65535) return Fail(InvalidInputError(sprintf("invalid port %d", v)));
  return static_cast<int>(v);
}

std::string SyncKey(const Environment& env, const config::Config& cfg) {
  std::string key = env.Get("PELLOMAR_SYNC_KEY");
  return key.empty() ? cfg.SyncKey : key;
}

std::string_view Modes::Name() const {
  if (dev) return "dev";
  return cloud ? "cloud" : "local";
}

Modes ReadModes(const Environment& env) {
  Modes m;
  m.cloud = !env.Get("DATABASE_URL").empty() && !env.Get("JWT_SECRET").empty();
  m.dev = env.Get("PELLOMAR_DEV") == "true";
  m.local = !m.cloud || m.dev;
  return m;
}

double PlanMonthlyCost(const config::Config& cfg) {
  if (cfg.PlanCost != 0) return cfg.PlanCost;
  const auto& table = analyzer::PlanMonthlyCosts();
  auto it = table.find(cfg.Plan);
  return it == table.end() ? 0 : it->second;
}

std::string ListenHost(const Environment& env, const Modes& modes) {
  if (modes.local) return "127.0.0.1";
  return env.Get("PELLOMAR_LISTEN_HOST");
}

std::string PublicBaseURL(const Environment& env) {
  std::string url = env.Get("CLOUD_URL");
  return url.empty() ? std::string(build::kPublicBaseURL) : url;
}

std::string DashboardURL(int port) { return sprintf("http://localhost:%d", port); }

std::string Banner(std::string_view plan, int port, const Modes& modes) {
  std::string mode;
  if (modes.dev) {
    mode = "  Mode: dev (analytics + auth + teams — all local)\n";
  } else if (modes.cloud) {
    mode = "  Mode: cloud (auth + teams)\n";
  } else {
    mode = "  Mode: local (analytics only)\n";
  }
  return sprintf("\n  Pellomar v%s\n  ═══════════════════\n  Plan: %s | Port: %d\n%s  Dashboard: %s\n\n",
                 build::kVersion, std::string(plan), port, mode, DashboardURL(port));
}

}  // namespace pellomar::commands
