// The local API's read routes: the analysis whole and in parts, session
// summaries, providers and their comparison, return on spend, the spend
// forecast, plan advice, usage limits and their forecast, sub-agents. Each
// reads the store's current snapshot, which a refresh replaces whole and
// never changes in place, so an answer is made of one refresh's data.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/analytics_store.h"
#include "api/local_api.h"
#include "api/local_deps.h"
#include "common/mutex.h"
#include "server/request.h"

namespace pellomar::api {

// One entry of "/providers".
struct providerInfo {
  std::string Name;
  std::int64_t Sessions = 0;
};

// The encoded answers (the document and its line break) of the read routes
// that depend on nothing but the store's snapshot, per route and filter,
// for one snapshot version at a time. Encoding (and for filters, analysing
// again) is what those routes would otherwise spend each request on. At
// most `capacity` answers are kept, the oldest dropped first, since a
// filter or a session id may be any text.
class ReadAnswers {
 public:
  explicit ReadAnswers(std::size_t capacity = 256) : capacity_(capacity) {}

  // The kept answer for this version and key, or null.
  std::shared_ptr<const std::string> Find(std::uint64_t version, std::string_view key) const EXCLUDES(mu_);
  // Keeps the answer; a newer version drops every older answer, an answer
  // of an older version than the kept ones is not kept.
  void Keep(std::uint64_t version, std::string key, std::shared_ptr<const std::string> answer) EXCLUDES(mu_);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>()(k); }
  };
  std::size_t capacity_;
  mutable SharedMutex mu_;
  std::uint64_t version_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, std::shared_ptr<const std::string>, KeyHash, std::equal_to<>> answers_
      GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);  // keys, oldest first
};

// The 200 answer of `key` over the snapshot of `version`: the kept bytes,
// else `encode()` (a Result<std::string>) written as WriteJSON does and,
// when it encoded, kept.
template <typename Encode>
void ServeRead(ReadAnswers& cache, std::uint64_t version, std::string key, server::ResponseWriter& w, Encode encode) {
  if (auto kept = cache.Find(version, key)) {
    w.WriteHeader(200);
    return w.WriteShared(std::move(kept));
  }
  Result<std::string> encoded = encode();
  if (!encoded) return WriteError(w, 500, "failed to encode response", &encoded.error());
  encoded->push_back('\n');
  auto answer = std::make_shared<const std::string>(std::move(*encoded));
  w.WriteHeader(200);
  w.WriteShared(answer);
  cache.Keep(version, std::move(key), std::move(answer));
}

void handleSessions(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r);
void handleAgenticSummary(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w,
                          server::ServerRequest& r);
void handleSessionByID(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r);
void handleCosts(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r);
void handleOptimizations(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w,
                         server::ServerRequest& r);
void handleTrends(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r);
void handleTools(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r);
void handleProjects(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r);
void handleProviders(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r);
void handleComparison(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r);
void handleUsageLimits(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);
void handleLimitsForecast(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);
void handleForecast(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);
void handlePlanRecommendations(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w,
                               server::ServerRequest& r);
void handleSubagents(AnalyticsStore& store, ReadAnswers& cache, server::ResponseWriter& w, server::ServerRequest& r);
void handleROI(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r);

}  // namespace pellomar::api
