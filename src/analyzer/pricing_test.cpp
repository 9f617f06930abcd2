#include "analyzer/pricing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "analyzer/analyzer.h"
#include "analyzer/testing/builders.h"
#include "common/log.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "parser/aider.h"
#include "parser/claude.h"
#include "parser/codex.h"
#include "parser/copilot.h"

namespace pellomar::analyzer {
namespace {

using parser::Session;
using parser::TokenUsage;
using testing::MakeSession;

constexpr std::int64_t M = 1000000;

TEST(CostCalculator, PricesByTable) {
  const CostCalculator calc = NewCostCalculator();
  struct Case {
    const char* model;
    TokenUsage usage;
    double want;
  };
  const Case cases[] = {
      {"claude-opus-4-6", {M, 0, 0, 0}, 5},
      {"claude-opus-4-6", {0, M, 0, 0}, 25},
      {"claude-opus-4-6", {0, 0, M, 0}, 0.5},
      {"claude-opus-4-6", {0, 0, 0, M}, 6.25},
      {"gpt-4o-mini", {M, M, 0, 0}, 0.75},
      {"grok-3", {0, 0, M, M}, 0},
      // Unknown names and other letter case take the fallback row.
      {"GPT-4o", {M, 0, 0, 0}, 5},
      {"no-such-model", {0, M, 0, 0}, 25},
      // The three free names.
      {"<synthetic>", {M, M, M, M}, 0},
      {"unknown", {M, M, M, M}, 0},
      {"", {M, M, M, M}, 0},
      // Corrected rows.
      {"o3", {M, M, M, M}, 2 + 8 + 0.5 + 2},
      {"openai/o3", {M, M, M, M}, 2 + 8 + 0.5 + 2},
      {"o3-mini", {0, 0, M, 0}, 0.55},
      // Added rows.
      {"claude-opus-4", {M, M, M, M}, 15 + 75 + 1.5 + 18.75},
      {"claude-sonnet-4", {M, M, M, M}, 3 + 15 + 0.3 + 3.75},
      {"claude-3-7-sonnet", {M, 0, 0, 0}, 3},
      {"claude-3-5-sonnet", {0, M, 0, 0}, 15},
      {"claude-3-5-haiku", {M, M, M, M}, 0.8 + 4 + 0.08 + 1},
      {"gpt-5", {M, M, M, M}, 1.25 + 10 + 0.125 + 1.25},
      {"gpt-5.1-codex-max", {0, M, 0, 0}, 10},
      {"gpt-5-mini", {M, M, M, M}, 0.25 + 2 + 0.025 + 0.25},
      {"gpt-5.1-codex-mini", {M, 0, 0, 0}, 0.25},
      {"gpt-5-nano", {M, M, M, M}, 0.05 + 0.4 + 0.005 + 0.05},
      {"gpt-5.3-codex", {M, M, M, M}, 1.75 + 14 + 0.175 + 1.75},
      {"gpt-5.4", {M, M, M, M}, 2.5 + 15 + 0.25 + 2.5},
      {"gpt-5.4-mini", {M, M, M, M}, 0.75 + 4.5 + 0.075 + 0.75},
      {"gpt-5.4-nano", {M, M, M, M}, 0.2 + 1.25 + 0.02 + 0.2},
      {"gpt-5.5", {M, M, M, M}, 5 + 30 + 0.5 + 5},
      {"grok-code-fast-1", {M, M, M, M}, 0.2 + 1.5 + 0.02 + 0},
      // One-hour cache writes are part of the cache writes and cost twice
      // the input price; the rest cost the cache-write price.
      {"claude-opus-4-6", {0, 0, 0, M, M}, 10},
      {"claude-opus-4-6", {0, 0, 0, 3 * M, M}, 2 * 6.25 + 10},
      {"claude-haiku-4-5", {0, 0, 0, M, M / 2}, 0.625 + 1},
      // More one-hour writes than writes (a malformed log): held to the whole.
      {"claude-haiku-4-5", {0, 0, 0, M, 5 * M}, 2},
      // Dated ids: looked up once more without the date.
      {"claude-opus-4-1-20250805", {M, 0, 0, 0}, 15},
      {"claude-sonnet-4-20250514", {0, M, 0, 0}, 15},
      {"claude-3-5-haiku-20241022", {M, 0, 0, 0}, 0.8},
      // Exact dated rows win over the stripped name.
      {"claude-haiku-4-5-20251001", {M, 0, 0, 0}, 1},
      // Not a date suffix (seven digits, letters): kept, so an unknown Opus
      // at the family's newest row, not claude-opus-4-1's.
      {"claude-opus-4-1-2025080", {M, 0, 0, 0}, 5},
      {"claude-opus-4-1-2025080x", {M, 0, 0, 0}, 5},
      // A dated id of an unknown base still takes the fallback.
      {"mystery-20250101", {M, 0, 0, 0}, 5},
      {"-20250101", {M, 0, 0, 0}, 5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(calc.Calculate(c.model, c.usage), c.want) << c.model;
  }
  EXPECT_EQ(calc.Size(), 72u);
}

// Models found in real logs: the rows, the tags around them, the forms of a
// model run on the user's machine, and Claude models newer than the table.
TEST(CostCalculator, ModelsOfRealLogs) {
  const CostCalculator calc;
  struct Case {
    const char* model;
    ModelPricing want;  // input, output, cache read, cache write
  };
  constexpr ModelPricing kOpus47{5, 25, 0.5, 6.25};
  constexpr ModelPricing kSonnet{3, 15, 0.3, 3.75};
  constexpr ModelPricing kHaiku45{1, 5, 0.1, 1.25};
  constexpr ModelPricing kFallback{5, 25, 0.5, 6.25};
  constexpr ModelPricing kKimi{0.6, 3, 0.1, 0};
  constexpr ModelPricing kFree{};
  const Case cases[] = {
      {"glm-4.7", {0.6, 2.2, 0.11, 0}},
      {"glm-4.7-flash", kFree},
      {"claude-opus-4-7", kOpus47},
      {"kimi-k2.5", kKimi},
      {"kimi-k2.5:cloud", kKimi},
      {"kimi-k2.5:latest", kKimi},
      {"z-ai/glm-4.7", {0.6, 2.2, 0.11, 0}},
      // A cloud model stays priced behind a local gateway.
      {"ollama/kimi-k2.5:cloud", kKimi},
      // The new rows leave their neighbours as they were.
      {"claude-opus-4-1", {15, 75, 1.5, 18.75}},
      {"claude-opus-4-1-20250805", {15, 75, 1.5, 18.75}},
      {"claude-opus-4", {15, 75, 1.5, 18.75}},
      {"claude-opus-4-20250514", {15, 75, 1.5, 18.75}},
      {"claude-sonnet-4-5-20250929", kSonnet},
      {"claude-3-5-haiku-20241022", {0.8, 4, 0.08, 1}},
      {"glm-4.7-flashx", kFallback},
      {"glm-4", kFallback},
      // Local models: GGUF files, quantised builds, local gateways.
      {"qwen2.5-coder-7b-instruct-q4_k_m.gguf", kFree},
      {"/models/Llama-3.1-8B.GGUF", kFree},
      {"llama-3.1-8b-instruct-Q4_K_M", kFree},
      {"gemma-3-27b-Q6_K_L", kFree},
      {"mistral-7b-Q8_0", kFree},
      {"hf.co/unsloth/Qwen3-GGUF:Q4_K_M", kFree},
      {"ollama/qwen2.5-coder:7b", kFree},
      {"ollama_chat/llama3.1", kFree},
      {"ollama/gpt-4o", kFree},
      {"lm_studio/deepseek-r1-distill", kFree},
      {"lmstudio/phi-4", kFree},
      // Near misses of those forms are no local models.
      {"Q4_K_M", kFallback},
      {"model-Q4", kFallback},
      {"model-Q4_", kFallback},
      {"model-Q_K", kFallback},
      {"my-ollama/llama3", kFallback},
      {"gguf-model", kFallback},
      // Claude models newer than the table: their family's newest row.
      {"claude-opus-4-8", kOpus47},
      {"claude-opus-5", kOpus47},
      {"claude-opus-5-20260401", kOpus47},
      {"claude-sonnet-5", kSonnet},
      {"us.anthropic.claude-sonnet-5-v1:0", kSonnet},
      {"anthropic/claude-sonnet-5", kSonnet},
      {"claude-sonnet-5@20260401", kSonnet},
      {"claude-haiku-5", kHaiku45},
      {"claude-3-haiku-20240307", kHaiku45},
      // No family, or not Claude: the fallback.
      {"claude-2.1", kFallback},
      {"claude-instant-1", kFallback},
      {"sonnet-5", kFallback},
      {"gpt-sonnet", kFallback},
      {"mystery-model", kFallback},
      {"deepseek-v4", kFallback},
      // Other vendors' models behind Anthropic-compatible gateways.
      {"deepseek-v4-pro", {0.435, 0.87, 0.0036, 0.435}},
      {"deepseek-v4-flash", {0.14, 0.28, 0.0028, 0.14}},
      {"deepseek-coder", {0.14, 0.28, 0.014, 0.14}},
      {"deepseek/deepseek-coder", {0.14, 0.28, 0.014, 0.14}},
      {"DeepSeek-Coder", kFallback},  // only MiniMax's row ignores case
      // MiniMax's id in any letter case, also behind a gateway.
      {"MiniMax-M2.7", {0.30, 1.20, 0.06, 0.375}},
      {"minimax-m2.7", {0.30, 1.20, 0.06, 0.375}},
      {"MINIMAX-M2.7", {0.30, 1.20, 0.06, 0.375}},
      {"minimax/minimax-m2.7", {0.30, 1.20, 0.06, 0.375}},
      {"minimax-m2.7x", kFallback},
      {"MiniMax-M2", kFallback},
      // Codex: the spark model is gpt-5.3-codex's row; a review rollout's
      // model, without the rollout it reviews, the newest GPT-5 Codex row.
      {"gpt-5.3-codex-spark", {1.75, 14, 0.175, 1.75}},
      {"codex-auto-review", {1.75, 14, 0.175, 1.75}},
      {"openai/codex-auto-review", {1.75, 14, 0.175, 1.75}},
      {"codex-auto-review-2", kFallback},
      // Publishers of open weights for local use.
      {"unsloth/Qwen3-Coder-Next", kFree},
      {"bartowski/Llama-3.2-3B-Instruct", kFree},
      {"lmstudio-community/Qwen2.5-Coder-32B-Instruct", kFree},
      {"mlx-community/Qwen3-30B-A3B-4bit", kFree},
      {"TheBloke/deepseek-coder-6.7B-instruct", kFree},
      {"thebloke/deepseek-coder-6.7B-instruct", kFree},
      {"hf.co/bartowski/Llama-3.2-3B-Instruct", kFree},
      {"openai/unsloth/Qwen3-Coder-Next", kFree},
      {"unsloth", kFallback},
      {"unslothed/Qwen3-Coder-Next", kFallback},
      {"my-unsloth/Qwen3-Coder-Next", kFallback},
      {"qwen/unsloth-tuned", kFallback},
  };
  for (const Case& c : cases) {
    const TokenUsage one{M, M, M, M};
    SCOPED_TRACE(c.model);
    EXPECT_DOUBLE_EQ(calc.Calculate(c.model, {M, 0, 0, 0}), c.want.InputPerMTok);
    EXPECT_DOUBLE_EQ(calc.Calculate(c.model, {0, M, 0, 0}), c.want.OutputPerMTok);
    EXPECT_DOUBLE_EQ(calc.Calculate(c.model, {0, 0, M, 0}), c.want.CacheReadPerMTok);
    EXPECT_DOUBLE_EQ(calc.Calculate(c.model, {0, 0, 0, M}), c.want.CacheCreatePerMTok);
    EXPECT_DOUBLE_EQ(calc.Calculate(c.model, one),
                     c.want.InputPerMTok + c.want.OutputPerMTok + c.want.CacheReadPerMTok + c.want.CacheCreatePerMTok);
  }
  // The fallback is still the older Opus row, not the newest.
  EXPECT_EQ(calc.Lookup("mystery-model"), calc.Lookup(kFallbackModel));
  EXPECT_EQ(calc.Lookup("claude-opus-5"), calc.Lookup("claude-opus-4-7"));
  // A whole session of a local model costs nothing.
  EXPECT_DOUBLE_EQ(calc.CalculateSession(MakeSession("local", "ollama/llama3.1", M, M)), 0);
}

// Each form of name a tool writes, and the row it must be priced with
// (nullptr: free; "fallback": the fallback row).
TEST(CostCalculator, LookupForms) {
  const CostCalculator calc;
  struct Case {
    const char* name;
    const char* row;
  };
  const Case cases[] = {
      {"claude-haiku-4-5", "claude-haiku-4-5"},
      // Date suffixes, both spellings.
      {"claude-opus-4-1-20250805", "claude-opus-4-1"},
      {"claude-opus-4-1-2025-08-05", "claude-opus-4-1"},
      {"gpt-5.4-2026-03-05", "gpt-5.4"},
      // Bedrock: region or vendor prefix and a revision.
      {"us.anthropic.claude-haiku-4-5-20251001-v1:0", "claude-haiku-4-5"},
      {"anthropic.claude-opus-4-1-20250805-v1:0", "claude-opus-4-1"},
      {"global.anthropic.claude-sonnet-4-5-20250929-v1", "claude-sonnet-4-5"},
      {"eu.anthropic.claude-3-5-haiku-20241022-v1:0", "claude-3-5-haiku"},
      // A gateway prefix up to the last slash, also over a Bedrock id.
      {"converse/jp.anthropic.claude-haiku-4-5-20251001-v1:0", "claude-haiku-4-5"},
      {"openrouter/openai/gpt-4o-mini", "gpt-4o-mini"},
      {"openrouter/anthropic/claude-sonnet-4", "claude-sonnet-4"},
      {"copilot/gpt-4.1", "gpt-4.1"},  // Copilot chat's model ids
      // Vertex: "@<date>".
      {"claude-opus-4-1@20250805", "claude-opus-4-1"},
      {"claude-sonnet-4-5@2025-09-29", "claude-sonnet-4-5"},
      // Exact rows are found before any rewriting.
      {"anthropic/claude-sonnet-4-5", "anthropic/claude-sonnet-4-5"},
      {"openai/o3", "openai/o3"},
      // Free names stay free; a rewritten name is never made free.
      {"<synthetic>", nullptr},
      {"unknown", nullptr},
      {"", nullptr},
      {"gateway/unknown", "fallback"},
      // Names that must fall back.
      {"GPT-4o", "fallback"},
      {"us.anthropic.mystery-v1:0", "fallback"},
      {"models/", "fallback"},
      {"us.amazon.claude-haiku-4-5", "fallback"},
      // No revision, no date: left as they are, so an unknown Opus at the
      // family's newest row, not claude-opus-4-1's.
      {"claude-opus-4-1-v1x", "claude-opus-4-7"},
      {"claude-opus-4-1@latest", "claude-opus-4-7"},
      {"claude-opus-4-1-202508", "claude-opus-4-7"},
  };
  const ModelPricing* fallback = calc.Lookup(kFallbackModel);
  for (const Case& c : cases) {
    const ModelPricing* want = c.row == nullptr                        ? nullptr
                               : std::string_view(c.row) == "fallback" ? fallback
                                                                       : calc.Lookup(c.row);
    const ModelPricing* got = calc.Lookup(c.name);
    // Dated and undated rows are separate entries with equal prices.
    const bool same =
        got == want || (got != nullptr && want != nullptr && got->InputPerMTok == want->InputPerMTok &&
                        got->OutputPerMTok == want->OutputPerMTok && got->CacheReadPerMTok == want->CacheReadPerMTok &&
                        got->CacheCreatePerMTok == want->CacheCreatePerMTok);
    EXPECT_TRUE(same) << c.name;
  }
  // The cheap rows are not the fallback, so a miss above would show.
  EXPECT_NE(calc.Lookup("claude-haiku-4-5"), fallback);
}

// An aider chat that switched from gpt-4o to gpt-4.1: each reply is priced at
// the model in force at its "Tokens:" line, none at the fallback.
TEST(CostCalculator, AiderChatAtItsModels) {
  pellomar::testing::TempDir dir("pellomar-pricing");
  dir.Write("shop/.aider.chat.history.md",
            "# aider chat started at 2026-05-02 13:55:39\n"
            "> Aider v0.86.1\n"
            "> Main model: gpt-4o with diff edit format\n"
            "> Weak model: gpt-4o-mini\n"
            "#### one\n"
            "> Tokens: 1M sent, 100k received. Cost: $3.50 message, $3.50 session.\n"
            "> Main model: gpt-4.1 with diff edit format\n"
            "#### two\n"
            "> Tokens: 1M sent, 100k received. Cost: $2.80 message, $6.30 session.\n");
  auto sessions = parser::NewAiderParser(dir.Path())->ParseAll(Context::Background());
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1u);
  const CostCalculator calc;
  // gpt-4o: 1M in at 2.5, 100k out at 10; gpt-4.1: 1M in at 2, 100k out at 8.
  EXPECT_NEAR(calc.CalculateSession(sessions->front()), 3.5 + 2.8, 1e-12);
}

// An opus session with haiku steps, one-hour cache writes, a message that
// names no model and a haiku run; figures worked out by hand.
TEST(CostCalculator, EachResponseAtItsModel) {
  const CostCalculator calc;
  Session s;
  s.ID = "mixed";
  s.Model = "claude-opus-4-6";
  s.Messages = {
      {.Type = "user"},
      {.Type = "assistant", .Model = "claude-opus-4-6", .Usage = parser::TokenUsage{1000, 2000, 10000, 4000, 3000}},
      {.Type = "assistant",
       .Model = "claude-haiku-4-5-20251001",
       .Usage = parser::TokenUsage{2000, 1000, 5000, 1000, 1000}},
      {.Type = "assistant", .Usage = parser::TokenUsage{100, 0, 0, 0, 0}},
      {.Type = "assistant", .Model = "<synthetic>"},
  };
  for (const auto& m : s.Messages) s.Usage += m.Usage;
  parser::SubagentInfo run;
  run.Model = "claude-haiku-4-5";
  run.Usage.OutputTokens = 1000;
  s.Subagents = {run};

  // Opus: 1100 in at 5, 2000 out at 25, 10000 read at 0.5, 1000 five-minute
  // writes at 6.25, 3000 one-hour writes at 10.
  const double opus = 0.0055 + 0.05 + 0.005 + 0.00625 + 0.03;
  // Haiku: 2000 in at 1, 1000 out at 5, 5000 read at 0.1, 1000 one-hour at 2.
  const double haiku = 0.002 + 0.005 + 0.0005 + 0.002;
  EXPECT_NEAR(calc.CalculateSession(s), opus + haiku, 1e-12);
  EXPECT_NEAR(calc.CalculateSessionWithRuns(s), opus + haiku + 0.005, 1e-12);

  SpendSplit split;
  calc.SplitSpend(s, split);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[0].Model, "claude-opus-4-6");
  EXPECT_EQ(split[0].Usage, (TokenUsage{1100, 2000, 10000, 4000, 3000}));
  EXPECT_NEAR(split[0].Cost, opus, 1e-12);
  EXPECT_EQ(split[1].Model, "claude-haiku-4-5-20251001");
  EXPECT_NEAR(split[1].Cost, haiku, 1e-12);
  EXPECT_EQ(split[2].Model, "claude-haiku-4-5");
  EXPECT_NEAR(split[2].Cost, 0.005, 1e-12);
}

// The own cost that comes with the split is CalculateSession's figure to the
// last bit, whatever the session holds beside its messages.
TEST(CostCalculator, SplitGivesTheOwnCost) {
  const CostCalculator calc;
  Session mixed = MakeSession("m", "claude-opus-4-6", 0, 0);
  mixed.Messages = {
      {.Type = "assistant", .Model = "claude-opus-4-6", .Usage = parser::TokenUsage{1001, 2003, 10007, 4001, 3001}},
      {.Type = "assistant",
       .Model = "claude-haiku-4-5-20251001",
       .Usage = parser::TokenUsage{2003, 1009, 5003, 1013, 1001}},
      {.Type = "assistant", .Usage = parser::TokenUsage{107, 0, 0, 0, 0}},
  };
  for (const auto& m : mixed.Messages) mixed.Usage += m.Usage;
  Session beyond = mixed;
  beyond.Usage.OutputTokens += 777;  // counted per session only
  Session runOnly = MakeSession("r", "gpt-4o", 0, 0);
  Session unpriced = MakeSession("u", "<synthetic>", M, M);
  parser::SubagentInfo run;
  run.Model = "claude-sonnet-4-5";
  run.Usage = parser::TokenUsage{10, M, 0, 0, 0};
  for (Session* s : {&mixed, &beyond, &runOnly, &unpriced}) s->Subagents = {run};

  for (const Session* s : {&mixed, &beyond, &runOnly, &unpriced}) {
    SpendSplit split;
    double own = -1;
    calc.SplitSpend(*s, split, &own);
    EXPECT_EQ(own, calc.CalculateSession(*s)) << s->ID;
    double all = 0;
    for (const ModelSpend& m : split) all += m.Cost;
    EXPECT_EQ(all, calc.CalculateSessionWithRuns(*s)) << s->ID;
  }
}

TEST(CostCalculator, RunsOfOneModelShareOneEntry) {
  const CostCalculator calc;
  Session s;
  s.Model = "claude-opus-4-6";
  // The unnamed messages are the session's model, named or not.
  s.Messages = {
      {.Type = "assistant", .Usage = parser::TokenUsage{1, 0, 0, 0, 0}},
      {.Type = "assistant", .Model = "claude-opus-4-6", .Usage = parser::TokenUsage{2, 0, 0, 0, 0}},
      {.Type = "assistant", .Model = "claude-opus-4-6", .Usage = parser::TokenUsage{4, 0, 0, 0, 0}},
      {.Type = "assistant", .Usage = parser::TokenUsage{8, 0, 0, 0, 0}},
      {.Type = "assistant", .Model = "gpt-4o", .Usage = parser::TokenUsage{16, 0, 0, 0, 0}},
      {.Type = "user"},
      {.Type = "assistant", .Model = "gpt-4o", .Usage = parser::TokenUsage{32, 0, 0, 0, 0}},
      {.Type = "assistant", .Model = "claude-opus-4-6", .Usage = parser::TokenUsage{64, 0, 0, 0, 0}},
      {.Type = "assistant", .Usage = parser::TokenUsage{128, 0, 0, 0, 0}},
  };
  for (const auto& m : s.Messages) s.Usage += m.Usage;
  SpendSplit split;
  calc.SplitSpend(s, split);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].Model, "claude-opus-4-6");
  EXPECT_EQ(split[0].Usage.InputTokens, 1 + 2 + 4 + 8 + 64 + 128);
  EXPECT_EQ(split[1].Model, "gpt-4o");
  EXPECT_EQ(split[1].Usage.InputTokens, 16 + 32);
}

// A review rollout (model codex-auto-review) is priced as the model of the
// rollout it reviews, and listed under its own name.
TEST(CostCalculator, ReviewRolloutAtTheReviewedModel) {
  const CostCalculator calc;
  struct Case {
    const char* reviewed;
    double want;  // M in, 0.1 M out, 2 M cache read, by hand
  };
  const Case cases[] = {
      {"gpt-5.4", 2.5 + 1.5 + 0.5},
      {"gpt-5.1-codex-mini", 0.25 + 0.2 + 0.05},
      // Not known, or itself a review: the newest GPT-5 Codex row.
      {"", 1.75 + 1.4 + 0.35},
      {"codex-auto-review", 1.75 + 1.4 + 0.35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reviewed);
    Session s = MakeSession("review", "codex-auto-review", 0, 0);
    s.ReviewedModel = c.reviewed;
    s.Messages = {
        {.Type = "assistant", .Model = "codex-auto-review", .Usage = parser::TokenUsage{M, M / 10, 2 * M, 0}}};
    s.Usage = s.Messages[0].Usage;
    EXPECT_NEAR(calc.CalculateSession(s), c.want, 1e-12);
    SpendSplit split;
    calc.SplitSpend(s, split);
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0].Model, "codex-auto-review");
    EXPECT_NEAR(split[0].Cost, c.want, 1e-12);
  }
  // Other models of such a session keep their own rows.
  Session s = MakeSession("review", "codex-auto-review", 0, 0);
  s.ReviewedModel = "gpt-5.4";
  s.Messages = {{.Type = "assistant", .Model = "gpt-5", .Usage = parser::TokenUsage{M, 0, 0, 0}}};
  s.Usage = s.Messages[0].Usage;
  EXPECT_NEAR(calc.CalculateSession(s), 1.25, 1e-12);
}

// A run's responses at their own models: a compaction run that replays
// Opus responses and answers at Haiku. Figures by hand.
TEST(CostCalculator, RunResponsesAtTheirOwnModels) {
  const CostCalculator calc;
  parser::SubagentInfo run;
  run.Model = "claude-opus-4-6";  // its first line's
  run.UsageByModel = {{"claude-opus-4-6", {M, 0, 2 * M, 0}},
                      {"claude-haiku-4-5", {0, M, 4 * M, M}},
                      {"", {0, M / 10, 0, 0}}};  // a response without a model: the run's
  for (const auto& m : run.UsageByModel) run.Usage += m.Usage;
  run.Usage.InputTokens += M / 2;         // beyond the list: the run's model
  const double opus = 5 + 1 + 2.5 + 2.5;  // M in, 2 M read, 0.1 M out, 0.5 M in
  const double haiku = 5 + 0.4 + 1.25;    // M out, 4 M read, M written
  EXPECT_NEAR(calc.CalculateSubagent(run), opus + haiku, 1e-12);

  Session s = MakeSession("main", "claude-sonnet-4-5", 0, 0);
  s.Subagents = {run};
  EXPECT_NEAR(calc.CalculateSessionWithRuns(s), opus + haiku, 1e-12);
  SpendSplit split;
  calc.SplitSpend(s, split);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].Model, "claude-opus-4-6");
  EXPECT_EQ(split[0].Usage, (TokenUsage{M + M / 2, M / 10, 2 * M, 0}));
  EXPECT_NEAR(split[0].Cost, opus, 1e-12);
  EXPECT_EQ(split[1].Model, "claude-haiku-4-5");
  EXPECT_EQ(split[1].Usage, (TokenUsage{0, M, 4 * M, M}));
  EXPECT_NEAR(split[1].Cost, haiku, 1e-12);

  // A run of one model costs what its totals cost, to the last bit.
  parser::SubagentInfo one;
  one.Model = "claude-haiku-4-5";
  one.UsageByModel = {{"claude-haiku-4-5", {1001, 3, 0, 0}}, {"", {7, 1003, 0, 0}}};
  one.Usage = parser::TokenUsage{1008, 1006, 0, 0};
  EXPECT_EQ(calc.CalculateSubagent(one), calc.Calculate("claude-haiku-4-5", one.Usage));
}

// A Claude Code compaction run (testdata/compaction) replays two Opus
// responses and writes its summary at Haiku: each response is priced and
// listed at its own model. The recount sums the fixture's figures per model
// (an Opus response written as two lines counts its last line's).
TEST(CostCalculator, CompactionRunOfTwoModels) {
  pellomar::testing::TempDir home("pellomar-pricing");
  std::filesystem::copy(std::string(PELLOMAR_SOURCE_DIR) + "/src/analyzer/testdata/compaction", home.Path(),
                        std::filesystem::copy_options::recursive);
  auto sessions = parser::NewSessionParser(home.Path())->ParseAll(Context::Background());
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1u);
  ASSERT_EQ(sessions->front().Subagents.size(), 1u);

  struct Price {
    double in, out, read, write;
  };
  const Price opus{5, 25, 0.5, 6.25}, haiku{1, 5, 0.1, 1.25};
  auto cost = [](const Price& p, const TokenUsage& u) {
    return (static_cast<double>(u.InputTokens) * p.in + static_cast<double>(u.OutputTokens) * p.out +
            static_cast<double>(u.CacheReadInputTokens) * p.read +
            static_cast<double>(u.CacheCreationInputTokens) * p.write) /
           1e6;
  };
  // Input, output, cache read, cache write of each response.
  const TokenUsage mainOpus{6, 800, 30000, 12000};
  const TokenUsage runOpus = TokenUsage{3, 8, 164830, 8681} + TokenUsage{1, 415, 173511, 2210};
  const TokenUsage runHaiku = TokenUsage{10, 3120, 0, 181200} + TokenUsage{4, 1877, 181200, 3300};
  const double runCost = cost(opus, runOpus) + cost(haiku, runHaiku);
  const double total = cost(opus, mainOpus) + runCost;
  EXPECT_NEAR(total, 0.11003 + 0.24783425 + 0.273744, 1e-12);

  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  const Analytics a = an.Analyze(Context::Background(), *sessions);
  EXPECT_NEAR(a.CostEstimate.TotalUSD, total, 1e-12);
  ASSERT_TRUE(a.SubagentStats.has_value());
  EXPECT_NEAR(a.SubagentStats->TotalSubagentCost, runCost, 1e-12);
  ASSERT_TRUE(a.ModelBreakdown.has_value());
  ASSERT_EQ(a.ModelBreakdown->size(), 2u);
  const ModelUsage& first = (*a.ModelBreakdown)[0];
  const ModelUsage& second = (*a.ModelBreakdown)[1];
  EXPECT_EQ(first.Model, "claude-opus-4-6");
  EXPECT_EQ(first.Usage, mainOpus + runOpus);
  EXPECT_NEAR(first.Cost, cost(opus, mainOpus + runOpus), 1e-12);
  EXPECT_EQ(second.Model, "claude-haiku-4-5-20251001");
  EXPECT_EQ(second.Usage, runHaiku);
  EXPECT_NEAR(second.Cost, cost(haiku, runHaiku), 1e-12);
  EXPECT_EQ(first.Sessions + second.Sessions, 2);
}

// Copilot chats (the reader's testdata/copilot): every request counts its
// chat under the request's model, also where the chat has no token counts.
// The recount sums the requests' own counts per model.
TEST(CostCalculator, CopilotRequestsAtTheirOwnModels) {
  auto sessions = parser::NewCopilotParser(std::string(PELLOMAR_SOURCE_DIR) + "/src/parser/testdata/copilot")
                      ->ParseAll(Context::Background());
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 2u);
  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  const Analytics a = an.Analyze(Context::Background(), *sessions);
  ASSERT_TRUE(a.ModelBreakdown.has_value());

  const TokenUsage sonnet4 = TokenUsage{21033, 2310, 0, 0} + TokenUsage{23877, 845, 0, 0};
  const TokenUsage sonnet37{18250, 1204, 0, 0};
  // Both Sonnets at 3 in and 15 out (3.7 at its family's newest row).
  auto cost = [](const TokenUsage& u) {
    return (static_cast<double>(u.InputTokens) * 3 + static_cast<double>(u.OutputTokens) * 15) / 1e6;
  };
  struct Want {
    const char* model;
    std::int64_t sessions;
    TokenUsage usage;
  };
  const Want want[] = {
      {"copilot/claude-sonnet-4", 2, sonnet4},
      {"copilot/claude-3.7-sonnet", 1, sonnet37},
      {"copilot/gpt-4.1", 1, {}},
      {"gpt-4.1", 1, {}},  // the older form, named by the result's details
  };
  ASSERT_EQ(a.ModelBreakdown->size(), std::size(want));
  for (std::size_t k = 0; k < std::size(want); ++k) {
    const ModelUsage& row = (*a.ModelBreakdown)[k];
    SCOPED_TRACE(want[k].model);
    EXPECT_EQ(row.Model, want[k].model);
    EXPECT_EQ(row.Sessions, want[k].sessions);
    EXPECT_EQ(row.Usage, want[k].usage);
    EXPECT_NEAR(row.Cost, cost(want[k].usage), 1e-12);
  }
  EXPECT_NEAR(a.CostEstimate.TotalUSD, cost(sonnet4) + cost(sonnet37), 1e-12);
  EXPECT_NEAR(a.CostEstimate.TotalUSD, 0.182055 + 0.07281, 1e-12);
}

// Codex Desktop's review rollouts (the reader's testdata/codex): one priced
// at the model of the rollout it reviews, one whose rollout is not there at
// the newest GPT-5 Codex row. The recount prices each rollout's last token
// counts by hand.
TEST(CostCalculator, CodexReviewRollouts) {
  auto sessions = parser::NewCodexParser(std::string(PELLOMAR_SOURCE_DIR) + "/src/parser/testdata/codex")
                      ->ParseAll(Context::Background());
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 3u);
  const CostCalculator calc;
  // Input less cached, output, cached; gpt-5.4 is 2.5 / 15 / 0.25, the
  // newest Codex row 1.75 / 14 / 0.175.
  const std::map<std::string, double> want = {
      {"019d7a10-5c3e-7b21-9a4f-2e8d6c1b0f35", (8222 * 2.5 + 1377 * 15 + 43008 * 0.25) / 1e6},
      {"019d7a10-6e01-7c44-8b12-7a3f9e2d5c60", (2016 * 2.5 + 96 * 15 + 16384 * 0.25) / 1e6},
      {"019d7a11-0a9b-7d10-8e55-3c4b1a6f2d87", (1008 * 1.75 + 64 * 14 + 8192 * 0.175) / 1e6},
  };
  double total = 0;
  for (const Session& s : *sessions) {
    SCOPED_TRACE(s.ID);
    ASSERT_EQ(want.count(s.ID), 1u);
    EXPECT_NEAR(calc.CalculateSession(s), want.at(s.ID), 1e-12);
    total += want.at(s.ID);
  }
  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  const Analytics a = an.Analyze(Context::Background(), *sessions);
  EXPECT_NEAR(a.CostEstimate.TotalUSD, total, 1e-12);
  // Both reviews are listed under their own model.
  ASSERT_TRUE(a.ModelBreakdown.has_value());
  auto row = std::find_if(a.ModelBreakdown->begin(), a.ModelBreakdown->end(),
                          [](const ModelUsage& m) { return m.Model == "codex-auto-review"; });
  ASSERT_NE(row, a.ModelBreakdown->end());
  EXPECT_EQ(row->Sessions, 2);
  EXPECT_NEAR(row->Cost, 0.010576 + 0.0040936, 1e-12);
}

TEST(CostCalculator, SessionsAndRuns) {
  const CostCalculator calc;
  // An empty model is priced as the fallback in a session, while Calculate
  // of the empty name is free.
  EXPECT_DOUBLE_EQ(calc.CalculateSession(MakeSession("a", "", M, 0)), 5);
  EXPECT_DOUBLE_EQ(calc.CalculateSession(MakeSession("a", "gpt-4o-mini", M, M)), 0.75);
  EXPECT_DOUBLE_EQ(calc.CalculateSession(MakeSession("a", "claude-opus-4-6", 0, 0)), 0);
  parser::SubagentInfo run;
  run.Usage.OutputTokens = M;
  EXPECT_DOUBLE_EQ(calc.CalculateSubagent(run), 25);
  run.Model = "<synthetic>";
  EXPECT_DOUBLE_EQ(calc.CalculateSubagent(run), 0);

  // A reader that counts per session only: the totals are priced at the
  // session's model, with or without messages.
  Session perSession = MakeSession("c", "claude-haiku-4-5", M, 0);
  testing::SetMessages(perSession, {"say", "ask"});
  EXPECT_DOUBLE_EQ(calc.CalculateSession(perSession), 1);
  // Part on the messages, the rest on the session.
  perSession.Messages[0].Model = "claude-opus-4-6";
  perSession.Messages[0].Usage = parser::TokenUsage{.InputTokens = M / 2};
  EXPECT_DOUBLE_EQ(calc.CalculateSession(perSession), 2.5 + 0.5);
  // A run with no model is priced as the fallback, inside the session too.
  Session withRun = MakeSession("r", "claude-haiku-4-5", 0, 0);
  withRun.Subagents.emplace_back().Usage.OutputTokens = M;
  EXPECT_DOUBLE_EQ(calc.CalculateSession(withRun), 0);
  EXPECT_DOUBLE_EQ(calc.CalculateSessionWithRuns(withRun), 25);
}

TEST(PlanTables, Contents) {
  const auto& plans = PlanMonthlyCosts();
  EXPECT_EQ(plans.size(), 17u);
  EXPECT_EQ(plans.at("max"), 100);
  EXPECT_EQ(plans.at("cursor-business"), 40);
  EXPECT_EQ(plans.at("api"), 0);
  EXPECT_EQ(plans.count("Max"), 0u);
  EXPECT_EQ(DefaultProviderPlans().size(), 7u);
  EXPECT_EQ(DefaultProviderPlans().at("copilot"), "plus");
}

TEST(ResolveProviderPlan, Table) {
  const PlanConfig max{"max", 100};
  const ProviderPlanMap business{{"cursor", "cursor-business"}};
  const ProviderPlanMap bogus{{"cursor", "no-such-plan"}};
  const ProviderPlanMap upper{{"Cursor", "cursor-business"}};
  const ProviderPlanMap claudeFree{{"claude", "free"}};
  struct Case {
    const char* provider;
    PlanConfig plan;
    const ProviderPlanMap* plans;
    ResolvedPlan want;
  };
  const Case cases[] = {
      {"Cursor", max, &business, {"cursor-business", 40}},
      {"cursor", max, &bogus, {"cursor-pro", 20}},
      // Only lower-case keys take effect.
      {"cursor", max, &upper, {"cursor-pro", 20}},
      {"cursor", {"cursor-pro", 20}, nullptr, {"cursor-pro", 20}},
      // The main plan's name keeps its case in the containment test.
      {"cursor", {"Cursor-Pro", 25}, nullptr, {"cursor-pro", 20}},
      {"claude", {"team", 30}, nullptr, {"team", 30}},
      {"anthropic", {"pro", 20}, nullptr, {"pro", 20}},
      {"claude", max, &claudeFree, {"free", 0}},
      {"copilot", max, nullptr, {"plus", 20}},
      {"openai-codex", max, nullptr, {"plus", 20}},
      {"aider", max, nullptr, {"api", 0}},
      {"gemini", max, nullptr, {"unknown", 0}},
      // The empty name is contained in every plan name.
      {"", {"max20x", 200}, nullptr, {"max20x", 200}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveProviderPlan(c.provider, c.plan, c.plans), c.want) << c.provider << " / " << c.plan.Name;
  }
}

TEST(SessionAnalyzer, PlanAccessors) {
  auto an = NewSessionAnalyzer(std::make_shared<const CostCalculator>());
  EXPECT_EQ(an->Plan(), (PlanConfig{"max", 100}));
  EXPECT_EQ(an->ProviderPlans(), nullptr);
  an->SetPlan({"pro", 20});
  EXPECT_EQ(an->Plan(), (PlanConfig{"pro", 20}));
  an->SetProviderPlans({{"cursor", "cursor-business"}});
  ASSERT_NE(an->ProviderPlans(), nullptr);
  EXPECT_EQ(an->ProviderPlans()->at("cursor"), "cursor-business");
  an->SetProviderPlans({});
  EXPECT_EQ(an->ProviderPlans(), nullptr);
  EXPECT_NE(an->CostCalc(), nullptr);
}

// Analyses running while the plan changes each see one whole plan.
TEST(SessionAnalyzer, PlanChangeDuringAnalysesIsNeverTorn) {
  log::ScopedCapture quiet(log::Level::kError);
  auto an = NewSessionAnalyzer(std::make_shared<const CostCalculator>());
  an->SetPlan({"alpha", 10});
  std::vector<parser::Session> sessions = {MakeSession("a", "claude-opus-4-6", M, 0, 0, 0, 3)};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  readers.reserve(3);
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const Analytics a = an->Analyze(Context::Background(), sessions);
        const bool alpha = a.Plan.Name == "alpha" && a.Plan.MonthlyCost == 10;
        const bool beta = a.Plan.Name == "beta" && a.Plan.MonthlyCost == 20;
        if (!alpha && !beta) ++torn;
      }
    });
  }
  for (int i = 0; i < 300; ++i) an->SetPlan(i % 2 == 0 ? PlanConfig{"beta", 20} : PlanConfig{"alpha", 10});
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace pellomar::analyzer
