/*
 * Checks the operation costs, the model advice and the subagent figures against hand-worked
 * numbers. Some operation tests call the step directly with a made-up tool list; the others run a
 * whole analysis through Analyse, so grouping by project, pricing and list limits are covered too.
 * Expected amounts rest on the default price table, where claude-opus-4-6 costs 5 per million
 * input tokens and 25 per million output, so a change to that row breaks them.
 */
#include <gtest/gtest.h>

#include <set>

#include "analyzer/analyzer.h"
#include "analyzer/internal.h"
#include "analyzer/testing/builders.h"
#include "common/strings.h"

namespace pellomar::analyzer {
namespace {

using parser::Session;
using parser::SubagentInfo;
using testing::MakeSession;

// The unit prices are quoted in: M input tokens on claude-opus-4-6 cost 5.
constexpr std::int64_t M = 1000000;

// Builds a new analyzer with the default prices on each call, so no test sees another's state.
Analytics Analyse(const std::vector<Session>& sessions) {
  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  return an.Analyze(Context::Background(), sessions);
}

// ComputeOperationCosts reads only the name and the count; the other three values just fill the
// struct.
ToolUsage Tool(const char* name, std::int64_t count) { return {name, count, 1, 0, 0}; }

// Equal calls isolate the weights: 50 of 80 weighted calls is 62.5%, 30 of 80 is 37.5%, while the
// unweighted share is 50% each. Edit is given second but must come out first.
TEST(OperationCosts, SharesByCategory) {
  const auto got = internal::ComputeOperationCosts({Tool("Read", 10), Tool("Edit", 10)}, 1.0);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Category, "code-writing");
  EXPECT_DOUBLE_EQ((*got)[0].CostPct, 62.5);
  EXPECT_DOUBLE_EQ((*got)[0].TokenPct, 50);
  EXPECT_EQ((*got)[0].Tools, std::vector<std::string>{"Edit"});
  EXPECT_EQ((*got)[1].Category, "code-reading");
  EXPECT_DOUBLE_EQ((*got)[1].CostPct, 37.5);
  EXPECT_EQ((*got)[1].TotalCalls, 10);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // these words.
  EXPECT_EQ((*got)[1].Description.rfind("Reading files into context.", 0), 0u);
  EXPECT_EQ((*got)[1].HowCharged.rfind("Input tokens: the entire file", 0), 0u);
}

// With a single tool its category must take 100% whatever its weight, so each case tests the name
// mapping alone. "mcp__" is found in the table, while "mcp__x" is the shortest kind of name that
// needs the prefix rule.
TEST(OperationCosts, Categories) {
  struct Case {
    const char* tool;
    const char* category;
  };
  const Case cases[] = {
      {"Read", "code-reading"},
      {"read_file", "code-reading"},
      {"NotebookEdit", "code-writing"},
      {"ToolSearch", "search"},
      {"Shell", "execution"},
      {"SendMessage", "thinking"},
      {"WebFetch", "external"},
      {"mcp__", "external"},
      {"mcp__github__search", "external"},
      {"mcp__x", "external"},
      {"mcp_x_search", "other"},
      {"MCP__github", "other"},
      {"read", "other"},
      {"Task", "other"},
  };
  for (const Case& c : cases) {
    const auto got = internal::ComputeOperationCosts({Tool(c.tool, 3)}, 1.0);
    ASSERT_TRUE(got.has_value()) << c.tool;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Category, c.category) << c.tool;
    EXPECT_DOUBLE_EQ((*got)[0].CostPct, 100) << c.tool;
  }
}

// One check for each way out: no cost, no tools, and tools without calls.
TEST(OperationCosts, NoneWithoutCostOrCalls) {
  EXPECT_FALSE(internal::ComputeOperationCosts({Tool("Read", 10)}, 0).has_value());
  EXPECT_FALSE(internal::ComputeOperationCosts({}, 5).has_value());
  // Zero calls would divide by zero: no operation costs rather than NaN.
  EXPECT_FALSE(internal::ComputeOperationCosts({Tool("Read", 0), Tool("Bash", 0)}, 5).has_value());
}

// The input tokens give the session a cost, without which there would be no result at all. If Grep
// were not cut, a second row for search would appear.
TEST(OperationCosts, OnlyTheTopTwentyToolsCount) {
  Session s = MakeSession("s", "claude-opus-4-6", M, 0);
  // "Read00" to "Read19" are not table keys, so all twenty land in other with 20 * 10 = 200 calls.
  for (int i = 0; i < 20; ++i) s.ToolCalls[fmt::sprintf("Read%02d", i)] = 10;
  s.ToolCalls["Grep"] = 1;  // the 21st tool: left out everywhere
  const Analytics a = Analyse({s});
  ASSERT_TRUE(a.OperationCosts.has_value());
  ASSERT_EQ(a.OperationCosts->size(), 1u);
  EXPECT_EQ((*a.OperationCosts)[0].Category, "other");
  EXPECT_EQ((*a.OperationCosts)[0].TotalCalls, 200);
  EXPECT_EQ((*a.OperationCosts)[0].Tools.size(), 20u);
}

// Three sessions of one project that cost `cost` together, with the given
// average messages and input+output tokens.
std::vector<Session> Project(const char* model, std::int64_t msgs, std::int64_t tokens, int count = 3) {
  std::vector<Session> out;
  for (int i = 0; i < count; ++i) {
    // All tokens are input, so the project's average per session is exactly `tokens`, whatever the
    // count.
    Session s = MakeSession(fmt::sprintf("p%d", i), model, tokens, 0, 0, 0, msgs);
    s.Project = "proj";
    out.push_back(s);
  }
  return out;
}

// Several rows sit on a limit: 50 messages is already too long for the medium rule, and 100,000
// GPT tokens is not yet heavy. The 0.12 share is 0.3 * 0.4.
TEST(ModelRecommendations, Rules) {
  struct Case {
    const char* name;
    std::vector<Session> sessions;
    const char* suggested;  // nullptr: none
    double savingShare;     // of the project's cost
  };
  const Case cases[] = {
      {"short opus", Project("claude-opus-4-6", 10, 60000), "claude-sonnet-4-6", 0.4},
      {"medium opus", Project("claude-opus-4-5", 30, 60000), "mixed (Opus+Sonnet)", 0.12},
      {"short but heavy", Project("claude-opus-4-1", 15, 600000), "mixed (Opus+Sonnet)", 0.12},
      {"long opus", Project("claude-opus-4-6", 50, 60000), nullptr, 0},
      {"two sessions", Project("claude-opus-4-6", 10, 60000, 2), nullptr, 0},
      {"heavy gpt", Project("gpt-4o", 10, 150000), "claude-sonnet-4-6", 0.3},
      {"light gpt", Project("gpt-4o", 10, 100000), nullptr, 0},
      {"other case", Project("GPT-4o", 10, 150000), nullptr, 0},
      {"sonnet", Project("claude-sonnet-4-5", 10, 60000), nullptr, 0},
  };
  for (const Case& c : cases) {
    const Analytics a = Analyse(c.sessions);
    if (c.suggested == nullptr) {
      EXPECT_FALSE(a.ModelRecommendations.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(a.ModelRecommendations.has_value()) << c.name;
    ASSERT_EQ(a.ModelRecommendations->size(), 1u);
    const ModelRecommendation& r = (*a.ModelRecommendations)[0];
    EXPECT_EQ(r.Project, "proj");
    EXPECT_EQ(r.CurrentModel, c.sessions[0].Model);
    EXPECT_EQ(r.SuggestedModel, c.suggested) << c.name;
    // The total can stand for the project's cost because every session in a case belongs to one
    // project. The tolerance absorbs rounding from multiplying in a different order.
    EXPECT_NEAR(r.PotentialSaving, a.CostEstimate.TotalUSD * c.savingShare, 1e-9) << c.name;
  }
  const Analytics a = Analyse(Project("claude-opus-4-6", 10, 60000));
  // Pins the formatting: 60,000 tokens print as 60K, and the doubled percent sign prints as one.
  EXPECT_EQ((*a.ModelRecommendations)[0].Reason,
            "Short sessions (avg 10 msgs, 60K tokens) with simple operations. Sonnet handles these tasks "
            "equally well at 40% lower cost.");
  const Analytics g = Analyse(Project("gpt-4o", 10, 150000));
  EXPECT_EQ((*g.ModelRecommendations)[0].Reason,
            "High-token sessions using GPT. Claude Sonnet offers competitive quality with better caching (10x "
            "cheaper cache reads) for long sessions.");
}

TEST(ModelRecommendations, DominantModelAndOrder) {
  // Two opus and two sonnet sessions: the first model met wins the tie.
  std::vector<Session> tie = Project("claude-opus-4-6", 10, 60000, 2);
  // Four sessions clear the minimum of three. Had Sonnet won the tie, there would be no
  // recommendation at all.
  for (Session& s : Project("claude-sonnet-4-5", 10, 60000, 2)) tie.push_back(s);
  const Analytics a = Analyse(tie);
  ASSERT_TRUE(a.ModelRecommendations.has_value());
  EXPECT_EQ((*a.ModelRecommendations)[0].CurrentModel, "claude-opus-4-6");

  // Sessions without a project form the "unknown" project; savings sort.
  std::vector<Session> two = Project("claude-opus-4-6", 10, 60000);
  // Taken by value so the project can be cleared. These sessions cost 3 * 3 = 9 and, at 600,000
  // tokens, fall under the medium rule: 9 * 0.12 = 1.08. The "proj" sessions cost 0.9 and save
  // 0.36, so the later group must sort first.
  for (Session s : Project("claude-opus-4-6", 10, 600000)) {
    s.Project = "";
    two.push_back(s);
  }
  const Analytics b = Analyse(two);
  ASSERT_EQ(b.ModelRecommendations->size(), 2u);
  EXPECT_EQ((*b.ModelRecommendations)[0].Project, "unknown");
  EXPECT_GT((*b.ModelRecommendations)[0].PotentialSaving, (*b.ModelRecommendations)[1].PotentialSaving);
}

// Leaves the per-model usage list empty, so the whole run is priced at its own model. Seconds are
// turned into nanoseconds for Duration.
SubagentInfo RunOf(const char* type, const char* model, std::int64_t output, std::int64_t seconds = 0) {
  SubagentInfo r;
  r.AgentType = type;
  r.Model = model;
  r.Usage.OutputTokens = output;
  r.Duration = Duration(seconds * 1000000000);
  return r;
}

TEST(SubagentAnalytics, CostsByTypeAndSession) {
  // Opus output at 25 per million: 40,000 tokens cost 1.0.
  Session s = MakeSession("main", "claude-opus-4-6", 300000, 0);  // own cost 1.5
  s.Project = "proj";
  // The runs cost 40,000 and 20,000 output tokens at 25 per million, 1.0 and 0.5; durations of 30
  // and 90 seconds average 60.
  s.Subagents = {RunOf("Explore", "claude-opus-4-6", 40000, 30), RunOf("Explore", "", 20000, 90)};
  s.Subagents[0].ToolCalls = {{"Read", 3}, {"Grep", 5}};
  s.Subagents[1].ToolCalls = {{"Read", 4}};
  // "<synthetic>" is priced at nothing, so this session has runs and tokens but no cost.
  Session other = MakeSession("other", "<synthetic>", 0, 0);
  other.Subagents = {RunOf("", "<synthetic>", 1000000)};
  other.Subagents[0].ToolCalls = {{"Bash", 2}};
  // Has no runs, so it must add nothing to the totals and stay out of the top sessions, although
  // it costs more than the others.
  Session none = MakeSession("none", "claude-opus-4-6", M, 0);

  const Analytics a = Analyse({none, s, other});
  ASSERT_TRUE(a.SubagentStats.has_value());
  const SubagentAnalytics& st = *a.SubagentStats;
  EXPECT_EQ(st.TotalSubagents, 3);
  EXPECT_DOUBLE_EQ(st.TotalSubagentCost, 1.5);

  const SubagentTypeSummary& ex = st.ByType.at("Explore");
  EXPECT_EQ(ex.Count, 2);
  EXPECT_DOUBLE_EQ(ex.TotalCost, 1.5);
  EXPECT_DOUBLE_EQ(ex.AvgCost, 0.75);
  EXPECT_EQ(ex.TotalTokens, 60000);
  EXPECT_DOUBLE_EQ(ex.AvgDuration, 60);
  ASSERT_EQ(ex.TopTools.size(), 2u);
  // Calls are summed over the type's runs: Read has 3 + 4 = 7 and passes Grep's 5, though Grep
  // leads in the first run.
  EXPECT_EQ(ex.TopTools[0].Name, "Read");
  EXPECT_EQ(ex.TopTools[0].Count, 7);
  EXPECT_EQ(ex.TopTools[1].Name, "Grep");

  // A run without an agent type is filed under "unknown". Its million tokens still count.
  const SubagentTypeSummary& unk = st.ByType.at("unknown");
  EXPECT_EQ(unk.Count, 1);
  EXPECT_EQ(unk.TotalCost, 0);
  EXPECT_EQ(unk.TotalTokens, M);
  ASSERT_EQ(unk.TopTools.size(), 1u);
  EXPECT_EQ(unk.TopTools[0].Name, "Bash");

  ASSERT_EQ(st.TopSessions.size(), 2u);
  const SubagentSessionSummary& top = st.TopSessions[0];
  EXPECT_EQ(top.SessionID, "main");
  EXPECT_EQ(top.Project, "proj");
  EXPECT_DOUBLE_EQ(top.SubagentCost, 1.5);
  EXPECT_DOUBLE_EQ(top.MainCost, 1.5);
  EXPECT_DOUBLE_EQ(top.TotalCost, 3);
  EXPECT_DOUBLE_EQ(top.SubagentPct, 50);
  ASSERT_EQ(top.Subagents.size(), 2u);
  EXPECT_DOUBLE_EQ(top.Subagents[0].Cost, 1.0);
  EXPECT_DOUBLE_EQ(top.Subagents[1].Cost, 0.5);  // empty model: fallback rates
  // Both costs are zero here, and NaN from dividing them would fail this comparison.
  EXPECT_EQ(st.TopSessions[1].SubagentPct, 0);   // everything free
}

// Run costs rise with the index, from 0.025 for s00 to 0.275 for s10. With ten places for eleven
// sessions, the cheapest, s00, drops out and s01 comes last.
TEST(SubagentAnalytics, AbsentOrCut) {
  Session empty = MakeSession("e", "claude-opus-4-6", M, 0);
  EXPECT_FALSE(Analyse({empty}).SubagentStats.has_value());

  std::vector<Session> many;
  for (int i = 0; i < 11; ++i) {
    Session s = MakeSession(fmt::sprintf("s%02d", i), "claude-opus-4-6", 0, 0);
    s.Subagents = {RunOf("Plan", "claude-opus-4-6", std::int64_t{1000} * (i + 1))};
    many.push_back(s);
  }
  const Analytics a = Analyse(many);
  ASSERT_EQ(a.SubagentStats->TopSessions.size(), 10u);
  EXPECT_EQ(a.SubagentStats->TopSessions[0].SessionID, "s10");
  EXPECT_EQ(a.SubagentStats->TopSessions[9].SessionID, "s01");
  // Runs without tool calls still get a type entry, with an empty tool list.
  EXPECT_TRUE(a.SubagentStats->ByType.at("Plan").TopTools.empty());
}

}  // namespace
}  // namespace pellomar::analyzer
