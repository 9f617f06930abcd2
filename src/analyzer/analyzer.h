// The analysis entry point: prices a session set and derives the Analytics
// record, the per-session summaries and the lookup of one session.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/analytics.h"
#include "analyzer/pricing.h"
#include "common/context.h"
#include "common/mutex.h"
#include "parser/session.h"

namespace pellomar::analyzer {

// Provider (reader) name to plan id; only lower-case keys take effect.
using ProviderPlanMap = std::map<std::string, std::string>;

// A plan as one tool's sessions are measured against it.
struct ResolvedPlan {
  std::string Name;
  double MonthlyCost = 0;
  friend bool operator==(const ResolvedPlan&, const ResolvedPlan&) = default;
};

// The plan one tool's sessions are measured against: a known provider plan,
// else the main plan when its name contains the tool's name (or the tool is
// "claude" or "anthropic"), else the tool's default plan, else "unknown" at 0.
ResolvedPlan ResolveProviderPlan(std::string_view provider, const PlanConfig& plan,
                                 const ProviderPlanMap* providerPlans);

// "increasing", "decreasing" or "stable": the last 7 date rows against the
// up to 7 before them.
std::string ComputeCostTrend(const std::vector<DailyUsage>& days);

class SessionAnalyzer {
 public:
  // Views of the sessions to analyse, for callers that filter a stored list
  // without copying it.
  using SessionRefs = std::span<const parser::Session* const>;

  explicit SessionAnalyzer(std::shared_ptr<const CostCalculator> calc);

  const std::shared_ptr<const CostCalculator>& CostCalc() const { return calc_; }

  // Replaces the main plan as one unit; running analyses keep the plan they
  // started with.
  void SetPlan(PlanConfig plan) EXCLUDES(mu_);
  PlanConfig Plan() const EXCLUDES(mu_);
  // Set before the analyser is shared; the map is only read afterwards.
  void SetProviderPlans(ProviderPlanMap plans) EXCLUDES(mu_);
  std::shared_ptr<const ProviderPlanMap> ProviderPlans() const EXCLUDES(mu_);

  // Never fails; writes nothing into the sessions, so several threads may
  // analyse one shared list at once. The context is not consulted: an
  // analysis always runs to its end. What each session alone yields is kept
  // until the next analysis, which takes it for the sessions that did not
  // change: after a small change the cost follows the change.
  //
  // A one-off analysis of a part of the sessions (a filtered view) passes
  // kReadOnly: it takes what is kept but leaves it for the next refresh,
  // which would otherwise work out every session the filter left out again.
  enum class Keep { kProducts, kReadOnly };
  Analytics Analyze(const Context& ctx, const std::vector<parser::Session>& sessions, Keep keep = Keep::kProducts) const
      EXCLUDES(mu_, memo_mu_);
  Analytics Analyze(const Context& ctx, SessionRefs sessions, Keep keep = Keep::kProducts) const
      EXCLUDES(mu_, memo_mu_);

  // One priced and classified summary per session, in input order.
  std::vector<SessionSummary> GetAllSessionSummaries(const std::vector<parser::Session>& sessions) const;
  std::vector<SessionSummary> GetAllSessionSummaries(SessionRefs sessions) const;

  // The first session whose id equals `id` byte for byte; no session type.
  std::optional<SessionSummary> FindSession(const std::vector<parser::Session>& sessions, std::string_view id) const;
  std::optional<SessionSummary> FindSession(SessionRefs sessions, std::string_view id) const;

 private:
  std::shared_ptr<const CostCalculator> calc_;
  mutable SharedMutex mu_;
  PlanConfig plan_ GUARDED_BY(mu_) = {"max", 100};
  std::shared_ptr<const ProviderPlanMap> provider_plans_ GUARDED_BY(mu_);  // the map itself is never changed
  // The per-session products of the last analysis to finish; analyses read
  // a snapshot and swap in their own at the end.
  struct Memo;
  mutable Mutex memo_mu_;
  mutable std::shared_ptr<const Memo> memo_ GUARDED_BY(memo_mu_);  // the memo itself is never changed
};

// The main plan starts as "max" at 100 US dollars a month, with no provider plans.
std::unique_ptr<SessionAnalyzer> NewSessionAnalyzer(std::shared_ptr<const CostCalculator> calc);

}  // namespace pellomar::analyzer
