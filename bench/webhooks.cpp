// webhooks [N [CONC]]: N webhook deliveries to the loopback TLS server, at
// most CONC at once, each on a new TLS connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/commands.h"
#include "http/testing/test_server.h"
#include "notify/webhook.h"

namespace pellomar::bench {

int Webhooks(int argc, char** argv) {
  const int n = argc >= 1 ? std::atoi(argv[0]) : 1000;
  const int conc = argc >= 2 ? std::atoi(argv[1]) : 8;
  auto server = http::testing::TlsServer::Start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  // One 200 reply is queued per delivery before the first worker starts.
  for (int i = 0; i < n; ++i) (*server)->Push({200, {}, ""});
  notify::WebhookClientOptions o;
  // The bench dials only the loopback server.
  o.allow = [](const std::optional<notify::IPAddress>& ip) { return ip == notify::ParseIP("127.0.0.1"); };
  // The client is given the test server's CA file, against which its certificate is checked.
  o.ca_file = (*server)->CaFile();
  notify::TeamAlertDispatcher d(nullptr, notify::SafeWebhookClient(o));
  db::TeamAlert rule;
  rule.Channel = "webhook";
  rule.Config.emplace();
  (*rule.Config)["url"] = (*server)->BaseURL() + "/hook";

  std::atomic<int> next{0}, delivered{0}, failed{0};
  std::mutex mu;
  std::vector<double> ms;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  workers.reserve(conc);
  for (int k = 0; k < conc; ++k) {
    workers.emplace_back([&] {
      // Each claimed number is one delivery, so n are made however many workers share them. Every
      // worker also claims one number too many before it stops: with n = 1000 and 8 workers, next
      // ends at 1008.
      while (next.fetch_add(1) < n) {
        auto a = std::chrono::steady_clock::now();
        Status st = d.DispatchWebhook(Context::Background(), "Budget alert", rule);
        double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
        (st ? delivered : failed).fetch_add(1);
        // Taken after the time is read, so waiting for the lock does not count as delivery time.
        std::lock_guard lock(mu);
        ms.push_back(took);
      }
    });
  }
  for (auto& t : workers) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::sort(ms.begin(), ms.end());
  // Reads the sorted times by rank: of 1000 samples, 0.99 gives index 990, the 991st smallest. The
  // min keeps a p of 1 inside the vector, and no samples at all give 0.
  auto pct = [&](double p) {
    return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  };

  JsonWriter w;
  w.BeginObject();
  w.Field("alerts", n).Field("concurrency", conc);
  w.Field("delivered", delivered.load()).Field("failed", failed.load());
  w.Field("maxInFlight", (*server)->MaxInFlight());
  // The rate counts all n attempts, failed ones included.
  w.Field("seconds", seconds).Field("perSecond", seconds > 0 ? n / seconds : 0.0);
  w.Field("p50Ms", pct(0.50)).Field("p99Ms", pct(0.99));
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
