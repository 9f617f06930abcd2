/*
 * Builds one cloud server in this process for the benches, over a store that the caller owns. The
 * clock, settings and sign-in dependencies come first, then the team handler if asked for; all are
 * mounted on one router, and the server starts last with that router's handler. The store is kept
 * by address, so it must outlive the face. If making the hash or listening fails, the error is
 * returned and the half-built face is freed.
 */
#include "bench/cloud_face.h"

#include "api/cloud/auth.h"
#include "api/cloud/service.h"
#include "api/shared/rate_limiter.h"
#include "common/time.h"
#include "notify/webhook.h"

namespace pellomar::bench {

Result<std::unique_ptr<CloudFace>> StartCloudFace(const db::DB& store, const CloudFaceOptions& options) {
  auto face = std::make_unique<CloudFace>();
  auto clock = std::make_shared<const SystemClock>();
  auto settings = std::make_shared<api::cloud::CloudSettings>();
  settings->public_base_url = "https://pellomar.example";
  settings->global = settings->signup = settings->login = {1e9, 1e9};
  if (!options.push_quota) settings->push = {1e9, 1e9};
  auto auth = std::make_shared<api::cloud::AuthDeps>();
  auth->db = &store;
  auth->jwt_secret = std::string(kBenchSecret);
  auth->clock = clock;
  auth->dummy_password_hash = options.password_hash;
  // A caller that starts several faces can pass one hash and spare each start the making of its
  // own.
  if (auth->dummy_password_hash.empty()) {
    auto hash = api::cloud::MakeDummyPasswordHash();
    if (!hash) return Fail(hash.error());
    auth->dummy_password_hash = std::move(*hash);
  }
  if (options.team_routes) {
    // No mail sender, and webhooks only to public addresses, as the service.
    face->team = std::make_shared<api::cloud::TeamHandler>(
        api::cloud::TeamDeps{&store, clock, settings,
                             std::make_shared<const notify::TeamAlertDispatcher>(nullptr, notify::SafeWebhookClient()),
                             false, notify::SafeWebhookClient()});
  }
  face->stats = std::make_shared<api::shared::RequestStats>(clock);
  face->router = std::make_unique<server::Router>();
  server::Router& root = *face->router;
  root.Use(api::shared::RequestCounterMiddleware(face->stats));
  // With the team routes off, face->team is still null here.
  api::cloud::MountCloud(
      root, {&store, clock, settings, std::make_shared<api::shared::RateLimiterStore>(clock), face->stats, auth,
             std::make_shared<api::cloud::SyncKeyAuth>(store, clock), face->team});
  root.HandleQuick({"GET"}, "/healthz", api::cloud::HandleHealthz(&store));
  // Both options are read from the router, so this comes after the last route is registered.
  auto server = server::Server::Listen({.runs_inline = root.QuickRequests(), .own_answers = root.RootMiddlewares()},
                                       root.Handler());
  if (!server) return Fail(server.error());
  face->server = std::move(*server);
  return face;
}

}  // namespace pellomar::bench
