// The local API's read routes: the analysis whole and in parts, session
// summaries, providers and their comparison, return on spend, the spend
// forecast, plan advice, usage limits and their forecast, sub-agents. Each
// reads the store's current snapshot, which a refresh replaces whole and
// never changes in place, so an answer is made of one refresh's data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/analytics_store.h"
#include "api/local_deps.h"
#include "http/request.h"

namespace pellomar::api {

// One entry of "/providers".
struct providerInfo {
  std::string Name;
  std::int64_t Sessions = 0;
};

// The encoded "/sessions" answers of the current session list, per provider
// filter that keeps something. Summaries change only at a refresh, and
// pricing and classifying every session again on each request is what the
// route would otherwise spend its time on.
class SessionsAnswers {
 public:
  // The cached answer for this list and filter, or null.
  std::shared_ptr<const std::string> Find(const AnalyticsStore::Sessions* list, const std::string& filter) const;
  // Keeps the answer; answers of an earlier list are dropped.
  void Keep(const std::shared_ptr<const AnalyticsStore::Sessions>& list, const std::string& filter,
            std::shared_ptr<const std::string> answer);

 private:
  mutable std::mutex mu_;
  // Not held: a replaced list's memory goes at once; an expired pointer
  // never matches, so a new list at the old address is not mistaken for it.
  std::weak_ptr<const AnalyticsStore::Sessions> list_;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> answers_;
};

void handleSessions(AnalyticsStore& store, SessionsAnswers& cache, http::ResponseWriter& w, http::ServerRequest& r);
void handleAgenticSummary(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleSessionByID(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleCosts(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleOptimizations(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleTrends(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleTools(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleProjects(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleProviders(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleComparison(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleUsageLimits(const LocalDeps& deps, http::ResponseWriter& w, http::ServerRequest& r);
void handleLimitsForecast(const LocalDeps& deps, http::ResponseWriter& w, http::ServerRequest& r);
void handleForecast(const LocalDeps& deps, http::ResponseWriter& w, http::ServerRequest& r);
void handlePlanRecommendations(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleSubagents(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleROI(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);

}  // namespace pellomar::api
