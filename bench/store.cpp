// `store [--stores N] [--threads T] [--members M] [--snapshots S] [--reads R]`: the team
// store against the server in DATABASE_URL, in a database of its own that is
// dropped afterwards. Measures StoreMetricsSnapshot throughput from T threads
// through the pool with a realistic 4 KB snapshot, and GetTeamDashboard
// latency for a team of M members with S snapshots each.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/commands.h"
#include "bench/own_db.h"
#include "common/json_writer.h"
#include "db/db.h"

namespace pellomar::bench {

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::llround(p * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

// A metrics snapshot shaped like the ones the dashboard pushes, with
// `projects` entries in its project costs.
std::string snapshotWith(int seed, int projects) {
  static const char* kModels[] = {"claude-opus-4-5-20251101",
                                  "claude-sonnet-4-5-20250929",
                                  "claude-haiku-4-5-20251001",
                                  "gpt-5-codex",
                                  "gpt-5",
                                  "gemini-2.5-pro"};
  static const char* kTools[] = {"Bash", "Read",      "Edit",     "Write",     "Grep",      "Glob",
                                 "Task", "TodoWrite", "WebFetch", "WebSearch", "MultiEdit", "NotebookEdit"};
  static const char* kProviders[] = {"claude", "openai-codex", "cursor", "copilot", "aider", "cline"};
  JsonWriter w;
  w.BeginObject();
  w.Field("deviceId", "device-" + std::to_string(seed % 97));
  w.Field("timestamp", "2026-12-15T21:00:00Z");
  w.Field("totalSessions", 1200 + seed % 300);
  w.Field("totalMessages", 48000 + seed % 1000);
  w.Field("totalInput", 91234567LL + seed);
  w.Field("totalOutput", 12345678LL + seed);
  w.Field("totalCache", 734567890LL + seed);
  w.Field("estimatedCostUsd", 1234.56 + (seed % 1000) / 7.0);
  w.Field("projectedMonthlyUsd", 2100.25 + (seed % 100));
  w.Key("projectCosts").BeginObject();
  for (int i = 0; i < projects; ++i) {
    // The index keeps the keys distinct, which matters because jsonb keeps just one of several
    // equal keys and the stored document would shrink. With seed 1, entry 2 costs 10.5 + 6.5 + 1 =
    // 18.
    w.Key("github.com/acme/service-" + std::to_string(i) + "-backend").Double(10.5 + i * 3.25 + seed % 11);
  }
  w.EndObject();
  w.Key("modelUsage").BeginObject();
  for (const char* m : kModels) w.Key(m).Int(1000000 + seed % 5000);
  w.EndObject();
  w.Key("toolUsage").BeginObject();
  for (const char* t : kTools) w.Key(t).Int(500 + seed % 77);
  w.EndObject();
  w.Key("providerUsage").BeginObject();
  for (const char* p : kProviders) w.Key(p).Double(100.125 + seed % 13);
  w.EndObject();
  w.Field("cacheHitRate", 0.8734);
  w.Field("avgSessionDepth", 41.5);
  w.Field("outputRatio", 0.1203);
  w.EndObject();
  return w.Finish().value_or("{}");
}

// About 4 KB, the size of a heavy user's push.
std::string snapshot(int seed) {
  // Starts at 40 entries and rebuilds the document with one more until it has at least 4096 bytes.
  // The other sections have a fixed number of keys, so projects are what makes it grow.
  int projects = 40;
  while (snapshotWith(seed, projects).size() < 4096) ++projects;
  return snapshotWith(seed, projects);
}

// Reduces a statement to success or its error; whatever rows it returned are dropped.
Status exec(const db::DB& d, const std::string& sql, const db::pg::Params& p = {}) {
  auto r = d.GetPool().Exec(Context::Background(), sql, p);
  if (!r) return Fail(r.error());
  return {};
}

// The defaults give 40000 / 8 = 5000 stores a thread, and a team of 50 with 3000 snapshots each,
// 150000 rows in all.
struct Options {
  int stores = 40000, threads = 8, members = 50, per_member = 3000, reads = 200;
};

constexpr const char* kUsage =
    "usage: pellomar-bench store [--stores N] [--threads T] [--members M] [--snapshots S] [--reads R]";

// Every flag takes a whole number of at least its minimum; anything else is
// a usage error, found before any database is made.
Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  struct Flag {
    std::string_view name;
    int* out;
    int min;
  };
  // The table points into o, so a parsed value lands directly in the result and a repeated flag
  // keeps its last value. Threads must be at least 1 because the stores are divided by it; zero
  // stores or zero snapshots just leave that part of the work empty.
  const Flag flags[] = {{"--stores", &o.stores, 0},
                        {"--threads", &o.threads, 1},
                        {"--members", &o.members, 1},
                        {"--snapshots", &o.per_member, 0},
                        {"--reads", &o.reads, 1}};
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto f = std::find_if(std::begin(flags), std::end(flags), [&](const Flag& x) { return x.name == arg; });
    if (f == std::end(flags)) return Fail("unknown argument " + std::string(arg));
    if (i + 1 >= argc) return Fail(std::string(arg) + " needs a count");
    const std::string_view v = argv[++i];
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Checking the end pointer refuses trailing text such as 12x, and ec catches an empty word or
    // a number too large for int. A value like -5 parses well and is stopped by the minimum.
    if (ec != std::errc() || end != v.data() + v.size() || n < f->min) {
      return Fail(std::string(arg) + " takes a whole number of at least " + std::to_string(f->min));
    }
    *f->out = n;
  }
  return o;
}

// Setup errors end the run with 1, while failed stores and reads are only counted and reported.
// The first phase leaves its rows in place, so the dashboard is read from a database that also
// holds the pushers' snapshots.
int measure(db::DB& store, const Options& opt) {
  const Context ctx = Context::Background();
  const int stores = opt.stores, threads = opt.threads, members = opt.members, per_member = opt.per_member,
            reads = opt.reads;
  const std::string doc = snapshot(1);

  // 1. Throughput of StoreMetricsSnapshot through the pool.
  std::vector<db::UserID> pushers;
  // Each thread gets a user of its own, so no two threads store snapshots for the same user.
  for (int t = 0; t < threads; ++t) {
    auto u = store.CreateUser(ctx, "pusher" + std::to_string(t) + "@bench.example", "x", "");
    if (!u) {
      std::fprintf(stderr, "store: %s\n", u.error().Message().c_str());
      return 1;
    }
    pushers.push_back(u->ID);
  }
  std::atomic<int> failures{0};
  // One list per thread, all created before the threads start, lets each thread append without a
  // lock. Only the failure count is shared, hence the atomic.
  std::vector<std::vector<double>> latencies(threads);
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // The first stores % threads threads take one extra, so the shares add up exactly: 10 stores
      // on 4 threads become 3, 3, 2 and 2.
      const int n = stores / threads + (t < stores % threads ? 1 : 0);
      latencies[t].reserve(n);
      for (int i = 0; i < n; ++i) {
        const auto s = Clock::now();
        // A failed store is counted but its time is still recorded, so the percentiles cover
        // failed calls as well.
        if (!store.StoreMetricsSnapshot(ctx, pushers[t], "bench-device", doc)) ++failures;
        latencies[t].push_back(ms(Clock::now() - s));
      }
    });
  }
  // The joins must come before the lists are merged, since the threads write to them until they
  // end. The measured time therefore runs from before the first thread starts until the slowest
  // has finished.
  for (auto& th : pool) th.join();
  const double store_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());

  // 2. The dashboard of a team of `members` with `per_member` snapshots each,
  // stored in bulk inside the database (the same document for all).
  auto owner = store.CreateUser(ctx, "owner@bench.example", "x", "Owner");
  // If the owner could not be created, that error is carried into team, so the one check below
  // reports either failure.
  auto team = owner ? store.CreateTeam(ctx, "Bench", owner->ID) : Result<db::Team>(std::unexpected(owner.error()));
  if (!team) {
    std::fprintf(stderr, "store: %s\n", team.error().Message().c_str());
    return 1;
  }
  const auto f0 = Clock::now();
  // The series starts at 2, so 50 members means 49 new users beside the owner, and 1 adds nobody.
  // The new ids pass straight from the first insert into the second.
  Status filled = exec(store,
                       "WITH m AS (INSERT INTO users (email, password_hash, name) "
                       "SELECT 'member' || g || '@bench.example', 'x', 'Member ' || g FROM generate_series(2, $2) g "
                       "RETURNING id) "
                       "INSERT INTO team_members (team_id, user_id) SELECT $1, id FROM m",
                       db::pg::Params().Id(team->ID).Int(members));
  if (filled) {
    // Pairs every team member with the numbers 1 to $3, one row each. The rows lie a second apart,
    // ending now: of 3000, the first is 2999 seconds old. Only the cost differs between documents;
    // number 1000 gets 10 plus a random part below 1.
    filled = exec(store,
                  "INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
                  "SELECT tm.user_id, 'bench-device', "
                  "jsonb_set($2::jsonb, '{estimatedCostUsd}', to_jsonb(g * 0.01 + random())), "
                  "now() - make_interval(secs => $3 - g) "
                  "FROM team_members tm, generate_series(1, $3) g WHERE tm.team_id = $1",
                  db::pg::Params().Id(team->ID).Text(doc).Int(per_member));
  }
  // Refreshes the planner's statistics after the bulk insert, so that the reads are not planned
  // from figures for a nearly empty table. It runs only if both inserts succeeded, and its time
  // counts towards the fill.
  if (filled) filled = exec(store, "ANALYZE");
  if (!filled) {
    std::fprintf(stderr, "store: filling the team: %s\n", filled.error().Message().c_str());
    return 1;
  }
  const double fill_seconds = std::chrono::duration<double>(Clock::now() - f0).count();

  std::vector<double> dash;
  std::size_t lines = 0;
  for (int i = 0; i < reads; ++i) {
    const auto s = Clock::now();
    auto d2 = store.GetTeamDashboard(ctx, team->ID);
    dash.push_back(ms(Clock::now() - s));
    if (!d2) {
      ++failures;
    } else {
      // Holds the member count of the last successful read, so the report shows what the dashboard
      // returned, not the number asked for; it stays 0 if no read succeeds.
      lines = d2->Members ? d2->Members->size() : 0;
    }
  }

  JsonWriter w;
  w.BeginObject();
  w.Field("snapshotBytes", doc.size());
  w.Field("threads", threads);
  w.Field("stores", stores);
  w.Field("storeSeconds", store_seconds);
  // Counts attempted stores, failed ones included, so read this rate together with the failures
  // field.
  w.Field("storesPerSecond", static_cast<double>(stores) / store_seconds);
  w.Field("storeP50Ms", percentile(all, 0.5));
  w.Field("storeP99Ms", percentile(all, 0.99));
  w.Field("members", lines);
  w.Field("snapshotsPerMember", per_member);
  w.Field("fillSeconds", fill_seconds);
  w.Field("dashboardReads", reads);
  w.Field("dashboardP50Ms", percentile(dash, 0.5));
  w.Field("dashboardP95Ms", percentile(dash, 0.95));
  w.Field("dashboardMaxMs", percentile(dash, 1.0));
  // Sums failed stores and failed dashboard reads; a count above zero does not by itself change
  // the return value.
  w.Field("failures", failures.load());
  w.Field("peakRssMB", PeakRssMB());
  w.EndObject();
  return PrintLast(w);
}

}  // namespace

// Bad arguments return 2, which sets them apart from the 1 that measure gives when its setup
// fails.
int Store(int argc, char** argv) {
  auto opt = parseOptions(argc, argv);
  if (!opt) {
    std::fprintf(stderr, "store: %s\n%s\n", opt.error().Message().c_str(), kUsage);
    return 2;
  }
  return OnOwnDatabase("store", [&](db::DB& store) { return measure(store, *opt); });
}

}  // namespace pellomar::bench
