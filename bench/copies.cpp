// `copies [--copies N] [--members M] [--per-member K] [--seconds S] [--connections C] [--rounds R]
// [--max-conns P]`:
// the cloud face as 1 and as N copies over one database of its own on
// DATABASE_URL, in one run, as a fleet behind a balancer runs it. Each copy
// is a face of its own in this process: its own store handle (pool and push
// batches), team handler, limiters and server on 127.0.0.1. M members of one
// team (a budget never reached, one enabled rule) push a 4 KB snapshot for S
// seconds, each on K keep-alive connections, connection k of member m
// through copy (m + k) % copies, so that one member's device sits in the
// batches of several copies at once; then a token GET (/api/metrics) is
// driven by one wrk per copy on C connections each. Per phase: stored
// pushes a second (rows, not answers), snapshots per batch statement, failed
// batches and the server's deadlock count, the most connections the copies'
// pools held, the token rps, and the machine's load at the phase's start.
// R rounds repeat the 1 and N phases in turn over the same database. P is
// each copy's PELLOMAR_DB_MAX_CONNS (20).
// Name a server on this machine by its Unix socket directory
// (host=/var/run/postgresql): over loopback TCP the kernel's resends hold a
// statement 20-80 ms now and then.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/cloud/service.h"
#include "api/cloud/tokens.h"
#include "bench/cloud_face.h"
#include "bench/commands.h"
#include "bench/load.h"
#include "bench/own_db.h"
#include "bench/wrk.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "server/server.h"

namespace pellomar::bench {

namespace {

// The 1-minute load average, as uptime prints it first.
double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

// One copy of the cloud face with everything of its own but the database.
struct Copy {
  std::unique_ptr<db::DB> store;
  std::unique_ptr<CloudFace> face;  // after the store: it goes first
};

Result<std::unique_ptr<Copy>> startCopy(const std::string& conn, const std::string& password_hash, int max_conns) {
  auto c = std::make_unique<Copy>();
  db::DBOptions options;
  options.pool.max_conns = max_conns;
  options.pool.min_conns = std::min(options.pool.min_conns, max_conns);
  auto store = db::DB::NewDB(Context::Background(), conn, options);
  if (!store) return Fail(store.error());
  c->store = std::move(*store);
  auto face = StartCloudFace(*c->store, {.password_hash = password_hash});
  if (!face) return Fail(face.error());
  c->face = std::move(*face);
  return c;
}

Result<std::int64_t> count(db::DB& store, const std::string& sql) {
  auto rows = store.GetPool().Exec(Context::Background(), sql);
  if (!rows) return Fail(rows.error());
  auto n = rows->Int(0, 0);
  if (!n) return Fail(n.error());
  return *n;
}

constexpr const char* kDeadlocks = "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()";

struct Phase {
  int copies = 0;
  double load = 0;
  double pushesPerSec = 0, storedPerSec = 0, pushP99Ms = 0;
  std::int64_t pushErrors = 0;
  double perBatch = 0;
  std::int64_t failedBatches = 0, deadlocks = 0;
  int peakConns = 0;
  double tokenRps = 0, tokenP99Ms = 0;
  std::int64_t tokenErrors = 0;
};

Result<Phase> phase(db::DB& seed, const std::string& conn, const std::string& hash, int copies, const SeededTeam& team,
                    int per_member, int seconds, int connections, int max_conns) {
  Phase p;
  p.copies = copies;
  p.load = loadAverage();
  std::vector<std::unique_ptr<Copy>> fleet;
  for (int i = 0; i < copies; ++i) {
    auto c = startCopy(conn, hash, max_conns);
    if (!c) return Fail(c.error());
    fleet.push_back(std::move(*c));
  }
  const std::string doc = BigSnapshot();
  std::vector<Target> pushes;
  for (std::size_t m = 0; m < team.bearers.size(); ++m) {
    for (int k = 0; k < per_member; ++k) {
      const auto& via = fleet[(m + static_cast<std::size_t>(k)) % fleet.size()];
      pushes.push_back({"POST", "/api/team/metrics", team.bearers[m], doc, 201, via->face->Port()});
    }
  }
  auto stored_before = count(seed, "SELECT count(*) FROM metrics_snapshots");
  auto deadlocks_before = count(seed, kDeadlocks);
  if (!stored_before || !deadlocks_before) return Fail("reading the counts before the pushes");

  std::atomic<bool> pushing = true;
  std::atomic<int> peak = 0;
  std::thread sampler([&] {
    while (pushing) {
      int total = 0;
      for (const auto& c : fleet) total += c->store->GetPool().GetStats().total;
      peak = std::max(peak.load(), total);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const Figures push = drive(0, pushes, static_cast<int>(pushes.size()), seconds);
  pushing = false;
  sampler.join();
  p.pushesPerSec = push.rps;
  p.pushP99Ms = push.p99_ms;
  p.pushErrors = push.errors;
  p.peakConns = peak;
  auto stored_after = count(seed, "SELECT count(*) FROM metrics_snapshots");
  if (!stored_after) return Fail(stored_after.error());
  p.storedPerSec = static_cast<double>(*stored_after - *stored_before) / seconds;
  std::int64_t batches = 0, items = 0;
  for (const auto& c : fleet) {
    const db::BatchCounts n = c->store->SnapshotBatches();
    batches += n.batches;
    items += n.items;
    p.failedBatches += n.failed;
  }
  p.perBatch = batches > 0 ? static_cast<double>(items) / static_cast<double>(batches) : 0;

  // One wrk per copy at once, as one balancer's share each.
  auto token = api::cloud::GenerateJWT(team.users[0].Email, kBenchSecret, team.users[0].ID, SystemClock().Now());
  if (!token) return Fail(token.error());
  const std::vector<std::string> auth = {"Authorization: Bearer " + *token};
  std::vector<Figures> gets(fleet.size());
  std::vector<std::thread> wrks;
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    wrks.emplace_back([&, i] {
      gets[i] = Wrk(fleet[i]->face->Port(), "/api/metrics", auth, connections, seconds).value_or(Figures{.errors = 1});
    });
  }
  for (auto& t : wrks) t.join();
  for (const Figures& g : gets) {
    p.tokenRps += g.rps;
    p.tokenP99Ms = std::max(p.tokenP99Ms, g.p99_ms);
    p.tokenErrors += g.errors;
  }

  for (auto& c : fleet) c->face->server->Shutdown(std::chrono::seconds(5));
  fleet.clear();
  // A backend's deadlocks reach the statistics when it ends: wait until
  // the copies' backends have gone (the seed handle's stay).
  const int own = seed.GetPool().GetStats().total;
  for (int i = 0; i < 100; ++i) {
    auto left = count(seed, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()");
    if (!left || *left <= own) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto deadlocks_after = count(seed, kDeadlocks);
  if (!deadlocks_after) return Fail(deadlocks_after.error());
  p.deadlocks = *deadlocks_after - *deadlocks_before;
  return p;
}

void write(JsonWriter& w, const Phase& p) {
  w.BeginObject()
      .Field("copies", p.copies)
      .Field("load1", p.load)
      .Field("pushesPerSec", p.pushesPerSec)
      .Field("storedPerSec", p.storedPerSec)
      .Field("pushP99Ms", p.pushP99Ms)
      .Field("pushErrors", p.pushErrors)
      .Field("snapshotsPerBatch", p.perBatch)
      .Field("failedBatches", p.failedBatches)
      .Field("deadlocks", p.deadlocks)
      .Field("peakConnections", p.peakConns)
      .Field("tokenRps", p.tokenRps)
      .Field("tokenP99Ms", p.tokenP99Ms)
      .Field("tokenErrors", p.tokenErrors)
      .EndObject();
}

int run(OwnDatabase& own, int copies, int members, int per_member, int seconds, int connections, int rounds,
        int max_conns) {
  log::SetHandler(std::make_shared<log::LineHandler>(log::Format::kJson, stderr, log::Level::kError));
  db::DB& seed = own.Store();
  const Context ctx = Context::Background();
  auto hash = api::cloud::MakeDummyPasswordHash();
  if (!hash) return std::fprintf(stderr, "copies: %s\n", hash.error().Message().c_str()), 1;
  auto team = SeedTeam(seed, members, "member", *hash);
  if (!team) return std::fprintf(stderr, "copies: %s\n", team.error().Message().c_str()), 1;
  if (!seed.UpsertTeamBudget(ctx, team->team, 9e7, std::nullopt, std::vector<int>{75, 90, 100}) ||
      !seed.CreateTeamAlert(ctx, team->team, "budget_threshold", "webhook", {{"url", "https://hooks.example/x"}},
                            true)) {
    return std::fprintf(stderr, "copies: setting the budget failed\n"), 1;
  }
  JsonWriter w;
  w.BeginObject().Field("members", members).Field("perMember", per_member).Field("seconds", seconds);
  w.Key("phases").BeginArray();
  for (int r = 0; r < rounds; ++r) {
    for (int n : {1, copies}) {
      auto p = phase(seed, own.Conn(), *hash, n, *team, per_member, seconds, connections, max_conns);
      if (!p) return std::fprintf(stderr, "copies: %s\n", p.error().Message().c_str()), 1;
      write(w, *p);
    }
  }
  w.EndArray().Field("peakRssMB", PeakRssMB()).EndObject();
  return PrintLast(w);
}

}  // namespace

int Copies(int argc, char** argv) {
  int copies = 2, members = 64, per_member = 2, seconds = 10, connections = 64, rounds = 1, max_conns = 20;
  if (auto st = IntFlags(argc, argv,
                         {{"--copies", &copies},
                          {"--members", &members},
                          {"--per-member", &per_member},
                          {"--seconds", &seconds},
                          {"--connections", &connections},
                          {"--rounds", &rounds},
                          {"--max-conns", &max_conns}});
      !st) {
    std::fprintf(stderr,
                 "copies: %s\nusage: pellomar-bench copies [--copies N] [--members M] [--per-member K] "
                 "[--seconds S] [--connections C] [--rounds R] [--max-conns P]\n",
                 st.error().Message().c_str());
    return 2;
  }
  auto own = OwnDatabase::Create("copies");
  if (!own) return std::fprintf(stderr, "copies: %s\n", own.error().Message().c_str()), 1;
  try {
    return run(**own, copies, members, per_member, seconds, connections, rounds, max_conns);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "copies: %s\n", e.what());
    return 1;
  }
}

}  // namespace pellomar::bench
