// Steps of one analysis, shared between the analyzer's files and its tests.
// They take the sessions by reference (never copied) and each session's
// cost, worked out once per analysis.
#pragma once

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

// A summary of the session priced at `cost`, without a session type.
SessionSummary Summarize(const parser::Session& s, double cost);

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

AgenticSummary ComputeAgenticSummary(SessionRefs sessions, std::span<const double> costs);

std::optional<SubagentAnalytics> ComputeSubagentAnalytics(SessionRefs sessions,
                                                          std::span<const double> costs,
                                                          const CostCalculator& calc);

std::optional<std::vector<OperationCost>> ComputeOperationCosts(const std::vector<ToolUsage>& top,
                                                                double totalCost);

// What the model advice needs of one project's sessions.
struct ProjectModels {
  std::string_view project;  // the project key
  std::int64_t sessions = 0;
  std::int64_t messages = 0;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  double cost = 0;
  // Sessions per model key, in the order the models first appear.
  std::vector<std::pair<std::string_view, std::int64_t>> models;
};

std::optional<std::vector<ModelRecommendation>> ComputeModelRecommendations(
    const std::vector<ProjectModels>& projects);

}  // namespace pellomar::analyzer::internal
