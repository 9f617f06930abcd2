#include "api/local_api.h"

#include <cctype>

#include "api/agents.h"
#include "api/export_routes.h"
#include "api/live_sessions.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/strings.h"

namespace pellomar::api {

void WriteJSON(http::ResponseWriter& w, int status, Result<std::string> encoded) {
  if (!encoded) return WriteError(w, 500, "failed to encode response", &encoded.error());
  w.WriteHeader(status);
  w.Write(*encoded);
  w.Write("\n");
}

void WriteError(http::ResponseWriter& w, int status, std::string_view message, const Error* cause) {
  if (cause != nullptr) log::Error(message, {{"error", *cause}});
  JsonWriter j(true);
  j.BeginObject().Field("error", message).EndObject();
  // A text field cannot fail to encode.
  const std::string body = j.Finish().value_or("{}");
  w.WriteHeader(status);
  w.Write(body);
  w.Write("\n");
}

http::Middleware JSONContentTypeMiddleware() {
  return [](http::HandlerFunc next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::ServerRequest& r) {
      w.Set("Content-Type", "application/json");
      next(w, r);
    };
  };
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;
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
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
  }
  return EqualFold(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

http::Middleware LoopbackHostMiddleware() {
  return [](http::HandlerFunc next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::ServerRequest& r) {
      if (!IsLoopbackHost(r.HeaderValue("Host"))) {
        w.Set("Content-Type", "application/json");
        return WriteError(w, 403, "invalid host");
      }
      next(w, r);
    };
  };
}

std::vector<const parser::Session*> FilterByProvider(const AnalyticsStore::Sessions& sessions,
                                                     std::string_view provider) {
  const bool all = provider.empty() || provider == "all";
  std::vector<const parser::Session*> kept;
  kept.reserve(all ? sessions.size() : 0);
  for (const auto& s : sessions) {
    const std::string_view name = s.Provider.empty() ? std::string_view("claude") : std::string_view(s.Provider);
    if (all || name == provider) kept.push_back(&s);
  }
  return kept;
}

namespace {

void handleAnalytics(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r) {
  if (auto st = store.EnsureData(r.ctx); !st) return WriteError(w, 500, "failed to load analytics", &st.error());
  const std::string provider = r.Query("provider");
  const AnalyticsStore::Snapshot snap = store.Current();
  static const AnalyticsStore::Sessions kNone;
  const auto& sessions = snap.sessions ? *snap.sessions : kNone;
  const auto kept = FilterByProvider(sessions, provider);
  // Everything kept: the stored record, not a second analysis.
  if (kept.size() == sessions.size() && snap.analytics) return WriteJSON(w, 200, analyzer::EncodeJson(*snap.analytics));
  const analyzer::Analytics filtered = store.Analyzer().Analyze(r.ctx, kept);
  WriteJSON(w, 200, analyzer::EncodeJson(filtered));
}

}  // namespace

void RegisterHandlers(http::Router& api, std::shared_ptr<AnalyticsStore> store) {
  const auto on = [store](void (*h)(AnalyticsStore&, http::ResponseWriter&, http::ServerRequest&)) {
    return [store, h](http::ResponseWriter& w, http::ServerRequest& r) { h(*store, w, r); };
  };
  api.Handle({"GET"}, "/analytics", on(handleAnalytics));                         // 1
  api.Handle({"GET"}, "/export", on(handleExport));                               // 13
  api.Handle({"GET"}, "/export/pdf", on(handleExportPDF));                        // 14
  api.Handle({"GET"}, "/snapshot", on(handleSnapshot));                           // 16
  api.Handle({"GET"}, "/agent-definitions", on(handleAgentDefinitions));          // 32
  api.Handle({"POST"}, "/agent-definitions", on(handleSaveAgentDefinition));      // 33
  api.Handle({"DELETE"}, "/agent-definitions", on(handleDeleteAgentDefinition));  // 34
  api.Handle({"GET"}, "/live-sessions", on(handleLiveSessions));                  // 35
  api.Handle({"GET"}, "/session-messages", on(handleSessionMessages));            // 36
  api.Handle({"GET"}, "/wrapped", on(handleWrapped));                             // 38
  // The other routes follow here, in table order.
}

void MountLocalAPI(http::Router& root, std::shared_ptr<AnalyticsStore> store,
                   std::shared_ptr<cloud::RequestStats> stats, LocalMount mount) {
  (void)mount;  // the local root middlewares go here when the cloud face is off
  http::Router& local = root.Sub("/api");
  local.Use(JSONContentTypeMiddleware());
  RegisterHandlers(local, std::move(store));
  local.Handle({"GET"}, "/metrics", cloud::HandleMetrics(std::move(stats)));
}

}  // namespace pellomar::api
