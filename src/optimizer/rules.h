// The rules behind OptimizationEngine::Generate and the helpers they share.
// Each check reads the record and appends what it yields to `out`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/analytics.h"
#include "optimizer/optimizer.h"

namespace pellomar::optimizer::internal {

using analyzer::Analytics;
using Recs = std::vector<Optimization>;
using Check = void (*)(const Analytics& a, Recs& out);

// a / b, or 0 when b is 0 or the quotient is not finite.
double ratio(double a, double b);
// A double cut toward zero into an integer, saturating at the limits (0 for nan).
std::int64_t truncSat(double v);
// A list of the record, empty when absent.
template <typename T>
const std::vector<T>& rows(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> kNone;
  return list ? *list : kNone;
}

// The projected monthly spend, the base of the usage rules' estimates.
inline double pm(const Analytics& a) { return a.CostEstimate.ProjectedMonthly; }
inline ConfigSnippet claudeMd(std::string content, std::string description) {
  return {.TargetFile = "CLAUDE.md", .Content = std::move(content), .Description = std::move(description)};
}

// A tool name equal to an ASCII name under Unicode simple case folding:
// besides the ASCII letters only U+017F (long s) and U+212A (Kelvin sign)
// fold to one.
bool equalFoldName(std::string_view s, std::string_view ascii);
// The gate and the figures of one tool's ProviderBreakdown rows.
bool hasProvider(const Analytics& a, std::string_view name);
double providerCost(const Analytics& a, std::string_view name);
std::int64_t providerSessions(const Analytics& a, std::string_view name);
// AvgCacheRead of the first accumulation point at message `index`, 0 when none.
std::int64_t cacheReadAt(const Analytics& a, std::int64_t index);
// Opus share of fresh input plus output over all models, 0 to 100.
double opusTokenPct(const Analytics& a);
// Sub-agent calls: the last "Agent"/"agent" row plus a "Task" row.
std::int64_t agentCalls(const Analytics& a);
// TopTools rows used in more than a third of the sessions with more than minCalls calls.
std::vector<const analyzer::ToolUsage*> repeatedTools(const Analytics& a, std::int64_t minCalls);
// The shared estimate of the tool rules: k x the tool's cost, over 30.
inline double toolSavings(double k, double cost) { return k * cost / 30; }

// Core usage (positions 1 to 12).
void checkContextBloat(const Analytics& a, Recs& out);
void checkModelDowngrade(const Analytics& a, Recs& out);
void checkCacheEfficiency(const Analytics& a, Recs& out);
void checkToolOveruse(const Analytics& a, Recs& out);
void checkSessionLength(const Analytics& a, Recs& out);
void checkPeakHours(const Analytics& a, Recs& out);
void checkProjectConcentration(const Analytics& a, Recs& out);
void checkDuplicateWork(const Analytics& a, Recs& out);
void checkOutputHeavy(const Analytics& a, Recs& out);
void checkTokenAccumulation(const Analytics& a, Recs& out);
void checkSessionDepthInefficiency(const Analytics& a, Recs& out);
void checkOperationCosts(const Analytics& a, Recs& out);
// Extended usage (13 to 23).
void checkMultiModelStrategy(const Analytics& a, Recs& out);
void checkPromptEfficiency(const Analytics& a, Recs& out);
void checkSessionPlanning(const Analytics& a, Recs& out);
void checkToolSelectionPatterns(const Analytics& a, Recs& out);
void checkCostPerOutcome(const Analytics& a, Recs& out);
void checkIdleSessions(const Analytics& a, Recs& out);
void checkBatchVsInteractive(const Analytics& a, Recs& out);
void checkProviderArbitrage(const Analytics& a, Recs& out);
void checkThinkingTokenAnalysis(const Analytics& a, Recs& out);
void checkContextWindowUtilization(const Analytics& a, Recs& out);
void checkErrorRetryLoops(const Analytics& a, Recs& out);
// Claude Code.
void checkClaudeEffortLevel(const Analytics& a, Recs& out);
void checkClaudeAutocompact(const Analytics& a, Recs& out);
void checkClaudeMemoryFiles(const Analytics& a, Recs& out);
void checkClaudeToolSearch(const Analytics& a, Recs& out);
void checkClaudeSubagentModel(const Analytics& a, Recs& out);
void checkClaudeSkillsWorkflow(const Analytics& a, Recs& out);
void checkClaudeSkillsContext(const Analytics& a, Recs& out);
// Cursor, GitHub Copilot, Codex CLI.
void checkCursorAutoMode(const Analytics& a, Recs& out);
void checkCursorRulesFile(const Analytics& a, Recs& out);
void checkCursorComposerMode(const Analytics& a, Recs& out);
void checkCursorContextControl(const Analytics& a, Recs& out);
void checkCopilotModelMultiplier(const Analytics& a, Recs& out);
void checkCopilotInstructions(const Analytics& a, Recs& out);
void checkCopilotAgentLimits(const Analytics& a, Recs& out);
void checkCodexModelSelection(const Analytics& a, Recs& out);
void checkCodexApprovalPolicy(const Analytics& a, Recs& out);
// Windsurf, Cline and Roo Code, aider.
void checkWindsurfModelCredits(const Analytics& a, Recs& out);
void checkWindsurfCascadeRules(const Analytics& a, Recs& out);
void checkClineMCPCost(const Analytics& a, Recs& out);
void checkClinePlanActMode(const Analytics& a, Recs& out);
void checkClineRequestLimit(const Analytics& a, Recs& out);
void checkAiderEditFormat(const Analytics& a, Recs& out);
void checkAiderCachePrompts(const Analytics& a, Recs& out);

}  // namespace pellomar::optimizer::internal
