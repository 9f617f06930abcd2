// The cloud face's wiring: the health route, the route table of accounts and
// sync keys with its middleware chain, and the start-up of the cloud mode.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/cloud/auth.h"
#include "api/cloud/middleware.h"
#include "api/cloud/sync_keys.h"
#include "api/cloud/team.h"
#include "api/shared/rate_limiter.h"
#include "api/shared/request_stats.h"
#include "common/time.h"
#include "db/db.h"
#include "server/router.h"

namespace pellomar::api::cloud {

// 200 {"status":"ok"}, or 503 when the store's ping fails; the failure's
// text goes to the log only (it names hosts and users). A store that answers
// but lacks the schema of our migrations (never migrated, or behind) is 503
// "database schema missing: <what>" until a check finds it whole; from then
// on only the ping is asked.
// Checks that come together share one ping, and the handler never blocks
// the thread that read its request: register it with HandleQuick. A check
// that comes within `fresh` of the last good ping is answered by it: a busy
// route (a load balancer's probes, many at once) pings about once per
// window, and its checks wait for none.
inline constexpr Duration kHealthFresh = std::chrono::milliseconds(1);
server::HandlerFunc HandleHealthz(const db::DB* db, Duration fresh = kHealthFresh);

// What the cloud routes need, built once.
struct CloudFace {
  const db::DB* db = nullptr;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const CloudSettings> settings;
  std::shared_ptr<shared::RateLimiterStore> limiters;
  std::shared_ptr<shared::RequestStats> stats;
  std::shared_ptr<const AuthDeps> auth;
  std::shared_ptr<SyncKeyAuth> sync_auth;
  std::shared_ptr<TeamHandler> team;
  // The store of the limits every copy shares (sign-up, log-in); none: `db`.
  const db::DB* buckets = nullptr;
};

// The root middlewares after the counter (body limit, security headers,
// CORS, global rate limit), then the sub-routers and rows in table order.
void MountCloud(server::Router& root, const CloudFace& face);

// Snapshots older than this go.
inline constexpr int kSnapshotDays = 90;
// Runs on a stop token: at the start and every `look` after, the snapshots
// older than kSnapshotDays go when the last clean-up by any copy of the
// service over the store is `every` old (DB::CleanupOldSnapshotsIfDue): one
// copy cleans, the others skip, and a fleet redeployed more often than
// `every` still cleans.
std::jthread StartSnapshotCleanup(const db::DB& db, Duration look = std::chrono::hours(1),
                                  Duration every = std::chrono::hours(24));

struct CloudStart {
  std::string database_url;
  std::string jwt_secret;
  bool migrate = false;             // PELLOMAR_MIGRATE exactly "true"
  db::MigrationSettings migration;  // what the scripts read when migrating
  db::PoolSettings pool;            // the store's pool size
  CloudSettings settings;
};

// What the cloud branch keeps running for the life of the process.
struct CloudRuntime {
  std::unique_ptr<db::DB> db;
  std::shared_ptr<TeamHandler> team;
  // The proxies in front, whose connections the server does not cap
  // (ServerOptions::uncapped_peers).
  std::vector<std::string> trusted_proxies;
  std::jthread cleanup;
  std::jthread bucket_sweep;
};

// The cloud branch of the start-up, after the counter is on the root: the
// database (migrated when asked), the handlers, the cloud's root middlewares
// and routes, the snapshot clean-up and the rate-limit buckets' sweep. Its failures are logged here under their
// own messages; the caller ends the process.
Result<std::unique_ptr<CloudRuntime>> StartCloud(server::Router& root, const CloudStart& start,
                                                 std::shared_ptr<shared::RequestStats> stats,
                                                 std::shared_ptr<shared::RateLimiterStore> limiters,
                                                 std::shared_ptr<const Clock> clock);

}  // namespace pellomar::api::cloud
