// An Analytics record built from only the fields a rule reads.
#pragma once

#include <string>
#include <vector>

#include "analyzer/analytics.h"
#include "optimizer/optimizer.h"

namespace pellomar::optimizer::testing {

// Builds analytics input for the optimizer's rules and picks out the results of one rule. Calls on
// the builder chain, since each setter changes the one record it holds and returns the builder
// itself; Build then hands out a copy. Scalar setters overwrite, so the last call wins, while the
// setters that go through add append one entry per call. Pick runs a fresh engine over a finished
// record and keeps the optimizations whose ID matches. Durations are given in nanoseconds, so two
// seconds is 2 * kSecond.
inline constexpr std::int64_t kSecond = 1'000'000'000;

class AnalyticsBuilder {
 public:
  // A healthy cache unless set, so that cache-efficiency-01 stays quiet.
  AnalyticsBuilder() { a_.ContextEfficiency.AvgCacheHitRate = 0.9; }

  AnalyticsBuilder& Sessions(std::int64_t n) { return set(a_.TotalSessions, n); }
  AnalyticsBuilder& Messages(std::int64_t n) { return set(a_.TotalMessages, n); }
  AnalyticsBuilder& PM(double v) { return set(a_.CostEstimate.ProjectedMonthly, v); }
  AnalyticsBuilder& TotalUSD(double v) { return set(a_.CostEstimate.TotalUSD, v); }
  AnalyticsBuilder& Days(std::int64_t n) { return set(a_.Plan.DaysInPeriod, n); }
  AnalyticsBuilder& CacheHit(double r) { return set(a_.ContextEfficiency.AvgCacheHitRate, r); }
  // The hour is used directly as an index with no range check, so h must be a valid, non-negative
  // position in HourlyDistribution.
  AnalyticsBuilder& Hour(int h, std::int64_t n) { return set(a_.HourlyDistribution[static_cast<std::size_t>(h)], n); }
  // Fresh input and output of the whole analysis.
  AnalyticsBuilder& Tokens(std::int64_t in, std::int64_t out) {
    a_.TotalTokens.Usage.InputTokens = in;
    a_.TotalTokens.Usage.OutputTokens = out;
    return *this;
  }
  // Cache reads and writes of the whole analysis.
  AnalyticsBuilder& Cache(std::int64_t read, std::int64_t write) {
    a_.TotalTokens.Usage.CacheReadInputTokens = read;
    a_.TotalTokens.Usage.CacheCreationInputTokens = write;
    return *this;
  }
  // Entries are not merged by name: two calls with the same name give two rows in ModelBreakdown.
  // Fields not assigned here keep the defaults of ModelUsage.
  AnalyticsBuilder& Model(std::string name, std::int64_t sessions, std::int64_t in, std::int64_t out, double cost) {
    analyzer::ModelUsage m;
    m.Model = std::move(name);
    m.Sessions = sessions;
    m.Usage.InputTokens = in;
    m.Usage.OutputTokens = out;
    m.Cost = cost;
    return add(a_.ModelBreakdown, std::move(m));
  }
  AnalyticsBuilder& Tool(std::string name, std::int64_t count, std::int64_t sessions) {
    return add(a_.TopTools, analyzer::ToolUsage{.Name = std::move(name), .Count = count, .Sessions = sessions});
  }
  AnalyticsBuilder& Project(std::string name, std::int64_t sessions, std::int64_t messages, double cost) {
    return add(
        a_.TopProjects,
        analyzer::ProjectUsage{.Project = std::move(name), .Sessions = sessions, .Messages = messages, .Cost = cost});
  }
  AnalyticsBuilder& TopSession(std::string provider, std::int64_t durationNs, std::int64_t messages) {
    analyzer::SessionSummary s;
    s.Provider = std::move(provider);
    s.Duration = Duration(durationNs);
    s.Messages = messages;
    return add(a_.TopSessions, std::move(s));
  }
  AnalyticsBuilder& Provider(std::string name, std::int64_t sessions, double cost) {
    return add(a_.ProviderBreakdown,
               analyzer::ProviderUsage{.Provider = std::move(name), .Sessions = sessions, .Cost = cost});
  }
  AnalyticsBuilder& Depth(std::string label, std::int64_t count, double avgCost, std::int64_t avgTokens) {
    return add(a_.ContextEfficiency.SessionDepthBreakdown,
               analyzer::SessionDepthBucket{
                   .Label = std::move(label), .Count = count, .AvgCost = avgCost, .AvgTokens = avgTokens});
  }
  // Accumulation points at messages 1..rows (made on the first call); the
  // one at `index` holds `cacheRead`.
  AnalyticsBuilder& Accumulation(std::int64_t rows, std::int64_t index, std::int64_t cacheRead) {
    // Only the first call uses rows; later ones reuse the points already there. Accumulation(3, 2,
    // 500) followed by Accumulation(9, 3, 700) still leaves three points, with 500 at message 2
    // and 700 at message 3.
    auto& points = a_.ContextEfficiency.TokenAccumulation;
    if (!points) {
      points.emplace();
      for (std::int64_t i = 1; i <= rows; ++i) points->push_back(analyzer::TokenAccumPoint{.MessageIndex = i});
    }
    for (auto& p : *points) {
      // Matches on the 1-based message number, not the vector position, so an index outside
      // 1..rows changes nothing.
      if (p.MessageIndex == index) p.AvgCacheRead = cacheRead;
    }
    return *this;
  }
  AnalyticsBuilder& Op(std::string category, std::int64_t calls, double pct) {
    analyzer::OperationCost op;
    op.Category = std::move(category);
    op.TotalCalls = calls;
    op.CostPct = pct;
    return add(a_.OperationCosts, std::move(op));
  }
  AnalyticsBuilder& Context(std::int64_t median, std::int64_t p90, std::int64_t wasted) {
    a_.ContextEfficiency.MedianSessionTokens = median;
    a_.ContextEfficiency.P90SessionTokens = p90;
    a_.ContextEfficiency.WastedTokens = wasted;
    return *this;
  }
  AnalyticsBuilder& BloatSessions(int n) {
    // Each entry is the same placeholder, so only the number of sessions carries meaning. A
    // repeated call replaces the list, and n must not be negative because it is cast to an
    // unsigned size.
    a_.ContextEfficiency.ContextBloatSessions.assign(static_cast<std::size_t>(n), "s");
    return *this;
  }

  // Returns a copy, so the builder can be changed further and built again without affecting
  // records already handed out.
  analyzer::Analytics Build() const { return a_; }

 private:
  // The field and value types are deduced separately, so the value may convert on assignment.
  template <typename F, typename V>
  AnalyticsBuilder& set(F& field, V v) {
    field = v;
    return *this;
  }
  template <typename T>
  AnalyticsBuilder& add(std::optional<std::vector<T>>& list, T v) {
    // The list comes into being with its first entry; one that no call touches stays as Analytics
    // initialised it, which keeps an absent list distinct from an empty one.
    if (!list) list.emplace();
    list->push_back(std::move(v));
    return *this;
  }

  analyzer::Analytics a_;
};

// The entries with this id, in Generate's order.
inline std::vector<Optimization> Pick(const analyzer::Analytics& a, std::string_view id) {
  std::vector<Optimization> out;
  auto list = OptimizationEngine().Generate(&a);
  // No list from the engine and no matching ID both give an empty vector, so callers cannot tell
  // the two apart.
  if (!list) return out;
  for (auto& o : *list) {
    // Moving is fine here because the list is local and each entry is visited once; the ID is
    // compared before the move.
    if (o.ID == id) out.push_back(std::move(o));
  }
  return out;
}

}  // namespace pellomar::optimizer::testing
