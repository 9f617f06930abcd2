// Steps of one analysis, shared between the analyzer's files and its tests.
// They take the sessions by reference (never copied) and each session's
// cost, worked out once per analysis.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/analytics.h"
#include "analyzer/pricing.h"
#include "parser/session.h"

namespace pellomar::analyzer::internal {

using SessionRefs = std::span<const parser::Session* const>;

std::vector<const parser::Session*> RefsOf(const std::vector<parser::Session>& sessions);

// A summary of the session priced at `cost` (its spend with its runs), its
// tokens with its runs, without a session type.
SessionSummary Summarize(const parser::Session& s, double cost);

// Sorts `list` so that its first `n` items are the first by `before`, in that
// order, and drops the rest. `before` must break ties for a stable result.
template <typename T, typename Before>
void KeepTop(std::vector<T>& list, std::size_t n, Before before) {
  const std::size_t keep = std::min(n, list.size());
  std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep), list.end(), before);
  list.resize(keep);
}

enum class SessionKind { kAgentic, kInteractive, kMixed };

// The classifier's numbers, before any indicator text is made.
struct Verdict {
  SessionKind kind = SessionKind::kInteractive;
  double confidence = 0;
  double score = 0;
  std::size_t messages = 0;
  double ratio = 0;    // assistant-to-human
  double density = 0;  // tool results per message
  std::int64_t streak = 0;
  double outputRatio = 0;
  double humanShare = 0;
};

Verdict Judge(const parser::Session& s);
SessionClassification Explain(const Verdict& v);

// Each session's cost and verdict, worked out by the caller (the analysis
// judges each session while its messages are still in cache from pricing).
AgenticSummary ComputeAgenticSummary(SessionRefs sessions, std::span<const double> costs,
                                     std::span<const Verdict> verdicts);

// The runs' own figures and each top session's share of them; the session
// costs given to the other steps include the runs, so these are priced here.
// ownCosts holds each session's cost without its runs (read only for
// sessions with runs).
std::optional<SubagentAnalytics> ComputeSubagentAnalytics(SessionRefs sessions, const CostCalculator& calc,
                                                          std::span<const double> ownCosts);

std::optional<std::vector<OperationCost>> ComputeOperationCosts(const std::vector<ToolUsage>& top, double totalCost);

// What the model advice needs of one project's sessions.
struct ProjectModels {
  std::string_view project;  // the project key
  std::int64_t sessions = 0;
  std::int64_t messages = 0;
  parser::TokenUsage usage;  // with the sessions' runs
  double cost = 0;
  // Sessions per model key, in the order the models first appear.
  std::vector<std::pair<std::string_view, std::int64_t>> models;
};

std::optional<std::vector<ModelRecommendation>> ComputeModelRecommendations(const std::vector<ProjectModels>& projects);

}  // namespace pellomar::analyzer::internal
