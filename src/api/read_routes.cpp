/*
 * Answers the local API's read requests from a single snapshot of the analytics store. A handler
 * over stored data starts with load, which either hands back the snapshot's parts and version or
 * has already written the 500, so the handler just returns. Answers that depend on the snapshot
 * alone then pass through ServeRead, directly or by way of servePart and serveLoaded, so the
 * document is encoded only when ReadAnswers holds no bytes for that version and key. Usage limits,
 * both forecasts and the return on spend bypass that cache and are encoded on each request.
 */
#include "api/read_routes.h"

#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include "analyzer/compare.h"
#include "analyzer/forecast.h"
#include "analyzer/roi.h"
#include "api/local_api.h"
#include "common/json_writer.h"
#include "limits/cache.h"
#include "optimizer/plans.h"

namespace pellomar::api {

// A reader lock is enough because a lookup changes nothing, not even the order of eviction. The
// returned pointer shares ownership, so the bytes outlive the lock even if Keep drops the entry
// right after. A version other than the held one is a miss in both directions: with version 2
// held, asking for 1 or 3 gives null.
std::shared_ptr<const std::string> ReadAnswers::Find(std::uint64_t version, std::string_view key) const {
  ReaderLock lock(mu_);
  if (version != version_) return nullptr;
  const auto it = answers_.find(key);
  return it == answers_.end() ? nullptr : it->second;
}

void ReadAnswers::Keep(std::uint64_t version, std::string key, std::shared_ptr<const std::string> answer) {
  WriterLock lock(mu_);
  // A slow request may finish encoding an old snapshot after a newer one was already answered. Its
  // bytes are dropped here, since keeping them would put old data under the newer version.
  if (version < version_) return;
  if (version > version_) {
    // Both containers are emptied together: order_ must list exactly the keys of answers_, or
    // eviction would erase the wrong entries.
    answers_.clear();
    order_.clear();
    version_ = version;
  }
  if (capacity_ == 0) return;
  // The key is copied here because it is moved into order_ below. Two requests that miss at the
  // same time both arrive with an answer; the second finds the key taken and returns, so the first
  // bytes stay and the key is queued once.
  if (!answers_.emplace(key, std::move(answer)).second) return;
  order_.push_back(std::move(key));
  // One key is added per call, so dropping one restores the bound. With a capacity of 2 and "a",
  // "b" held, adding "c" drops "a". The map entry goes first, since its key is read from the front
  // of the queue.
  if (order_.size() > capacity_) {
    answers_.erase(order_.front());
    order_.pop_front();
  }
}

namespace {

using Sessions = AnalyticsStore::Sessions;

// The stored data once EnsureData holds, both parts present; else the
// route's 500 answer has been written.
struct Loaded {
  std::shared_ptr<const Sessions> sessions;
  std::shared_ptr<const analyzer::Analytics> analytics;
  std::shared_ptr<const AnalyticsStore::Optimizations> optimizations;
  std::uint64_t version = 0;
};

std::optional<Loaded> load(AnalyticsStore& store, server::ResponseWriter& w, const server::ServerRequest& r,
                           std::string_view message) {
  if (auto st = store.EnsureData(r.ctx); !st) {
    WriteError(w, 500, message, &st.error());
    return std::nullopt;
  }
  // Taken once, so that the sessions, the analysis and the version under which answers are kept
  // belong together even if a refresh lands meanwhile.
  AnalyticsStore::Snapshot snap = store.Current();
  if (!snap.analytics) {
    const Error none("analytics not ready");
    WriteError(w, 500, message, &none);
    return std::nullopt;
  }
  if (!snap.sessions) snap.sessions = std::make_shared<const Sessions>();
  return Loaded{std::move(snap.sessions), std::move(snap.analytics), std::move(snap.optimizations), snap.version};
}

constexpr std::string_view kAnalyticsFailed = "failed to load analytics";
constexpr std::string_view kSessionsFailed = "failed to load sessions";

// An absent list as null, a present one as an array.
template <typename T>
void writeOptList(JsonWriter& j, const std::optional<std::vector<T>>& list) {
  if (!list) {
    j.Null();
    return;
  }
  j.BeginArray();
  for (const T& item : *list) analyzer::WriteJson(j, item);
  j.EndArray();
}

// A read route's answer over the loaded snapshot, kept under `key`: `write`
// puts the document into a writer.
template <typename Write>
void serveLoaded(ReadAnswers& cache, const Loaded& data, std::string key, server::ResponseWriter& w, Write write) {
  // The lambda may capture by reference because ServeRead calls it, if at all, before returning.
  ServeRead(cache, data.version, std::move(key), w, [&] {
    JsonWriter j;
    write(j);
    return j.Finish();
  });
}

// Routes that serve one part of the stored analytics.
template <typename Write>
void servePart(AnalyticsStore& store, ReadAnswers& cache, std::string key, server::ResponseWriter& w,
               const server::ServerRequest& r, Write write) {
  const auto data = load(store, w, r, kAnalyticsFailed);
  if (!data) return;
  // The key must be unique among all routes that share the cache: a hit is served without calling
  // `write`, so a repeated key would give one route another's document.
  serveLoaded(cache, *data, std::move(key), w, [&](JsonWriter& j) { write(j, *data->analytics); });
}

// Opens the array before looking at the list, so no summaries encode as [] and not as null.
Result<std::string> encodeSummaries(const std::vector<analyzer::SessionSummary>& summaries) {
  JsonWriter j;
  j.BeginArray();
  for (const auto& s : summaries) analyzer::WriteJson(j, s);
  j.EndArray();
  return j.Finish();
}

}  // namespace

void handleSessions(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r) {
  const auto data = load(store, w, r, kSessionsFailed);
  if (!data) return;
  std::string filter = r.Query("provider");
  // A missing filter and an explicit "all" end up under the same key, "sessions?all", and share
  // one kept answer.
  if (filter.empty()) filter = "all";
  ServeRead(cache, data->version, "sessions?" + filter, w, [&] {
    // Filtering and summarising happen inside the lambda, so a kept answer skips both and not just
    // the encoding.
    return encodeSummaries(store.Analyzer().GetAllSessionSummaries(FilterByProvider(*data->sessions, filter)));
  });
}

void handleAgenticSummary(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w,
                          server::ServerRequest& r) {
  servePart(store, cache, "agentic", w, r, [](JsonWriter& j, const analyzer::Analytics& a) {
    analyzer::WriteJson(j, a.AgenticSummary.value_or(analyzer::AgenticSummary{}));
  });
}

void handleSessionByID(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r) {
  const auto data = load(store, w, r, kSessionsFailed);
  if (!data) return;
  // The prefix keeps ids apart from route keys: a session called "costs" is kept as
  // "session/costs" and cannot answer for the costs route.
  std::string key = "session/" + std::string(r.PathValue("id"));
  // Looked up ahead of the search, so a repeated request skips FindSession. An unknown id returns
  // before serveLoaded, so a 404 is not kept and is searched for again next time.
  if (auto kept = cache.Find(data->version, key)) {
    w.WriteHeader(200);
    return w.Write(*kept);
  }
  const auto found = store.Analyzer().FindSession(*data->sessions, r.PathValue("id"));
  if (!found) return WriteError(w, 404, "session not found");
  serveLoaded(cache, *data, std::move(key), w, [&](JsonWriter& j) { analyzer::WriteJson(j, *found); });
}

void handleCosts(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r) {
  servePart(store, cache, "costs", w, r,
            [](JsonWriter& j, const analyzer::Analytics& a) { analyzer::WriteJson(j, a.CostEstimate); });
}

void handleOptimizations(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w,
                         server::ServerRequest& r) {
  const auto data = load(store, w, r, kAnalyticsFailed);
  if (!data) return;
  serveLoaded(cache, *data, "optimizations", w, [&](JsonWriter& j) {
    const auto& list = data->optimizations;
    // The store keeps "none found" as an empty list; the answer is null.
    if (!list || list->empty()) return void(j.Null());
    j.BeginArray();
    for (const auto& o : *list) optimizer::WriteJson(j, o);
    j.EndArray();
  });
}

void handleTrends(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r) {
  servePart(store, cache, "trends", w, r, [](JsonWriter& j, const analyzer::Analytics& a) {
    j.BeginObject().Key("dailyUsage");
    writeOptList(j, a.DailyUsage);
    // Always an array, whereas dailyUsage may be null through writeOptList.
    j.Key("hourly").BeginArray();
    for (std::int64_t n : a.HourlyDistribution) j.Int(n);
    j.EndArray().Key("trends");
    analyzer::WriteJson(j, a.Trends);
    j.EndObject();
  });
}

void handleTools(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r) {
  servePart(store, cache, "tools", w, r,
            [](JsonWriter& j, const analyzer::Analytics& a) { writeOptList(j, a.TopTools); });
}

void handleProjects(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r) {
  servePart(store, cache, "projects", w, r,
            [](JsonWriter& j, const analyzer::Analytics& a) { writeOptList(j, a.TopProjects); });
}

void handleProviders(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r) {
  const auto data = load(store, w, r, "failed to load providers");
  if (!data) return;
  serveLoaded(cache, *data, "providers", w, [&](JsonWriter& j) {
    // The map sorts by name, so the same sessions give the same bytes whatever their order. An
    // empty provider counts as "claude": two sessions without a name and one of "openai-codex"
    // give claude 2 and openai-codex 1.
    std::map<std::string, std::int64_t, std::less<>> counts;
    for (const auto& s : *data->sessions) ++counts[s.Provider.empty() ? "claude" : s.Provider];
    if (counts.empty()) return void(j.Null());
    j.BeginArray();
    for (const auto& [name, n] : counts) {
      const providerInfo p{name, n};
      j.BeginObject().Field("name", p.Name).Field("sessions", p.Sessions).EndObject();
    }
    j.EndArray();
  });
}

void handleComparison(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r) {
  const auto data = load(store, w, r, kAnalyticsFailed);
  if (!data) return;
  serveLoaded(cache, *data, "comparison", w, [&](JsonWriter& j) {
    const auto cmp = analyzer::CompareProviders(data->analytics.get(), *data->sessions);
    if (cmp) return analyzer::WriteJson(j, *cmp);
    // With nothing to compare, clients still get an object with its usual keys and an empty
    // provider list.
    j.BeginObject().Field("potentialSaving", 0).Key("providers").BeginArray().EndArray();
    j.Field("recommendation", "").EndObject();
  });
}

void handleUsageLimits(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r) {
  JsonWriter j;
  if (!deps.limits) {
    j.BeginArray().EndArray();
  } else {
    limits::WriteJson(j, *deps.limits->CheckAll(r.ctx));
  }
  WriteJSON(w, 200, j.Finish());
}

void handleLimitsForecast(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r) {
  JsonWriter j;
  if (deps.limits && deps.forecast) {
    limits::WriteJson(j, deps.forecast->Forecast(r.ctx, *deps.limits));
  } else {
    j.BeginObject().Field("computedAt", SystemClock().Now()).Key("providers").BeginArray().EndArray().EndObject();
  }
  WriteJSON(w, 200, j.Finish());
}

// Not kept in the cache: the budgets and the clock can change while the snapshot version stays the
// same.
void handleForecast(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r) {
  AnalyticsStore& store = *deps.store;
  const auto data = load(store, w, r, kAnalyticsFailed);
  if (!data) return;
  // A copy taken under the lock: the settings routes replace the map whole.
  std::optional<analyzer::BudgetMap> budgets;
  if (deps.config) {
    ReaderLock lock(deps.config_mu);
    budgets = deps.config->ProjectBudgets;
  }
  const SystemClock clock;
  // The pointer aims at the local copy, which lives until the handler returns. Without a config it
  // is null, which is distinct from an empty map.
  const analyzer::SpendForecaster forecaster(*store.Analyzer().CostCalc(), budgets ? &*budgets : nullptr, clock);
  JsonWriter j;
  analyzer::WriteJson(j, forecaster.Forecast(*data->analytics, *data->sessions, 0));
  WriteJSON(w, 200, j.Finish());
}

void handlePlanRecommendations(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w,
                               server::ServerRequest& r) {
  const auto data = load(store, w, r, kAnalyticsFailed);
  if (!data) return;
  serveLoaded(cache, *data, "plans/recommendations", w, [&](JsonWriter& j) {
    j.BeginArray();
    for (const auto& rec : optimizer::PlanAdvisor().AnalyzeAll(*data->sessions)) optimizer::WriteJson(j, rec);
    j.EndArray();
  });
}

void handleSubagents(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r) {
  servePart(store, cache, "subagents", w, r, [](JsonWriter& j, const analyzer::Analytics& a) {
    if (a.SubagentStats) return analyzer::WriteJson(j, *a.SubagentStats);
    j.BeginObject().Key("byType").BeginObject().EndObject().Key("topSessions").BeginArray().EndArray();
    j.Field("totalSubagentCost", 0).Field("totalSubagents", 0).EndObject();
  });
}

void handleROI(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r) {
  const auto data = load(store, w, r, kAnalyticsFailed);
  if (!data) return;
  // The set drops duplicates and sorts: sessions in /w/web, /w/app and /w/app give the two paths
  // /w/app, /w/web. Sessions without a path name no repository and are left out here, though the
  // analyser still receives them.
  std::set<std::string> paths;
  for (const auto& s : *data->sessions) {
    if (!s.ProjectPath.empty()) paths.insert(s.ProjectPath);
  }
  const std::vector<std::string> repos(paths.begin(), paths.end());
  // Derived from the request's: a client that leaves stops the git runs.
  auto [ctx, cancel] = WithTimeout(r.ctx, std::chrono::seconds(15));
  const analyzer::ROIAnalyzer roi(std::make_shared<const analyzer::CostCalculator>(analyzer::NewCostCalculator()));
  // There is no error branch: the report that comes back, also once the 15 seconds are over, goes
  // out with a 200.
  const analyzer::ROIReport report = roi.AnalyzeROI(ctx, *data->sessions, repos);
  cancel();
  JsonWriter j;
  analyzer::WriteJson(j, report);
  WriteJSON(w, 200, j.Finish());
}

}  // namespace pellomar::api
