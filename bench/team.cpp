// `team [N | --members N] [--days D] [--seconds S] [--reuse NAME] [--views LIST] [--small-history] [--push]`:
// the team routes in-process on 127.0.0.1 over a database of its own on
// DATABASE_URL: N members in one team, each with a sync key, a budget never
// reached and one enabled rule, and
// D days of 96 snapshots a day per member (about 4 KB each, costs rising)
// with their day rows.
// Measures the pushes (each member on its own keep-alive connection, while
// the budget checks run), then, with the burst vacuumed, each view as the p95
// of 30 requests, and of the 30 after them ("...WarmMs"). `--reuse NAME`
// measures the views alone again over the database NAME that a run with
// PELLOMAR_BENCH_KEEP_DB set kept; `--views` measures only the listed views
// (comma-separated keys without "Ms", such as costs90d), so that a profile
// of one view is short. `--small-history` stores the history's documents
// as their cost alone but for each member's newest: 90 days of a
// 5,000-member team's 4 KB documents would take 130 GB.
// `--push` with `--reuse` pushes again first, with fresh sync keys.
// A server on this machine is best named by its Unix socket directory
// (host=/var/run/postgresql): over loopback TCP the kernel's resends hold
// a statement 20-80 ms now and then, which is the machine, not the views.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/cloud/service.h"
#include "api/cloud/spend.h"
#include "api/cloud/tokens.h"
#include "bench/cloud_face.h"
#include "bench/commands.h"
#include "bench/load.h"
#include "bench/own_db.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/strings.h"
#include "server/server.h"
#include "team/snapshot.h"

namespace pellomar::bench {

// A snapshot of the size a busy member pushes.
std::string BigSnapshot() {
  team::MetricsSnapshot s;
  s.DeviceID = "0123456789abcdef0123456789abcdef";
  s.Timestamp = SystemClock().Now().UTC();
  s.TotalSessions = 420;
  s.TotalMessages = 9000;
  s.TotalInput = 12000000;
  s.TotalOutput = 3000000;
  s.TotalCache = 90000000;
  s.EstimatedCostUSD = 1;
  s.ProjectedMonthlyUSD = 300;
  s.ProjectCosts.emplace();
  for (int i = 0; i < 20; ++i)
    s.ProjectCosts->push_back({"project-" + std::to_string(i), 10 + i, 1.5 * i, std::int64_t{100000} * i});
  s.ModelUsage.emplace();
  for (int i = 0; i < 12; ++i)
    s.ModelUsage->push_back({"claude-model-" + std::to_string(i), 5 + i, std::int64_t{200000} * i, 2.5 * i});
  s.ToolUsage.emplace();
  for (int i = 0; i < 20; ++i) s.ToolUsage->push_back({"Tool" + std::to_string(i), 300 + i});
  s.ProviderUsage.emplace();
  for (int i = 0; i < 6; ++i) s.ProviderUsage->push_back({"provider-" + std::to_string(i), 20 + i, 7.5 * i});
  s.CacheHitRate = 0.86;
  s.AvgSessionDepth = 21.4;
  s.OutputRatio = 0.03;
  return team::EncodeSnapshot(s).value_or("{}");
}

namespace {

// p95 in ms of 30 requests on one keep-alive connection after 3 warm-ups,
// then of the next 30: a view's parts each take a connection of the pool,
// and a store connection's first run of a statement is about twice as slow,
// so a view's first ten or so requests after the start are slower.
struct ViewFigures {
  double first = 0, warm = 0;
};
ViewFigures view(std::uint16_t port, const std::string& target, const std::string& auth, std::int64_t& errors) {
  server::asio::io_context io;
  server::tcp::socket sock(io);
  sock.connect({server::asio::ip::make_address("127.0.0.1"), port});
  std::vector<double> lat;
  for (int i = 0; i < 63; ++i) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, auth);
    const auto t0 = Steady::now();
    bhttp::write(sock, req);
    server::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    if (res.result_int() != 200) ++errors;
    if (i >= 3) lat.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  std::vector<double> first(lat.begin(), lat.begin() + 30), warm(lat.begin() + 30, lat.end());
  return {percentile(first, 0.95), percentile(warm, 0.95)};
}

// The members and the team of a database an earlier run kept: the first
// three, or with `keys` all `members` with a fresh sync key each.
Result<SeededTeam> keptTeam(db::DB& store, int members, bool keys) {
  const Context ctx = Context::Background();
  SeededTeam out;
  const Instant expires = SystemClock().Now().AddDate(1, 0, 0);
  for (int i = 0; i < (keys ? members : 3); ++i) {
    auto u = store.GetUserByEmail(ctx, "member" + std::to_string(i) + "@bench.example");
    if (!u) return Fail(u.error());
    out.users.push_back(*u);
    if (!keys) continue;
    auto key = api::cloud::GenerateSyncKeyString();
    if (!key) return Fail(key.error());
    auto made = store.CreateSyncKey(ctx, u->ID, api::cloud::HashSyncKey(*key), key->substr(0, 12), expires);
    if (!made) return Fail(made.error());
    out.bearers.push_back("Bearer " + *key);
  }
  auto teams = store.ListUserTeams(ctx, out.users[0].ID, 1, 0);
  if (!teams) return Fail(teams.error());
  if (teams->empty()) return Fail("the kept database holds no team");
  out.team = teams->front().ID;
  return out;
}

int run(db::DB& store, int members, int days, int seconds, bool reuse, const std::string& only, bool small_history,
        bool push_again) {
  log::SetHandler(std::make_shared<log::LineHandler>(log::Format::kJson, stderr, log::Level::kWarn));
  auto clock = std::make_shared<const SystemClock>();
  auto hash = api::cloud::MakeDummyPasswordHash();
  if (!hash) return std::fprintf(stderr, "team: %s\n", hash.error().Message().c_str()), 1;
  const Context ctx = Context::Background();
  const std::string doc = BigSnapshot();
  auto seeded = reuse ? keptTeam(store, members, push_again) : SeedTeam(store, members, "member", *hash);
  if (!seeded) return std::fprintf(stderr, "team: %s\n", seeded.error().Message().c_str()), 1;
  const std::vector<db::User>& users = seeded->users;
  const db::TeamID team = seeded->team;
  std::vector<Target> pushes;
  for (const std::string& bearer : seeded->bearers) pushes.push_back({"POST", "/api/team/metrics", bearer, doc, 201});
  if (!reuse) {
    if (!store.UpsertTeamBudget(ctx, team, 9e7, std::nullopt, std::vector<int>{75, 90, 100}) ||
        !store.CreateTeamAlert(ctx, team, "budget_threshold", "webhook", {{"url", "https://hooks.example/x"}}, true)) {
      return 1;
    }
    // The history, made on the server: the document with a rising cost (with
    // --small-history the cost alone but for each member's newest), with
    // time-ordered ids as pushes store them, oldest first.
    const std::int64_t per_member = static_cast<std::int64_t>(days) * 96;
    auto made = store.GetPool().Exec(
        ctx,
        "INSERT INTO metrics_snapshots (id, user_id, device_id, snapshot, created_at) "
        "SELECT " +
            db::TimeOrderedIdSql("s.at") +
            ", s.user_id, 'bench', s.doc, s.at FROM (SELECT tm.user_id, CASE WHEN $4 AND i < $3 - 1 "
            "THEN jsonb_build_object('estimatedCostUsd', i * 0.01) "
            "ELSE jsonb_set($2::jsonb, '{estimatedCostUsd}', to_jsonb(i * 0.01)) END AS doc, "
            "now() - ($3 - i) * interval '15 minutes' AS at "
            "FROM generate_series(0, $3 - 1) AS i CROSS JOIN LATERAL "
            "(SELECT user_id FROM team_members WHERE team_id = $1 AND i >= 0) tm) s",
        db::pg::Params().Id(team).Text(doc).Int(per_member).Bool(small_history));
    if (!made) return std::fprintf(stderr, "team: %s\n", made.error().Message().c_str()), 1;
    // Bulk history bypasses the push, so its day rows are written here.
    const auto history_days = api::cloud::LocalDayBounds(clock->Now().AddDate(0, 0, -days - 1), days + 2);
    if (auto st = store.RollUpSnapshotDays(ctx, history_days); !st) {
      return std::fprintf(stderr, "team: %s\n", st.error().Message().c_str()), 1;
    }
  }
  // Months of pushes have long been vacuumed by the time anyone reads them:
  // without it every index-only read of the bulk load would visit the heap.
  const auto vacuum = [&]() -> Status {
    if (auto v = store.GetPool().Exec(ctx, "VACUUM (ANALYZE) metrics_snapshots"); !v) return Fail(v.error());
    if (auto v = store.GetPool().Exec(ctx, "VACUUM (ANALYZE) metrics_snapshot_days"); !v) return Fail(v.error());
    return {};
  };
  if (auto v = reuse ? Status{} : vacuum(); !v) {
    return std::fprintf(stderr, "team: %s\n", v.error().Message().c_str()), 1;
  }

  auto face = StartCloudFace(store, {.password_hash = *hash});
  if (!face) return std::fprintf(stderr, "team: %s\n", face.error().Message().c_str()), 1;
  const std::uint16_t port = (*face)->Port();

  const Figures push = reuse && !push_again ? Figures{} : drive(port, pushes, members, seconds);
  // The burst is days of pushes in seconds; autovacuum marks such a batch
  // visible within a minute, and the views are measured as they then run.
  if (auto v = reuse && !push_again ? Status{} : vacuum(); !v) {
    return std::fprintf(stderr, "team: %s\n", v.error().Message().c_str()), 1;
  }
  auto token = api::cloud::GenerateJWT(users[1].Email, kBenchSecret, users[1].ID, clock->Now());
  if (!token) return 1;
  const std::string bearer = "Bearer " + *token;
  const std::string base = "/api/team/" + team.String();
  std::int64_t errors = push.errors;
  JsonWriter w;
  w.BeginObject()
      .Field("members", members)
      .Field("days", days)
      .Field("pushesPerSec", push.rps)
      .Field("pushP99Ms", push.p99_ms)
      .Field("checksRun", (*face)->team->ChecksRun())
      .Field("checksSkipped", (*face)->team->ChecksSkipped());
  const std::pair<const char*, std::string> views[] = {
      {"dashboardMs", "/dashboard"},
      {"analyticsMs", "/analytics"},
      {"optimizationsMs", "/optimizations"},
      {"costs30dMs", "/costs"},
      {"costs90dMs", "/costs?range=90d"},
      {"memberDetailMs", "/members/" + users[2].ID.String() + "/detail"},
      {"budgetMs", "/budget"},
      {"reportMs", "/report"},
      {"reportCsvMs", "/report?format=csv"},
      {"wasteMs", "/waste"},
  };
  const auto listed = [&](std::string_view key) {
    if (only.empty()) return true;
    key.remove_suffix(2);  // "Ms"
    for (const auto& k : Split(only, ",")) {
      if (k == key) return true;
    }
    return false;
  };
  for (const auto& [key, path] : views) {
    if (!listed(key)) continue;
    const ViewFigures f = view(port, base + path, bearer, errors);
    std::string warm(key);
    warm.insert(warm.size() - 2, "Warm");  // "costs30dWarmMs"
    w.Field(key, f.first).Field(warm, f.warm);
  }
  auto count = store.GetPool().Exec(ctx, "SELECT count(*) FROM metrics_snapshots");
  w.Field("snapshots", count && count->Count() == 1 ? count->Int(0, 0).value_or(0) : 0)
      .Field("errors", errors)
      .Field("peakRssMB", PeakRssMB())
      .EndObject();
  (*face)->server->Shutdown(std::chrono::seconds(5));
  return PrintLast(w);
}

}  // namespace

int Team(int argc, char** argv) {
  int members = 50, days = 90, seconds = 10;
  std::string reuse, only;
  bool small_history = false, push_again = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    // `team 5000`: the member count alone.
    if (i == 0 && !a.empty() && a[0] != '-') {
      if (auto n = flag(argv[0])) {
        members = *n;
        continue;
      }
    }
    if (a == "--reuse" && i + 1 < argc) {
      reuse = argv[++i];
      continue;
    }
    if (a == "--views" && i + 1 < argc) {
      only = argv[++i];
      continue;
    }
    if (a == "--small-history") {
      small_history = true;
      continue;
    }
    if (a == "--push") {
      push_again = true;
      continue;
    }
    int* out = a == "--members" ? &members : a == "--days" ? &days : a == "--seconds" ? &seconds : nullptr;
    auto n = (out && i + 1 < argc) ? flag(argv[++i]) : Result<int>(Fail("unknown argument " + std::string(a)));
    if (!n) {
      std::fprintf(stderr,
                   "team: %s\nusage: pellomar-bench team [N | --members N] [--days D] [--seconds S] [--reuse NAME] "
                   "[--views LIST] [--small-history] [--push]\n",
                   n.error().Message().c_str());
      return 2;
    }
    *out = *n;
  }
  if (members < 3) members = 3;
  if (!reuse.empty()) {
    // The views again over a database that a run with PELLOMAR_BENCH_KEEP_DB kept.
    const char* url = std::getenv("DATABASE_URL");
    auto conn = db::pg::ConnStringWithDatabase(url != nullptr ? url : "", reuse);
    auto store =
        conn ? db::DB::NewDB(Context::Background(), *conn) : Result<std::unique_ptr<db::DB>>(Fail(conn.error()));
    if (!store) return std::fprintf(stderr, "team: %s\n", store.error().Message().c_str()), 1;
    if (auto st = (*store)->RunMigrations(Context::Background()); !st) {
      return std::fprintf(stderr, "team: %s\n", st.error().Message().c_str()), 1;
    }
    return run(**store, members, days, seconds, true, only, false, push_again);
  }
  return OnOwnDatabase(
      "team", [&](db::DB& store) { return run(store, members, days, seconds, false, only, small_history, false); });
}

}  // namespace pellomar::bench
