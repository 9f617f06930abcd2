// `buckets [--calls N] [--threads T]`: the shared rate limits' statement
// (DB::TakeToken) over DATABASE_URL, N calls in a loop per case on one
// connection, then N calls spread over T threads on one key. Prints each
// case's mean time per call; the CPU time of this process is the client's
// part.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/commands.h"
#include "bench/load.h"
#include "bench/own_db.h"
#include "common/json_writer.h"

namespace pellomar::bench {

namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int run(db::DB& store, int calls, int threads) {
  const Context ctx = Context::Background();
  struct Case {
    const char* name;
    double rate, burst;
    // The key of call i.
    std::string (*key)(int i);
  };
  // The log-in class's figures: a client's first try (a new row), a client
  // within its burst (an update), a refused flood (no write).
  const Case cases[] = {
      {"new_key", 1.0 / 6, 5, [](int i) { return "login:new-" + std::to_string(i); }},
      {"taken", 1e9, 1e9, [](int i) { return "login:taken-" + std::to_string(i % 1000); }},
      {"refused", 1.0 / 6, 5, [](int) { return std::string("login:flood"); }},
  };
  JsonWriter w;
  w.BeginObject().Field("calls", calls).Field("threads", threads);
  for (const auto& c : cases) {
    int allowed = 0, failed = 0;
    const double cpu = cpuSeconds();
    const auto start = Steady::now();
    for (int i = 0; i < calls; ++i) {
      auto t = store.TakeToken(ctx, c.key(i), c.rate, c.burst);
      failed += !t;
      allowed += t && *t;
    }
    const double took = std::chrono::duration<double>(Steady::now() - start).count();
    w.Key(c.name)
        .BeginObject()
        .Field("mean_us", took / calls * 1e6)
        .Field("client_cpu_us", (cpuSeconds() - cpu) / calls * 1e6)
        .Field("allowed", allowed)
        .Field("failed", failed)
        .EndObject();
  }
  // Copies taking from one client's bucket at once: the row's lock.
  std::atomic<int> allowed = 0, failed = 0;
  const auto start = Steady::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i = 0; i < calls / threads; ++i) {
          auto r = store.TakeToken(ctx, "push:one-account", 1e9, 1e9);
          failed += !r;
          allowed += r && *r;
        }
      });
    }
  }
  const double took = std::chrono::duration<double>(Steady::now() - start).count();
  const int done = calls / threads * threads;
  w.Key("one_key_at_once")
      .BeginObject()
      .Field("mean_us", took / done * 1e6 * threads)
      .Field("per_second", done / took)
      .Field("allowed", allowed.load())
      .Field("failed", failed.load())
      .EndObject();
  w.EndObject();
  return PrintLast(w);
}

}  // namespace

int Buckets(int argc, char** argv) {
  int calls = 20000;
  int threads = 8;
  if (auto st = IntFlags(argc, argv, {{"--calls", &calls}, {"--threads", &threads}}); !st || calls < 1 || threads < 1) {
    std::fprintf(stderr, "buckets: %s\nusage: pellomar-bench buckets [--calls N] [--threads T]\n",
                 st ? "counts must be at least 1" : st.error().Message().c_str());
    return 2;
  }
  return OnOwnDatabase("buckets", [&](db::DB& store) { return run(store, calls, threads); });
}

}  // namespace pellomar::bench
