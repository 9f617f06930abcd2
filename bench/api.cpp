// `api HOME [--connections N] [--seconds S] [--rounds R] [--route PATH]`:
// the real `pellomar` on HOME, its first load awaited; then, for each of the
// dashboard's read routes (or PATH alone), wrk on N keep-alive connections
// against Boost.Beast alone sending that route's answer and against the
// route itself, alternating in R rounds of S seconds each (5 of 2 by
// default); then 20 GETs of the export one after the other. An answer other
// than 200 (or a broken exchange) counts as an error. The rates are the
// rounds' medians; the share of Beast is each round's ratio, its median and
// range. Beside the rates, each server's CPU time per answer (Beast's is this
// process's, the dashboard's its own): steadier on a busy machine.
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX kill
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bare_beast.h"
#include "bench/child.h"
#include "bench/commands.h"
#include "bench/load.h"
#include "bench/rounds.h"
#include "bench/wrk.h"
#include "common/json_writer.h"

namespace pellomar::bench {

namespace {

constexpr int kExports = 20;

const std::vector<std::string> kMix = {
    "/api/analytics", "/api/sessions",         "/api/costs",      "/api/trends",
    "/api/tools",     "/api/projects",         "/api/providers",  "/api/optimizations",
    "/api/subagents", "/api/sessions/agentic", "/api/comparison",
};

// The child's user and system CPU time so far, from /proc; 0 when unread.
double childCpuSeconds(pid_t child) {
  std::ifstream in("/proc/" + std::to_string(child) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks: state is the
  // third field, utime and stime the 14th and 15th.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double msSince(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

struct Options {
  std::string home;
  int connections = 64;
  int seconds = 2;  // one round's
  int rounds = 5;
  std::vector<std::string> routes = kMix;
};

Result<Options> parse(int argc, char** argv) {
  Options o;
  if (argc < 1) return Fail("names no HOME");
  o.home = argv[0];
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--route" && i + 1 < argc) {
      o.routes = {argv[++i]};
      continue;
    }
    int* out = a == "--connections" ? &o.connections
               : a == "--seconds"   ? &o.seconds
               : a == "--rounds"    ? &o.rounds
                                    : nullptr;
    auto n = (out && i + 1 < argc) ? flag(argv[++i]) : Result<int>(Fail("unknown argument " + std::string(a)));
    if (!n) return Fail(n.error());
    *out = *n;
  }
  return o;
}

struct ExportFigures {
  double ms = 0;
  std::size_t bytes = 0;
  std::int64_t errors = 0;
};

ExportFigures exports(std::uint16_t port) {
  std::vector<double> ms;
  ExportFigures f;
  auto conn = std::make_unique<DashboardConn>(port);
  for (int i = 0; i < kExports; ++i) {
    const auto t = Steady::now();
    const auto got = conn->Get("/api/export");
    ms.push_back(msSince(t));
    if (!got || got->first != 200) {
      ++f.errors;
      if (!conn->Ok()) conn = std::make_unique<DashboardConn>(port);
      continue;
    }
    f.bytes = got->second.size();
  }
  f.ms = percentile(ms, 0.50);
  return f;
}

// Each route's figures beside Boost.Beast's sending the same bytes.
int measure(const Options& o, std::uint16_t port, pid_t child, JsonWriter& w) {
  std::int64_t errors = 0;
  w.Key("routes").BeginObject();
  for (const std::string& route : o.routes) {
    const auto body = FirstOK(port, route, child);
    if (!body) {
      std::fprintf(stderr, "api: %s did not answer 200\n", route.c_str());
      return 1;
    }
    BareBeast b(*body);
    const auto bare_run = [&] { return Wrk(b.Port(), "/", {}, o.connections, o.seconds); };
    const auto face_run = [&]() -> Result<Figures> {
      const double cpu = childCpuSeconds(child);
      auto f = Wrk(port, route, {}, o.connections, o.seconds);
      if (f && f->rps > 0) f->cpu_us = (childCpuSeconds(child) - cpu) * 1e6 / (f->rps * o.seconds);
      return f;
    };
    const auto paired = Alternate(o.rounds, bare_run, face_run);
    if (!paired) {
      std::fprintf(stderr, "api: %s\n", paired.error().Message().c_str());
      return 1;
    }
    const Figures& face = paired->subject;
    const Figures& bare = paired->reference;
    errors += bare.errors + face.errors;
    w.Key(route).BeginObject();
    w.Field("bytes", body->size());
    w.Field("rps", face.rps).Field("p99Ms", face.p99_ms).Field("cpuUs", face.cpu_us);
    w.Field("beastRps", bare.rps).Field("beastP99Ms", bare.p99_ms).Field("beastCpuUs", bare.cpu_us);
    w.Field("shareOfBeast", paired->share);
    w.Field("shareOfBeastMin", paired->share_min).Field("shareOfBeastMax", paired->share_max);
    w.EndObject();
    std::fprintf(stderr,
                 "  %-24s %9.0f/s p99 %5.2f ms %6.1f us   beast %9.0f/s p99 %5.2f ms %6.1f us   %3.0f %% (%.0f-%.0f)\n",
                 route.c_str(), face.rps, face.p99_ms, face.cpu_us, bare.rps, bare.p99_ms, bare.cpu_us,
                 100 * paired->share, 100 * paired->share_min, 100 * paired->share_max);
  }
  w.EndObject();
  const ExportFigures ex = exports(port);
  w.Field("exportBytes", ex.bytes);
  w.Field("exportMs", ex.ms);
  w.Field("errors", errors + ex.errors);
  return 0;
}

}  // namespace

int API(int argc, char** argv) {
  const auto o = parse(argc, argv);
  if (!o) {
    std::fprintf(
        stderr, "api: %s\nusage: pellomar-bench api HOME [--connections N] [--seconds S] [--rounds R] [--route PATH]\n",
        o.error().Message().c_str());
    return 2;
  }
  const std::uint16_t port = FreePort();
  const pid_t child = StartDashboard(o->home, port);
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

  JsonWriter w;
  w.BeginObject();
  w.Field("connections", o->connections);
  w.Field("seconds", o->seconds);
  w.Field("rounds", o->rounds);
  const auto doc = nlohmann::json::parse(*analytics, nullptr, false);
  w.Field("sessions", doc.is_object() ? doc.value("totalSessions", std::int64_t{0}) : 0);
  const int rc = measure(*o, port, child, w);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  if (rc != 0) return rc;
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
