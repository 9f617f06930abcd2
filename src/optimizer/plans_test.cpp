/*
 * Checks the plan advice end to end on synthetic sessions. The helper use() builds one tool's
 * history with a chosen span and token total; the tests pass it to AnalyzeAll or computeMetrics
 * and compare the results with figures worked out by hand. Nearly every expectation rests on one
 * scaling: the span in whole days plus one gives the days covered, and 30 over that number turns
 * the totals into monthly figures. Two further tests pin the catalogue's contents and the exact
 * JSON of one recommendation. The expectations therefore depend on catalogue prices as well as on
 * the advice logic.
 */
#include "optimizer/plans.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/json_writer.h"

namespace pellomar::optimizer {
namespace {

// n sessions of one tool, starts spread evenly over `span_hours`; the first
// carries every input token ($5 per million at the advisor's fixed rates).
std::vector<parser::Session> use(const std::string& provider, int n, double span_hours, std::int64_t input) {
  std::vector<parser::Session> out;
  const Instant first = Instant::FromCivil(2024, 3, 1, 9, 0, 0, 0, 0);
  for (int i = 0; i < n; ++i) {
    parser::Session s;
    s.ID = provider + std::to_string(i);
    s.Provider = provider;
    // The last session starts exactly span_hours after the first, so three sessions over 228 hours
    // start at 0, 114 and 228. A single session would divide by zero here, hence the fixed 0.
    const double at = n > 1 ? span_hours * i / (n - 1) : 0;
    // Duration counts nanoseconds, 3.6e12 to the hour; the cast drops any fraction of one.
    s.StartTime = first.Add(Duration(static_cast<std::int64_t>(at * 3.6e12)));
    if (i == 0) s.Usage.InputTokens = input;
    out.push_back(std::move(s));
  }
  return out;
}

// Input tokens bought by one dollar: 1,000,000 / 5.
constexpr std::int64_t kPerDollar = 200000;

// Spans are chosen for easy scaling. Six sessions within 5 hours cover one day, giving 180 a
// month, and their $2 becomes $60. 228 hours is 9.5 days and counts as 10, so three sessions
// become 9. 29 * 24 hours counts as 30 days, which leaves totals unscaled and lets a row hit a
// threshold exactly: $50 still gets the moderate advice and $10 the low one.
TEST(PlanAdvisor, Table) {
  struct Case {
    const char* name;
    std::vector<parser::Session> sessions;
    std::string current, recommended, type;
    double monthly;
    double confidence;
    // Rounded to a whole number, while the reason text keeps a decimal below ten: 2 sessions in 24
    // days are 2.5 a month, expected here as 3 and in the text as ~2.5.
    std::int64_t sessions_per_month;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"six Claude sessions in a day", use("", 6, 5, 2 * kPerDollar), "Max 5x", "Pro", "downgrade", 80, 0.47, 180,
       "Your claude usage (~180 sessions/mo) fits comfortably within the Pro plan. You could save $80.00/mo by "
       "downgrading from Max 5x to Pro."},
      {"three Cursor sessions over nine and a half days", use("cursor", 3, 228, kPerDollar), "Pro", "Free", "downgrade",
       20, 0.57, 9,
       "Your cursor usage (~9.0 sessions/mo) fits comfortably within the Free plan. You could save $20.00/mo by "
       "downgrading from Pro to Free."},
      {"60 sessions and $250 a month", use("claude", 60, 29 * 24, 250 * kPerDollar), "Max 5x", "Max 20x", "upgrade",
       -100, 0.7, 60,
       "Your claude usage (~60 sessions/mo, ~$250 API equivalent) is hitting Max 5x limits. Upgrading to Max 20x "
       "would eliminate rate limiting and improve productivity."},
      {"60 sessions and $245 a month", use("claude", 60, 29 * 24, 245 * kPerDollar), "Max 5x", "Max 5x", "keep", 0, 0.6,
       60, "Your claude usage (~60 sessions/mo) is well-matched to the Max 5x plan. No changes recommended."},
      {"2.5 sessions a month", use("", 2, 23 * 24, 0), "Free", "Free", "keep", 0, 0.47, 3,
       "Your claude usage (~2.5 sessions/mo) is well-matched to the Free plan. No changes recommended."},
      {"usage pricing at $60", use("aider", 1, 0, 2 * kPerDollar), "Pay-per-token", "Pay-per-token", "optimize", 12,
       0.27, 30,
       "High token spend detected. Consider using cheaper models for routine tasks, reducing context size, or "
       "batching operations to lower per-token costs."},
      {"usage pricing at exactly $50", use("cline", 2, 29 * 24, 50 * kPerDollar), "Pay-per-token", "Pay-per-token",
       "optimize", 7.5, 0.31, 2,
       "Moderate token spend. You could save by switching to lighter models for simple tasks and keeping sessions "
       "short."},
      {"usage pricing at exactly $10", use("openai-codex", 2, 29 * 24, 10 * kPerDollar), "Pay-per-token",
       "Pay-per-token", "optimize", 0, 0.47, 2,
       "Token spend is low. Current usage-based pricing is cost-effective for your volume."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PlanAdvisor().AnalyzeAll(c.sessions);
    // Guards got[0] below. A failure ends the whole test, so later rows do not run.
    ASSERT_EQ(got.size(), 1u);
    const auto& r = got[0];
    EXPECT_EQ(r.CurrentPlan, c.current);
    EXPECT_EQ(r.RecommendedPlan, c.recommended);
    EXPECT_EQ(r.Type, c.type);
    EXPECT_DOUBLE_EQ(r.MonthlySavings, c.monthly);
    EXPECT_DOUBLE_EQ(r.AnnualSavings, 12 * c.monthly);
    EXPECT_DOUBLE_EQ(r.Confidence, c.confidence);
    EXPECT_EQ(r.SessionsPerMonth, c.sessions_per_month);
    EXPECT_EQ(r.Reason, c.reason);
    // The recommendation carries the tool's full tier list, not just the current and recommended
    // tiers.
    EXPECT_EQ(r.Tiers.size(), planCatalog().at(r.Provider).Tiers.size());
  }
}

// All sessions share one start, so each tool covers one day and its count is multiplied by 30: two
// unnamed plus one "claude" session make 90.
TEST(PlanAdvisor, GroupsAndGaps) {
  std::vector<parser::Session> sessions = use("", 2, 0, 0);
  for (const auto& s : use("claude", 1, 0, 1)) sessions.push_back(s);
  for (const auto& s : use("gemini", 3, 0, kPerDollar)) sessions.push_back(s);
  // The single token matters: with no token count at all, Cursor's downgrade would be withheld and
  // the result would have one entry.
  for (const auto& s : use("cursor", 1, 0, 1)) sessions.push_back(s);
  auto got = PlanAdvisor().AnalyzeAll(sessions);
  ASSERT_EQ(got.size(), 2u);  // no catalogue entry for gemini
  EXPECT_EQ(got[0].Provider, "claude");
  EXPECT_EQ(got[0].SessionsPerMonth, 90);  // the empty provider and "claude" are one tool
  EXPECT_EQ(got[1].Provider, "cursor");
  EXPECT_TRUE(PlanAdvisor().AnalyzeAll({}).empty());
}

// A tool none of whose sessions carries a token count has an unknown cost,
// not a cost of 0: no cheaper tier is advised for it. One token anywhere in
// the group makes the cost measured again.
TEST(PlanAdvisor, NoDowngradeWithoutTokenCounts) {
  // Takes the groups by value so that their sessions can be moved out.
  const auto join = [](std::vector<std::vector<parser::Session>> groups) {
    std::vector<parser::Session> out;
    for (auto& g : groups) {
      for (auto& s : g) out.push_back(std::move(s));
    }
    return out;
  };
  auto cacheOnly = use("cursor", 3, 228, 0);
  // Put on the last session while the others stay at zero, which shows that the whole group is
  // examined and that input tokens are not required.
  cacheOnly[2].Usage.CacheReadInputTokens = 10;
  struct Case {
    const char* name;
    std::vector<parser::Session> sessions;
    // Empty means no recommendation at all, not a "keep".
    std::vector<std::pair<std::string, std::string>> want;  // provider, type
  };
  const std::vector<Case> cases = {
      {"Cursor alone, 9 sessions a month", use("cursor", 3, 228, 0), {}},
      {"Cursor alone, 16 sessions a day", use("cursor", 16, 20, 0), {}},
      {"Windsurf alone", use("windsurf", 1, 0, 0), {}},
      {"Cursor beside Claude with tokens",
       join({use("cursor", 16, 20, 0), use("", 6, 5, 2 * kPerDollar)}),
       {{"claude", "downgrade"}}},
      {"cache reads alone are token counts", std::move(cacheOnly), {{"cursor", "downgrade"}}},
      {"no tokens and nothing cheaper: kept", use("", 2, 23 * 24, 0), {{"claude", "keep"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = PlanAdvisor().AnalyzeAll(c.sessions);
    std::vector<std::pair<std::string, std::string>> kinds;
    for (const auto& r : got) kinds.emplace_back(r.Provider, r.Type);
    // Compares order as well as content, so results must come in tool name order.
    EXPECT_EQ(kinds, c.want);
  }
  // The Claude advice beside Cursor is the advice Claude gets alone.
  const auto alone = PlanAdvisor().AnalyzeAll(use("", 6, 5, 2 * kPerDollar));
  // Whether the cost is known is decided per tool: Claude's tokens do not make Cursor's cost
  // measured, and Cursor's missing counts do not hold back Claude's advice.
  const auto beside = PlanAdvisor().AnalyzeAll(join({use("cursor", 16, 20, 0), use("", 6, 5, 2 * kPerDollar)}));
  ASSERT_EQ(alone.size(), 1u);
  ASSERT_EQ(beside.size(), 1u);
  EXPECT_EQ(beside[0].Reason, alone[0].Reason);
  EXPECT_DOUBLE_EQ(beside[0].MonthlySavings, 80);
}

// Starts 48 hours apart cover 3 days, so each total is multiplied by 10: 4 sessions become 40, 5
// million tokens become 50 million, and $26 becomes $260.
TEST(PlanAdvisor, Metrics) {
  auto sessions = use("claude", 3, 48, 0);
  sessions[0].Usage = parser::TokenUsage{.InputTokens = 1000000,
                                         .OutputTokens = 1000000,
                                         .CacheReadInputTokens = 2000000,
                                         .CacheCreationInputTokens = 1000000};
  sessions.push_back(parser::Session{.Provider = "claude"});  // no start: counted, not spanned
  // Pointers are collected only after the last push_back, which may reallocate the vector and
  // leave earlier ones dangling.
  std::vector<const parser::Session*> refs;
  refs.reserve(sessions.size());
  for (const auto& s : sessions) refs.push_back(&s);
  auto m = computeMetrics(refs);
  EXPECT_EQ(m.daysSpanned, 3);
  EXPECT_EQ(m.sessionCount, 4);
  EXPECT_DOUBLE_EQ(m.sessionsPerMonth, 40);
  EXPECT_EQ(m.tokensPerMonth, 50000000);
  EXPECT_DOUBLE_EQ(m.monthlyAPICost, (5 + 15 + 1 + 5) * 10.0);

  // Totals at the 64-bit limit saturate instead of wrapping.
  auto huge = use("claude", 1, 0, std::numeric_limits<std::int64_t>::max());
  // Input plus output already exceeds 64 bits before the scaling by 30, so both the sum and the
  // product have to saturate.
  huge[0].Usage.OutputTokens = std::numeric_limits<std::int64_t>::max();
  auto h = computeMetrics({&huge[0]});
  EXPECT_EQ(h.tokensPerMonth, std::numeric_limits<std::int64_t>::max());
}

TEST(PlanAdvisor, CatalogueAsStored) {
  const auto& c = planCatalog();
  ASSERT_EQ(c.size(), 7u);
  std::size_t tiers = 0;
  // Each map key must equal its entry's Provider, since the table test looks tiers up by a
  // recommendation's Provider.
  for (const auto& [name, plans] : c) {
    EXPECT_EQ(plans.Provider, name);
    tiers += plans.Tiers.size();
  }
  EXPECT_EQ(tiers, 17u);
  // Tiers are addressed by position, so inserting or reordering one breaks these checks.
  const auto& max5 = c.at("claude").Tiers[2];
  EXPECT_EQ(max5.Name, "Max 5x");
  EXPECT_EQ(max5.RateMultiplier, 20);
  EXPECT_EQ(max5.Description, "20x usage limits");
  EXPECT_EQ(c.at("claude").Tiers[3].RateMultiplier, 1000);
  EXPECT_EQ(c.at("copilot").Tiers[3].MonthlyCost, 39);
  EXPECT_EQ(c.at("openai-codex").PricingModel, "usage");
}

// 40,000 tokens cost $0.20; one session covers one day, so the month shows 30 sessions, 1,200,000
// tokens and $6. The text is compared whole, which fixes key order and number format too.
TEST(PlanAdvisor, GoldenJson) {
  auto got = PlanAdvisor().AnalyzeAll(use("windsurf", 1, 0, 40000));
  ASSERT_EQ(got.size(), 1u);
  JsonWriter w;
  WriteJson(w, got[0]);
  auto json = w.Finish();
  // Finish can fail, so its result is tested before being dereferenced.
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"({"provider":"windsurf","pricingModel":"flat","currentPlan":"Pro","recommendedPlan":"Free",)"
      R"("type":"downgrade","monthlySavings":15,"annualSavings":180,)"
      R"("reason":"Your windsurf usage (~30 sessions/mo) fits comfortably within the Free plan. You could save $15.00/mo by downgrading from Pro to Free.",)"
      R"("confidence":0.42,"sessionsPerMonth":30,"tokensPerMonth":1200000,"estimatedCost":6,"tiers":[)"
      R"({"name":"Free","monthlyCost":0,"completions":0,"fastRequests":0,"rateMultiplier":1,"description":"Limited usage"},)"
      R"({"name":"Pro","monthlyCost":15,"completions":0,"fastRequests":0,"rateMultiplier":10,"description":"10x usage limits"},)"
      R"({"name":"Enterprise","monthlyCost":30,"completions":0,"fastRequests":0,"rateMultiplier":1000,"description":"Unlimited usage, admin controls"}]})");
}

}  // namespace
}  // namespace pellomar::optimizer
