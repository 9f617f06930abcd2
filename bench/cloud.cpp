// `cloud [--connections N] [--seconds S]`: the cloud face in-process on
// 127.0.0.1 with the real router and middleware chain (limiter rates raised,
// every lookup still made), over a database of its own on DATABASE_URL that
// is dropped afterwards. Each route is driven for S seconds on N keep-alive
// connections by wrk (sign-ins by our closed-loop client); the references
// are the same server with one fixed answer and no router, and Boost.Beast
// alone, in the same run.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/cloud/service.h"
#include "bench/bare_beast.h"
#include "bench/commands.h"
#include "bench/load.h"
#include "bench/own_db.h"
#include "bench/wrk.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "db/db.h"
#include "http/asio.h"
#include "http/server.h"

namespace pellomar::bench {

namespace {

int run(db::DB& store, int connections, int seconds) {
  log::SetHandler(std::make_shared<log::JsonHandler>(stderr, log::Level::kWarn));
  auto clock = std::make_shared<const SystemClock>();
  auto settings = std::make_shared<api::cloud::CloudSettings>();
  settings->public_base_url = "https://pellomar.example";
  settings->global = settings->signup = settings->login = {1e9, 1e9};
  auto deps = std::make_shared<api::cloud::AuthDeps>();
  deps->db = &store;
  deps->jwt_secret = "a-bench-secret-of-thirty-two-bytes!!";
  deps->clock = clock;
  deps->dummy_password_hash = api::cloud::MakeDummyPasswordHash().value_or("");
  auto stats = std::make_shared<api::shared::RequestStats>(clock);
  http::Router router;
  router.Use(api::shared::RequestCounterMiddleware(stats));
  api::cloud::MountCloud(router, {&store, clock, settings, std::make_shared<api::shared::RateLimiterStore>(clock),
                                  stats, deps, std::make_shared<api::cloud::SyncKeyAuth>(store, clock)});
  router.HandleQuick({"GET"}, "/healthz", api::cloud::HandleHealthz(&store));
  auto handler = router.Handler();
  auto face = http::Server::Listen({.runs_inline = router.QuickRequests()}, std::move(handler));
  auto bare = http::Server::Listen({}, [](http::ResponseWriter& w, http::ServerRequest&) {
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
  http::asio::io_context io;
  http::tcp::socket sock(io);
  sock.connect({http::asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> su{bhttp::verb::post, "/api/auth/signup", 11};
  su.set(bhttp::field::host, "127.0.0.1");
  su.body() = creds;
  su.prepare_payload();
  bhttp::write(sock, su);
  http::beast::flat_buffer buf;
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
  Result<Figures> beast = [&] {
    BareBeast b;
    return Wrk(b.Port(), "/", {}, connections, seconds);
  }();
  if (!beast) {
    std::fprintf(stderr, "cloud: %s\n", beast.error().Message().c_str());
    return 1;
  }
  const Figures ref = Wrk((*bare)->Port(), "/", {}, connections, seconds).value_or(Figures{});
  const Figures token = Wrk(port, "/api/metrics", auth, connections, seconds).value_or(Figures{});
  const Figures health = Wrk(port, "/healthz", {}, connections, seconds).value_or(Figures{});
  const Figures me = Wrk(port, "/api/auth/me", auth, connections, seconds).value_or(Figures{});
  const Figures login = drive(port, {"POST", "/api/auth/login", "", creds}, 32, seconds);
  (*face)->Shutdown(std::chrono::seconds(5));
  (*bare)->Shutdown(std::chrono::seconds(5));

  JsonWriter w;
  w.BeginObject();
  w.Field("connections", connections);
  w.Field("beastRps", beast->rps);
  w.Field("beastP99Ms", beast->p99_ms);
  w.Field("beastCpuUs", beast->cpu_us);
  w.Field("bareRps", ref.rps);
  w.Field("bareCpuUs", ref.cpu_us);
  w.Field("tokenRps", token.rps);
  w.Field("tokenP99Ms", token.p99_ms);
  w.Field("tokenCpuUs", token.cpu_us);
  w.Field("healthzRps", health.rps);
  w.Field("healthzP99Ms", health.p99_ms);
  w.Field("healthzCpuUs", health.cpu_us);
  w.Field("meRps", me.rps);
  w.Field("meP99Ms", me.p99_ms);
  w.Field("meCpuUs", me.cpu_us);
  w.Field("tokenShareOfBeast", beast->rps > 0 ? token.rps / beast->rps : 0);
  w.Field("healthzShareOfBeast", beast->rps > 0 ? health.rps / beast->rps : 0);
  w.Field("meShareOfBeast", beast->rps > 0 ? me.rps / beast->rps : 0);
  w.Field("loginPerSec", login.rps);
  w.Field("loginP99Ms", login.p99_ms);
  w.Field("errors", beast->errors + ref.errors + token.errors + health.errors + me.errors + login.errors);
  w.Field("peakRssMB", PeakRssMB());
  w.EndObject();
  return PrintLast(w);
}

}  // namespace

int Cloud(int argc, char** argv) {
  int connections = 256;
  int seconds = 10;
  if (auto st = IntFlags(argc, argv, {{"--connections", &connections}, {"--seconds", &seconds}}); !st) {
    std::fprintf(stderr, "cloud: %s\nusage: pellomar-bench cloud [--connections N] [--seconds S]\n",
                 st.error().Message().c_str());
    return 2;
  }
  return OnOwnDatabase("cloud", [&](db::DB& store) { return run(store, connections, seconds); });
}

}  // namespace pellomar::bench
