// The process's request counter and its metrics answer: both faces count
// every request on the root and serve "/metrics" from the same record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/time.h"
#include "server/request.h"

namespace pellomar::api::shared {

// The process's request count and start time.
struct RequestStats {
  explicit RequestStats(std::shared_ptr<const Clock> c) : clock(std::move(c)), start(clock->Now()) {}
  std::shared_ptr<const Clock> clock;
  Instant start;
  std::atomic<std::int64_t> total{0};
};

server::Middleware RequestCounterMiddleware(std::shared_ptr<RequestStats> stats);
// {"totalRequests","uptime","uptimeSeconds"}, compact, with a line break.
server::HandlerFunc HandleMetrics(std::shared_ptr<RequestStats> stats);

}  // namespace pellomar::api::shared
