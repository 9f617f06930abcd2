/*
 * Assembles the local JSON API: the reply helpers, the middleware around the handlers, the route
 * table and a short cut for answers already encoded. MountLocalAPI stacks the middleware on the
 * root and on the "/api" sub-router, then has RegisterHandlers bind the routes to the shared
 * dependencies and to one answer cache. CachedReads looks a request up before it is run and leaves
 * a found answer on its context, where the route's wrapper picks it up. That works only if it is
 * given the same cache object and builds the same keys as the handlers.
 */
#include "api/local_api.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include <fmt/printf.h>

#include "api/agents.h"
#include "api/export_routes.h"
#include "api/live_sessions.h"
#include "api/read_routes.h"
#include "api/settings_routes.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/time.h"

namespace pellomar::api {

// Takes the finished encoding, not a value to encode, so a failure is known before the status goes
// out and can still become a 500.
void WriteJSON(server::ResponseWriter& w, int status, Result<std::string> encoded) {
  if (!encoded) return WriteError(w, 500, "failed to encode response", &encoded.error());
  w.WriteHeader(status);
  w.Write(*encoded);
  w.Write("\n");
}

// The cause goes to the log only; the client sees just the message. With a null cause nothing is
// logged. The content type is not set here, so a caller running outside the JSON middleware has to
// set it first.
void WriteError(server::ResponseWriter& w, int status, std::string_view message, const Error* cause) {
  if (cause != nullptr) log::Error(message, {{"error", *cause}});
  JsonWriter j(true);
  j.BeginObject().Field("error", message).EndObject();
  // A text field cannot fail to encode.
  const std::string body = j.Finish().value_or("{}");
  w.WriteHeader(status);
  w.Write(body);
  w.Write("\n");
}

// Sets the type before the handler runs, since headers must be in place when the status is
// written. A handler that answers with something other than JSON has to set its own.
server::Middleware JSONContentTypeMiddleware() {
  return [](server::HandlerFunc next) {
    return [next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      w.Set("Content-Type", "application/json");
      next(w, r);
    };
  };
}

// Splits the host into name and optional port, then accepts three names. "localhost:8080" gives
// "localhost" and ":8080"; "[::1]:8080" gives "[::1]" and ":8080". An empty host or a bare "::1"
// is refused: the latter is cut at its first colon, which leaves an empty name.
bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;
  // Brackets come first because an IPv6 address contains colons itself, and the search for a port
  // would cut it apart. The name keeps its brackets for the comparison at the end.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    rest = host.substr(colon);
  }
  if (!rest.empty()) {
    // Only a port may follow the name.
    if (rest.size() < 2 || rest[0] != ':') return false;
    for (char c : rest.substr(1)) {
      // The cast matters: isdigit is undefined for a negative char, which any byte above 127 can
      // be.
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
  }
  // Only "localhost" can differ in case. The name is compared whole, so "127.0.0.1.example" does
  // not pass.
  return EqualFold(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

server::Middleware LoopbackHostMiddleware() {
  return [](server::HandlerFunc next) {
    return [next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      // Counted by hand because HeaderValue yields a single value and would hide a second Host
      // header. With none at all the count passes and the name check below decides.
      const auto hosts = std::count_if(r.headers.begin(), r.headers.end(),
                                       [](const http::Header& h) { return EqualFold(h.name, "Host"); });
      if (hosts > 1) {
        // The refusal ends the chain here, so nothing further in can set the type.
        w.Set("Content-Type", "application/json");
        return WriteError(w, 400, "invalid host");
      }
      if (!IsLoopbackHost(r.HeaderValue("Host"))) {
        w.Set("Content-Type", "application/json");
        return WriteError(w, 403, "invalid host");
      }
      next(w, r);
    };
  };
}

// Refuses with 403 when the predicate says the request comes from another user. The predicate is
// copied into each wrapped handler, as one middleware may wrap several, and it must not be empty:
// calling an empty std::function throws.
server::Middleware SameUserMiddleware(std::function<bool(const server::ServerRequest&)> another_user) {
  return [another_user = std::move(another_user)](server::HandlerFunc next) {
    return [another_user, next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      if (another_user(r)) {
        w.Set("Content-Type", "application/json");
        return WriteError(w, 403, "forbidden");
      }
      next(w, r);
    };
  };
}

server::Middleware FrameDenyMiddleware() {
  return [](server::HandlerFunc next) {
    return [next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      const auto deny = [](server::ResponseWriter& out) {
        out.Set("X-Frame-Options", "DENY");
        out.Set("Content-Security-Policy", "frame-ancestors 'none'");
      };
      // As the status is fixed, so that an answer a handler reset still carries them.
      w.BeforeStatus(deny);
      next(w, r);
      // A handler that returned without writing has not fixed the status, so the hook has not run
      // and the headers are added here.
      if (!w.Written()) deny(w);
    };
  };
}

bool IsOwnOrigin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  origin.remove_prefix(kScheme.size());
  std::string_view rest;
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (origin.starts_with(host)) {
      rest = origin.substr(host.size());
      // Browsers leave the default port out of an http origin, so on port 80 the bare host counts
      // as well; ":80" written out is accepted by the next line.
      if (port == 80 && rest.empty()) return true;
      return rest.size() > 1 && rest[0] == ':' && rest.substr(1) == std::to_string(port);
    }
  }
  return false;
}

// Spaces around entries are trimmed and empty entries dropped, so "a, ,b" gives two origins and an
// empty list none. Entries are later compared letter by letter: "*" is no wildcard, and a trailing
// slash keeps an entry from matching a browser's origin.
LocalOrigins LocalOrigins::FromList(std::string_view cors_origins) {
  LocalOrigins o;
  for (std::string_view e : Split(cors_origins, ",")) {
    e = TrimSpace(e);
    if (!e.empty()) o.named.emplace_back(e);
  }
  return o;
}

// A request without an Origin is not "allowed" here, so a caller that wants to admit such requests
// has to test for that itself, as ForeignOriginMiddleware does. With a local port of 0 there is
// nothing to compare against, and only the named origins count.
bool IsAllowedOrigin(const server::ServerRequest& r, const LocalOrigins& origins) {
  const std::string_view origin = r.HeaderValue("Origin");
  if (origin.empty()) return false;
  if (r.local_port != 0 && IsOwnOrigin(origin, r.local_port)) return true;
  return std::find(origins.named.begin(), origins.named.end(), origin) != origins.named.end();
}

// Backslashes count as separators, so "a\..\b" is found. Whole segments are compared, which leaves
// a name such as "..b" alone. The text is taken as given, without percent-decoding.
bool PathHasParentTraversal(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const auto parts = Split(slashed, "/");
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

server::Middleware CORSMiddleware(LocalOrigins origins) {
  return [origins = std::move(origins)](server::HandlerFunc next) {
    return [origins, next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      if (IsAllowedOrigin(r, origins)) {
        // The one origin is echoed instead of "*", so the answer differs by requester; Vary tells
        // caches not to hand it to another origin.
        w.Set("Access-Control-Allow-Origin", r.HeaderValue("Origin"));
        w.Set("Vary", "Origin");
        w.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        w.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
      }
      // Preflights end here and never reach a handler. An origin that is not allowed gets the same
      // 204 but without the headers above, and the browser then blocks the real request.
      if (r.method == "OPTIONS") return w.WriteHeader(204);
      next(w, r);
    };
  };
}

namespace {

bool isStaticAsset(std::string_view path) {
  return path.starts_with("/static/") || path.ends_with(".svg") || path.ends_with(".png") || path.ends_with(".css") ||
         path.ends_with(".js");
}

}  // namespace

// Writes the entry after the handler returns, when status and duration are known. The steady clock
// keeps the duration right even if the system time is changed meanwhile. Static assets are served
// but not logged.
server::Middleware LoggingMiddleware() {
  return [](server::HandlerFunc next) {
    return [next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      const auto start = std::chrono::steady_clock::now();
      next(w, r);
      if (isStaticAsset(r.path)) return;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      log::Info("request", {{"method", r.method},
                            {"path", r.path},
                            {"status", std::int64_t{w.Status()}},
                            {"duration_ms", std::int64_t{ms.count()}},
                            {"user_agent", std::string(r.HeaderValue("User-Agent"))}});
    };
  };
}

// The header has to be set before the status goes out, so the figure covers the time up to that
// moment and not the writing of the body.
server::Middleware TimingMiddleware() {
  return [](server::HandlerFunc next) {
    return [next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      const auto stamp = [start = std::chrono::steady_clock::now()](server::ResponseWriter& out) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        // Server-Timing durations are in milliseconds: 1234 microseconds become "total;dur=1.2".
        out.Set("Server-Timing", fmt::sprintf("total;dur=%.1f", static_cast<double>(us.count()) / 1000.0));
      };
      w.BeforeStatus(stamp);
      next(w, r);
      // Covers a handler that wrote nothing, for which the hook has not fired.
      if (!w.Written()) stamp(w);
    };
  };
}

// Refuses a foreign page before the handler runs. CORS headers alone only keep the page from
// reading the answer; a POST would still take effect. Requests without an Origin pass, as
// command-line clients send none. The refusal relies on the JSON middleware having set the content
// type.
server::Middleware ForeignOriginMiddleware(LocalOrigins origins) {
  return [origins = std::move(origins)](server::HandlerFunc next) {
    return [origins, next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      if (!r.HeaderValue("Origin").empty() && !IsAllowedOrigin(r, origins)) {
        return WriteError(w, 403, "forbidden origin");
      }
      next(w, r);
    };
  };
}

void handleHealth(server::ResponseWriter& w, server::ServerRequest&) {
  // Rebuilt from whole seconds so that the time carries no fraction. Nothing here touches the
  // store, so the route answers even while the data cannot be loaded.
  const Instant now = SystemClock().Now().UTC();
  JsonWriter j;
  j.BeginObject().Field("status", "ok").Field("time", Instant::FromUnix(now.Unix(), 0, 0)).EndObject();
  WriteJSON(w, 200, j.Finish());
}

// The result points into `sessions`, which must outlive it and stay unchanged, and keeps its
// order. An empty provider or "all" keeps everything; an unknown one gives an empty list.
std::vector<const parser::Session*> FilterByProvider(const AnalyticsStore::Sessions& sessions,
                                                     std::string_view provider) {
  const bool all = provider.empty() || provider == "all";
  std::vector<const parser::Session*> kept;
  // Room is reserved only when the final size is known in advance.
  kept.reserve(all ? sessions.size() : 0);
  for (const auto& s : sessions) {
    // Sessions that name no provider count as "claude", so a filter for "claude" finds them too.
    const std::string_view name = s.Provider.empty() ? std::string_view("claude") : std::string_view(s.Provider);
    if (all || name == provider) kept.push_back(&s);
  }
  return kept;
}

namespace {

// The kept answer CachedReads found for a request it runs inline, left on
// the request's context for the route's handler.
struct KeptRead {
  std::shared_ptr<const std::string> answer;
};

void handleAnalytics(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r) {
  // Loading comes before the snapshot is taken, which then supplies version, sessions and
  // analytics together. Asking the store for each separately could mix two states under one cache
  // key.
  if (auto st = store.EnsureData(r.ctx); !st) return WriteError(w, 500, "failed to load analytics", &st.error());
  std::string provider = r.Query("provider");
  const AnalyticsStore::Snapshot snap = store.Current();
  ServeRead(cache, snap.version, "analytics?" + provider, w, [&] {
    // Stands in when the snapshot has no sessions. It is static so that the reference bound to it
    // stays valid.
    static const AnalyticsStore::Sessions kNone;
    const auto& sessions = snap.sessions ? *snap.sessions : kNone;
    const auto kept = FilterByProvider(sessions, provider);
    // Everything kept: the stored record, not a second analysis.
    if (kept.size() == sessions.size() && snap.analytics) return analyzer::EncodeJson(*snap.analytics);
    return analyzer::EncodeJson(store.Analyzer().Analyze(r.ctx, kept, analyzer::SessionAnalyzer::Keep::kReadOnly));
  });
}

}  // namespace

// The handlers hold shared pointers to the dependencies, store and cache, so these live as long as
// the routes. If no cache is passed, one is made here that no one outside can look into, so
// CachedReads cannot find its answers.
void RegisterHandlers(server::Router& api, std::shared_ptr<const LocalDeps> deps,
                      std::shared_ptr<ReadAnswers> answers) {
  const std::shared_ptr<AnalyticsStore> store = deps->store;
  // A row's handler takes the cache alone or the face's whole record.
  const auto on = [deps](auto h) {
    return [deps, h](server::ResponseWriter& w, server::ServerRequest& r) {
      // Decided at compile time from the handler's signature. The branch not taken is discarded,
      // which is needed because a handler of one form cannot be called with the other's arguments.
      if constexpr (std::is_invocable_v<decltype(h), const LocalDeps&, server::ResponseWriter&,
                                        server::ServerRequest&>) {
        h(*deps, w, r);
      } else {
        h(*deps->store, w, r);
      }
    };
  };
  // The routes whose answers depend on the store's snapshot alone share one
  // cache of encoded answers.
  if (!answers) answers = std::make_shared<ReadAnswers>();
  const auto read =
      [store, answers](void (*h)(AnalyticsStore&, ReadAnswers&, server::ResponseWriter&, server::ServerRequest&)) {
        return [store, answers, h](server::ResponseWriter& w, server::ServerRequest& r) {
          // Found by CachedReads on the I/O thread that runs us: those bytes,
          // whatever the data's age by now, so that this thread never refreshes.
          if (const auto kept = r.ctx.Value<KeptRead>()) {
            w.WriteHeader(200);
            return w.WriteShared(kept->answer);
          }
          // Nothing was found beforehand, so the handler runs in full and may have to load data.
          h(*store, *answers, w, r);
        };
      };
  // Paths are relative to the router passed in; mounted under "/api", this one answers at
  // "/api/analytics". A route wrapped in `read` gains the short cut only if readKey also knows its
  // key.
  api.Handle({"GET"}, "/analytics", read(handleAnalytics));                        // 1
  api.Handle({"GET"}, "/sessions", read(handleSessions));                          // 2
  // This path would also fit the pattern of the next route; readKey settles it the same way by
  // trying fixed names before ids.
  api.Handle({"GET"}, "/sessions/agentic", read(handleAgenticSummary));            // 3
  api.Handle({"GET"}, "/sessions/{id}", read(handleSessionByID));                  // 4
  api.Handle({"GET"}, "/costs", read(handleCosts));                                // 5
  api.Handle({"GET"}, "/optimizations", read(handleOptimizations));                // 6
  api.Handle({"GET"}, "/trends", read(handleTrends));                              // 7
  api.Handle({"GET"}, "/tools", read(handleTools));                                // 8
  api.Handle({"GET"}, "/projects", read(handleProjects));                          // 9
  api.Handle({"GET"}, "/providers", read(handleProviders));                        // 10
  // Registered bare, since it needs neither the store nor the dependencies.
  api.Handle({"GET"}, "/health", handleHealth);                                    // 11
  api.Handle({"GET"}, "/config", on(handleConfig));                                // 12
  api.Handle({"GET"}, "/export", on(handleExport));                                // 13
  api.Handle({"GET"}, "/export/pdf", on(handleExportPDF));                         // 14
  api.Handle({"POST"}, "/refresh", on(handleRefresh));                             // 15
  api.Handle({"GET"}, "/snapshot", on(handleSnapshot));                            // 16
  api.Handle({"GET"}, "/plan", on(handleGetPlan));                                 // 17
  api.Handle({"POST"}, "/plan", on(handleSetPlan));                                // 18
  api.Handle({"GET"}, "/comparison", read(handleComparison));                      // 19
  api.Handle({"POST"}, "/optimizations/apply", on(handleAutoApply));               // 20
  api.Handle({"GET"}, "/budgets", on(handleGetBudgets));                           // 21
  api.Handle({"POST"}, "/budgets", on(handleSetBudgets));                          // 22
  api.Handle({"DELETE"}, "/budgets", on(handleDeleteBudget));                      // 23
  api.Handle({"GET"}, "/notifications/config", on(handleGetNotificationConfig));   // 24
  api.Handle({"POST"}, "/notifications/config", on(handleSetNotificationConfig));  // 25
  api.Handle({"POST"}, "/notifications/test", on(handleTestNotification));         // 26
  api.Handle({"GET"}, "/usage-limits", on(handleUsageLimits));                     // 27
  api.Handle({"GET"}, "/limits/forecast", on(handleLimitsForecast));               // 28
  api.Handle({"GET"}, "/forecast", on(handleForecast));                            // 29
  api.Handle({"GET"}, "/plans/recommendations", read(handlePlanRecommendations));  // 30
  api.Handle({"GET"}, "/subagents", read(handleSubagents));                        // 31
  api.Handle({"GET"}, "/agent-definitions", on(handleAgentDefinitions));           // 32
  api.Handle({"POST"}, "/agent-definitions", on(handleSaveAgentDefinition));       // 33
  api.Handle({"DELETE"}, "/agent-definitions", on(handleDeleteAgentDefinition));   // 34
  // Goes through `on` because the answer follows the transcripts on disk, which change without a
  // new snapshot version.
  api.Handle({"GET"}, "/live-sessions", on(handleLiveSessions));                   // 35
  api.Handle({"GET"}, "/session-messages", on(handleSessionMessages));             // 36
  api.Handle({"GET"}, "/roi", on(handleROI));                                      // 37
  api.Handle({"GET"}, "/wrapped", on(handleWrapped));                              // 38
}

namespace {

// The kept answer's key of each read route, as its handler names it, by the
// path the router matches it at; nothing for a path that needs decoding.
std::optional<std::string> readKey(const server::ServerRequest& r) {
  constexpr std::string_view kApi = "/api/";
  if (!r.path.starts_with(kApi)) return std::nullopt;
  const std::string_view route = std::string_view(r.path).substr(kApi.size());
  // Each of these keys ignores the query string. If one of the handlers starts to depend on a
  // parameter, that parameter has to enter the key here and in the handler, or one request would
  // receive another's answer.
  static const std::unordered_map<std::string_view, std::string_view> kFixed = {
      {"sessions/agentic", "agentic"},
      {"costs", "costs"},
      {"optimizations", "optimizations"},
      {"trends", "trends"},
      {"tools", "tools"},
      {"projects", "projects"},
      {"providers", "providers"},
      {"comparison", "comparison"},
      {"plans/recommendations", "plans/recommendations"},
      {"subagents", "subagents"},
  };
  if (const auto it = kFixed.find(route); it != kFixed.end()) return std::string(it->second);
  // The provider is used as given, so a missing one and "all" have separate keys, unlike the
  // sessions route below, which folds both into "sessions?all".
  if (route == "analytics") return "analytics?" + r.Query("provider");
  if (route == "sessions") {
    std::string filter = r.Query("provider");
    return "sessions?" + (filter.empty() ? std::string("all") : filter);
  }
  // "sessions/{id}": an id that decodes to itself.
  constexpr std::string_view kSession = "sessions/";
  if (route.starts_with(kSession)) {
    const std::string_view id = route.substr(kSession.size());
    // "sessions/abc" gives "session/abc". An id with a slash is not a single segment, and one with
    // a percent sign would have to be decoded first; both take the ordinary way through the
    // handler.
    if (!id.empty() && id.find_first_of("/%") == std::string_view::npos) return "session/" + std::string(id);
  }
  return std::nullopt;
}

}  // namespace

// True means the answer is at hand and the request can run on the I/O thread without waiting. Any
// doubt gives false, which costs only the short cut. The tests on the request's text come first,
// before the store and the cache are asked.
std::function<bool(server::ServerRequest&)> CachedReads(std::shared_ptr<const AnalyticsStore> store,
                                                        std::shared_ptr<const ReadAnswers> answers) {
  return [store = std::move(store), answers = std::move(answers)](server::ServerRequest& r) {
    if (r.method != "GET") return false;
    const auto key = readKey(r);
    if (!key) return false;
    // No version means the data is not fresh and the handler has to see to it.
    const auto version = store->FreshVersion();
    if (!version) return false;
    // The version is part of the lookup, so an answer encoded from an earlier snapshot is not
    // taken for a current one.
    auto answer = answers->Find(*version, *key);
    if (answer == nullptr) return false;
    // The handler serves these bytes even should the data turn stale or the
    // answer be dropped before it runs: it never refreshes or encodes here.
    r.ctx = WithValue(r.ctx, std::make_shared<const KeptRead>(KeptRead{std::move(answer)}));
    return true;
  };
}

server::Router& MountLocalAPI(server::Router& root, std::shared_ptr<const LocalDeps> deps,
                              std::shared_ptr<shared::RequestStats> stats, LocalMount mount) {
  if (!mount.cloud_face) {
    // The cloud face's security headers stand in for these when it is on.
    root.Use(FrameDenyMiddleware());
    // Takes a copy of the origins, because the check on the sub-router below needs them as well
    // and moves them away.
    root.Use(CORSMiddleware(mount.origins));
    root.Use(LoggingMiddleware());
    root.Use(TimingMiddleware());
  }
  server::Router& local = root.Sub("/api");
  // Stands before the origin check so that its 403, which sets no type of its own, goes out as
  // JSON.
  local.Use(JSONContentTypeMiddleware());
  // On the sub-router, so that dev mode's cloud chain (whose CORS admits
  // localhost on any port) cannot bypass it.
  local.Use(ForeignOriginMiddleware(std::move(mount.origins)));
  // The cache in `mount` has to be the one CachedReads was given; a null one makes
  // RegisterHandlers create its own.
  RegisterHandlers(local, std::move(deps), std::move(mount.answers));
  // Added apart from the table because it needs the request counters, which the dependencies do
  // not supply here. It still sits behind both middlewares of the sub-router.
  local.Handle({"GET"}, "/metrics", shared::HandleMetrics(std::move(stats)));
  return local;
}

}  // namespace pellomar::api
