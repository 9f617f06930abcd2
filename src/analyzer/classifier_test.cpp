/*
 * Checks the classifier through its public functions, with sessions built from message types and
 * token totals. One test compares whole results with scores worked out by hand, one probes the
 * exact edges of the bands through the indicator texts, and one follows costs into the summary.
 * Indicators are compared by wording and position, so rewording or reordering them in the
 * classifier breaks these tests.
 */
#include "analyzer/classifier.h"

#include <gtest/gtest.h>

#include "analyzer/internal.h"
#include "analyzer/testing/builders.h"
#include "common/strings.h"

namespace pellomar::analyzer {
namespace {

using parser::Session;
using testing::AppendMessages;
using testing::MakeSession;
using testing::SetMessages;

// One user message followed by pairs of assistant and tool result, so all the rest is a single
// streak. Twelve pairs make 25 messages: ratio 24, density 12/25 = 0.48, streak 24 and human share
// 0.04.
Session Alternating(int pairs, std::int64_t in, std::int64_t out) {
  Session s = MakeSession("alt", "claude-opus-4-6", in, out);
  SetMessages(s, {"user"});
  for (int i = 0; i < pairs; ++i) {
    AppendMessages(s, "assistant", 1);
    AppendMessages(s, "tool_result", 1);
  }
  return s;
}

TEST(ClassifySession, Signals) {
  struct Case {
    const char* name;
    Session session;
    const char* type;
    double score;
    double confidence;
    std::vector<std::string> indicators;
  };
  // Given no message types, so the token totals must not matter: the result comes from the message
  // count alone.
  Session none = MakeSession("a", "", 5000, 100);
  Session one = MakeSession("a", "", 5000, 100);
  SetMessages(one, {"assistant"});
  Session pair = MakeSession("a", "", 1000, 200);
  // Ratio 1, density 0, streak 1, output ratio 0.2 and human share 0.5 score 0.05 + 0 + 0.02 +
  // 0.02 + 0 = 0.09.
  SetMessages(pair, {"user", "assistant"});
  Session tenAssistant = MakeSession("a", "", 0, 0);
  AppendMessages(tenAssistant, "assistant", 10);
  // Capitalised types are neither human nor assistant, and extend the streak.
  Session capitals = MakeSession("a", "", 100, 100);
  SetMessages(capitals, {"User", "Assistant", "User", "user"});
  // All five signals in their silent bands: R 3, D 0.2, S 4, O 0.4, H 0.2.
  Session silent = MakeSession("a", "", 1000, 400);
  // The "summary" message counts towards the five messages and the streak of 4, but not towards
  // the ratio, which stays (2 + 1) / 1 = 3.
  SetMessages(silent, {"user", "assistant", "assistant", "tool_result", "summary"});

  const Case cases[] = {
      {"no messages", none, "interactive", 0, 1.0, {"no messages in session"}},
      {"one message", one, "interactive", 0, 0.9, {"single message session"}},
      {"user then assistant",
       pair,
       "interactive",
       0.09,
       0.6 + 1.14 * (0.35 - 0.09),
       {"low assistant-to-human ratio (1.0:1)", "minimal tool use", "short back-and-forth exchanges",
        "frequent human interaction (50%)"}},
      {"agentic run",
       Alternating(12, 10000, 3000),
       "agentic",
       0.91,
       0.6 + 1.14 * (0.91 - 0.65),
       {"very high assistant-to-human ratio (24.0:1)", "very high tool use density (48%)",
        "long autonomous streak (24 consecutive non-human messages)", "very few human messages (4%)"}},
      // R = n when nobody typed; O = 0 without input, and no output indicator.
      // Score 0.25 + 0 + 0.16 + 0 + 0.2 = 0.61: mixed.
      {"ten assistant messages",
       tenAssistant,
       "mixed",
       0.61,
       0.5 + 2 * (0.61 - 0.5),
       {"very high assistant-to-human ratio (10.0:1)", "minimal tool use",
        "moderate autonomous streak (10 consecutive non-human messages)", "very few human messages (0%)"}},
      // R = 0 (no "assistant"), S = 3 ("User", "Assistant", "User"), O = 1,
      // H = 0.25. Score 0 + 0 + 0.06 + 0.1 + 0.075 = 0.235.
      {"capitalised types",
       capitals,
       "interactive",
       0.235,
       0.6 + 1.14 * (0.35 - 0.235),
       {"low assistant-to-human ratio (0.0:1)", "minimal tool use", "high output-to-input ratio (1.00)"}},
      // 0.25*0.5 + 0.25*0.4 + 0.2*0.4 + 0.1*0.4 + 0.2*0.5 = 0.445.
      {"silent bands", silent, "mixed", 0.445, 0.5 + 2 * (0.5 - 0.445), {"mixed signals"}},
  };
  for (const Case& c : cases) {
    const SessionClassification got = ClassifySession(c.session);
    EXPECT_EQ(got.Type, c.type) << c.name;
    // The expected values are decimal sums done by hand, so rounding in the last digits is allowed
    // for.
    EXPECT_NEAR(got.AgenticScore, c.score, 1e-9) << c.name;
    EXPECT_NEAR(got.Confidence, c.confidence, 1e-9) << c.name;
    EXPECT_EQ(got.Indicators, c.indicators) << c.name;
  }
}

TEST(ClassifySession, Bands) {
  // Each row: a session shape and the sub-score band it must land in,
  // checked through the indicator the band adds.
  struct Case {
    int assistants, toolResults, humans;
    const char* wantIndicator;
  };
  const Case cases[] = {
      {8, 0, 1, "very high assistant-to-human ratio (8.0:1)"},
      {4, 0, 1, "high assistant-to-human ratio (4.0:1)"},
      {7, 0, 1, "high assistant-to-human ratio (7.0:1)"},
      {1, 1, 2, "low assistant-to-human ratio (1.0:1)"},
  };
  for (const Case& c : cases) {
    Session s = MakeSession("b", "", 0, 0);
    // Human messages go first, which leaves the others as one unbroken run.
    AppendMessages(s, "user", c.humans);
    AppendMessages(s, "assistant", c.assistants);
    AppendMessages(s, "tool_result", c.toolResults);
    const auto ind = ClassifySession(s).Indicators;
    // The ratio is judged first, so its indicator leads the list whenever its band adds one; every
    // row here has such a band.
    EXPECT_EQ(ind.front(), c.wantIndicator);
  }
  // Streak of exactly 20 vs 19, and density of exactly 0.25 and 0.4.
  Session s20 = MakeSession("s", "", 0, 0);
  SetMessages(s20, {"user"});
  AppendMessages(s20, "assistant", 20);
  // Index 2 is the streak because the ratio (20:1) and the density (no tool results, hence
  // "minimal tool use") each add an indicator before it.
  EXPECT_EQ(ClassifySession(s20).Indicators[2], "long autonomous streak (20 consecutive non-human messages)");
  Session s19 = MakeSession("s", "", 0, 0);
  SetMessages(s19, {"user"});
  AppendMessages(s19, "assistant", 19);
  EXPECT_EQ(ClassifySession(s19).Indicators[2], "moderate autonomous streak (19 consecutive non-human messages)");

  Session d25 = MakeSession("d", "", 0, 0);
  SetMessages(d25, {"user", "user", "assistant", "tool_result"});  // D = 0.25, R = 1
  // A ratio of 1 is low enough to add its own indicator, which puts the density at index 1. The
  // next case relies on the same, with a ratio of 2/3.
  EXPECT_EQ(ClassifySession(d25).Indicators[1], "high tool use density (25%)");
  Session d40 = MakeSession("d", "", 0, 0);
  SetMessages(d40, {"user", "user", "user", "tool_result", "tool_result"});  // D = 0.4
  EXPECT_EQ(ClassifySession(d40).Indicators[1], "very high tool use density (40%)");
}

TEST(ComputeAgenticSummary, CountsSpendAndTopFive) {
  const CostCalculator calc;
  std::vector<Session> sessions;
  for (int i = 0; i < 7; ++i) {
    // Costs rise with i, so the dearest sessions are the last ones added and the expected top five
    // run from agentic6 down to agentic2, the reverse of input order.
    Session s = Alternating(12, std::int64_t{1000000} * (i + 1), 0);  // opus input: 5 per million
    s.ID = fmt::sprintf("agentic%d", i);
    // Output at half the input gives an output sub-score of 0.6 and a total of 0.94, well inside
    // the agentic band.
    s.Usage.OutputTokens = s.Usage.InputTokens / 2;
    sessions.push_back(s);
  }
  Session tiny = MakeSession("tiny", "claude-opus-4-6", 1000000, 0);
  // A single message makes this interactive without scoring, and its million input tokens are the
  // whole interactive spend of 5.
  SetMessages(tiny, {"user"});
  sessions.push_back(tiny);
  // Has no messages, so it counts as interactive too, but adds nothing to the spend.
  Session freeOne = MakeSession("free", "<synthetic>", 1000000, 0);
  sessions.push_back(freeOne);

  const AgenticSummary a = ComputeAgenticSummary(sessions, calc);
  EXPECT_EQ(a.AgenticSessionCount, 7);
  EXPECT_EQ(a.InteractiveSessionCount, 2);
  EXPECT_EQ(a.MixedSessionCount, 0);
  ASSERT_TRUE(a.TopAgenticSessions.has_value());
  ASSERT_EQ(a.TopAgenticSessions->size(), 5u);
  EXPECT_EQ((*a.TopAgenticSessions)[0].Summary.ID, "agentic6");
  EXPECT_EQ((*a.TopAgenticSessions)[4].Summary.ID, "agentic2");
  // The type of a listed session is carried by its Classification; the summary beside it leaves
  // its own field unset.
  EXPECT_FALSE((*a.TopAgenticSessions)[0].Summary.SessionType.has_value());
  EXPECT_EQ((*a.TopAgenticSessions)[0].Classification.Type, "agentic");
  // One user message plus twelve pairs.
  EXPECT_EQ((*a.TopAgenticSessions)[0].Summary.Messages, 25);
  EXPECT_DOUBLE_EQ(a.InteractiveSpend, 5);
  // Rebuilt from the three kinds, since the percentages are taken of all spend, mixed included.
  const double total = a.AgenticSpend + a.InteractiveSpend + a.MixedSpend;
  EXPECT_DOUBLE_EQ(a.AgenticPctOfSpend, a.AgenticSpend / total * 100);
  EXPECT_DOUBLE_EQ(a.InteractivePctOfSpend, 5 / total * 100);

  // Everything free: counts kept, shares 0; no agentic session: no list.
  const AgenticSummary z = ComputeAgenticSummary({freeOne, freeOne}, calc);
  EXPECT_EQ(z.InteractiveSessionCount, 2);
  // A total of 0 skips the division, so the share keeps its initial 0 instead of becoming NaN.
  EXPECT_EQ(z.InteractivePctOfSpend, 0);
  EXPECT_FALSE(z.TopAgenticSessions.has_value());
  // No sessions at all returns the initial summary, with every count at 0.
  EXPECT_EQ(ComputeAgenticSummary({}, calc).InteractiveSessionCount, 0);
}

}  // namespace
}  // namespace pellomar::analyzer
