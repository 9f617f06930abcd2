// `cloud [--connections N] [--seconds S] [--rounds R] [--only ROUTES]`: the
// cloud face in-process on 127.0.0.1 with the real router and middleware
// chain (limiter rates raised, every lookup still made), over a database of
// its own on DATABASE_URL that is dropped afterwards. Each GET route is
// driven by wrk on N keep-alive connections, alternating with Boost.Beast
// alone in R rounds of S seconds each (5 of 2 by default), so that its share
// of Beast holds on a busy machine: the median of the rounds' ratios with
// its range. The other reference is the same server with one fixed answer and
// no router; sign-ins run S seconds on our closed-loop client. --only takes a
// comma-separated list of bare, token, healthz, me and login: the routes left
// out read 0, so that one route's run is short.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/cloud/service.h"
#include "bench/bare_beast.h"
#include "bench/cloud_face.h"
#include "bench/commands.h"
#include "bench/load.h"
#include "bench/own_db.h"
#include "bench/rounds.h"
#include "bench/wrk.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/strings.h"
#include "db/db.h"
#include "server/asio.h"
#include "server/server.h"

namespace pellomar::bench {

namespace {

// CPU seconds the bench database's server processes have used so far, read
// from /proc; 0 for those it cannot read (a server on another machine).
double storeCpuSeconds(db::DB& store) {
  auto rows = store.GetPool().Exec(Context::Background(),
                                   "SELECT pid FROM pg_stat_activity WHERE datname = current_database()");
  if (!rows) return 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int i = 0; i < rows->Count(); ++i) {
    std::ifstream f("/proc/" + std::string(rows->Text(i, 0)) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces: state is
    // the 3rd, user and system time the 14th and 15th.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    for (int k = 3; k <= 15 && in >> field; ++k) {
      if (k >= 14) total += static_cast<double>(std::strtoll(field.c_str(), nullptr, 10)) / tick;
    }
  }
  return total;
}

int run(db::DB& store, int connections, int seconds, int rounds, const std::vector<std::string>& only) {
  const auto wanted = [&](std::string_view route) {
    return only.empty() || std::find(only.begin(), only.end(), route) != only.end();
  };
  log::SetHandler(std::make_shared<log::LineHandler>(log::Format::kJson, stderr, log::Level::kWarn));
  auto face = StartCloudFace(store, {.team_routes = false});
  auto bare = server::Server::Listen({}, [](server::ResponseWriter& w, server::ServerRequest&) {
    w.Set("Content-Type", "application/json");
    w.Write("{\"status\":\"ok\"}\n");
  });
  if (!face || !bare) {
    std::fprintf(stderr, "cloud: %s\n", (!face ? face.error() : bare.error()).Message().c_str());
    return 1;
  }
  const std::uint16_t port = (*face)->Port();

  // One account, signed up through the face itself.
  const std::string creds = R"({"email":"bench@pellomar.example","password":"bench-password-1"})";
  server::asio::io_context io;
  server::tcp::socket sock(io);
  sock.connect({server::asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> su{bhttp::verb::post, "/api/auth/signup", 11};
  su.set(bhttp::field::host, "127.0.0.1");
  su.body() = creds;
  su.prepare_payload();
  bhttp::write(sock, su);
  server::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(sock, buf, res);
  const auto doc = nlohmann::json::parse(res.body(), nullptr, false);
  if (res.result_int() != 201 || !doc.contains("token")) {
    std::fprintf(stderr, "cloud: sign-up answered %u %s\n", res.result_int(), res.body().c_str());
    return 1;
  }
  const std::string bearer = "Bearer " + doc["token"].get<std::string>();

  // wrk for the GETs, so that the client is not the ceiling; bcrypt bounds
  // the sign-ins far below any client's rate.
  const std::vector<std::string> auth = {"Authorization: " + bearer};
  BareBeast beast;
  const auto beast_run = [&] { return Wrk(beast.Port(), "/", {}, connections, seconds); };
  std::vector<double> beast_rps, beast_p99, beast_cpu;
  std::int64_t errors = 0;
  bool failed = false;
  // A route beside Beast in rounds; zeros when it is not wanted.
  const auto paired = [&](std::string_view route, const std::function<Result<Figures>()>& run_route) {
    if (!wanted(route) || failed) return Paired{};
    auto p = Alternate(rounds, beast_run, run_route);
    if (!p) {
      std::fprintf(stderr, "cloud: %s: %s\n", std::string(route).c_str(), p.error().Message().c_str());
      failed = true;
      return Paired{};
    }
    beast_rps.push_back(p->reference.rps);
    beast_p99.push_back(p->reference.p99_ms);
    beast_cpu.push_back(p->reference.cpu_us);
    errors += p->reference.errors + p->subject.errors;
    std::fprintf(stderr, "  %-8s %9.0f/s   beast %9.0f/s   share %.2f (%.2f-%.2f)\n", std::string(route).c_str(),
                 p->subject.rps, p->reference.rps, p->share, p->share_min, p->share_max);
    return *p;
  };
  const auto get = [&](std::uint16_t on, const std::string& path, const std::vector<std::string>& headers) {
    return [&, on, path, headers] { return Wrk(on, path, headers, connections, seconds); };
  };
  const Paired ref = paired("bare", get((*bare)->Port(), "/", {}));
  const Paired token = paired("token", get(port, "/api/metrics", auth));
  const Paired health = paired("healthz", get(port, "/healthz", {}));
  double store_used = 0;
  double me_answers = 0;
  const Paired me = paired("me", [&]() -> Result<Figures> {
    const double before = storeCpuSeconds(store);
    auto f = Wrk(port, "/api/auth/me", auth, connections, seconds);
    store_used += storeCpuSeconds(store) - before;
    if (f) me_answers += f->rps * seconds;
    return f;
  });
  if (beast_rps.empty() && wanted("beast") && !failed) {
    auto alone = beast_run();
    if (alone) {
      beast_rps.push_back(alone->rps);
      beast_p99.push_back(alone->p99_ms);
      beast_cpu.push_back(alone->cpu_us);
      errors += alone->errors;
    } else {
      std::fprintf(stderr, "cloud: %s\n", alone.error().Message().c_str());
      failed = true;
    }
  }
  const Figures login =
      wanted("login") && !failed ? drive(port, {"POST", "/api/auth/login", "", creds}, 32, seconds) : Figures{};
  (*face)->server->Shutdown(std::chrono::seconds(5));
  (*bare)->Shutdown(std::chrono::seconds(5));

  if (failed) return 1;

  JsonWriter w;
  w.BeginObject();
  w.Field("connections", connections);
  w.Field("seconds", seconds);
  w.Field("rounds", rounds);
  // Beast's figures: the median over the routes' rounds.
  w.Field("beastRps", percentile(beast_rps, 0.5));
  w.Field("beastP99Ms", percentile(beast_p99, 0.5));
  w.Field("beastCpuUs", percentile(beast_cpu, 0.5));
  const auto route = [&](const char* name, const Paired& p) {
    const std::string n = name;
    w.Field(n + "Rps", p.subject.rps);
    w.Field(n + "P99Ms", p.subject.p99_ms);
    w.Field(n + "CpuUs", p.subject.cpu_us);
    w.Field(n + "ShareOfBeast", p.share);
    w.Key(n + "ShareOfBeastRange").BeginArray().Double(p.share_min).Double(p.share_max).EndArray();
  };
  route("bare", ref);
  route("token", token);
  route("healthz", health);
  route("me", me);
  // The database server's share of each answer, beside the bench's own.
  w.Field("meStoreCpuUs", me_answers > 0 ? store_used * 1e6 / me_answers : 0);
  w.Field("loginPerSec", login.rps);
  w.Field("loginP99Ms", login.p99_ms);
  w.Field("errors", errors + login.errors);
  w.Field("peakRssMB", PeakRssMB());
  w.EndObject();
  return PrintLast(w);
}

}  // namespace

int Cloud(int argc, char** argv) {
  int connections = 256;
  int seconds = 2;  // one round's
  int rounds = 5;
  std::vector<std::string> only;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--only" && i + 1 < argc) {
      for (std::string_view r : Split(argv[++i], ",")) only.emplace_back(r);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (auto st = IntFlags(static_cast<int>(rest.size()), rest.data(),
                         {{"--connections", &connections}, {"--seconds", &seconds}, {"--rounds", &rounds}});
      !st) {
    std::fprintf(
        stderr, "cloud: %s\nusage: pellomar-bench cloud [--connections N] [--seconds S] [--rounds R] [--only ROUTES]\n",
        st.error().Message().c_str());
    return 2;
  }
  return OnOwnDatabase("cloud", [&](db::DB& store) { return run(store, connections, seconds, rounds, only); });
}

}  // namespace pellomar::bench
