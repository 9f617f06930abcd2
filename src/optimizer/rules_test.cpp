// One table per rule family: each row is a bound of a rule, with what it
// fires, its estimate and the figures its texts print.
#include <gtest/gtest.h>

#include <memory>

#include "analyzer/analyzer.h"
#include "common/context.h"
#include "common/strings.h"
#include "optimizer/testing/analytics.h"

namespace pellomar::optimizer {
namespace {

using B = testing::AnalyticsBuilder;
using testing::kSecond;
using testing::Pick;

// Rows are filled in by position, so the order of these members is part of every table below;
// moving one shifts the meaning of the values. A row may stop after fires: savings then falls back
// to 0 and text to empty. The 0 is still a real expectation when the rule is meant to fire, while
// an empty text switches the text check off.
struct RuleCase {
  std::string name;
  std::string id;
  analyzer::Analytics a;
  // 0 states that the rule must stay silent. More than 1 is possible for a rule that reports per
  // item: cost-per-outcome-01 gives one entry for each of two qualifying projects.
  std::size_t fires;   // entries with the id
  // Rows often spell this as a formula, such as 0.15 * 3 / 30, so that the rate and the cost stay
  // readable beside the result.
  double savings = 0;  // of the first entry
  std::string text;    // held by its title or description, when set
};

// Checks each row on its own and carries on after a failure, because the checks are EXPECT and not
// ASSERT. A single run therefore reports all the broken rows of a table, each under its name.
void run(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only entries with the row's id are looked at, so the same figures may set off other rules
    // without harm. The row "thinking: 21" also holds code-reading at 40, above the bound of 25
    // that the reading rows show, yet it is judged on op-thinking-heavy alone.
    const auto got = Pick(c.a, c.id);
    EXPECT_EQ(got.size(), c.fires);
    // The count above has already recorded any mismatch. Without entries, got[0] would be out of
    // range; with an entry that should not exist, there is no savings or text to compare it with.
    if (got.empty() || c.fires == 0) continue;
    // The expected value and the rule's own may multiply and divide in a different order, so the
    // last bits can differ; the tolerance absorbs that and still tells apart amounts like 0.09 and
    // 0.1.
    EXPECT_NEAR(got[0].Savings, c.savings, 1e-9);
    if (!c.text.empty()) {
      // A row does not say which of the two texts it means, so a match in either passes. Where
      // both must agree on a figure, a separate check is needed, as at the end of
      // WindsurfClineAider. Both texts are printed on failure, since the trace gives only the
      // row's name.
      EXPECT_TRUE(Contains(got[0].Title, c.text) || Contains(got[0].Description, c.text)) << got[0].Title << "\n"
                                                                                          << got[0].Description;
    }
  }
}

// The unit is picked from the raw value before rounding: 999999 is still below a million, so it is
// shown in thousands and rounds up to "1000K", not "1.0M". Thousands have no decimals (12345 gives
// "12K") and millions have one. Negative numbers lie below the first bound and are printed in
// full, whatever their size. INT64_MAX over a million is 9223372036854.78, hence the ".8M".
TEST(FormatTokenCount, Table) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {999, "999"},      {1000, "1K"}, {12345, "12K"}, {999999, "1000K"},      {1000000, "1.0M"},
      {2500000, "2.5M"}, {-5, "-5"},   {0, "0"},       {-2000000, "-2000000"}, {INT64_MAX, "9223372036854.8M"},
  };
  // There is no SCOPED_TRACE here, so the input is streamed to show which pair failed.
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatTokenCount(n), want) << n;
}

// Bounds are mostly tested from both sides, which fixes whether a comparison is strict. For bloat,
// 500 messages over 10 sessions average exactly 50 and stay silent, while 501 average 50.1 and
// fire, although the text rounds back to 50. For downgrade the same $5.00 yields 1 over 90
// sessions and fires, but 0.9 over 100 and does not: there the bound itself is included.
TEST(Rules, Core) {
  const double pm = 100;
  // The output rows meet at one bound, an output share of the cost of 200 / 260, about 77%.
  // Tokens(60, 40) weighs 40 * 5 = 200 against 60. With 20 output tokens, worth 100, the input
  // must weigh 30: 300 cache reads at 0.1, or 24 cache writes at 1.25, or 10 fresh plus 100 reads
  // plus 8 writes, which is 10 + 10 + 10. One more cache read makes 30.1 and the rule falls
  // silent. The 14% in that row is the plain token share, 20 of 138.
  run({
      {"bloat: average of exactly 50", "context-bloat-01", B().Sessions(10).Messages(500).PM(pm).Build(), 0},
      {"bloat: 50.1 shows as 50", "context-bloat-01", B().Sessions(10).Messages(501).PM(pm).Build(), 1, 20,
       "has 50 messages"},
      {"bloat: no sessions", "context-bloat-01", B().Messages(501).PM(pm).Build(), 0},
      {"downgrade: 0.9 a month", "model-downgrade-01", B().Sessions(100).Model("claude-opus-4-6", 5, 0, 0, 5).Build(),
       0},
      {"downgrade: exactly 1", "model-downgrade-01", B().Sessions(90).Model("claude-opus-4-6", 45, 0, 0, 5).Build(), 1,
       1, "50% of sessions use Opus ($5.00 total)"},
      {"downgrade: another Opus id", "model-downgrade-01",
       B().Sessions(1).Model("claude-opus-4-5", 1, 0, 0, 500).Build(), 0},
      {"downgrade: no sessions to spread over", "model-downgrade-01",
       B().Model("claude-opus-4-6", 1, 0, 0, 500).Build(), 0},
      {"cache: 0.6", "cache-efficiency-01", B().CacheHit(0.6).PM(pm).Build(), 0},
      {"cache: 0.59", "cache-efficiency-01", B().CacheHit(0.59).BloatSessions(3).PM(pm).Build(), 1, 15,
       "rate is 59% (target: >60%). 3 sessions"},
      {"cache: no sessions at all", "cache-efficiency-01", analyzer::Analytics{}, 1, 0},
      {"read: exactly 20 a session", "tool-overuse-read", B().Tool("Read", 200, 10).PM(pm).Build(), 0},
      {"read: 20.1 a session", "tool-overuse-read", B().Tool("Read", 201, 10).PM(pm).Build(), 1, 5,
       "called 201 times across 10 sessions (avg 20.1 per session)"},
      {"read: lower case never counts", "tool-overuse-read", B().Tool("read", 900, 1).PM(pm).Build(), 0},
      {"read: no sessions gives an average of 0", "tool-overuse-read", B().Tool("Read", 5, 0).PM(pm).Build(), 1, 5,
       "(avg 0.0 per session)"},
      {"length: exactly 2 hours", "session-length-01", B().TopSession("", 7200 * kSecond, 1).PM(pm).Build(), 0},
      {"length: 2 hours and 1 second", "session-length-01",
       B().TopSession("", 7201 * kSecond, 1).TopSession("", kSecond, 1).PM(pm).Build(), 1, 10, "1 of your top"},
      {"peak: largest hour of 4", "peak-hours-01", B().Hour(9, 4).Build(), 0},
      {"peak: earliest of two peaks", "peak-hours-01", B().Hour(14, 5).Hour(9, 5).Build(), 1, 0,
       "concentrated at 9:00"},
      {"peak: exactly 25%", "peak-hours-01", B().Hour(2, 5).Hour(3, 5).Hour(4, 5).Hour(5, 5).Build(), 1, 0,
       "25% of sessions start at 2:00"},
      {"concentration: one project", "project-concentration-01", B().Project("a", 1, 1, 10).TotalUSD(10).PM(pm).Build(),
       0},
      {"concentration: exactly 80%", "project-concentration-01",
       B().Project("big", 1, 1, 80).Project("small", 1, 1, 20).TotalUSD(100).PM(pm).Build(), 1, 10,
       "Project 'big' accounts for 80% of total spend ($80.00)"},
      {"duplicate: 100 calls do not count", "duplicate-work-01",
       B().Sessions(7).Tool("A", 101, 4).Tool("B", 101, 4).Tool("C", 100, 4).PM(pm).Build(), 0},
      {"duplicate: three tools", "duplicate-work-01",
       B().Sessions(7).Tool("A", 103, 4).Tool("B", 102, 5).Tool("C", 101, 4).PM(pm).Build(), 1, 8,
       "3 tools are used heavily across the majority of sessions, indicating repetitive workflows:\n"
       "- A (103 calls across 4 sessions)\n- B (102 calls across 5 sessions)\n- C (101 calls across 4 sessions)\n"
       "Each repetitive"},
      {"output: r exactly 0.4", "output-heavy-01", B().Tokens(60, 40).PM(pm).Build(), 1, 15,
       "Output tokens are 77% of your cost"},
      {"output: no input", "output-heavy-01", B().Tokens(0, 40).PM(pm).Build(), 0},
      // Cache reads and writes are input: the share of the cost weighs output
      // 5, fresh input 1, cache reads 0.1 and cache writes 1.25.
      {"output: Claude Code's cache makes output 9% of the cost", "output-heavy-01",
       B().Tokens(8922, 195766).Cache(76870677, 2026237).PM(pm).Build(), 0},
      {"output: cache reads alone at the bound", "output-heavy-01", B().Tokens(0, 20).Cache(300, 0).PM(pm).Build(), 1,
       15, "make up 6% of your tokens but ~77% of your cost"},
      {"output: cache reads alone below the bound", "output-heavy-01", B().Tokens(0, 19).Cache(300, 0).PM(pm).Build(),
       0},
      {"output: cache writes at the bound", "output-heavy-01", B().Tokens(0, 20).Cache(0, 24).PM(pm).Build(), 1, 15,
       "Output tokens are 77% of your cost"},
      {"output: all three kinds of input at the bound", "output-heavy-01",
       B().Tokens(10, 20).Cache(100, 8).PM(pm).Build(), 1, 15, "Your output ratio is 14% vs"},
      {"output: all three kinds of input below the bound", "output-heavy-01",
       B().Tokens(10, 20).Cache(101, 8).PM(pm).Build(), 0},
      {"accumulation: 19 rows", "token-accumulation-01", B().Accumulation(19, 50, 900000).PM(pm).Build(), 0},
      {"accumulation: 500K at message 50", "token-accumulation-01", B().Accumulation(60, 50, 500000).PM(pm).Build(), 1,
       12, "costs $0.2500 just in cache read tokens (at best) or $2.5000 in fresh"},
      {"accumulation: title", "token-accumulation-01", B().Accumulation(60, 50, 500000).PM(pm).Build(), 1, 12,
       "Context grows to 500K tokens by message 50"},
      {"accumulation: 499,999", "token-accumulation-01", B().Accumulation(60, 50, 499999).PM(pm).Build(), 0},
      {"accumulation: no row for message 50", "token-accumulation-01", B().Accumulation(40, 50, 0).PM(pm).Build(), 0},
      {"depth: no deep sessions", "session-depth-01", B().Depth("500+ msgs", 0, 5, 1).Build(), 0},
      {"depth: no baseline bucket", "session-depth-01",
       B().Depth("500+ msgs", 2, 12.345, 1500000).TotalUSD(100).Build(), 1, 0.5 * 2 * 12.345 / 30,
       "2 mega-sessions costing 1234x more than normal"},
      {"depth: share of no spend is 0", "session-depth-01", B().Depth("500+ msgs", 2, 3, 1).Build(), 1,
       0.5 * 2 * 3 / 30.0, "Total deep session spend: $6.00 (0% of all usage)"},
      {"depth: baseline of the short bucket", "session-depth-01",
       B().Depth("1-10 msgs", 10, 0.5, 10).Depth("500+ msgs", 1, 10, 1).TotalUSD(20).Build(), 1, 10 / 60.0,
       "cost 20x more than a typical short session ($0.50 avg).\n\nTotal deep session spend: $10.00 (50% of"},
      {"reading: exactly 25", "op-reading-heavy", B().Op("code-reading", 10, 25).PM(pm).Build(), 0},
      {"reading: 25.5", "op-reading-heavy", B().Op("code-reading", 10, 25.5).PM(pm).Build(), 1, 25.5 * 0.3,
       "File reading is 26% of your cost"},
      {"writing: 31", "op-writing-heavy", B().Op("code-writing", 7, 31).PM(pm).Build(), 1, 31 * 0.2,
       "7 write/edit operations"},
      {"thinking: 21", "op-thinking-heavy", B().Op("code-reading", 1, 40).Op("thinking", 3, 21).PM(pm).Build(), 1,
       21 * 0.25, "Agent/sub-agent usage is 21% of your cost"},
  });
}

// The count that cache-efficiency-01 prints is of sessions whose own hit rate
// (cache reads over fresh input, cache reads and cache writes) is below half,
// worked out by the analysis; a session without such tokens has no rate.
TEST(Rules, CacheEfficiencyCountsSessionsBelowHalf) {
  // The members stand in the order of the braces below, so {30, 70, 0} is 30 fresh tokens, 70
  // cache reads and no cache writes: a rate of 70 / 100.
  struct Use {
    std::int64_t in, read, write;
  };
  // The four sessions with tokens have rates of 0, 0.7, 0.5 and 0.4, whose mean is 1.6 / 4 = 40%,
  // the figure the text must print. Two of them lie below half. Were the last session taken as a
  // rate of 0, the mean would drop to 32% and the count would rise to 3, so both figures guard the
  // case without a rate.
  const Use uses[] = {
      {100, 0, 0},  // 0: below half
      {30, 70, 0},  // 0.7
      {50, 50, 0},  // exactly half: not below
      {0, 40, 60},  // 0.4: below half
      {0, 0, 0},    // no rate at all
  };
  // Unlike the tables, which set the hit rate and the count directly through CacheHit and
  // BloatSessions, this test starts from sessions, so that the analysis and the rule are checked
  // together.
  std::vector<parser::Session> sessions;
  for (const Use& u : uses) {
    parser::Session s;
    // The size is read before the push below, so the ids run from s0 to s4 and no two sessions
    // share one.
    s.ID = "s" + std::to_string(sessions.size());
    s.Model = "claude-sonnet-4-5";
    // Model, start and message count are the same for all five, which leaves the token figures as
    // the only difference between them apart from the id.
    s.StartTime = Instant::FromCivil(2026, 2, 1, 9, 0, 0, 0, 0);
    s.MessageCount = 1;
    // Output tokens are not set, because the hit rate is made of the three kinds of input alone.
    s.Usage =
        parser::TokenUsage{.InputTokens = u.in, .CacheReadInputTokens = u.read, .CacheCreationInputTokens = u.write};
    // The session is moved from here and not used again; the next round declares a new one.
    sessions.push_back(std::move(s));
  }
  const analyzer::SessionAnalyzer an(std::make_shared<const analyzer::CostCalculator>());
  const auto got = Pick(an.Analyze(Context::Background(), sessions), "cache-efficiency-01");
  // ASSERT ends the test here if the rule did not fire exactly once, since the next line reads
  // got[0].
  ASSERT_EQ(got.size(), 1u);
  // Only the beginning is compared, so the advice that follows these two sentences can be reworded
  // without breaking the test.
  EXPECT_TRUE(HasPrefix(got[0].Description,
                        "Average cache hit rate is 40% (target: >60%). 2 sessions had cache hit rates below 50%."))
      << got[0].Description;
}

// The prompt rows compare averages per message: 840 output tokens over 21 messages are 40, 210
// input tokens are 10, hence 4.0x. With 2100 cache reads the input average becomes 110 and the
// rule stays silent. The outcome rows compare each project with the average of all: 'dear' costs
// 10 for one session while the total is 10 for ten, so the average is 1, the factor 10x and the
// savings (10 - 1) * 0.3 / 30 = 0.09. A project with no sessions still adds its cost to that
// average but is not reported itself.
TEST(Rules, Extended) {
  // Called anew in each row, so that a row starts from a fresh builder and the figures chained
  // onto one do not reach the next.
  const auto tenSessions = [] { return B().Sessions(10); };
  // Context takes the median, the P90 and the wasted tokens. The utilization rule needs both a
  // wide spread and enough waste: at the same 3x spread, 5 wasted tokens of 100 fire, 5 of 2000
  // (0.25%) do not, and 100 of 2000 (5%) do again. The waste is capped, so 300 wasted tokens of
  // 100 print 100.0% and expect savings of 50, not 150.
  run({
      {"multi-model: PM exactly 10", "multi-model-01", B().Model("m", 1, 0, 0, 1).PM(10).Build(), 0},
      {"multi-model: PM 10.01", "multi-model-01", B().Model("only-one", 1, 0, 0, 1).PM(10.01).Build(), 1, 2.002,
       "single model (only-one)"},
      {"multi-model: two models", "multi-model-01", B().Model("a", 1, 0, 0, 1).Model("b", 1, 0, 0, 1).PM(50).Build(),
       0},
      {"prompt: 20 messages", "prompt-efficiency-01", B().Messages(20).Tokens(1, 1000).PM(10).Build(), 0},
      {"prompt: exactly 3x", "prompt-efficiency-01", B().Messages(21).Tokens(21, 63).PM(10).Build(), 0},
      {"prompt: above 3x", "prompt-efficiency-01", B().Messages(21).Tokens(210, 840).PM(10).Build(), 1, 1,
       "(40 tokens) is 4.0x the average input (10 tokens)"},
      {"prompt: no input", "prompt-efficiency-01", B().Messages(21).Tokens(0, 840).PM(10).Build(), 0},
      // The average input counts cache reads and writes.
      {"prompt: cache reads outweigh the output", "prompt-efficiency-01",
       B().Messages(21).Tokens(210, 840).Cache(2100, 0).PM(10).Build(), 0},
      {"prompt: input from the cache alone", "prompt-efficiency-01",
       B().Messages(21).Tokens(0, 840).Cache(105, 105).PM(10).Build(), 1, 1,
       "(40 tokens) is 4.0x the average input (10 tokens)"},
      {"prompt: exactly 3x with the cache", "prompt-efficiency-01",
       B().Messages(21).Tokens(7, 63).Cache(7, 7).PM(10).Build(), 0},
      {"planning: exactly 20 messages", "session-planning-01", B().Sessions(1).Messages(20).Tool("X", 31, 1).Build(),
       0},
      {"planning: exactly 30 calls", "session-planning-01", B().Sessions(1).Messages(21).Tool("X", 30, 1).Build(), 0},
      {"planning: fires", "session-planning-01",
       B().Sessions(2).Messages(42).Tool("X", 40, 1).Tool("Y", 22, 1).PM(10).Build(), 1, 1.2,
       "average 31 tool calls and 21 messages"},
      {"selection: Write 20, Edit 10", "tool-selection-01", B().Tool("Write", 20, 1).Tool("Edit", 10, 1).Build(), 0},
      {"selection: Write 21, Edit 10", "tool-selection-01", B().Tool("Write", 21, 1).Tool("Edit", 10, 1).PM(10).Build(),
       1, 0.8, "Write tool was used 21 times vs Edit 10 times"},
      {"selection: Write without Edit", "tool-selection-01", B().Tool("Write", 21, 1).Build(), 0},
      {"outcome: two projects", "cost-per-outcome-01", B().Project("a", 1, 1, 10).Project("b", 9, 1, 0).Build(), 0},
      {"outcome: ten times the average", "cost-per-outcome-01",
       B().Project("dear", 1, 1, 10).Project("b", 4, 1, 0).Project("c", 5, 1, 0).Build(), 1, 0.09,
       "Project 'dear' costs 10x more per session than average"},
      {"outcome: two qualifying projects", "cost-per-outcome-01",
       B().Project("a", 1, 1, 10).Project("b", 1, 1, 10).Project("c", 20, 1, 0).Project("d", 0, 1, 5).Build(), 2,
       (10 - 25.0 / 22) * 0.3 / 30},
      {"idle: exactly 4 hours", "idle-sessions-01", B().TopSession("", 4LL * 3600 * kSecond, 1).Build(), 0},
      {"idle: exactly 20 messages", "idle-sessions-01", B().TopSession("", 5LL * 3600 * kSecond, 20).Build(), 0},
      {"idle: fires", "idle-sessions-01", B().TopSession("", 4LL * 3600 * kSecond + 1, 19).Build(), 1, 0,
       "1 of your top sessions ran for over 4 hours"},
      {"batch: 10 sessions", "batch-interactive-01", tenSessions().Project("p", 10, 10, 1).Build(), 0},
      {"batch: first qualifying project", "batch-interactive-01",
       tenSessions().Project("first", 11, 54, 1).Project("second", 20, 20, 1).PM(10).Build(), 1, 0.5,
       "Project 'first' has 11 sessions averaging only 4.9 messages each"},
      {"arbitrage: Anthropic against OpenAI", "provider-arbitrage-01",
       B().Model("claude-sonnet", 10, 0, 0, 10).Model("gpt-4o", 10, 0, 0, 1).Build(), 1, 0.09,
       "Anthropic costs $1.00/session vs OpenAI at $0.10/session (10.0x more expensive)"},
      {"arbitrage: o1-mini is OpenAI, Claude-3 is Other", "provider-arbitrage-01",
       B().Model("Claude-3", 1, 0, 0, 9).Model("o1-mini", 1, 0, 0, 1).Build(), 1, 8 * 0.3 / 30,
       "Other costs $9.00/session vs OpenAI"},
      {"arbitrage: one vendor", "provider-arbitrage-01",
       B().Model("claude-a", 1, 0, 0, 9).Model("claude-b", 1, 0, 0, 1).Build(), 0},
      {"arbitrage: equal averages", "provider-arbitrage-01",
       B().Model("claude-a", 1, 0, 0, 2).Model("gpt-4", 2, 0, 0, 4).Build(), 0},
      {"thinking: 59%", "thinking-token-01",
       tenSessions().Model("opus", 10, 0, 59000, 1).Model("sonnet", 10, 0, 41000, 1).Build(), 0},
      {"thinking: 6K a session", "thinking-token-01",
       tenSessions().Model("claude-opus", 10, 0, 60000, 12).Model("sonnet", 10, 0, 40000, 1).Build(), 1, 0.1,
       "average of 6K output tokens per session"},
      {"thinking: share title", "thinking-token-01", tenSessions().Model("claude-opus", 10, 0, 60000, 12).Build(), 1,
       0.1, "Extended thinking tokens are 100% of your output"},
      {"thinking: capital Opus is not counted", "thinking-token-01",
       tenSessions().Model("Opus", 10, 0, 60000, 12).Build(), 0},
      {"utilization: 4 sessions", "context-utilization-01",
       B().Sessions(4).Context(100, 300, 5).Tokens(50, 50).PM(100).Build(), 0},
      {"utilization: 3x spread and 5% waste", "context-utilization-01",
       B().Sessions(5).Context(100000, 300000, 5).Tokens(50, 50).PM(100).Build(), 1, 2.5,
       "uses 300K tokens vs a median of 100K (3.0x difference)"},
      // The waste is a share of every token, the cache's included.
      {"utilization: 0.25% of all tokens", "context-utilization-01",
       B().Sessions(5).Context(100000, 300000, 5).Tokens(50, 50).Cache(1800, 100).PM(100).Build(), 0},
      {"utilization: exactly 5% of all tokens", "context-utilization-01",
       B().Sessions(5).Context(100000, 300000, 100).Tokens(50, 50).Cache(1800, 100).PM(100).Build(), 1, 2.5,
       "Context window waste: 5.0% of tokens are redundant"},
      {"utilization: cache writes of 1.6% of the tokens", "context-utilization-01",
       B().Sessions(8).Context(106000, 16600000, 286000).Tokens(9000, 200000).Cache(16000000, 2091000).Build(), 0},
      {"utilization: waste capped at 100%", "context-utilization-01",
       B().Sessions(5).Context(100, 300, 300).Tokens(50, 50).PM(100).Build(), 1, 50,
       "Context window waste: 100.0% of tokens are redundant"},
      {"retry: worked example", "error-retry-01", tenSessions().Tool("Bash", 80, 10).Tool("Read", 320, 10).Build(), 1,
       4.32, "average 8.0 Bash tool calls per session (20% of all tool calls)"},
      {"retry: 1,000 sessions", "error-retry-01", B().Sessions(1000).Tool("Bash", 80, 10).Tool("Read", 320, 10).Build(),
       0},
      {"retry: capitals never count", "error-retry-01", tenSessions().Tool("BASH", 80, 10).Build(), 0},
      {"retry: spread over 5 days", "error-retry-01",
       tenSessions().Days(5).Tool("Bash", 80, 10).Tool("Read", 320, 10).Build(), 1, 4.32 / 5},
      {"retry: 62 days bring it under 0.5", "error-retry-01",
       tenSessions().Days(62).Tool("Bash", 80, 10).Tool("Read", 320, 10).Build(), 0},
  });
}

// These rules need a claude provider with at least one session, whatever the case of its name.
// Model and tool names differ: "x-OPUS" counts as Opus for the effort rule, but "AGENT" does not
// count as a sub-agent call. Task and Agent calls are added up, so 6 + 4 reach the bound of 10,
// whereas Agent and agent are one entry in which the later row replaces the earlier: 12 and then 9
// leave 9, and the rule stays silent.
TEST(Rules, ClaudeCode) {
  // The default cost makes cost / 30 equal to 4, so an expected saving is four times the rule's
  // rate: 0.15 gives 0.6. claude(0) shows that a missing cost brings the savings to 0 without
  // keeping the rule from firing.
  const auto claude = [](double cost = 120) { return B().Provider("claude", 10, cost); };
  run({
      {"gate: no providers", "claude-effort-level", B().Model("opus", 1, 50, 50, 1).Build(), 0},
      {"gate: no sessions", "claude-effort-level", B().Provider("claude", 0, 120).Model("opus", 1, 50, 50, 1).Build(),
       0},
      {"gate: case folded, $120 gives 1.0", "claude-effort-level",
       B().Provider("Claude", 3, 120).Model("opus", 1, 50, 50, 1).Build(), 1, 1.0, "100% of your tokens are on Opus"},
      {"gate: long s folds to s", "claude-tool-search",
       B().Provider("cl\xC5\xBFude", 0, 1).Provider("clAude", 1, 30).Tool("Agent", 10, 1).Build(), 1, 0.1},
      {"effort: no tokens", "claude-effort-level", claude().Model("opus", 1, 0, 0, 1).Build(), 0},
      {"effort: exactly 40", "claude-effort-level",
       claude().Model("x-OPUS", 1, 20, 20, 1).Model("sonnet", 1, 30, 30, 1).Build(), 1, 1.0},
      {"effort: 39.9", "claude-effort-level",
       claude().Model("opus", 1, 399, 0, 1).Model("sonnet", 1, 601, 0, 1).Build(), 0},
      {"autocompact: 29 rows", "claude-autocompact", claude().Accumulation(29, 29, 900000).Build(), 0},
      {"autocompact: 300K at message 30", "claude-autocompact", claude().Accumulation(30, 30, 300000).Build(), 1,
       0.15 * 120 / 30, "context reaches 300K tokens. Claude Code's default autocompact triggers at 80% context"},
      {"autocompact: 299,999", "claude-autocompact", claude().Accumulation(30, 30, 299999).Build(), 0},
      {"memory: 51 calls in 4 of 9 sessions", "claude-memory-files",
       claude().Sessions(9).Tool("A", 51, 4).Tool("B", 60, 4).Build(), 1, 0.12 * 120 / 30, "2 tools are used"},
      {"memory: exactly 50 calls", "claude-memory-files",
       claude().Sessions(9).Tool("A", 50, 4).Tool("B", 60, 4).Build(), 0},
      {"memory: two sessions give a threshold of 0", "claude-memory-files",
       claude().Sessions(2).Tool("A", 51, 1).Tool("B", 60, 1).Build(), 1, 0.12 * 120 / 30},
      {"tool search: the later row wins", "claude-tool-search",
       claude().Tool("Agent", 12, 1).Tool("agent", 9, 1).Build(), 0},
      {"tool search: capitals never count", "claude-tool-search", claude().Tool("AGENT", 40, 1).Build(), 0},
      {"tool search: Task counts as a sub-agent call", "claude-tool-search",
       claude().Tool("Task", 6, 1).Tool("Agent", 4, 1).Build(), 1, 0.4, "10 Agent/subagent calls detected"},
      {"subagent: share 49.9", "claude-subagent-model",
       claude().Tool("Agent", 20, 1).Model("opus", 1, 499, 0, 1).Model("haiku", 1, 501, 0, 1).Build(), 0},
      {"subagent: Task calls and half Opus", "claude-subagent-model",
       claude().Tool("Task", 20, 1).Model("opus", 1, 50, 0, 1).Model("haiku", 1, 50, 0, 1).Build(), 1, 0.6,
       "20 subagent calls with 50% Opus token share"},
      {"skills workflow: 24.9 messages", "claude-skills-workflow",
       claude().Sessions(10).Messages(249).Tool("A", 81, 4).Tool("B", 81, 4).Tool("C", 81, 4).Build(), 0},
      {"skills workflow: fires", "claude-skills-workflow",
       claude()
           .Sessions(10)
           .Messages(250)
           .Tool("Bash", 90, 4)
           .Tool("Read", 85, 5)
           .Tool("Few", 85, 3)
           .Tool("Edit", 81, 4)
           .Build(),
       1, 0.18 * 120 / 30, "3 tools (Bash, Read, Edit) are used heavily across 3+ sessions with 25 avg messages"},
      {"skills context: at the bounds", "claude-skills-context",
       claude().Sessions(10).Context(150000, 400000, 0).Build(), 1, 0.6,
       "Median session uses 150K tokens, P90 reaches 400K tokens"},
      {"skills context: median 149,999", "claude-skills-context",
       claude().Sessions(10).Context(149999, 400000, 0).Build(), 0},
      {"an unpriced tool still fires with 0", "claude-skills-context",
       claude(0).Sessions(10).Context(150000, 400000, 0).Build(), 1, 0},
  });
}

// What counts as premium depends on the tool: gpt-4o does for Cursor and Codex but not for
// Copilot. In the multiplier row its $100 is therefore left out, and 1 + 2 + 3 gives the $6.00.
// Savings there come from the model costs, as the provider's own cost is 0. "GPT-4.5-o3" is listed
// at 50x, so the GPT-4.5 match goes before the one for o3.
TEST(Rules, CursorCopilotCodex) {
  // The cost has no default here, unlike in the Claude table, because these rules have bounds on
  // it or savings worked out from it; the ten sessions are fixed.
  const auto cursor = [](double cost) { return B().Provider("cursor", 10, cost); };
  // The composer bound is checked on the exact share and not on the printed one: 35 of 100 tokens
  // just reach 0.35, and 354 of 1000 print as 35% too.
  run({
      {"no cursor sessions", "cursor-rules-file", B().Provider("cursor", 0, 50).Build(), 0},
      {"auto: $4.99", "cursor-auto-mode", cursor(4.99).Model("claude-opus", 1, 0, 0, 4.99).Build(), 0},
      {"auto: premium exactly 0.3 of the cost", "cursor-auto-mode",
       cursor(10).Model("gpt-4o", 1, 0, 0, 3).Model("other", 1, 0, 0, 7).Build(), 1, 0.35 * 10 / 30,
       "significant premium model usage ($3.00)"},
      {"rules: 10 sessions", "cursor-rules-file", cursor(3).Build(), 1, 0.15 * 3 / 30, "10 Cursor sessions detected"},
      {"composer: no input", "cursor-composer-mode", cursor(10).Tokens(0, 100).Build(), 0},
      {"composer: share exactly 0.35", "cursor-composer-mode", cursor(10).Tokens(65, 35).Build(), 1, 0.2 * 10 / 30,
       "Output tokens are 35% of total"},
      {"composer: 0.354 prints 35", "cursor-composer-mode", cursor(10).Tokens(646, 354).Build(), 1, 0.2 * 10 / 30,
       "are 35% of total"},
      {"context: exactly 200K", "cursor-context-control", cursor(30).Context(1, 200000, 0).Build(), 1, 0.18,
       "P90 session context reaches 200K tokens"},
      {"multiplier: no premium model", "copilot-model-multiplier",
       B().Provider("copilot", 1, 5).Model("gpt-4o", 1, 0, 0, 5).Build(), 0},
      {"multiplier: each line kind in order", "copilot-model-multiplier",
       B().Provider("copilot", 1, 0)
           .Model("GPT-4.5-o3", 1, 0, 0, 1)
           .Model("o3-pro", 1, 0, 0, 2)
           .Model("O1-preview", 1, 0, 0, 3)
           .Model("gpt-4o", 1, 0, 0, 100)
           .Build(),
       1, 0.5 * 6 / 30,
       "Copilot premium model usage detected ($6.00). GitHub Copilot charges multipliers on premium models that burn "
       "through your included requests fast:\n- GPT-4.5-o3 (50x multiplier, $1.00)\n- o3-pro (25x multiplier, "
       "$2.00)\n- O1-preview (high multiplier, $3.00)\n\nGPT-4.5 costs 50x"},
      {"instructions: 10 sessions", "copilot-instructions", B().Provider("COPILOT", 10, 30).Build(), 1, 0.12},
      {"agent limits: exactly one hour", "copilot-agent-limits",
       B().Provider("copilot", 1, 3).TopSession("copilot", 3600 * kSecond, 1).Build(), 0},
      {"agent limits: capitals do not count", "copilot-agent-limits",
       B().Provider("copilot", 1, 3).TopSession("Copilot", 9000 * kSecond, 1).Build(), 0},
      {"agent limits: fires", "copilot-agent-limits",
       B().Provider("copilot", 1, 3).TopSession("copilot", 3600 * kSecond + 1, 1).Build(), 1, 0.01,
       "1 long Copilot sessions detected (>1 hour)"},
      {"codex: the alias alone", "codex-approval-policy", B().Provider("codex", 7, 9).Build(), 1, 0,
       "7 Codex sessions detected"},
      {"codex: the gate opens through the alias", "codex-approval-policy",
       B().Provider("openai-codex", 0, 9).Provider("codex", 3, 9).Build(), 0},
      {"codex model: $2.99", "codex-model-selection", B().Provider("codex", 1, 2.99).Model("o3", 1, 0, 0, 2.99).Build(),
       0},
      {"codex model: premium of every tool", "codex-model-selection",
       B().Provider("openai-codex", 1, 10).Model("gpt-4o", 1, 0, 0, 4).Build(), 1, 0.4 * 4 / 30,
       "Codex sessions use expensive models ($4.00)"},
  });
}

// Cline and Roo Code share their rules, but their provider figures are not added up. When both are
// present roo-code is used, even if it is the smaller: its 2 sessions silence a rule that cline's
// 10 would set off, and its $6.00 gives the plan/act savings of 0.25 * 6 / 30 = 0.05. The request
// limit works differently, counting top sessions of both names in any case, so 51 and 80 messages
// make 2. The Copilot agent limit, by contrast, matches its name in lower case only.
TEST(Rules, WindsurfClineAider) {
  run({
      {"credits: $4.99", "windsurf-model-credits", B().Provider("windsurf", 1, 4.99).Build(), 0},
      {"credits: $5", "windsurf-model-credits", B().Provider("windsurf", 1, 5).Build(), 1, 0.4 * 5 / 30,
       "Windsurf sessions total $5.00"},
      {"cascade: 7 sessions", "windsurf-cascade-rules", B().Provider("windsurf", 7, 5).Build(), 0},
      {"cascade: 8 sessions", "windsurf-cascade-rules", B().Provider("windsurf", 8, 5).Build(), 1, 0.15 * 5 / 30},
      {"cline alone", "cline-mcp-cost", B().Provider("cline", 10, 3).Build(), 1, 0.02, "10 Cline sessions detected"},
      {"roo-code is chosen over cline", "cline-mcp-cost",
       B().Provider("cline", 10, 3).Provider("roo-code", 2, 6).Build(), 0},
      {"roo-code's cost for plan/act", "cline-plan-act-mode",
       B().Provider("cline", 10, 3).Provider("ROO-CODE", 2, 6).Build(), 1, 0.25 * 6 / 30, "Cline sessions total $6.00"},
      {"request limit: exactly 50 messages", "cline-request-limit",
       B().Provider("cline", 1, 3).TopSession("cline", 1, 50).Build(), 0},
      {"request limit: 51 messages and capitals", "cline-request-limit",
       B().Provider("cline", 1, 3).TopSession("cline", 1, 51).TopSession("Roo-Code", 1, 80).Build(), 1, 0.01,
       "2 long Cline sessions detected"},
      {"aider edit: exactly $3", "aider-edit-format", B().Provider("aider", 1, 3).Build(), 1, 0.05,
       "Aider sessions total $3.00"},
      {"aider cache: 4 sessions", "aider-cache-prompts", B().Provider("aider", 4, 300).Build(), 0},
      {"aider cache: 5 sessions, no cost", "aider-cache-prompts", B().Provider("aider", 5, 0).Build(), 1, 0,
       "5 Aider sessions"},
  });
  // The title and the description show the same count.
  const auto got = Pick(B().Provider("cline", 1, 3).TopSession("cline", 1, 51).Build(), "cline-request-limit");
  // The two lines below index got[0], so the test must stop here when there is no entry.
  ASSERT_EQ(got.size(), 1u);
  // The title is compared whole, while the description is held only to its first sentence;
  // together they pin the count in both places, which a row of the table cannot do because it
  // accepts its text in either one.
  EXPECT_EQ(got[0].Title, "1 long Cline sessions detected — set maxRequests to cap costs");
  EXPECT_TRUE(HasPrefix(got[0].Description, "1 Cline sessions exceeded 50 messages."));
}

}  // namespace
}  // namespace pellomar::optimizer
