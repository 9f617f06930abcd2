// The local dashboard's JSON API: its two answer writers, its middlewares
// and its route table, over the AnalyticsStore.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/analytics_store.h"
#include "api/local_deps.h"
#include "api/shared/request_stats.h"
#include "common/error.h"
#include "server/request.h"
#include "server/router.h"

namespace pellomar::api {

// The status, the compact document and a line break. The document is
// encoded before anything is written, so a failed encoding (a non-finite
// figure) answers 500 "failed to encode response" and never a broken 200.
void WriteJSON(server::ResponseWriter& w, int status, Result<std::string> encoded);

// {"error": message} indented by two spaces, and a line break. A cause is
// logged under the message; it never reaches the client.
void WriteError(server::ResponseWriter& w, int status, std::string_view message, const Error* cause = nullptr);

// Content-Type application/json for every route under it; a handler may
// still replace it.
server::Middleware JSONContentTypeMiddleware();

// Whether a Host header names this machine's loopback: "localhost",
// "127.0.0.1" or "[::1]" in any letter case, with or without a port.
bool IsLoopbackHost(std::string_view host);

// 403 {"error": "invalid host"} for any other Host: a page on a name that
// resolves to 127.0.0.1 is same-origin to the browser and would otherwise
// read the dashboard's answers (DNS rebinding). More than one Host header
// answers 400 {"error": "invalid host"}: which one a proxy or a library
// takes is anyone's guess.
server::Middleware LoopbackHostMiddleware();

// 403 {"error": "forbidden"} for a connection that `another_user` says
// comes from another account of this machine: the local API serves the
// files of its own user, so it serves that user alone.
server::Middleware SameUserMiddleware(std::function<bool(const server::ServerRequest&)> another_user);

// "X-Frame-Options: DENY" and "Content-Security-Policy: frame-ancestors
// 'none'" on every answer, so that no page frames the dashboard's buttons.
server::Middleware FrameDenyMiddleware();

// Whether a browser Origin is the dashboard's own page: "http://", then
// "localhost", "127.0.0.1" or "[::1]", then ":" and `port` (nothing for 80,
// as browsers write it). A page on another port of this machine is another
// site, whoever runs its server, so loopback alone is not enough.
bool IsOwnOrigin(std::string_view origin, std::uint16_t port);

// The front-end origins the local API serves besides its own: CORS_ORIGINS,
// split at ",", each element trimmed and compared exactly.
struct LocalOrigins {
  std::vector<std::string> named;
  static LocalOrigins FromList(std::string_view cors_origins);
};

// Whether the request's Origin is the page of the port it came in on (the
// bound one, whatever port the listen chose) or a named one.
bool IsAllowedOrigin(const server::ServerRequest& r, const LocalOrigins& origins);

// Whether any element of the path, split at "/" and "\", is "..".
bool PathHasParentTraversal(std::string_view path);

// Allowed origins get the CORS headers; every OPTIONS answers 204 at once.
server::Middleware CORSMiddleware(LocalOrigins origins = {});
// One "request" record (method, path, status, duration_ms, user_agent) per
// request that is not a static asset.
server::Middleware LoggingMiddleware();
// "Server-Timing: total;dur=<ms>" as the status is fixed, so that every
// answer carries it, failure answers included.
server::Middleware TimingMiddleware();
// A request from a page of an origin not allowed answers 403
// {"error": "forbidden origin"} before its handler runs, whatever its
// method: CORS only hides answers, a simple cross-site POST needs no
// preflight, and a read refused costs the page nothing it may have. No
// Origin (not a browser page, or a navigation) passes.
server::Middleware ForeignOriginMiddleware(LocalOrigins origins = {});

// GET "/health": {"status":"ok","time":<now, UTC, whole seconds>}.
void handleHealth(server::ResponseWriter& w, server::ServerRequest& r);

// The sessions whose provider name ("claude" for an empty one) equals the
// filter exactly; every session for "" and "all". Stored order kept.
std::vector<const parser::Session*> FilterByProvider(const AnalyticsStore::Sessions& sessions,
                                                     std::string_view provider);

class ReadAnswers;

// The local API's routes, relative to "/api", in table order. The read
// routes keep their encoded answers in `answers` (one of their own when null).
void RegisterHandlers(server::Router& api, std::shared_ptr<const LocalDeps> deps,
                      std::shared_ptr<ReadAnswers> answers = nullptr);

struct LocalMount {
  // With the cloud face on, its own root middlewares stand in for the local ones.
  bool cloud_face = false;
  // The read routes' kept answers, shared with CachedReads; one of their
  // own when null.
  std::shared_ptr<ReadAnswers> answers;
  // The front-end origins served besides the dashboard's own.
  LocalOrigins origins;
};

// Whether a request is a GET of a read route whose answer, for this
// request's filter and the store's current version, is kept while that data
// is fresh: serving it only copies the kept bytes through the local chain
// (no middleware of which waits), so the server may run it on the thread
// that read it (ServerOptions::runs_inline). Those bytes go with the request
// (on its context), and the route serves them as found, whatever happens to
// the data before it runs. A miss, stale data or another route goes to a
// worker. For the face mounted without the cloud one, whose chain may wait.
std::function<bool(server::ServerRequest&)> CachedReads(std::shared_ptr<const AnalyticsStore> store,
                                                        std::shared_ptr<const ReadAnswers> answers);

// The local face on the main router: its root middlewares (cloud face off),
// then the "/api" sub-router with its middlewares, every route of the table
// and GET "/metrics". The dashboard and the tests mount through this one.
// Returns the "/api" sub-router (tests add probe routes behind its chain).
server::Router& MountLocalAPI(server::Router& root, std::shared_ptr<const LocalDeps> deps,
                              std::shared_ptr<shared::RequestStats> stats, LocalMount mount = {});

}  // namespace pellomar::api
