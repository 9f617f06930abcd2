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

std::shared_ptr<const std::string> SessionsAnswers::Find(const AnalyticsStore::Sessions* list,
                                                         const std::string& filter) const {
  std::lock_guard lock(mu_);
  const auto held = list_.lock();
  if (!held || held.get() != list) return nullptr;
  const auto it = answers_.find(filter);
  return it == answers_.end() ? nullptr : it->second;
}

void SessionsAnswers::Keep(const std::shared_ptr<const AnalyticsStore::Sessions>& list, const std::string& filter,
                           std::shared_ptr<const std::string> answer) {
  std::lock_guard lock(mu_);
  if (list_.lock() != list) {
    answers_.clear();
    list_ = list;
  }
  answers_[filter] = std::move(answer);
}

namespace {

using Sessions = AnalyticsStore::Sessions;

// The stored data once EnsureData holds, both parts present; else the
// route's 500 answer has been written.
struct Loaded {
  std::shared_ptr<const Sessions> sessions;
  std::shared_ptr<const analyzer::Analytics> analytics;
};

std::optional<Loaded> load(AnalyticsStore& store, http::ResponseWriter& w, const http::ServerRequest& r,
                           std::string_view message) {
  if (auto st = store.EnsureData(r.ctx); !st) {
    WriteError(w, 500, message, &st.error());
    return std::nullopt;
  }
  AnalyticsStore::Snapshot snap = store.Current();
  if (!snap.analytics) {
    const Error none("analytics not ready");
    WriteError(w, 500, message, &none);
    return std::nullopt;
  }
  if (!snap.sessions) snap.sessions = std::make_shared<const Sessions>();
  return Loaded{std::move(snap.sessions), std::move(snap.analytics)};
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

// Routes that serve one part of the stored analytics.
template <typename Write>
void servePart(AnalyticsStore& store, http::ResponseWriter& w, const http::ServerRequest& r, Write write) {
  const auto data = load(store, w, r, kAnalyticsFailed);
  if (!data) return;
  JsonWriter j;
  write(j, *data->analytics);
  WriteJSON(w, 200, j.Finish());
}

Result<std::string> encodeSummaries(const std::vector<analyzer::SessionSummary>& summaries) {
  JsonWriter j;
  j.BeginArray();
  for (const auto& s : summaries) analyzer::WriteJson(j, s);
  j.EndArray();
  return j.Finish();
}

}  // namespace

void handleSessions(AnalyticsStore& store, SessionsAnswers& cache, http::ResponseWriter& w, http::ServerRequest& r) {
  const auto data = load(store, w, r, kSessionsFailed);
  if (!data) return;
  std::string filter = r.Query("provider");
  if (filter.empty()) filter = "all";
  if (auto cached = cache.Find(data->sessions.get(), filter)) return WriteJSON(w, 200, std::string(*cached));
  const auto kept = FilterByProvider(*data->sessions, filter);
  auto encoded = encodeSummaries(store.Analyzer().GetAllSessionSummaries(kept));
  // Only filters that keep something are kept: they are the few provider
  // names, while a filter that keeps nothing may be any text.
  if (encoded && !kept.empty()) cache.Keep(data->sessions, filter, std::make_shared<const std::string>(*encoded));
  WriteJSON(w, 200, std::move(encoded));
}

void handleAgenticSummary(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r) {
  servePart(store, w, r, [](JsonWriter& j, const analyzer::Analytics& a) {
    analyzer::WriteJson(j, a.AgenticSummary.value_or(analyzer::AgenticSummary{}));
  });
}

void handleSessionByID(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r) {
  const auto data = load(store, w, r, kSessionsFailed);
  if (!data) return;
  const auto found = store.Analyzer().FindSession(*data->sessions, r.PathValue("id"));
  if (!found) return WriteError(w, 404, "session not found");
  JsonWriter j;
  analyzer::WriteJson(j, *found);
  WriteJSON(w, 200, j.Finish());
}

void handleCosts(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r) {
  servePart(store, w, r, [](JsonWriter& j, const analyzer::Analytics& a) { analyzer::WriteJson(j, a.CostEstimate); });
}

void handleOptimizations(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r) {
  if (!load(store, w, r, kAnalyticsFailed)) return;
  const auto list = store.OptimizationList();
  JsonWriter j;
  // The store keeps "none found" as an empty list; the answer is null.
  if (!list || list->empty()) {
    j.Null();
  } else {
    j.BeginArray();
    for (const auto& o : *list) optimizer::WriteJson(j, o);
    j.EndArray();
  }
  WriteJSON(w, 200, j.Finish());
}

void handleTrends(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r) {
  servePart(store, w, r, [](JsonWriter& j, const analyzer::Analytics& a) {
    j.BeginObject().Key("dailyUsage");
    writeOptList(j, a.DailyUsage);
    j.Key("hourly").BeginArray();
    for (std::int64_t n : a.HourlyDistribution) j.Int(n);
    j.EndArray().Key("trends");
    analyzer::WriteJson(j, a.Trends);
    j.EndObject();
  });
}

void handleTools(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r) {
  servePart(store, w, r, [](JsonWriter& j, const analyzer::Analytics& a) { writeOptList(j, a.TopTools); });
}

void handleProjects(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r) {
  servePart(store, w, r, [](JsonWriter& j, const analyzer::Analytics& a) { writeOptList(j, a.TopProjects); });
}

void handleProviders(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r) {
  const auto data = load(store, w, r, "failed to load providers");
  if (!data) return;
  std::map<std::string, std::int64_t, std::less<>> counts;
  for (const auto& s : *data->sessions) ++counts[s.Provider.empty() ? "claude" : s.Provider];
  JsonWriter j;
  if (counts.empty()) {
    j.Null();
  } else {
    j.BeginArray();
    for (const auto& [name, n] : counts) {
      const providerInfo p{name, n};
      j.BeginObject().Field("name", p.Name).Field("sessions", p.Sessions).EndObject();
    }
    j.EndArray();
  }
  WriteJSON(w, 200, j.Finish());
}

void handleComparison(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r) {
  const auto data = load(store, w, r, kAnalyticsFailed);
  if (!data) return;
  const auto cmp = analyzer::CompareProviders(data->analytics.get(), *data->sessions);
  JsonWriter j;
  if (cmp) {
    analyzer::WriteJson(j, *cmp);
  } else {
    j.BeginObject().Field("potentialSaving", 0).Key("providers").BeginArray().EndArray();
    j.Field("recommendation", "").EndObject();
  }
  WriteJSON(w, 200, j.Finish());
}

void handleUsageLimits(const LocalDeps& deps, http::ResponseWriter& w, http::ServerRequest& r) {
  JsonWriter j;
  if (!deps.limits) {
    j.BeginArray().EndArray();
  } else {
    limits::WriteJson(j, *deps.limits->CheckAll(r.ctx));
  }
  WriteJSON(w, 200, j.Finish());
}

void handleLimitsForecast(const LocalDeps& deps, http::ResponseWriter& w, http::ServerRequest& r) {
  JsonWriter j;
  if (deps.limits && deps.forecast) {
    limits::WriteJson(j, deps.forecast->Forecast(r.ctx, *deps.limits));
  } else {
    j.BeginObject().Field("computedAt", SystemClock().Now()).Key("providers").BeginArray().EndArray().EndObject();
  }
  WriteJSON(w, 200, j.Finish());
}

void handleForecast(const LocalDeps& deps, http::ResponseWriter& w, http::ServerRequest& r) {
  AnalyticsStore& store = *deps.store;
  const auto data = load(store, w, r, kAnalyticsFailed);
  if (!data) return;
  // A copy taken under the lock: the settings routes replace the map whole.
  std::optional<analyzer::BudgetMap> budgets;
  if (deps.config) {
    std::shared_lock lock(deps.config_mu);
    budgets = deps.config->ProjectBudgets;
  }
  const SystemClock clock;
  const analyzer::SpendForecaster forecaster(*store.Analyzer().CostCalc(), budgets ? &*budgets : nullptr, clock);
  JsonWriter j;
  analyzer::WriteJson(j, forecaster.Forecast(*data->sessions, 0));
  WriteJSON(w, 200, j.Finish());
}

void handlePlanRecommendations(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r) {
  const auto data = load(store, w, r, kAnalyticsFailed);
  if (!data) return;
  const auto recs = optimizer::PlanAdvisor().AnalyzeAll(*data->sessions);
  JsonWriter j;
  j.BeginArray();
  for (const auto& rec : recs) optimizer::WriteJson(j, rec);
  j.EndArray();
  WriteJSON(w, 200, j.Finish());
}

void handleSubagents(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r) {
  servePart(store, w, r, [](JsonWriter& j, const analyzer::Analytics& a) {
    if (a.SubagentStats) return analyzer::WriteJson(j, *a.SubagentStats);
    j.BeginObject().Key("byType").BeginObject().EndObject().Key("topSessions").BeginArray().EndArray();
    j.Field("totalSubagentCost", 0).Field("totalSubagents", 0).EndObject();
  });
}

void handleROI(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r) {
  const auto data = load(store, w, r, kAnalyticsFailed);
  if (!data) return;
  std::set<std::string> paths;
  for (const auto& s : *data->sessions) {
    if (!s.ProjectPath.empty()) paths.insert(s.ProjectPath);
  }
  const std::vector<std::string> repos(paths.begin(), paths.end());
  // Derived from the request's: a client that leaves stops the git runs.
  auto [ctx, cancel] = WithTimeout(r.ctx, std::chrono::seconds(15));
  const analyzer::ROIAnalyzer roi(std::make_shared<const analyzer::CostCalculator>(analyzer::NewCostCalculator()));
  const analyzer::ROIReport report = roi.AnalyzeROI(ctx, *data->sessions, repos);
  cancel();
  JsonWriter j;
  analyzer::WriteJson(j, report);
  WriteJSON(w, 200, j.Finish());
}

}  // namespace pellomar::api
