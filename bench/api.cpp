// `api HOME`: the real `pellomar` on HOME, its first load awaited, then 16
// keep-alive connections for 10 s, each cycling through the dashboard's read
// routes, then 20 GETs of the export one after the other. An answer other
// than 200 (or a broken exchange) counts as an error.
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX kill
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/child.h"
#include "bench/commands.h"
#include "bench/load.h"
#include "common/json_writer.h"

namespace pellomar::bench {

namespace {

constexpr int kConnections = 16;
constexpr auto kRun = std::chrono::seconds(10);
constexpr int kExports = 20;

const std::vector<std::string> kMix = {
    "/api/analytics", "/api/sessions",         "/api/costs",      "/api/trends",
    "/api/tools",     "/api/projects",         "/api/providers",  "/api/optimizations",
    "/api/subagents", "/api/sessions/agentic", "/api/comparison",
};

double msSince(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

// One connection's figures: latencies per route of the mix, and errors.
struct Tally {
  std::vector<std::vector<double>> ms = std::vector<std::vector<double>>(kMix.size());
  std::int64_t errors = 0;
};

void cycle(std::uint16_t port, Steady::time_point until, std::size_t first, Tally& t) {
  auto conn = std::make_unique<DashboardConn>(port);
  for (std::size_t i = first; Steady::now() < until; ++i) {
    const std::size_t route = i % kMix.size();
    const auto start = Steady::now();
    const auto got = conn->Get(kMix[route]);
    t.ms[route].push_back(msSince(start));
    if (!got || got->first != 200) ++t.errors;
    if (!conn->Ok()) conn = std::make_unique<DashboardConn>(port);
  }
}

}  // namespace

int API(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: pellomar-bench api HOME\n");
    return 2;
  }
  const std::uint16_t port = FreePort();
  const pid_t child = StartDashboard(argv[0], port);
  if (child < 0) {
    std::fprintf(stderr, "starting %s failed\n", PELLOMAR_BINARY);
    return 1;
  }
  const auto analytics = FirstOK(port, "/healthz", child) ? FirstOK(port, "/api/analytics", child) : std::nullopt;
  if (!analytics) {
    std::fprintf(stderr, "the dashboard did not answer\n");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 1;
  }

  std::vector<Tally> tallies(kConnections);
  const auto start = Steady::now();
  const auto until = start + kRun;
  {
    std::vector<std::jthread> workers;
    workers.reserve(kConnections);
    for (int c = 0; c < kConnections; ++c) {
      // Each connection starts elsewhere in the mix, so the routes overlap.
      workers.emplace_back([&, c] { cycle(port, until, static_cast<std::size_t>(c), tallies[c]); });
    }
  }
  const double seconds = msSince(start) / 1000;

  std::vector<double> exportMs;
  std::size_t exportBytes = 0;
  std::int64_t exportErrors = 0;
  auto conn = std::make_unique<DashboardConn>(port);
  for (int i = 0; i < kExports; ++i) {
    const auto t = Steady::now();
    const auto got = conn->Get("/api/export");
    exportMs.push_back(msSince(t));
    if (!got || got->first != 200) {
      ++exportErrors;
      if (!conn->Ok()) conn = std::make_unique<DashboardConn>(port);
      continue;
    }
    exportBytes = got->second.size();
  }

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);

  std::vector<double> all;
  std::int64_t errors = exportErrors;
  std::map<std::string, std::vector<double>> byRoute;
  for (auto& t : tallies) {
    errors += t.errors;
    for (std::size_t r = 0; r < kMix.size(); ++r) {
      all.insert(all.end(), t.ms[r].begin(), t.ms[r].end());
      auto& into = byRoute[kMix[r]];
      into.insert(into.end(), t.ms[r].begin(), t.ms[r].end());
    }
  }
  const auto requests = static_cast<std::int64_t>(all.size());

  JsonWriter w;
  w.BeginObject();
  w.Field("connections", kConnections);
  w.Field("seconds", seconds);
  w.Field("requests", requests);
  w.Field("errors", errors);
  w.Field("rps", static_cast<double>(requests) / seconds);
  w.Field("p50Ms", percentile(all, 0.50));
  w.Field("p99Ms", percentile(all, 0.99));
  w.Key("routes").BeginObject();
  for (auto& [path, ms] : byRoute) {
    w.Key(path).BeginObject();
    w.Field("requests", ms.size());
    w.Field("p50Ms", percentile(ms, 0.50));
    w.Field("p99Ms", percentile(ms, 0.99));
    w.EndObject();
  }
  w.EndObject();
  w.Field("exportBytes", exportBytes);
  w.Field("exportMs", percentile(exportMs, 0.50));
  const auto doc = nlohmann::json::parse(*analytics, nullptr, false);
  w.Field("sessions", doc.is_object() ? doc.value("totalSessions", std::int64_t{0}) : 0);
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
