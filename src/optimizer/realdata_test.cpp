// End to end: the real Claude Code logs read, analysed and turned into
// recommendations, with every estimate recomputed from the record read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "analyzer/analyzer.h"
#include "common/testing/status.h"
#include "common/testing/temp_dir.h"
#include "optimizer/optimizer.h"
#include "parser/claude.h"

namespace pellomar::optimizer {
namespace {

namespace fs = std::filesystem;

const analyzer::ToolUsage& tool(const analyzer::Analytics& a, std::string_view name) {
  static const analyzer::ToolUsage kNone;
  for (const auto& t : *a.TopTools) {
    if (t.Name == name) return t;
  }
  return kNone;
}

TEST(RealData, ClaudeCodeRecommendations) {
  auto reader = parser::NewSessionParser(std::string(PELLOMAR_REALDATA_DIR) + "/claude-code");
  auto sessions = reader->ParseAll(Context::Background());
  ASSERT_OK(sessions);
  const analyzer::SessionAnalyzer an(std::make_shared<const analyzer::CostCalculator>());
  const analyzer::Analytics a = an.Analyze(Context::Background(), *sessions);
  ASSERT_GT(a.TotalSessions, 0);
  ASSERT_TRUE(a.ModelBreakdown.has_value() && a.TopTools.has_value() && a.ProviderBreakdown.has_value());

  const double pm = a.CostEstimate.ProjectedMonthly;
  const auto sessionsD = static_cast<double>(a.TotalSessions);
  double opusCost = 0;
  for (const auto& m : *a.ModelBreakdown) {
    if (m.Model.find("opus") != std::string::npos) opusCost += m.Cost;
  }
  double claudeCost = 0;
  for (const auto& p : *a.ProviderBreakdown) {
    if (p.Provider == "claude") claudeCost = p.Cost;
  }
  double writing = 0;
  for (const auto& op : *a.OperationCosts) {
    if (op.Category == "code-writing") writing = op.CostPct;
  }
  double deepSpend = 0;
  for (const auto& b : *a.ContextEfficiency.SessionDepthBreakdown) {
    if (b.Label == "500+ msgs") deepSpend = static_cast<double>(b.Count) * b.AvgCost;
  }
  const auto& bash = tool(a, "Bash");
  // The Bash estimate is spread over the analysed days.
  const double retry = 0.3 * static_cast<double>(bash.Count) * 2000 * 0.000003 * 30 / sessionsD *
                       static_cast<double>(bash.Sessions) /
                       static_cast<double>(std::max<std::int64_t>(a.Plan.DaysInPeriod, 1));

  std::map<std::string, double> want = {
      {"model-downgrade-01", opusCost * 0.6 / sessionsD * 30},
      {"context-bloat-01", 0.2 * pm},
      {"session-planning-01", 0.12 * pm},
      {"session-length-01", 0.1 * pm},
      {"op-writing-heavy", writing * pm / 100 * 0.2},
      {"duplicate-work-01", 0.08 * pm},
      {"tool-overuse-read", 0.05 * pm},
      {"error-retry-01", retry},
      {"session-depth-01", 0.5 * deepSpend / 30},
      {"thinking-token-01", opusCost * 0.25 / 30},
      {"claude-effort-level", 0.25 * claudeCost / 30},
      {"claude-skills-workflow", 0.18 * claudeCost / 30},
      {"claude-memory-files", 0.12 * claudeCost / 30},
  };

  // The token shares count the cache, which is most of Claude Code's input.
  const auto& u = a.TotalTokens.Usage;
  const auto out = static_cast<double>(u.OutputTokens);
  const auto fresh = static_cast<double>(u.InputTokens);
  const auto read = static_cast<double>(u.CacheReadInputTokens);
  const auto write = static_cast<double>(u.CacheCreationInputTokens);
  const double outputCostShare = 5 * out / (5 * out + fresh + 0.1 * read + 1.25 * write);
  EXPECT_LT(outputCostShare, 0.2);  // the output is a small part of this bill
  if (outputCostShare >= 2 / 2.6) want["output-heavy-01"] = 0.15 * pm;
  const auto messages = static_cast<double>(a.TotalMessages);
  if (out / messages > 3 * (fresh + read + write) / messages) want["prompt-efficiency-01"] = 0.1 * pm;
  const auto& ce = a.ContextEfficiency;
  const double waste = static_cast<double>(ce.WastedTokens) / (fresh + out + read + write) * 100;
  if (a.TotalSessions >= 5 && ce.MedianSessionTokens != 0 &&
      static_cast<double>(ce.P90SessionTokens) / static_cast<double>(ce.MedianSessionTokens) >= 3 && waste >= 5) {
    want["context-utilization-01"] = pm * waste / 100 * 0.5;
  }

  // Each response is priced at its own model, so a mixed history shows every
  // model it used; the single-model advice fires only for one.
  if (a.ModelBreakdown->size() == 1 && pm > 10) want["multi-model-01"] = 0.2 * pm;

  const auto got = OptimizationEngine().Generate(&a);
  ASSERT_TRUE(got.has_value());
  std::map<std::string, double> fired;
  for (const auto& o : *got) fired[o.ID] = o.Savings;
  ASSERT_EQ(fired.size(), want.size());
  for (const auto& [id, savings] : want) {
    ASSERT_TRUE(fired.contains(id)) << id;
    EXPECT_NEAR(fired[id], savings, 1e-9 * std::max(1.0, savings)) << id;
  }
  for (std::size_t i = 1; i < got->size(); ++i) EXPECT_GE((*got)[i - 1].Savings, (*got)[i].Savings);
  // The history's length no longer ranks the retry rule first.
  EXPECT_NE(got->front().ID, "error-retry-01");
  ASSERT_TRUE(EncodeJson(got).has_value());

  // Every auto-applyable recommendation writes into a fresh project.
  const pellomar::testing::TempDir dir("pellomar-optimizer-real");
  std::size_t applied = 0;
  for (const auto& o : *got) {
    if (!o.AutoApplyable) continue;
    auto r = ApplyOptimization(dir.Path(), "", o);
    ASSERT_OK(r);
    for (const auto& x : *r) {
      EXPECT_TRUE(x.Applied) << o.ID << ": " << x.Error;
      applied += x.Applied ? 1 : 0;
    }
  }
  EXPECT_GT(applied, 5u);
}

}  // namespace
}  // namespace pellomar::optimizer
