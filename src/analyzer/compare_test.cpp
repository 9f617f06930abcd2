/*
 * Checks how per-model spend rows are folded into a ranked comparison of vendors, from name
 * classification and the efficiency score to the recommendation and the JSON text. Most cases
 * write the analytics rows by hand, so each expected figure can be worked out from a few small
 * numbers; one runs the real analyzer over built sessions to check that its counts and the
 * comparison agree. Vendors, cost and tokens come from the model rows, messages from the tool
 * rows, and daily points from the start times of the sessions passed beside them. Expectations on
 * the entries also fix their order, best score first.
 */
#include "analyzer/compare.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer/testing/builders.h"
#include "analyzer/testing/spend.h"

namespace pellomar::analyzer {
namespace {

using testing::ToJson;

// Tokens default to zero, which gives a cache hit rate of 0 and an output score of 100. Rows built
// from a name, sessions and cost alone are therefore ranked by cost per session.
ModelUsage Model(std::string name, std::int64_t sessions, double cost, std::int64_t in = 0, std::int64_t out = 0,
                 std::int64_t cacheRead = 0, std::int64_t cacheCreate = 0) {
  return {.Model = std::move(name),
          .Sessions = sessions,
          .Usage = parser::TokenUsage{.InputTokens = in,
                                      .OutputTokens = out,
                                      .CacheReadInputTokens = cacheRead,
                                      .CacheCreationInputTokens = cacheCreate},
          .Cost = cost};
}

// An empty time leaves StartTime at its default, which is how a session without a day is made. Any
// other text must parse, since the result is dereferenced unchecked.
parser::Session Started(std::string provider, std::string_view rfc3339) {
  parser::Session s;
  s.Provider = std::move(provider);
  if (!rfc3339.empty()) s.StartTime = *ParseRFC3339(rfc3339);
  return s;
}

TEST(CompareProviders, NameRules) {
  const std::pair<std::string_view, std::string_view> models[] = {
      {"claude-sonnet-4-5", "Anthropic"},
      {"openrouter/anthropic/claude-3.5-sonnet", "Anthropic"},
      {"openrouter/openai/gpt-4o", "OpenAI"},
      {"anthropic/gpt-4o", "Anthropic"},  // the routed vendor wins over the prefix
      {"gpt-4o", "OpenAI"},
      {"o1-mini", "OpenAI"},
      {"o3", "OpenAI"},
      {"o4-mini", "OpenAI"},
      {"codex-mini-latest", "OpenAI"},
      {"gemini-2.5-pro", "Google"},
      {"cursor-default", "Cursor"},
      {"deepseek-chat", "DeepSeek"},
      {"mistral-large-latest", "Mistral"},
      {"codestral-latest", "Mistral"},
      {"grok-3", "xAI"},
      {"amazon-nova-pro", "Amazon"},
      {"nova-lite", "Amazon"},
      {"Claude-3", "Other"},  // case-sensitive
      {"<synthetic>", "Other"},
      {"unknown", "Other"},
      {"", "Other"},
      {"o2", "Other"},
      // Gateway and cloud ids, classed by the model they name as the price
      // lookup reads it.
      {"converse/jp.anthropic.claude-haiku-4-5-20251001-v1:0", "Anthropic"},
      {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", "Anthropic"},
      {"anthropic.claude-3-5-sonnet-20240620-v1:0", "Anthropic"},
      {"x-ai/grok-code-fast-1", "xAI"},
      {"google/gemini-2.5-pro", "Google"},
      {"openrouter/deepseek/deepseek-chat", "DeepSeek"},
      {"mistralai/codestral-2508", "Mistral"},
      {"meta-llama/llama-3.1-70b", "Other"},
      {"openrouter/Claude-3", "Other"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed name tells which row failed.
  for (const auto& [model, want] : models) EXPECT_EQ(ClassifyProvider(model), want) << model;

  // Whole-name comparison shows in the near misses: "claude" is Anthropic, "claude-dev" is Cline
  // and "claude code" is Other, so a prefix test would break the last two.
  const std::pair<std::string_view, std::string_view> tools[] = {
      {"claude", "Anthropic"},
      {"CLAUDE", "Anthropic"},
      {"openai", "OpenAI"},
      {"openai-codex", "OpenAI"},
      {"gemini", "Google"},
      {"google", "Google"},
      {"cursor", "Cursor"},
      {"Cursor", "Cursor"},
      {"deepseek", "DeepSeek"},
      {"codeium", "Windsurf"},
      {"windsurf", "Windsurf"},
      {"copilot", "GitHub Copilot"},
      {"github-copilot", "GitHub Copilot"},
      {"aider", "Aider"},
      {"cline", "Cline"},
      {"roo-code", "Cline"},
      {"claude-dev", "Cline"},
      {"claude code", "Other"},
      {"", "Other"},
  };
  for (const auto& [tool, want] : tools) EXPECT_EQ(ClassifyProviderName(tool), want) << tool;
}

TEST(CompareProviders, Efficiency) {
  struct Case {
    double costPerSession, cacheHitRate, outputRatio, want;
  };
  // The rows fit a cost score of 100 - 10 * cost and an output score of 100 - 2 * (ratio - 20),
  // each held to 0..100, weighted 0.5 and 0.2 with the hit rate at 0.3. At 2 dollars and a ratio
  // of 30 both scores are 80.
  const Case cases[] = {
      {2, 60, 30, 74.0},      // 0.5 * 80 + 0.3 * 60 + 0.2 * 80
      {0, 0, 0, 70},          // both scores capped at 100
      {20, 100, 100, 30},     // both scores floored at 0
      {0.05, 0, 20, 69.8},    // 69.75, half away from zero
      {0.5, 33.3, 20, 77.5},  // 47.5 + 9.99 + 20 = 77.49
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(ComputeEfficiency(c.costPerSession, c.cacheHitRate, c.outputRatio), c.want)
        << c.costPerSession << " " << c.cacheHitRate << " " << c.outputRatio;
  }
  // 10 sits on the switch of format and prints without a decimal. 12.5 is exact in binary, so
  // printf's rounding of ties to even gives "12", not "13".
  const std::pair<double, std::string_view> ratios[] = {{4, "4.0"},    {12.4, "12"}, {10, "10"},
                                                        {9.94, "9.9"}, {1.5, "1.5"}, {12.5, "12"}};
  for (const auto& [ratio, want] : ratios) EXPECT_EQ(FormatRatio(ratio), want) << ratio;
}

TEST(CompareProviders, Recommendation) {
  struct Case {
    const char* name;
    std::vector<ModelUsage> models;
    std::string want;
    double saving;
  };
  // The savings equal 0.3 * the worst vendor's sessions * the gap in cost per session. In the
  // first row Anthropic costs 80 / 40 = 2 and Google 5 / 10 = 0.5, so 0.3 * 40 * 1.5 = 18. The
  // ratio 2 / 0.5 gives the "4.0x"; a ratio of 1.5 is enough for advice, 1.49 is not.
  const Case cases[] = {
      {"4x over 40 sessions",
       {Model("claude-sonnet-4-5", 40, 80), Model("gemini-2.5-pro", 10, 5)},
       "Google (Gemini) is 4.0x more cost-efficient per session than Anthropic (Claude). "
       "Consider shifting routine work to Google (Gemini).",
       18},
      {"1.49 against 1.0: none", {Model("claude-sonnet-4-5", 100, 149), Model("gemini-2.5-pro", 10, 10)}, "", 0},
      {"exactly 1.5",
       {Model("claude-sonnet-4-5", 10, 30), Model("gemini-2.5-pro", 10, 20)},
       "Google (Gemini) is 1.5x more cost-efficient per session than Anthropic (Claude). "
       "Consider shifting routine work to Google (Gemini).",
       3},
      {"12x prints whole",
       {Model("claude-opus-4-1", 10, 62), Model("gpt-4o-mini", 10, 5)},
       "OpenAI (GPT/o-series) is 12x more cost-efficient per session than Anthropic (Claude). "
       "Consider shifting routine work to OpenAI (GPT/o-series).",
       17.1},
      // Best by score thanks to its cache, yet dearer per session.
      {"best costs more per session: none",
       {Model("claude-sonnet-4-5", 10, 20, 0, 0, 900, 100), Model("gemini-2.5-pro", 10, 5)},
       "",
       0},
      {"one vendor only", {Model("claude-sonnet-4-5", 10, 20), Model("claude-opus-4-6", 1, 90)}, "", 0},
      {"free best vendor: none", {Model("claude-sonnet-4-5", 10, 20), Model("gemini-2.5-pro", 10, 0)}, "", 0},
      // Other is no vendor work can move to or from: never best, never worst.
      {"Other scores best: the next vendor is best",
       {Model("claude-sonnet-4-5", 10, 40), Model("gemini-2.5-pro", 10, 10), Model("llama-3", 10, 0.1)},
       "Google (Gemini) is 4.0x more cost-efficient per session than Anthropic (Claude). "
       "Consider shifting routine work to Google (Gemini).",
       9},
      {"Other scores worst: the vendor before it is worst",
       {Model("claude-sonnet-4-5", 10, 10), Model("gemini-2.5-pro", 10, 20), Model("llama-3", 1, 50)},
       "Anthropic (Claude) is 2.0x more cost-efficient per session than Google (Gemini). "
       "Consider shifting routine work to Anthropic (Claude).",
       3},
      {"Other beside one vendor: none", {Model("claude-sonnet-4-5", 10, 40), Model("<synthetic>", 10, 0.1)}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Analytics a;
    a.ModelBreakdown = c.models;
    // No sessions are passed, so the session counts behind each ratio come from the model rows
    // alone.
    const auto got = CompareProviders(&a, {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Recommendation, c.want);
    // A tolerance is used because costs such as 6.2 per session have no exact binary form, and the
    // error carries into the product.
    EXPECT_NEAR(got->PotentialSaving, c.saving, 1e-9);
  }
}

// Anthropic: two models, 4 sessions, 8 dollars; OpenAI: 2 sessions, 1
// dollar; Other: "<synthetic>" and "Claude-3", 2 sessions, 2 dollars.
Analytics Mixed() {
  Analytics a;
  // The first row's cache rate is 3000 / (3000 + 1000) = 75 percent; plain input stays out of the
  // divisor. The nameless row has no sessions or cost, yet its name still has to show up in the
  // model list of Other.
  a.ModelBreakdown = std::vector<ModelUsage>{
      Model("claude-sonnet-4-5", 3, 6, 1000, 500, 3000, 1000),
      Model("openrouter/anthropic/claude-3.5-sonnet", 1, 2, 0, 500),
      Model("gpt-4o", 2, 1, 400, 100),
      Model("<synthetic>", 1, 0),
      Model("Claude-3", 1, 2),
      Model("", 0, 0),
  };
  a.ProviderBreakdown = std::vector<ProviderUsage>{
      {.Provider = "claude", .Messages = 40},
      {.Provider = "openai-codex", .Messages = 12},
      {.Provider = "cline", .Messages = 99},  // Cline names no entry
  };
  // Deliberately unequal to the 11 dollars of the rows, so a share taken against the wrong total
  // shows: 8 / 20 is 40 percent, 8 / 11 is about 73.
  a.CostEstimate.TotalUSD = 20;
  return a;
}

// Sessions without a provider count towards Anthropic's days. After conversion to UTC two of them
// fall on 1 March and one on 2 March; the undated one adds nothing.
std::vector<parser::Session> MixedSessions() {
  return {
      Started("", "2024-03-01T23:30:00-05:00"),  // already 2 March in UTC
      Started("", "2024-03-01T10:00:00Z"),
      Started("", "2024-03-02T01:00:00+09:00"),  // still 1 March in UTC
      Started("", ""),                           // no start: no day
      Started("cline", "2024-03-01T10:00:00Z"),  // Anthropic models, but Cline's day
      Started("openai-codex", "2024-02-28T10:00:00Z"),
  };
}

TEST(CompareProviders, Entries) {
  const Analytics a = Mixed();
  const auto sessions = MixedSessions();
  const auto got = CompareProviders(&a, sessions);
  ASSERT_TRUE(got.has_value());
  // Cline has messages and a dated session but no model row, so it must not become a fourth entry.
  // ASSERT stops here, before the indexing below could run past the end.
  ASSERT_EQ(got->Providers.size(), 3u);

  const ProviderComparisonEntry& an = got->Providers[0];
  EXPECT_EQ(an.Provider, "Anthropic");
  EXPECT_EQ(an.DisplayName, "Anthropic (Claude)");
  EXPECT_DOUBLE_EQ(an.TotalCost, 8);
  EXPECT_EQ(an.Sessions, 4);
  EXPECT_EQ(an.Messages, 40);
  EXPECT_DOUBLE_EQ(an.CostPerSession, 2);
  EXPECT_DOUBLE_EQ(an.CostPerMessage, 0.2);
  // 8 dollars over 1000 input and 1000 output tokens; the 4000 cache tokens are not counted.
  EXPECT_DOUBLE_EQ(an.CostPer1KTokens, 4);
  EXPECT_DOUBLE_EQ(an.AvgSessionLength, 10);
  EXPECT_DOUBLE_EQ(an.CacheHitRate, 75);
  EXPECT_EQ(an.InputTokens, 1000);
  EXPECT_EQ(an.OutputTokens, 1000);
  EXPECT_DOUBLE_EQ(an.OutputRatio, 50);
  EXPECT_DOUBLE_EQ(an.EfficiencyScore, 70.5);  // 40 + 22.5 + 8
  // Share of the estimate's 20 dollars, whereas the model shares below are of the vendor's own 8.
  EXPECT_DOUBLE_EQ(an.CostShare, 40);
  EXPECT_EQ(an.TopModels, (std::vector<std::string>{"claude-sonnet-4-5", "openrouter/anthropic/claude-3.5-sonnet"}));
  ASSERT_EQ(an.ModelBreakdown.size(), 2u);
  EXPECT_EQ(an.ModelBreakdown[0].Model, "claude-sonnet-4-5");
  EXPECT_DOUBLE_EQ(an.ModelBreakdown[0].CostShare, 75);
  EXPECT_EQ(an.ModelBreakdown[0].CacheRead, 3000);
  EXPECT_DOUBLE_EQ(an.ModelBreakdown[1].CostShare, 25);
  ASSERT_EQ(an.DailyCosts.size(), 2u);
  EXPECT_EQ(an.DailyCosts[0].Date, "2024-03-01");
  // Two sessions at 2 dollars each. The daily points are estimates from session counts, so their
  // sum, here 6, need not match TotalCost.
  EXPECT_DOUBLE_EQ(an.DailyCosts[0].Cost, 4);
  EXPECT_EQ(an.DailyCosts[1].Date, "2024-03-02");
  EXPECT_DOUBLE_EQ(an.DailyCosts[1].Cost, 2);

  const ProviderComparisonEntry& oa = got->Providers[1];
  EXPECT_EQ(oa.Provider, "OpenAI");
  EXPECT_EQ(oa.Messages, 12);
  // 1 dollar over 400 + 100 tokens.
  EXPECT_DOUBLE_EQ(oa.CostPer1KTokens, 2);
  EXPECT_DOUBLE_EQ(oa.OutputRatio, 20);
  EXPECT_DOUBLE_EQ(oa.EfficiencyScore, 67.5);
  ASSERT_EQ(oa.DailyCosts.size(), 1u);
  EXPECT_EQ(oa.DailyCosts[0].Date, "2024-02-28");

  // No tokens: unit costs and output ratio 0, hence an output score of 100.
  const ProviderComparisonEntry& other = got->Providers[2];
  EXPECT_EQ(other.Provider, "Other");
  EXPECT_EQ(other.DisplayName, "Other");
  // Cline's 99 messages are dropped rather than gathered under Other.
  EXPECT_EQ(other.Messages, 0);
  EXPECT_DOUBLE_EQ(other.CostPerMessage, 0);
  EXPECT_DOUBLE_EQ(other.CostPer1KTokens, 0);
  EXPECT_DOUBLE_EQ(other.OutputRatio, 0);
  // A cost of 1 per session scores 90, so 0.5 * 90 + 0.3 * 0 + 0.2 * 100 = 65.
  EXPECT_DOUBLE_EQ(other.EfficiencyScore, 65);
  // Byte order puts the empty name first, then '<' before 'C'.
  EXPECT_EQ(other.TopModels, (std::vector<std::string>{"", "<synthetic>", "Claude-3"}));
  EXPECT_TRUE(other.DailyCosts.empty());
  EXPECT_EQ(got->Recommendation, "");  // best is dearer per session
}

parser::Message Priced(std::string_view model, std::int64_t in, std::int64_t out) {
  return parser::Message{
      .Type = "assistant", .Model = model, .Usage = parser::TokenUsage{.InputTokens = in, .OutputTokens = out}};
}

// A session that used two models of one vendor is one session of that
// vendor, though it is in both model rows; every per-session figure follows.
TEST(CompareProviders, SessionsOncePerVendor) {
  std::vector<parser::Session> sessions(4);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    sessions[i].ID = "s" + std::to_string(i);
    sessions[i].StartTime = *ParseRFC3339("2026-02-01T10:00:00Z");
  }
  // Opus, Haiku and GPT-4o: once for Anthropic, once for OpenAI.
  sessions[0].Messages = {Priced("claude-opus-4-6", 1000, 100), Priced("claude-haiku-4-5-20251001", 1000, 100),
                          Priced("claude-opus-4-6", 1000, 100), Priced("gpt-4o", 1000, 100)};
  // Sonnet with a Haiku run, through a gateway id.
  sessions[1].Messages = {Priced("claude-sonnet-4-5-20250929", 1000, 100)};
  // The run's model differs from the session's and is spelled as a gateway id, so it gets a row of
  // its own while the session must still count once for Anthropic.
  sessions[1].Subagents.push_back({.Model = "converse/jp.anthropic.claude-haiku-4-5-20251001-v1:0",
                                   .Usage = parser::TokenUsage{.InputTokens = 500}});
  // Two OpenAI models.
  sessions[2].Provider = "openai-codex";
  sessions[2].Messages = {Priced("gpt-4o", 1000, 100), Priced("o3", 1000, 100)};
  // A tool without tokens: one session under its own model.
  sessions[3].Provider = "cursor";
  // Totals that hand-built sessions lack are summed from their messages. The run's tokens stay on
  // the run, and the last session, with no messages, keeps zero usage.
  for (auto& s : sessions) {
    for (const auto& m : s.Messages) s.Usage += m.Usage;
    s.MessageCount = static_cast<std::int64_t>(s.Messages.size());
  }

  const SessionAnalyzer an(std::make_shared<const CostCalculator>());
  const Analytics a = an.Analyze(Context::Background(), sessions);
  const auto got = CompareProviders(&a, sessions);
  ASSERT_TRUE(got.has_value());
  // The pointers refer into got->Providers, so got must stay alive and unchanged while the map is
  // used.
  std::map<std::string, const ProviderComparisonEntry*> byVendor;
  for (const auto& e : got->Providers) byVendor[e.Provider] = &e;
  ASSERT_EQ(byVendor.size(), 3u);
  // Checked before the lookups below, because operator[] on a missing key would insert a null
  // pointer that is then dereferenced.
  ASSERT_TRUE(byVendor.contains("Anthropic") && byVendor.contains("OpenAI") && byVendor.contains("Other"));

  // Recounted from the sessions: a session is a vendor's when any of its
  // priced models is.
  const ProviderComparisonEntry& an1 = *byVendor["Anthropic"];
  std::int64_t modelRows = 0;
  for (const auto& m : an1.ModelBreakdown) modelRows += m.Sessions;
  EXPECT_EQ(modelRows, 4);  // opus, haiku, sonnet and the gateway id of the run
  EXPECT_EQ(an1.Sessions, 2);
  // Compared with the entry's own total instead of a fixed amount, so a change in model prices
  // does not break the test.
  EXPECT_DOUBLE_EQ(an1.CostPerSession, an1.TotalCost / 2);
  EXPECT_EQ(an1.TopModels.size(), 4u);
  const ProviderComparisonEntry& oa = *byVendor["OpenAI"];
  EXPECT_EQ(oa.Sessions, 2);
  EXPECT_DOUBLE_EQ(oa.CostPerSession, oa.TotalCost / 2);
  // The cursor session has no priced messages, and its tool name does not make a Cursor entry; its
  // model row is classed as Other.
  EXPECT_EQ(byVendor["Other"]->Sessions, 1);
  // The per-model rows keep their own counts.
  for (const auto& m : oa.ModelBreakdown) EXPECT_EQ(m.Sessions, m.Model == "gpt-4o" ? 2 : 1) << m.Model;
}

// With a zero estimate the divisor becomes the vendors' own sum, 8 + 1 + 2 = 11, so the shares add
// up to 100 and nothing is divided by zero.
TEST(CompareProviders, SharesAgainstVendorsWhenTotalIsZero) {
  Analytics a = Mixed();
  a.CostEstimate.TotalUSD = 0;
  const auto got = CompareProviders(&a, {});
  ASSERT_TRUE(got.has_value());
  double sum = 0;
  for (const auto& e : got->Providers) sum += e.CostShare;
  EXPECT_DOUBLE_EQ(sum, 100);
  EXPECT_DOUBLE_EQ(got->Providers[0].CostShare, 8.0 / 11 * 100);
}

// Separates no result from an empty one: a null pointer, an unset model list and an empty list
// each give none, while a list holding a row gives a comparison even if no vendor is left in it.
TEST(CompareProviders, NothingWithoutModels) {
  Analytics a;
  EXPECT_FALSE(CompareProviders(nullptr, {}).has_value());
  EXPECT_FALSE(CompareProviders(&a, {}).has_value());
  a.ModelBreakdown = std::vector<ModelUsage>{};
  EXPECT_FALSE(CompareProviders(&a, {}).has_value());
  // Rows without sessions make no entry, and the list is still written.
  a.ModelBreakdown = std::vector<ModelUsage>{Model("gpt-4o", 0, 0)};
  const auto got = CompareProviders(&a, {});
  ASSERT_TRUE(got.has_value());
  // The exact text requires "providers" to be an empty array, neither null nor left out.
  EXPECT_EQ(ToJson(*got), R"({"providers":[],"recommendation":"","potentialSaving":0})");
}

TEST(CompareProviders, Json) {
  Analytics a;
  // Chosen so that different rates give different numbers: cache 50 / (50 + 50) is 50 percent,
  // output 100 / 400 is 25 percent, and 1 dollar per 400 tokens is 2.5 per thousand.
  a.ModelBreakdown = std::vector<ModelUsage>{Model("gemini-2.5-pro", 2, 1, 300, 100, 50, 50)};
  a.CostEstimate.TotalUSD = 4;
  // One session is passed while the row says 2. The entry keeps the row's 2, and the day gets one
  // session's worth, 0.5.
  const auto got = CompareProviders(&a, {Started("gemini", "2024-05-06T08:00:00+02:00")});
  ASSERT_TRUE(got.has_value());
  // Comparing the whole string fixes key names, their order and number format at once, so a
  // renamed or moved field fails here.
  EXPECT_EQ(ToJson(*got),
            R"j({"providers":[{"provider":"Google","displayName":"Google (Gemini)","totalCost":1,"sessions":2,)j"
            R"j("messages":0,"costPerSession":0.5,"costPerMessage":0,"costPer1kTokens":2.5,"avgSessionLength":0,)j"
            R"j("cacheHitRate":50,"inputTokens":300,"outputTokens":100,"outputRatio":25,"efficiencyScore":80.5,)j"
            R"j("topModels":["gemini-2.5-pro"],"costShare":25,)j"
            R"j("modelBreakdown":[{"model":"gemini-2.5-pro","sessions":2,"cost":1,"costShare":100,)j"
            R"j("inputTokens":300,"outputTokens":100,"cacheRead":50}],)j"
            R"j("dailyCosts":[{"date":"2024-05-06","cost":0.5}]}],)j"
            R"j("recommendation":"","potentialSaving":0})j");
}

}  // namespace
}  // namespace pellomar::analyzer
