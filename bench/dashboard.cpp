// `dashboard HOME`: the real `pellomar` of this build started on HOME with a
// free loopback port, no display and no telemetry: how soon it listens, how
// soon the first analytics answer comes, warm answers on one keep-alive
// connection, the stop, and the memory it held. The Claude reader alone over
// HOME/.claude first, for the time a reading takes.
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX kill
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/child.h"
#include "bench/commands.h"
#include "bench/load.h"
#include "common/json_writer.h"
#include "common/path.h"

namespace pellomar::bench {

namespace {

double since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

double vmHWM(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  return 0;
}

}  // namespace

int Dashboard(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: pellomar-bench dashboard HOME\n");
    return 2;
  }
  const std::string home = argv[0];
  const double readSeconds = ReadClaude(path::Join({home, ".claude"})).seconds;

  const std::uint16_t port = FreePort();
  const auto start = Steady::now();
  const pid_t child = StartDashboard(home, port);
  if (child < 0) {
    std::fprintf(stderr, "starting %s failed\n", PELLOMAR_BINARY);
    return 1;
  }
  const bool listened = FirstOK(port, "/healthz", child).has_value();
  const double listenSeconds = since(start);
  const auto analytics = listened ? FirstOK(port, "/api/analytics", child) : std::nullopt;
  const double firstLoadSeconds = since(start);
  if (!analytics) {
    std::fprintf(stderr, "the dashboard did not answer\n");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 1;
  }

  std::vector<double> warm;
  DashboardConn conn(port);
  for (int i = 0; i < 1000; ++i) {
    const auto t = Steady::now();
    auto got = conn.Get("/api/analytics");
    if (!got || got->first != 200) break;
    warm.push_back(since(t) * 1000);
  }
  const double peak = vmHWM(child);

  const auto stopAt = Steady::now();
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  const double stopSeconds = since(stopAt);

  const auto doc = nlohmann::json::parse(*analytics, nullptr, false);
  const auto& tokens = doc["totalTokens"];
  JsonWriter w;
  w.BeginObject();
  w.Field("sessions", doc.value("totalSessions", std::int64_t{0}));
  w.Field("input", tokens.value("totalInput", std::int64_t{0}));
  w.Field("output", tokens.value("totalOutput", std::int64_t{0}));
  w.Field("cacheRead", tokens.value("totalCacheRead", std::int64_t{0}));
  w.Field("cacheCreate", tokens.value("totalCacheCreate", std::int64_t{0}));
  w.Field("readSeconds", readSeconds);
  w.Field("listenSeconds", listenSeconds);
  w.Field("firstLoadSeconds", firstLoadSeconds);
  w.Field("warmGets", warm.size());
  w.Field("warmP50Ms", percentile(warm, 0.50));
  w.Field("warmP99Ms", percentile(warm, 0.99));
  w.Field("analyticsBytes", analytics->size());
  w.Field("stopSeconds", stopSeconds);
  w.Field("exitStatus", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  w.Field("peakRssMB", peak);
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
