// The dashboard's one cache of the latest reading and analysis: sessions,
// analytics and recommendations, re-read when five minutes old, one refresh
// at a time, the previous results kept when a refresh fails. What the local
// face's routes need besides is in LocalDeps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "api/analytics_provider.h"
#include "common/mutex.h"
#include "common/time.h"
#include "optimizer/optimizer.h"
#include "parser/provider.h"

namespace pellomar::api {

struct StoreTimings {
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  // Data this old or older is stale.
  Duration fresh_for = std::chrono::seconds(300);
  // How long a caller waits for a refresh that another caller runs.
  Duration wait = std::chrono::seconds(30);
  // The reading's own deadline, apart from any caller's.
  Duration deadline = std::chrono::seconds(120);
  // Called when a caller starts waiting on another's refresh: the trigger
  // that lets tests order callers without sleeping.
  std::function<void()> on_join;
};

class AnalyticsStore final : public AnalyticsProvider {
 public:
  using Sessions = std::vector<parser::Session>;
  using Optimizations = std::vector<optimizer::Optimization>;

  AnalyticsStore(std::shared_ptr<const parser::SessionSource> source,
                 std::shared_ptr<analyzer::SessionAnalyzer> analyzer, StoreTimings timings = {});

  std::shared_ptr<const analyzer::Analytics> Analytics() const override;
  std::shared_ptr<const Sessions> SessionList() const;
  std::shared_ptr<const Optimizations> OptimizationList() const;
  Instant LastRefresh() const;
  // The sessions, the analytics and the recommendations of one refresh,
  // taken together, so that a handler never pairs one refresh's record with
  // another's sessions.
  struct Snapshot {
    std::shared_ptr<const Sessions> sessions;
    std::shared_ptr<const analyzer::Analytics> analytics;
    std::shared_ptr<const Optimizations> optimizations;
    // Changes whenever the results or the plan they are read with change, so
    // that an answer made from one version serves until the next.
    std::uint64_t version = 0;
  };
  Snapshot Current() const;
  // The current version while its data is there and fresh, when EnsureData
  // would return at once; nothing otherwise. Never waits on a refresh.
  std::optional<std::uint64_t> FreshVersion() const;

  // Fresh data: success at once. Else refreshes; a failure with older data
  // is logged and served, without data it is the error.
  [[nodiscard]] Status EnsureData(const Context& ctx) override;
  // The single-flight reload, whatever the data's age. A caller that finds
  // one running waits for it and gets that flight's outcome, or a time-out
  // error after the wait. The caller's context does not bound the reading.
  [[nodiscard]] Status Refresh(const Context& ctx);
  // Replaces the main plan and marks the data stale in one step; a refresh
  // that is running when it happens swaps its results in but leaves them stale.
  void SetPlan(analyzer::PlanConfig plan);

  analyzer::SessionAnalyzer& Analyzer() const { return *analyzer_; }
  const optimizer::OptimizationEngine& OptEngine() const { return opt_eng_; }

  // The store's clock, for the times answers carry.
  Instant Now() const { return timings_.clock->Now(); }

 private:
  struct Flight;
  struct Outcome {
    Status status;
    bool joined = false;  // another caller ran it
  };
  Outcome refresh();
  Status runFlight(std::uint64_t generation);

  std::shared_ptr<const parser::SessionSource> source_;
  std::shared_ptr<analyzer::SessionAnalyzer> analyzer_;
  optimizer::OptimizationEngine opt_eng_;
  StoreTimings timings_;

  // The results and their times; readers share it, a refresh's swap and a
  // plan change hold it alone.
  mutable SharedMutex mu_;
  std::shared_ptr<const Sessions> sessions_ GUARDED_BY(mu_);
  std::shared_ptr<const analyzer::Analytics> analytics_ GUARDED_BY(mu_);
  std::shared_ptr<const Optimizations> optimizations_ GUARDED_BY(mu_);
  std::uint64_t version_ GUARDED_BY(mu_) = 0;
  Instant last_refresh_ GUARDED_BY(mu_);
  std::uint64_t plan_generation_ GUARDED_BY(mu_) = 0;
  // The source's name for sessions_, and the plan generation analytics_ used.
  parser::SessionSource::Version source_version_ GUARDED_BY(mu_);
  std::uint64_t analysed_generation_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<Flight> flight_ GUARDED_BY(mu_);  // the running refresh, null when none
};

std::shared_ptr<AnalyticsStore> NewAnalyticsStore(std::shared_ptr<const parser::SessionSource> source,
                                                  std::shared_ptr<analyzer::SessionAnalyzer> analyzer,
                                                  StoreTimings timings = {});

}  // namespace pellomar::api
