// The cloud face as the service serves it (the request counter, the cloud
// routes, the health route, the quick routes on the reading thread), over a
// bench's store at 127.0.0.1, for the benches that drive it over the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/cloud/team.h"
#include "api/shared/request_stats.h"
#include "common/error.h"
#include "db/db.h"
#include "server/router.h"
#include "server/server.h"

namespace pellomar::bench {

// The key the benches sign their tokens with.
inline constexpr std::string_view kBenchSecret = "a-bench-secret-of-thirty-two-bytes!!";

struct CloudFaceOptions {
  // The dummy password hash the log-in compares with; made when empty.
  std::string password_hash;
  // Without them the face serves the accounts, the sync keys and the health
  // route alone.
  bool team_routes = true;
  // The real per-account push quota; false: no limit bites. The per-address
  // limits never bite: every client of a bench is 127.0.0.1.
  bool push_quota = false;
};

struct CloudFace {
  std::shared_ptr<api::cloud::TeamHandler> team;  // null without team routes
  std::shared_ptr<api::shared::RequestStats> stats;
  std::unique_ptr<server::Router> router;
  std::unique_ptr<server::Server> server;  // last: it goes first
  std::uint16_t Port() const { return server->Port(); }
};

Result<std::unique_ptr<CloudFace>> StartCloudFace(const db::DB& store, const CloudFaceOptions& options = {});

}  // namespace pellomar::bench
