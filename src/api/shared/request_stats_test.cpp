/*
 * Runs the request counter and the metrics answer together behind a router, on a clock moved by
 * hand, and compares the answer byte for byte.
 */
#include "api/shared/request_stats.h"

#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "server/router.h"

namespace pellomar::api::shared {
namespace {

// Both faces serve this answer: its bytes are what the dashboards read.
TEST(RequestStatsTest, MetricsCountEveryRequestOnTheChain) {
  auto clock = std::make_shared<FakeClock>(Instant::FromUnix(1800000000, 0, 0));
  auto stats = std::make_shared<RequestStats>(clock);
  server::Router root;
  root.Use(RequestCounterMiddleware(stats));
  root.Handle({"GET"}, "/metrics", HandleMetrics(stats));
  root.Handle({"GET"}, "/x", [](server::ResponseWriter& w, server::ServerRequest&) { w.Write("x"); });
  const auto handler = root.Handler();
  const auto get = [&](std::string path) {
    server::ServerRequest r;
    r.method = "GET";
    r.path = std::move(path);
    server::ResponseWriter w;
    handler(w, r);
    return w;
  };
  get("/x");
  get("/nowhere");
  // The half second tells the two uptime fields apart: one shows 1m30.5s, the other the whole 90.
  clock->Advance(std::chrono::seconds(90) + std::chrono::milliseconds(500));
  const server::ResponseWriter w = get("/metrics");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  // The count of three is "/x", "/nowhere", which has no route, and this "/metrics" request,
  // counted before its own answer is written.
  EXPECT_EQ(w.BodyText(), "{\"totalRequests\":3,\"uptime\":\"1m30.5s\",\"uptimeSeconds\":90}\n");
}

}  // namespace
}  // namespace pellomar::api::shared
