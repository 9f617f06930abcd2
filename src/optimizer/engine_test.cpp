// The whole catalogue: every id fired at once, the ranking, the JSON form,
// and records no log should produce.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "common/json_writer.h"
#include "common/strings.h"
#include "optimizer/testing/analytics.h"

namespace pellomar::optimizer {
namespace {

using B = testing::AnalyticsBuilder;
using testing::kSecond;

// Every id in the order of the checks.
const std::vector<std::string> kOrder = {
    "context-bloat-01",       "model-downgrade-01",     "cache-efficiency-01",      "tool-overuse-read",
    "session-length-01",      "peak-hours-01",          "project-concentration-01", "duplicate-work-01",
    "output-heavy-01",        "token-accumulation-01",  "session-depth-01",         "op-reading-heavy",
    "op-writing-heavy",       "op-thinking-heavy",      "multi-model-01",           "prompt-efficiency-01",
    "session-planning-01",    "tool-selection-01",      "cost-per-outcome-01",      "idle-sessions-01",
    "batch-interactive-01",   "provider-arbitrage-01",  "thinking-token-01",        "context-utilization-01",
    "error-retry-01",         "claude-effort-level",    "claude-autocompact",       "claude-memory-files",
    "claude-tool-search",     "claude-subagent-model",  "cursor-auto-mode",         "cursor-rules-file",
    "cursor-composer-mode",   "cursor-context-control", "copilot-model-multiplier", "copilot-instructions",
    "copilot-agent-limits",   "codex-model-selection",  "codex-approval-policy",    "windsurf-model-credits",
    "windsurf-cascade-rules", "cline-mcp-cost",         "cline-plan-act-mode",      "cline-request-limit",
    "aider-edit-format",      "aider-cache-prompts",    "claude-skills-workflow",   "claude-skills-context",
};

// One record that fires every id but multi-model-01; `c` scales every cost.
analyzer::Analytics everything(double pm, double c) {
  // The tests vary two things only. pm goes to the builder's PM, and c turns the costs to zero for
  // the tie test or negative for the hostile one without changing the counts. The "calm" project
  // stays at cost 0 whatever c is.
  return B()
      .Sessions(10)
      .Messages(501)
      .PM(pm)
      .TotalUSD(100 * c)
      .CacheHit(0.3)
      .Tokens(1000, 9000)
      .Model("claude-opus-4-6", 9, 100, 60000, 50 * c)
      .Model("gpt-4o", 10, 100, 100, 1 * c)
      .Model("gpt-4.5-preview", 1, 0, 0, 1 * c)
      .Model("o3-pro", 1, 0, 0, 1 * c)
      .Model("o1-mini", 1, 0, 0, 1 * c)
      .Tool("Read", 300, 10)
      .Tool("Bash", 200, 10)
      .Tool("Grep", 150, 6)
      .Tool("Write", 50, 5)
      .Tool("Edit", 20, 5)
      .Tool("Agent", 20, 5)
      .TopSession("", 3LL * 3600 * kSecond, 100)
      .TopSession("", 5LL * 3600 * kSecond, 10)
      .TopSession("copilot", 2LL * 3600 * kSecond, 10)
      .TopSession("cline", kSecond, 60)
      .Hour(9, 10)
      .Hour(10, 5)
      .Project("big", 1, 1, 85 * c)
      .Project("big2", 1, 1, 20 * c)
      .Project("chatty", 12, 24, 1 * c)
      .Project("calm", 60, 600, 0)
      .Accumulation(60, 50, 600000)
      .Accumulation(60, 30, 400000)
      .Depth("500+ msgs", 2, 10 * c, 1500000)
      .Op("code-reading", 100, 30)
      .Op("code-writing", 50, 35)
      .Op("thinking", 20, 25)
      .Context(200000, 800000, 5000)
      .Provider("claude", 10, 100 * c)
      .Provider("cursor", 10, 10 * c)
      .Provider("copilot", 10, 10 * c)
      .Provider("openai-codex", 5, 5 * c)
      .Provider("windsurf", 8, 10 * c)
      .Provider("cline", 5, 10 * c)
      .Provider("aider", 5, 10 * c)
      .Build();
}

// "inf" or "nan" as a word, as printf writes a non-finite number.
const std::regex kNonFinite("(^|[^A-Za-z])(inf|nan)([^A-Za-z]|$)", std::regex::icase);

// Supplies multi-model-01, the one id that the large record leaves out; that record lists several
// models, this one a single model.
analyzer::Analytics oneModel(double pm) { return B().Sessions(1).Model("claude-sonnet", 1, 1, 1, 1).PM(pm).Build(); }

// Joins the results of both records. Each part is ranked by itself, so the joined list is not in
// order of savings and the ranking tests call Generate directly instead.
std::vector<Optimization> catalogue() {
  std::vector<Optimization> all;
  for (const auto& a : {everything(100, 1), oneModel(20)}) {
    auto got = OptimizationEngine().Generate(&a);
    // The entries are copied out because got is gone at the end of each pass. A record for which
    // nothing fires adds nothing.
    if (got) all.insert(all.end(), got->begin(), got->end());
  }
  return all;
}

// Collects the prose of one recommendation so that the format checks can scan it in one loop. The
// id, category, impact and target file are left out.
std::vector<std::string> texts(const Optimization& o) {
  std::vector<std::string> t = {o.Title, o.Description, o.WhyItMatters, o.Analogy};
  t.insert(t.end(), o.Actions.begin(), o.Actions.end());
  for (const auto& s : o.ConfigSnippets) {
    t.push_back(s.Content);
    t.push_back(s.Description);
  }
  return t;
}

// Checks the catalogue from two sides: which ids appear and how often, then what each entry holds.
// A new rule needs its id in kOrder and, if it brings snippets, a row in the table below.
TEST(Catalogue, EveryIdWithItsSnippets) {
  const auto all = catalogue();
  // A multiset rather than a set, so that an id that comes out more than once is noticed.
  std::multiset<std::string> ids;
  for (const auto& o : all) ids.insert(o.ID);
  // Both records together yield one entry per id, except cost-per-outcome-01, which is expected
  // twice.
  for (const auto& id : kOrder) EXPECT_EQ(ids.count(id), id == "cost-per-outcome-01" ? 2u : 1u) << id;
  // The loop above looks only for known ids. The total, 48 ids plus the one repeat, also catches
  // an entry whose id is not in kOrder.
  EXPECT_EQ(ids.size(), kOrder.size() + 1);

  // Target and first line of every snippet, in order.
  using Firsts = std::vector<std::pair<std::string, std::string>>;
  // An id without a row here must have no snippets at all. The first line matters beyond its
  // wording: ApplyOptimization looks for it in the target file to decide whether the snippet is
  // already there.
  const std::map<std::string, Firsts> want = {
      {"context-bloat-01", {{"CLAUDE.md", "# Context Management"}}},
      {"model-downgrade-01", {{"CLAUDE.md", "# Model Selection"}}},
      {"cache-efficiency-01", {{"CLAUDE.md", "# Cache Optimization"}}},
      {"tool-overuse-read", {{"CLAUDE.md", "# File Reading Efficiency"}}},
      {"project-concentration-01", {{"CLAUDE.md", "# High-Spend Project Optimization"}}},
      {"duplicate-work-01", {{"CLAUDE.md", "# Automation"}}},
      {"output-heavy-01", {{"CLAUDE.md", "# Output Efficiency"}}},
      {"token-accumulation-01", {{"CLAUDE.md", "# Token Efficiency"}}},
      {"session-depth-01", {{"CLAUDE.md", "# Session Limits"}}},
      {"op-reading-heavy", {{"CLAUDE.md", "# Reading Efficiency"}}},
      {"op-writing-heavy", {{"CLAUDE.md", "# Writing Efficiency"}}},
      {"op-thinking-heavy", {{"CLAUDE.md", "# Agent Efficiency"}}},
      {"multi-model-01", {{"CLAUDE.md", "# Model Strategy"}}},
      {"session-planning-01", {{"CLAUDE.md", "# Session Planning"}}},
      {"tool-selection-01", {{"CLAUDE.md", "# File Editing"}}},
      {"thinking-token-01", {{"CLAUDE.md", "# Thinking Efficiency"}}},
      {"context-utilization-01", {{"CLAUDE.md", "# File Reading Efficiency"}}},
      {"error-retry-01", {{"CLAUDE.md", "# Build & Test"}}},
      {"claude-effort-level", {{"CLAUDE.md", "# Effort Levels"}}},
      {"claude-autocompact", {{".bashrc", "export CLAUDE_AUTOCOMPACT_PCT_OVERRIDE=50"}}},
      {"claude-memory-files", {{"CLAUDE.md", "# Project Overview"}}},
      {"claude-skills-workflow", {{"my-workflow/SKILL.md", "---"}}},
      {"cursor-auto-mode", {{".cursor/settings.json", "{"}}},
      {"cursor-rules-file", {{".cursor/rules/project.mdc", "---"}}},
      {"cursor-context-control", {{".cursorignore", "node_modules/"}}},
      {"copilot-instructions", {{".github/copilot-instructions.md", "# Project Instructions for Copilot"}}},
      {"codex-model-selection", {{".codex/config.toml", "[user]"}}},
      {"codex-approval-policy", {{".codex/config.toml", "[project]"}}},
      {"windsurf-cascade-rules", {{".windsurfrules", "# Project Overview"}}},
      {"aider-edit-format", {{".aider.conf.yml", "edit-format: diff"}}},
      {"aider-cache-prompts", {{".aider.conf.yml", "cache-prompts: true"}, {".aiderignore", "node_modules/"}}},
  };
  // These have snippets to show, yet must not be marked for automatic application.
  const std::set<std::string> shownOnly = {"claude-autocompact", "claude-skills-workflow", "cursor-auto-mode"};
  for (const auto& o : all) {
    SCOPED_TRACE(o.ID);
    Firsts got;
    for (const auto& s : o.ConfigSnippets) {
      // For content of a single line find returns npos, and substr then takes the whole text.
      got.emplace_back(s.TargetFile, s.Content.substr(0, s.Content.find('\n')));
      // Snippet lines are joined by line breaks with none after the last, as the header promises.
      EXPECT_FALSE(HasSuffix(s.Content, "\n"));
      EXPECT_FALSE(s.Description.empty());
    }
    auto it = want.find(o.ID);
    // Compares number, order, target and first line at once. An id missing from the table is
    // compared with an empty list.
    EXPECT_EQ(got, it == want.end() ? Firsts{} : it->second);
    // The flag has to be true exactly for ids that have snippets and are not in shownOnly, so a
    // wrong flag fails in either direction.
    EXPECT_EQ(o.AutoApplyable, it != want.end() && !shownOnly.contains(o.ID));
    EXPECT_FALSE(o.Actions.empty());
    EXPECT_FALSE(o.WhyItMatters.empty());
    for (const auto& t : texts(o)) {
      // A lone percent sign is legitimate, as in "40-60% savings", so the search is for pairs that
      // show a format was not carried out properly.
      EXPECT_FALSE(Contains(t, "%!")) << t;
      EXPECT_FALSE(Contains(t, "%%")) << t;
      // The pattern wants a non-letter or the end of the text on both sides: "$inf/mo" matches,
      // while "info" does not.
      EXPECT_FALSE(std::regex_search(t, kNonFinite)) << t;
    }
    EXPECT_TRUE(std::isfinite(o.Savings));
    EXPECT_GE(o.Savings, 0);
  }

  // Fixed titles holding "%" come out as written.
  std::map<std::string, std::string> titles;
  // Indexing the map with an id that never fired gives an empty title, so a missing entry fails
  // the comparisons below as well.
  for (const auto& o : all) titles[o.ID] = o.Title;
  EXPECT_EQ(titles["cursor-auto-mode"], "Switch Cursor to Auto mode for 40-60% savings on model costs");
  EXPECT_EQ(titles["aider-edit-format"], "Switch Aider to diff edit format for 60-70% token savings");
  EXPECT_EQ(titles["aider-cache-prompts"], "Enable Aider prompt caching for up to 90% input cost reduction");
}

// Comparing each entry with the one before it is enough to prove the whole list is in descending
// order.
TEST(Catalogue, LargestSavingsFirst) {
  const auto a = everything(100, 1);
  const auto got = OptimizationEngine().Generate(&a);
  // A fatal check, because the loop below dereferences the result.
  ASSERT_TRUE(got.has_value());
  for (std::size_t i = 1; i < got->size(); ++i) EXPECT_GE((*got)[i - 1].Savings, (*got)[i].Savings) << i;
}

// With pm and c both 0 nearly every estimate is 0, which leaves the order to the tie rule alone.
TEST(Catalogue, EqualSavingsKeepTheChecksOrder) {
  const auto a = everything(0, 0);
  const auto got = OptimizationEngine().Generate(&a);
  ASSERT_TRUE(got.has_value());
  // Guards against an empty success: with only a few entries the order check would prove little.
  EXPECT_GT(got->size(), 20u);
  // The retry estimate counts Bash calls, not dollars; the rest tie at 0.
  EXPECT_EQ(got->front().ID, "error-retry-01");
  // Starts below the first position, so that an entry at position 0 passes too.
  std::ptrdiff_t last = -1;
  // Begins at 1 because the front entry has a real estimate and stands outside the tie.
  for (std::size_t i = 1; i < got->size(); ++i) {
    const auto& o = (*got)[i];
    EXPECT_EQ(o.Savings, 0) << o.ID;
    // The position in kOrder stands for the order of the checks.
    const std::ptrdiff_t pos = std::find(kOrder.begin(), kOrder.end(), o.ID) - kOrder.begin();
    // Strictly greater, so the same id appearing twice would fail just like a wrong order.
    EXPECT_GT(pos, last) << o.ID;
    last = pos;
  }
}

// Generate answers the same way for a null record and for one where nothing fires. Both are tried
// here, along with a default record that still fires one rule.
TEST(Catalogue, AbsentAndEmptyRecords) {
  const OptimizationEngine engine;
  EXPECT_FALSE(engine.Generate(nullptr).has_value());
  // Follows the absent result through to the encoder, where it has to become the JSON word null
  // and not an empty array.
  EXPECT_EQ(EncodeJson(engine.Generate(nullptr)).value(), "null");

  // Nothing at all fires only the cache rule, with nothing to save.
  const analyzer::Analytics empty;
  // The default record has no lists, so this also runs every rule against absent ones.
  const auto got = engine.Generate(&empty);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "cache-efficiency-01");
  EXPECT_EQ((*got)[0].Savings, 0);

  const auto quiet = B().Build();  // a healthy cache hit rate: nothing fires
  EXPECT_FALSE(engine.Generate(&quiet).has_value());
}

// Pins the exact bytes: key order, number form, escaping and which keys are left out. Any change
// of wording in these two rules has to be made here as well.
TEST(Catalogue, GoldenJson) {
  // This entry has every optional part: an analogy and a snippet. The line breaks inside the
  // snippet must come out escaped as \n.
  const auto withAll = testing::Pick(B().Tool("Write", 21, 1).Tool("Edit", 10, 1).PM(10).Build(), "tool-selection-01");
  ASSERT_EQ(withAll.size(), 1u);
  JsonWriter w;
  WriteJson(w, withAll[0]);
  EXPECT_EQ(
      w.Finish().value(),
      R"j({"id":"tool-selection-01","category":"tool","title":"Use Edit instead of Write to reduce output tokens",)j"
      R"j("description":"Write tool was used 21 times vs Edit 10 times. The Write tool outputs entire files, while )j"
      R"j(Edit only outputs the changed lines. For a 100-line file where you change 3 lines, Edit costs ~97% less )j"
      R"j(in output tokens.","impact":"medium","savings":0.8,"actions":["Prefer Edit for modifying existing files )j"
      R"j((sends only the diff)","Use Write only for creating new files","For large files, provide line numbers )j"
      R"j(to target specific sections","Ask the AI to 'edit line X' rather than 'rewrite the function'"],)j"
      R"j("whyItMatters":"The Write tool outputs entire files, while Edit only outputs the changed lines. For a )j"
      R"j(100-line file where you change 3 lines, Edit costs ~97% less in output tokens.","analogy":"Like )j"
      R"j(reprinting an entire book to fix a typo on page 50, instead of just replacing that page.",)j"
      R"j("configSnippets":[{"targetFile":"CLAUDE.md","content":"# File Editing\n- Use Edit (small diffs) instead )j"
      R"j(of Write (full rewrites) whenever possible\n- Never output full file contents when only a few lines )j"
      R"j(changed","description":"Add file editing guidelines"}],"autoApplyable":true})j");

  // This entry has neither an analogy nor snippets, so both keys must be missing, while savings of
  // 0 and autoApplyable false are still written. The session has 51 messages, one more than the 50
  // its description names.
  const auto bare =
      testing::Pick(B().Provider("cline", 1, 0).TopSession("cline", 1, 51).Build(), "cline-request-limit");
  ASSERT_EQ(bare.size(), 1u);
  JsonWriter w2;
  WriteJson(w2, bare[0]);
  EXPECT_EQ(w2.Finish().value(),
            R"j({"id":"cline-request-limit","category":"workflow","title":"1 long Cline sessions detected — set )j"
            R"j(maxRequests to cap costs","description":"1 Cline sessions exceeded 50 messages. Without a request )j"
            R"j(limit, Cline's agent can loop indefinitely, making dozens of API calls in a retry/fix cycle. Setting )j"
            R"j(maxRequests pauses the agent for your review before continuing.","impact":"medium","savings":0,)j"
            R"j("actions":["Set maxRequests to 20-30 in Cline settings to cap agent iterations","Review agent output )j"
            R"j(at each pause point before allowing continuation","Use .clinerules or .roorules to provide better )j"
            R"j(context and reduce retry loops","Combine with Plan/Act mode so the agent plans before executing"],)j"
            R"j("whyItMatters":"Runaway agent loops are the most common source of unexpected costs in Cline. One bad )j"
            R"j(loop can use more tokens than a week of normal use.","autoApplyable":false})j");

  // With Error left empty there must be no error key.
  JsonWriter w3;
  WriteJson(w3, AutoApplyResult{.OptimizationID = "x", .TargetFile = "CLAUDE.md", .Applied = true});
  EXPECT_EQ(w3.Finish().value(), R"j({"optimizationId":"x","targetFile":"CLAUDE.md","applied":true})j");
}

// Feeds negative counts, values at the integer limits and huge costs to the rules. Whatever goes
// in, the result must be free of exceptions, finite, not negative and encodable.
TEST(Catalogue, HostileRecords) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Holds format directives and two bytes that can never occur in valid UTF-8, so it tries both
  // the text formatting and the JSON encoding.
  const std::string odd = "100%s %d %n \xff\xfe name";
  // The order matters: the fourth record, the one with the odd names, is used again by index at
  // the end of the test.
  std::vector<analyzer::Analytics> records = {
      everything(-50, 1),
      everything(100, -1),
      B().Sessions(-3).Messages(kMax).Tokens(kMin, kMax).PM(-1).TotalUSD(-5).CacheHit(-1).Build(),
      B().Sessions(5)
          .Messages(200)
          .Tokens(-100, 50)
          .Model(odd, 1, kMax, kMax, 1e15)
          .Model("claude-opus-4-6", kMax, -5, kMin, 1e15)
          .Tool(odd, kMax, 1)
          .Tool("Bash", kMax, 1)
          .Tool("Task", kMax, kMax)
          .Project(odd, 1, 1, 1e15)
          .Project("%", 0, 0, 0)
          .Project("x", 1, 1, 0)
          .Project("y", 10, 1, 0)
          .Depth("500+ msgs", kMax, 1e15, kMin)
          .Op("code-reading", kMin, 1e15)
          .Context(-1, kMax, kMax)
          .Provider(odd, 1, 1)
          .Provider("claude", kMax, 1e15)
          .Provider("cursor", 1, -1e15)
          .TopSession("cline", kMax, kMax)
          .Hour(0, kMax)
          .Hour(1, kMax)
          .Accumulation(40, 30, kMax)
          .PM(1e15)
          .Build(),
  };
  // Lists present but empty, where absent ones were before.
  analyzer::Analytics emptyLists;
  // An empty list is a different state from an absent one, and the rules have to cope with both.
  emptyLists.TopTools.emplace();
  emptyLists.TopProjects.emplace();
  emptyLists.ModelBreakdown.emplace();
  emptyLists.ProviderBreakdown.emplace();
  emptyLists.ContextEfficiency.TokenAccumulation.emplace();
  records.push_back(emptyLists);

  const OptimizationEngine engine;
  for (const auto& a : records) {
    // Declared outside the macro because the assignment happens in the macro's own block and the
    // value is needed afterwards.
    std::optional<std::vector<Optimization>> got;
    ASSERT_NO_THROW(got = engine.Generate(&a));
    // Every record here is expected to fire at least one rule; without this check a record that
    // fired nothing would pass unexamined.
    ASSERT_TRUE(got.has_value());
    for (const auto& o : *got) {
      EXPECT_TRUE(std::isfinite(o.Savings)) << o.ID;
      // Several inputs have negative costs, so this rests on Generate raising negative estimates
      // to 0.
      EXPECT_GE(o.Savings, 0) << o.ID;
      for (const auto& t : texts(o)) {
        EXPECT_FALSE(Contains(t, "%!")) << o.ID << ": " << t;
        EXPECT_FALSE(std::regex_search(t, kNonFinite)) << o.ID << ": " << t;
      }
    }
    // Names with invalid bytes may reach the texts, and encoding must still succeed.
    EXPECT_TRUE(EncodeJson(got).has_value());
  }
  // Outside names are printed, never read as formats.
  const auto named = testing::Pick(records[3], "cost-per-outcome-01");
  ASSERT_FALSE(named.empty());
  // The directives have to appear literally. The comparison stops before the two odd bytes, so
  // their printed form is left open.
  EXPECT_TRUE(Contains(named[0].Title, "Project '100%s %d %n"));
}

// Backs the header's promise that one engine may serve several threads on one record. Eight
// threads make 20 runs each and must all agree with a result computed beforehand.
TEST(Catalogue, GenerateRunsAtOnceOnOneRecord) {
  const auto a = everything(100, 1);
  const OptimizationEngine engine;
  const auto want = EncodeJson(engine.Generate(&a)).value();
  // Sized before the threads start and never resized, so the references the threads hold stay
  // valid.
  std::vector<std::string> got(8);
  {
    // The inner block is needed: jthread joins in its destructor, so all threads have finished at
    // the closing brace, before got is read.
    std::vector<std::jthread> threads;
    threads.reserve(got.size());
    for (auto& g : got) {
      // g refers to one element of got, so each thread writes its own string and needs no lock.
      // The engine and the record are shared and only read.
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) g = EncodeJson(engine.Generate(&a)).value();
      });
    }
  }
  // Only the last of each thread's 20 results is kept and compared.
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace pellomar::optimizer
