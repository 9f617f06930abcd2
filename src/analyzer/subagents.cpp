#include <algorithm>
#include <unordered_map>

#include "analyzer/internal.h"

namespace pellomar::analyzer::internal {
namespace {

struct TypeAcc {
  SubagentTypeSummary* summary = nullptr;
  double durationSec = 0;
  // Tool counts of the type's runs, by name.
  std::map<std::string_view, std::int64_t, std::less<>> tools;
};

}  // namespace

std::optional<SubagentAnalytics> ComputeSubagentAnalytics(SessionRefs sessions, const CostCalculator& calc,
                                                          std::span<const double> ownCosts) {
  SubagentAnalytics out;
  std::map<std::string_view, TypeAcc, std::less<>> types;
  // Per session with runs: its index, the sub-agent cost and where its runs'
  // prices start in runCosts. Copies of runs are made only for the top rows.
  struct Row {
    std::size_t index;
    double subagentCost;
    std::size_t firstRun;
  };
  std::vector<Row> rows;
  std::vector<double> runCosts;

  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const parser::Session& s = *sessions[i];
    if (s.Subagents.empty()) continue;
    Row row{i, 0, runCosts.size()};
    for (const parser::SubagentInfo& run : s.Subagents) {
      const double cost = calc.CalculateSubagent(run);
      runCosts.push_back(cost);
      ++out.TotalSubagents;
      out.TotalSubagentCost += cost;

      const std::string_view type = run.AgentType.empty() ? std::string_view("unknown") : run.AgentType;
      TypeAcc& acc = types[type];
      if (acc.summary == nullptr) acc.summary = &out.ByType[std::string(type)];
      SubagentTypeSummary& t = *acc.summary;
      ++t.Count;
      t.TotalCost += cost;
      t.TotalTokens = SatAdd(t.TotalTokens, run.Usage.Total());
      acc.durationSec += static_cast<double>(run.Duration.Nanoseconds()) / 1e9;
      for (const auto& [name, n] : run.ToolCalls) acc.tools[name] += n;
      row.subagentCost += cost;
    }
    rows.push_back(row);
  }
  if (out.TotalSubagents == 0) return std::nullopt;

  for (auto& [type, acc] : types) {
    SubagentTypeSummary& t = *acc.summary;
    t.AvgCost = t.TotalCost / static_cast<double>(t.Count);
    t.AvgDuration = acc.durationSec / static_cast<double>(t.Count);
    std::vector<SubagentToolUsage> tools;
    tools.reserve(acc.tools.size());
    for (const auto& [name, n] : acc.tools) tools.push_back({std::string(name), n});
    // Most calls first; equal counts by name.
    KeepTop(tools, 10, [](const SubagentToolUsage& a, const SubagentToolUsage& b) {
      if (a.Count != b.Count) return a.Count > b.Count;
      return a.Name < b.Name;
    });
    t.TopTools = std::move(tools);
  }

  // Highest sub-agent cost first; equal costs keep input order.
  KeepTop(rows, 10, [](const Row& a, const Row& b) {
    if (a.subagentCost != b.subagentCost) return a.subagentCost > b.subagentCost;
    return a.index < b.index;
  });
  out.TopSessions.reserve(rows.size());
  for (const Row& row : rows) {
    const parser::Session& s = *sessions[row.index];
    SubagentSessionSummary& sum = out.TopSessions.emplace_back();
    sum.SessionID = s.ID;
    sum.Project = s.Project;
    sum.SubagentCost = row.subagentCost;
    // The session's own figure here: its runs are shown beside it.
    sum.MainCost = ownCosts[row.index];
    sum.TotalCost = sum.SubagentCost + sum.MainCost;
    if (sum.TotalCost > 0) sum.SubagentPct = sum.SubagentCost / sum.TotalCost * 100;
    sum.Subagents.reserve(s.Subagents.size());
    for (std::size_t r = 0; r < s.Subagents.size(); ++r) {
      // A copy: the session's own record keeps the cost it was read with.
      sum.Subagents.push_back(s.Subagents[r]);
      sum.Subagents.back().Cost = runCosts[row.firstRun + r];
    }
  }
  return out;
}

}  // namespace pellomar::analyzer::internal
