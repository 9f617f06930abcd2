/*
 * Splits a session set's tool calls into cost categories and suggests cheaper models per project.
 * The two entry points share no state: ComputeOperationCosts maps each tool name to a category,
 * sums the calls and turns weighted counts into percentages, while ComputeModelRecommendations
 * tests each project's per-session averages against fixed limits. Both return nullopt rather than
 * an empty list, and both end in a stable sort, so ties keep a known order.
 */
#include <algorithm>
#include <array>
#include <unordered_map>

#include "analyzer/internal.h"
#include "common/strings.h"

namespace pellomar::analyzer::internal {
namespace {

// Categories in a fixed order; the index also breaks ties between shares.
struct Category {
  std::string_view name;
  // Relative cost of one call. Only the ratio between weights matters, because CostPct divides by
  // the weighted sum; doubling every weight changes nothing.
  double weight;
  std::string_view description;
  std::string_view howCharged;
};

// Rows are addressed by the enum below, so a row and its enumerator must be added or moved
// together. The array's size also sets the number of accumulators.
constexpr std::array<Category, 7> kCategories = {{
    {"code-reading", 3,
     "Reading files into context. Each Read sends the full file content as input tokens. Repeated "
     "reads of the same file re-send all content.",
     "Input tokens: the entire file content is sent each time. With caching, re-reads cost 10x less "
     "(cache read rate). Without caching, every read costs full input price. For Opus at $5/MTok "
     "input, a 10K-token file costs $0.05 per read."},
    {"code-writing", 5,
     "Editing and creating files. Each edit generates output tokens for the new content plus input "
     "tokens for the surrounding context.",
     "Output tokens (the edit content) + input tokens (file context). Output is 3-5x more expensive "
     "than input. A 500-token edit on Opus costs ~$0.0125 in output alone. Multi-file edits "
     "multiply this."},
    {"search", 1.5,
     "Searching the codebase via grep, glob, or LSP. Each search result expands the context window "
     "with matching content.",
     "Input tokens for query + output tokens for results. Broad searches that return many results "
     "inflate context significantly. Each result line stays in context for subsequent messages."},
    {"execution", 2, "Running shell commands and scripts. Command output is added to context as input tokens.",
     "Input tokens for the command + output tokens for the response. Large command outputs (build "
     "logs, test results) can add thousands of tokens. Streaming or verbose outputs are especially "
     "costly."},
    {"thinking", 4,
     "Agent orchestration, sub-agents, planning, and user interaction. Includes internal reasoning "
     "overhead.",
     "Both input and output tokens. Sub-agents create independent context windows that don't share "
     "caching. Each agent call is essentially a new conversation with full context rebuild."},
    {"external", 3,
     "Web searches, API calls, and MCP tool invocations. External data is fetched and injected into "
     "context.",
     "Input tokens for the fetched content + output tokens for processing. Web pages can be 10-50K "
     "tokens each. MCP tool calls vary by the data returned."},
    {"other", 1, "Uncategorized tool calls and internal operations.",
     "Standard input/output token pricing based on the model in use."},
}};

// Unscoped, so that an enumerator converts to an index into kCategories without a cast.
enum : std::size_t { kReading, kWriting, kSearch, kExecution, kThinking, kExternal, kOther };

const std::unordered_map<std::string_view, std::size_t>& toolCategories() {
  // Built once, on the first call. The keys are views of string literals, which live as long as
  // the program. Lookup is exact and case-sensitive: "Read" is found, "read" is not.
  static const std::unordered_map<std::string_view, std::size_t> kTable = {
      {"Read", kReading},
      {"View", kReading},
      {"cat", kReading},
      {"ReadFile", kReading},
      {"read_file", kReading},
      {"Edit", kWriting},
      {"Write", kWriting},
      {"MultiEdit", kWriting},
      {"CreateFile", kWriting},
      {"create_file", kWriting},
      {"InsertCode", kWriting},
      {"ReplaceCode", kWriting},
      {"NotebookEdit", kWriting},
      {"Grep", kSearch},
      {"Glob", kSearch},
      {"Search", kSearch},
      {"LSP", kSearch},
      {"FindReferences", kSearch},
      {"GoToDefinition", kSearch},
      {"ListFiles", kSearch},
      {"list_directory", kSearch},
      {"ToolSearch", kSearch},
      {"Bash", kExecution},
      {"RunCommand", kExecution},
      {"Terminal", kExecution},
      {"Execute", kExecution},
      {"Shell", kExecution},
      {"Agent", kThinking},
      {"TodoWrite", kThinking},
      {"TodoRead", kThinking},
      {"AskFollowup", kThinking},
      {"AskUserQuestion", kThinking},
      {"Skill", kThinking},
      {"SendMessage", kThinking},
      {"WebSearch", kExternal},
      {"WebFetch", kExternal},
      {"mcp__", kExternal},
  };
  return kTable;
}

// The exact table goes first, then the prefix rule, then the catch-all. "mcp__github__search" is
// not a key but has the prefix, so it is external; "mcp_x_search" has one underscore too few and
// ends in other.
std::size_t categoryOf(std::string_view tool) {
  const auto& table = toolCategories();
  if (auto it = table.find(tool); it != table.end()) return it->second;
  if (tool.size() > 5 && HasPrefix(tool, "mcp__")) return kExternal;
  return kOther;
}

// Compares whole ids, so another Opus id gets the Opus advice only once it is listed here.
bool isOpus(std::string_view m) { return m == "claude-opus-4-6" || m == "claude-opus-4-5" || m == "claude-opus-4-1"; }

}  // namespace

// totalCost only decides whether there is a result; the shares come from call counts and weights.
// Ten Read and ten Edit calls give 10*3 + 10*5 = 80, so reading gets 30/80 = 37.5% of the cost and
// writing 62.5%.
std::optional<std::vector<OperationCost>> ComputeOperationCosts(const std::vector<ToolUsage>& top, double totalCost) {
  if (totalCost == 0 || top.empty()) return std::nullopt;

  struct Acc {
    // Set even by a tool with zero calls: its category still gets a row, with shares of 0, as long
    // as another category has calls.
    bool present = false;
    std::vector<std::string> tools;
    std::int64_t calls = 0;
  };
  std::array<Acc, kCategories.size()> acc;
  std::int64_t callSum = 0;
  for (const ToolUsage& t : top) {
    Acc& a = acc[categoryOf(t.Name)];
    a.present = true;
    // Names are unique in the tool list, so the list is the category's set.
    a.tools.push_back(t.Name);
    a.calls += t.Count;
    callSum += t.Count;
  }
  // The denominator for every CostPct, so it must be complete before the first row is made.
  double weighted = 0;
  for (std::size_t c = 0; c < acc.size(); ++c) {
    if (acc[c].present) weighted += static_cast<double>(acc[c].calls) * kCategories[c].weight;
  }
  // Without calls there is no share to give; never divide by zero.
  if (!(weighted > 0) || callSum <= 0) return std::nullopt;

  std::vector<OperationCost> out;
  for (std::size_t c = 0; c < acc.size(); ++c) {
    if (!acc[c].present) continue;
    const Category& cat = kCategories[c];
    OperationCost& o = out.emplace_back();
    o.Category = cat.name;
    o.Description = cat.description;
    // Moving empties only the tools list; the call count is still read below.
    o.Tools = std::move(acc[c].tools);
    o.TotalCalls = acc[c].calls;
    o.CostPct = cat.weight * static_cast<double>(acc[c].calls) / weighted * 100;
    // This is the category's share of all calls, unweighted; no token counts enter it.
    o.TokenPct = static_cast<double>(acc[c].calls) / static_cast<double>(callSum) * 100;
    o.HowCharged = cat.howCharged;
  }
  // Equal shares keep the categories' fixed order.
  std::stable_sort(out.begin(), out.end(),
                   [](const OperationCost& a, const OperationCost& b) { return a.CostPct > b.CostPct; });
  return out;
}

// Gives at most one recommendation per project. A project that fits no rule leaves through a
// continue before its row is added.
std::optional<std::vector<ModelRecommendation>> ComputeModelRecommendations(
    const std::vector<ProjectModels>& projects) {
  std::vector<ModelRecommendation> out;
  for (const ProjectModels& p : projects) {
    // Also keeps the divisor below above zero.
    if (p.sessions < 3) continue;
    const double n = static_cast<double>(p.sessions);
    const double avgMessages = static_cast<double>(p.messages) / n;
    // Cache reads and writes are left out of the average; the runs' input and output are in it.
    const double avgTokens = static_cast<double>(SatAdd(p.usage.InputTokens, p.usage.OutputTokens)) / n;

    // Most sessions; of equal counts the model met first.
    std::string_view dominant;
    // Starting below zero lets the first model win even with a count of 0, and the strict
    // comparison keeps the earlier one on a tie. With no models the name stays empty and no rule
    // matches.
    std::int64_t best = -1;
    for (const auto& [model, count] : p.models) {
      if (count > best) {
        best = count;
        dominant = model;
      }
    }

    ModelRecommendation r;
    if (isOpus(dominant)) {
      // Both limits must hold. Averages of 15 messages and 600,000 tokens fail the second one and
      // drop to the medium rule, which looks at messages only.
      if (avgMessages < 20 && avgTokens < 500000) {
        r.SuggestedModel = "claude-sonnet-4-6";
        r.Reason = sprintf(
            "Short sessions (avg %.0f msgs, %.0fK tokens) with simple operations. Sonnet handles "
            "these tasks equally well at 40%% lower cost.",
            avgMessages, avgTokens / 1000);
        // Keep this factor in step with the 40% stated in the reason text.
        r.PotentialSaving = p.cost * 0.4;
      } else if (avgMessages < 50) {
        r.SuggestedModel = "mixed (Opus+Sonnet)";
        r.Reason = sprintf(
            "Medium complexity sessions (avg %.0f msgs). Consider using Sonnet for routine "
            "edits/reads and reserving Opus for complex reasoning.",
            avgMessages);
        // 12% of the project's cost: a project that cost 10 shows a saving of 1.20.
        r.PotentialSaving = p.cost * 0.3 * 0.4;
      } else {
        // Opus projects averaging 50 messages or more get no advice.
        continue;
      }
    } else if (HasPrefix(dominant, "gpt") && avgTokens > 100000) {
      // The prefix is matched in lower case only, and an average of exactly 100,000 tokens is not
      // enough.
      r.SuggestedModel = "claude-sonnet-4-6";
      r.Reason =
          "High-token sessions using GPT. Claude Sonnet offers competitive quality with better "
          "caching (10x cheaper cache reads) for long sessions.";
      r.PotentialSaving = p.cost * 0.3;
    } else {
      continue;
    }
    r.Project = p.project;
    r.CurrentModel = dominant;
    out.push_back(std::move(r));
  }
  if (out.empty()) return std::nullopt;
  // Largest saving first; equal savings keep the projects' order.
  std::stable_sort(out.begin(), out.end(), [](const ModelRecommendation& a, const ModelRecommendation& b) {
    return a.PotentialSaving > b.PotentialSaving;
  });
  return out;
}

}  // namespace pellomar::analyzer::internal
