/*
 * Counts requests in a middleware and reports the total with the uptime as JSON. Both functions
 * share one RequestStats, which the returned handlers keep alive.
 */
#include "api/shared/request_stats.h"

#include "common/json_writer.h"

namespace pellomar::api::shared {

server::Middleware RequestCounterMiddleware(std::shared_ptr<RequestStats> stats) {
  return [stats](server::HandlerFunc next) {
    return [stats, next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      // Counted before the handler runs, so requests still in progress are included. Relaxed order
      // is enough because no other data is published through the counter.
      stats->total.fetch_add(1, std::memory_order_relaxed);
      next(w, r);
    };
  };
}

server::HandlerFunc HandleMetrics(std::shared_ptr<RequestStats> stats) {
  return [stats](server::ResponseWriter& w, server::ServerRequest&) {
    // The division below drops the fraction: 90.9 seconds up gives 90.
    const Duration up = stats->clock->Now().Sub(stats->start);
    JsonWriter j;
    j.BeginObject()
        .Field("totalRequests", stats->total.load(std::memory_order_relaxed))
        .Field("uptime", up.String())
        .Field("uptimeSeconds", up.Nanoseconds() / kSecond.Nanoseconds())
        .EndObject();
    // Whole numbers and a text: the document cannot fail to encode.
    const std::string body = j.Finish().value_or("{}");
    w.Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(body);
    w.Write("\n");
  };
}

}  // namespace pellomar::api::shared
