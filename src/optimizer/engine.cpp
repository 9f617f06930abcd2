// The engine: the checks in their fixed order, the ranking, the helpers the
// tool rules share, and the JSON form of the records.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <limits>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/saturate.h"
#include "common/strings.h"
#include "optimizer/fields.h"
#include "optimizer/rules.h"

namespace pellomar::optimizer {

namespace internal {

// A zero divisor, and a quotient that overflows or is NaN, both come out as 0. Callers can
// therefore go on computing with the result, as opusTokenPct does, without an infinity reaching a
// text or an estimate.
double ratio(double a, double b) {
  if (b == 0) return 0;
  const double r = a / b;
  return std::isfinite(r) ? r : 0;
}

// Casting a double outside the 64-bit range is undefined behaviour, so each case that cannot be
// cast is answered before the cast. NaN comes first because it fails both range comparisons and
// would otherwise reach the cast. Fractions drop toward zero: 2.9 gives 2 and -2.9 gives -2.
std::int64_t truncSat(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kMax = 9223372036854775807.0;  // 2^63, the first value out of range
  if (v >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Walks both names together, ignoring ASCII case. Two non-ASCII letters also match because Unicode
// folds them to plain ones: the long s to "s" and the Kelvin sign to "k". They take two and three
// bytes in UTF-8, so i can move further than one step per wanted letter.
bool equalFoldName(std::string_view s, std::string_view ascii) {
  std::size_t i = 0;
  for (char want : ascii) {
    const char lw = static_cast<char>(std::tolower(static_cast<unsigned char>(want)));
    // Must stand before the reads below: s[i] needs an index inside s. A name that is merely a
    // prefix of the wanted one fails here.
    if (i >= s.size()) return false;
    if (lw == 's' && s.substr(i, 2) == "\xC5\xBF") {
      i += 2;
      continue;
    }
    if (lw == 'k' && s.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
      continue;
    }
    if (std::tolower(static_cast<unsigned char>(s[i])) != lw) return false;
    ++i;
  }
  // Leftover bytes mean a longer name, so "cursor2" does not equal "cursor".
  return i == s.size();
}

namespace {

// The first matching row wins, and providerCost and providerSessions both read that same row.
const analyzer::ProviderUsage* providerRow(const Analytics& a, std::string_view name) {
  for (const auto& p : rows(a.ProviderBreakdown)) {
    if (equalFoldName(p.Provider, name)) return &p;
  }
  return nullptr;
}

}  // namespace

// Unlike providerRow this does not stop at the first matching name: a row without sessions is
// passed over and the search goes on.
bool hasProvider(const Analytics& a, std::string_view name) {
  for (const auto& p : rows(a.ProviderBreakdown)) {
    if (p.Sessions > 0 && equalFoldName(p.Provider, name)) return true;
  }
  return false;
}

// A result of 0 can mean a row without cost or no row at all; hasProvider tells whether the
// provider was in use.
double providerCost(const Analytics& a, std::string_view name) {
  const auto* p = providerRow(a, name);
  return p ? p->Cost : 0;
}

std::int64_t providerSessions(const Analytics& a, std::string_view name) {
  const auto* p = providerRow(a, name);
  return p ? p->Sessions : 0;
}

// The index must match exactly. There is no interpolation between neighbouring points, and a
// missing point reads as 0.
std::int64_t cacheReadAt(const Analytics& a, std::int64_t index) {
  for (const auto& p : rows(a.ContextEfficiency.TokenAccumulation)) {
    if (p.MessageIndex == index) return p.AvgCacheRead;
  }
  return 0;
}

// Share of input plus output tokens, as a percentage: 750 of 1000 gives 75. Cache tokens are not
// part of either sum, and a record without tokens gives 0 through ratio.
double opusTokenPct(const Analytics& a) {
  std::int64_t total = 0, opus = 0;
  for (const auto& m : rows(a.ModelBreakdown)) {
    const std::int64_t n = SatAdd(inputOf(m), outputOf(m));
    total = SatAdd(total, n);
    // Matching on a lowercased substring takes in any model name that contains "opus", whatever
    // its prefix or version.
    if (Contains(ToLower(m.Model), "opus")) opus = SatAdd(opus, n);
  }
  return ratio(static_cast<double>(opus), static_cast<double>(total)) * 100;
}

// Both spellings of "agent" fill one counter and "Task" fills the other, so 20 Agent calls and 5
// Task calls give 25.
std::int64_t agentCalls(const Analytics& a) {
  std::int64_t agent = 0, task = 0;
  for (const auto& t : rows(a.TopTools)) {
    if (t.Name == "Agent" || t.Name == "agent") agent = t.Count;
    // Claude Code 2.1 logs name the sub-agent tool "Task".
    if (t.Name == "Task") task = t.Count;
  }
  return SatAdd(agent, task);
}

// Keeps tools used in more than a third of the sessions and called more than minCalls times, in
// the record's order. The result holds pointers to the rows, so the record must outlive it.
std::vector<const analyzer::ToolUsage*> repeatedTools(const Analytics& a, std::int64_t minCalls) {
  std::vector<const analyzer::ToolUsage*> out;
  // Integer division rounds down: with 10 sessions the third is 3 and a tool needs at least 4.
  // With fewer than 3 sessions it is 0, and one session is enough.
  const std::int64_t third = a.TotalSessions / 3;
  for (const auto& t : rows(a.TopTools)) {
    if (t.Sessions > third && t.Count > minCalls) out.push_back(&t);
  }
  return out;
}

namespace {

// The name serves the warning that Generate logs when the rule throws; it has no part in the
// result.
struct CheckEntry {
  const char* name;
  Check run;
};

// The order in which the rules run; the Claude Code skill rules come last.
constexpr CheckEntry kChecks[] = {
    {"checkContextBloat", checkContextBloat},
    {"checkModelDowngrade", checkModelDowngrade},
    {"checkCacheEfficiency", checkCacheEfficiency},
    {"checkToolOveruse", checkToolOveruse},
    {"checkSessionLength", checkSessionLength},
    {"checkPeakHours", checkPeakHours},
    {"checkProjectConcentration", checkProjectConcentration},
    {"checkDuplicateWork", checkDuplicateWork},
    {"checkOutputHeavy", checkOutputHeavy},
    {"checkTokenAccumulation", checkTokenAccumulation},
    {"checkSessionDepthInefficiency", checkSessionDepthInefficiency},
    {"checkOperationCosts", checkOperationCosts},
    {"checkMultiModelStrategy", checkMultiModelStrategy},
    {"checkPromptEfficiency", checkPromptEfficiency},
    {"checkSessionPlanning", checkSessionPlanning},
    {"checkToolSelectionPatterns", checkToolSelectionPatterns},
    {"checkCostPerOutcome", checkCostPerOutcome},
    {"checkIdleSessions", checkIdleSessions},
    {"checkBatchVsInteractive", checkBatchVsInteractive},
    {"checkProviderArbitrage", checkProviderArbitrage},
    {"checkThinkingTokenAnalysis", checkThinkingTokenAnalysis},
    {"checkContextWindowUtilization", checkContextWindowUtilization},
    {"checkErrorRetryLoops", checkErrorRetryLoops},
    {"checkClaudeEffortLevel", checkClaudeEffortLevel},
    {"checkClaudeAutocompact", checkClaudeAutocompact},
    {"checkClaudeMemoryFiles", checkClaudeMemoryFiles},
    {"checkClaudeToolSearch", checkClaudeToolSearch},
    {"checkClaudeSubagentModel", checkClaudeSubagentModel},
    {"checkCursorAutoMode", checkCursorAutoMode},
    {"checkCursorRulesFile", checkCursorRulesFile},
    {"checkCursorComposerMode", checkCursorComposerMode},
    {"checkCursorContextControl", checkCursorContextControl},
    {"checkCopilotModelMultiplier", checkCopilotModelMultiplier},
    {"checkCopilotInstructions", checkCopilotInstructions},
    {"checkCopilotAgentLimits", checkCopilotAgentLimits},
    {"checkCodexModelSelection", checkCodexModelSelection},
    {"checkCodexApprovalPolicy", checkCodexApprovalPolicy},
    {"checkWindsurfModelCredits", checkWindsurfModelCredits},
    {"checkWindsurfCascadeRules", checkWindsurfCascadeRules},
    {"checkClineMCPCost", checkClineMCPCost},
    {"checkClinePlanActMode", checkClinePlanActMode},
    {"checkClineRequestLimit", checkClineRequestLimit},
    {"checkAiderEditFormat", checkAiderEditFormat},
    {"checkAiderCachePrompts", checkAiderCachePrompts},
    {"checkClaudeSkillsWorkflow", checkClaudeSkillsWorkflow},
    {"checkClaudeSkillsContext", checkClaudeSkillsContext},
};
// Adding or dropping a rule has to be matched here. The number counts rules, not ids, since one
// rule may yield several recommendations.
static_assert(std::size(kChecks) == 46);

}  // namespace

}  // namespace internal

// Negative counts take the second branch and print in full, so -25000 stays "-25000".
std::string FormatTokenCount(std::int64_t count) {
  if (count >= 1'000'000) return sprintf("%.1fM", static_cast<double>(count) / 1'000'000);
  if (count < 1'000) return sprintf("%d", count);
  return sprintf("%.0fK", static_cast<double>(count) / 1'000);
}

// Runs each rule on the same record, cleans the estimates, then ranks them. The rules append to
// one shared list, so their order in kChecks is the order before ranking.
std::optional<std::vector<Optimization>> OptimizationEngine::Generate(const analyzer::Analytics* a) const {
  if (a == nullptr) return std::nullopt;
  std::vector<Optimization> out;
  for (const auto& c : internal::kChecks) {
    // Remembers where this rule's entries begin, so that a failure can be undone without touching
    // the earlier rules' entries.
    const std::size_t mark = out.size();
    // A rule that cannot format its texts (out of memory) yields nothing
    // rather than taking the caller down.
    try {
      c.run(*a, out);
    } catch (...) {
      // A rule may have appended some entries before it threw; they go too, so a rule counts whole
      // or not at all.
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(mark), out.end());
      // Building the log fields can throw as well, for instance when memory is short. That must
      // not stop the remaining rules.
      try {
        log::Warn("recommendation check failed", {{"check", c.name}});
      } catch (...) {
      }
    }
  }
  if (out.empty()) return std::nullopt;
  // Only negative token counts in a log make an estimate negative.
  for (auto& o : out) {
    // This has to happen before the sort. A NaN compares false with everything, which would break
    // the strict ordering that the sort relies on.
    if (!std::isfinite(o.Savings) || o.Savings < 0) o.Savings = 0;
  }
  // Stability keeps equal estimates in the order of kChecks; a plain sort could shuffle them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Optimization& x, const Optimization& y) { return x.Savings > y.Savings; });
  return out;
}

void WriteJson(JsonWriter& w, const ConfigSnippet& s) {
  w.BeginObject();
  w.Field("targetFile", s.TargetFile);
  w.Field("content", s.Content);
  w.Field("description", s.Description);
  w.EndObject();
}

// The actions array is written even when empty, while analogy and configSnippets disappear when
// they have nothing to show. Readers of the JSON must allow for those two keys being absent.
void WriteJson(JsonWriter& w, const Optimization& o) {
  w.BeginObject();
  w.Field("id", o.ID);
  w.Field("category", o.Category);
  w.Field("title", o.Title);
  w.Field("description", o.Description);
  w.Field("impact", o.Impact);
  w.Field("savings", o.Savings);
  w.Key("actions").BeginArray();
  for (const auto& act : o.Actions) w.String(act);
  w.EndArray();
  w.Field("whyItMatters", o.WhyItMatters);
  if (!o.Analogy.empty()) w.Field("analogy", o.Analogy);
  if (!o.ConfigSnippets.empty()) {
    w.Key("configSnippets").BeginArray();
    for (const auto& s : o.ConfigSnippets) WriteJson(w, s);
    w.EndArray();
  }
  w.Field("autoApplyable", o.AutoApplyable);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AutoApplyResult& r) {
  w.BeginObject();
  w.Field("optimizationId", r.OptimizationID);
  w.Field("targetFile", r.TargetFile);
  w.Field("applied", r.Applied);
  if (!r.Error.empty()) w.Field("error", r.Error);
  w.EndObject();
}

// A list that is present but empty is still written as [].
void WriteJson(JsonWriter& w, const std::optional<std::vector<Optimization>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& o : *list) WriteJson(w, o);
  w.EndArray();
}

// The size pass only saves reallocations; the output comes entirely from WriteJson, and the caller
// receives whatever Finish reports.
Result<std::string> EncodeJson(const std::optional<std::vector<Optimization>>& list, bool indent) {
  JsonWriter w(indent);
  // The texts and room for the keys: the answer grows once, not a dozen times.
  if (list) {
    std::size_t bytes = 2;
    for (const auto& o : *list) {
      // 256 is an allowance for one entry's keys, punctuation and number. Text sizes are taken
      // before escaping, so the sum is an estimate.
      bytes += 256 + o.ID.size() + o.Category.size() + o.Title.size() + o.Description.size() + o.Impact.size() +
               o.WhyItMatters.size() + o.Analogy.size();
      // Two quotes and a comma: an action of 20 bytes counts as 23.
      for (const auto& a : o.Actions) bytes += a.size() + 3;
      for (const auto& c : o.ConfigSnippets)
        bytes += 64 + c.TargetFile.size() + c.Content.size() + c.Description.size();
    }
    // Indented output carries extra line breaks and spaces, for which the estimate is doubled.
    w.Reserve(indent ? bytes * 2 : bytes);
  }
  WriteJson(w, list);
  return w.Finish();
}

}  // namespace pellomar::optimizer
