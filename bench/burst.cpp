// `burst [--keys K] [--pushes P]`: K members of one team, each with a sync
// key, push P snapshots each as fast as one keep-alive connection per key
// allows, at the service's real push quota. Counts the answers by status,
// then the rows stored: every push answered 201 must be stored, and no
// refused one.
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "api/cloud/service.h"
#include "api/cloud/tokens.h"
#include "bench/cloud_face.h"
#include "bench/commands.h"
#include "bench/load.h"
#include "bench/own_db.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "server/server.h"
#include "team/snapshot.h"

namespace pellomar::bench {

namespace {

// Seeds the team, starts the face, lets one thread per key push, then compares the answers with
// the rows in the database. A failed preparation prints its reason and returns 1.
int run(db::DB& store, int keys, int pushes) {
  log::SetHandler(std::make_shared<log::LineHandler>(log::Format::kJson, stderr, log::Level::kError));
  auto clock = std::make_shared<const SystemClock>();
  const Context ctx = Context::Background();
  auto hash = api::cloud::MakeDummyPasswordHash();
  // The comma operator discards fprintf's result and makes 1 the returned value.
  if (!hash) return std::fprintf(stderr, "burst: %s\n", hash.error().Message().c_str()), 1;
  auto seeded = SeedTeam(store, keys, "burst", *hash);
  if (!seeded) return std::fprintf(stderr, "burst: %s\n", seeded.error().Message().c_str()), 1;
  // One bearer per key: thread k sends bearers[k].
  const std::vector<std::string>& bearers = seeded->bearers;

  // The real quota; only the per-address limits are raised, since every key
  // pushes from 127.0.0.1 here.
  auto face = StartCloudFace(store, {.password_hash = *hash, .push_quota = true});
  if (!face) return std::fprintf(stderr, "burst: %s\n", face.error().Message().c_str()), 1;
  const std::uint16_t port = (*face)->Port();

  team::MetricsSnapshot snap;
  // Marks this bench's rows: the count below selects on the same text, so the two must change
  // together.
  snap.DeviceID = "burst";
  snap.Timestamp = clock->Now().UTC();
  snap.TotalSessions = 1;
  // Encoded once before the clock starts; every push sends the same bytes.
  const std::string doc = team::EncodeSnapshot(snap).value_or("{}");
  // Shared by all the threads, hence atomic.
  std::atomic<std::int64_t> created = 0, refused = 0, other = 0;
  const auto start = Steady::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < keys; ++k) {
    // k is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, k] {
      server::asio::io_context io;
      server::tcp::socket sock(io);
      server::beast::error_code ec;
      // A failed connect isn't handled here: ec stays set and the first pass of the loop sees it.
      sock.connect({server::asio::ip::make_address("127.0.0.1"), port}, ec);
      server::beast::flat_buffer buf;
      for (int i = 0; i < pushes; ++i) {
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/team/metrics", 11};
        req.set(bhttp::field::host, "127.0.0.1");
        req.set(bhttp::field::authorization, bearers[static_cast<std::size_t>(k)]);
        req.set(bhttp::field::content_type, "application/json");
        req.body() = doc;
        req.prepare_payload();
        bhttp::response<bhttp::string_body> res;
        // Each comma expression runs the exchange and then tests ec, and a failed write skips the
        // read. A broken connection ends the thread and counts its remaining pushes as other: with
        // 100 pushes and a failure at i = 40, 60 are added.
        if (ec || (bhttp::write(sock, req, ec), ec) || (bhttp::read(sock, buf, res, ec), ec)) {
          other += pushes - i;
          return;
        }
        (res.result_int() == 201 ? created : res.result_int() == 429 ? refused : other) += 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Includes starting the threads and connecting.
  const double took = std::chrono::duration<double>(Steady::now() - start).count();
  (*face)->server->Shutdown(std::chrono::seconds(5));
  // Counted after the joins and the shutdown, so every answer has been tallied by then.
  auto rows = store.GetPool().Exec(ctx, "SELECT count(*) FROM metrics_snapshots WHERE device_id = 'burst'");
  if (!rows) return std::fprintf(stderr, "burst: %s\n", rows.error().Message().c_str()), 1;
  // No count can be -1, so it marks a value that couldn't be read.
  const std::int64_t stored = rows->Int(0, 0).value_or(-1);

  JsonWriter w;
  // created, refused and other add up to pushes. lost is 0 when as many rows are stored as pushes
  // were answered 201, and negative when there are more rows than that.
  w.BeginObject()
      .Field("keys", keys)
      .Field("pushes", std::int64_t{keys} * pushes)
      .Field("seconds", took)
      .Field("created", created.load())
      .Field("refused", refused.load())
      .Field("other", other.load())
      .Field("stored", stored)
      .Field("lost", created.load() - stored)
      .EndObject();
  return PrintLast(w);
}

}  // namespace

int Burst(int argc, char** argv) {
  int keys = 100;
  int pushes = 100;
  if (auto st = IntFlags(argc, argv, {{"--keys", &keys}, {"--pushes", &pushes}}); !st) {
    std::fprintf(stderr, "burst: %s\nusage: pellomar-bench burst [--keys K] [--pushes P]\n",
                 st.error().Message().c_str());
    return 2;
  }
  return OnOwnDatabase("burst", [&](db::DB& store) { return run(store, keys, pushes); });
}

}  // namespace pellomar::bench
