// Model prices, plan prices and the per-tool default plans.
// Prices are US dollars per one million tokens; costs are US dollars.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parser/session.h"

namespace pellomar::analyzer {

// One model's list prices. CacheCreatePerMTok prices the five-minute cache
// writes, CacheCreate1hPerMTok the one-hour ones. A response served in fast
// mode or with US-only inference costs its standard price times the row's
// multiplier (both when both apply).
struct ModelPricing {
  double InputPerMTok = 0;
  double OutputPerMTok = 0;
  double CacheReadPerMTok = 0;
  double CacheCreatePerMTok = 0;
  double CacheCreate1hPerMTok = 0;
  double FastMultiplier = 1;
  double UsOnlyMultiplier = 1;
};

// The model that prices unknown names and sessions without a model.
inline constexpr std::string_view kFallbackModel = "claude-opus-4-6";

// The model of Codex's review rollouts: priced at the model of the rollout
// it reviews (the session's ReviewedModel), else the newest GPT-5 Codex row.
inline constexpr std::string_view kCodexReviewModel = "codex-auto-review";

// One model's part of a session's spend.
struct ModelSpend {
  // The model as the messages or runs name it; empty when neither the
  // message nor the session names one (priced as the fallback model).
  std::string_view Model;
  parser::TokenUsage Usage;
  double Cost = 0;
};
using SpendSplit = std::vector<ModelSpend>;

class PriceMemo;

// Prices token usage with its own copy of the built-in table, which never
// changes after construction, so any number of threads may price at once.
class CostCalculator {
 public:
  CostCalculator();

  // Cost of a usage under a model, looked up as Lookup says, served as
  // `serving` says (parser::Serving flags). The one-hour part of the cache
  // writes costs the row's one-hour price, the rest its cache-write price.
  double Calculate(std::string_view model, const parser::TokenUsage& usage,
                   std::uint8_t serving = parser::kServedStandard) const;
  // The session's own cost, without its runs: each message at its own model
  // (else the session's, else the fallback) and its own Serving. Usage the session holds beyond
  // its messages' (readers that count per session only) is priced at the
  // session's model.
  double CalculateSession(const parser::Session& s) const;
  // What the user is billed for the session: its own cost and each attached
  // run at the run's model.
  double CalculateSessionWithRuns(const parser::Session& s) const;
  // The spend of CalculateSessionWithRuns split by model, in order of first
  // use; `out` is cleared first and its storage reused. The views point into
  // the session. With `ownCost`, also what CalculateSession gives, from the
  // same walk of the messages.
  void SplitSpend(const parser::Session& s, SpendSplit& out, double* ownCost = nullptr) const;
  // The shares of SplitSpend with their models and usage, not priced (every
  // Cost 0): for whoever needs only which models a session used.
  void SplitModels(const parser::Session& s, SpendSplit& out) const;
  // A sub-agent run's totals; an empty model is priced as the fallback model.
  double CalculateSubagent(const parser::SubagentInfo& run) const;

  // The row a model is priced with; nullptr for the three free names. Tried
  // in order: the exact name; a zero row for a model run on the user's
  // machine (a ".gguf" file, a quantisation tag such as "-Q4_K_M", or an
  // "ollama/", "ollama_chat/", "lm_studio/" or "lmstudio/" id, unless it is
  // tagged ":cloud"); the name without a ":cloud" or ":latest" tag, and
  // without a date suffix ("-YYYYMMDD" or "-YYYY-MM-DD"); the bare model of a
  // provider-qualified id (gateway prefix, "<region>.anthropic." or
  // "anthropic.", "-v<N>[:<M>]" or "@<date>" removed), also without its date;
  // a case-folded match for the rows tools write in several cases; a Claude
  // id spelt with dots ("claude-sonnet-5.5") as its row's dashes; for a
  // Claude id of a known family (opus, sonnet, haiku, fable, mythos), the
  // family's newest row; a zero row for an Ollama tag without a gateway
  // ("qwen3-coder:30b"); for kCodexReviewModel, the newest GPT-5 Codex row;
  // else the fallback row, with a warning naming the model once per run. Ids
  // under a publisher of open weights for local use ("unsloth/",
  // "bartowski/", "lmstudio-community/", "mlx-community/", "TheBloke/") are
  // local models too.
  const ModelPricing* Lookup(std::string_view model) const;
  std::size_t Size() const { return pricing_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The part of a share's usage served fast or US-only.
  friend class PriceMemo;
  struct Premium {
    std::size_t share;
    std::uint8_t serving;
    parser::TokenUsage usage;
  };
  const ModelPricing* find(std::string_view model) const;
  // A usage's cost at the row's standard rates.
  static double standardCost(const ModelPricing& row, const parser::TokenUsage& u);
  // A usage's cost at a row (nullptr: free), served as `serving` says.
  static double costAt(const ModelPricing* row, const parser::TokenUsage& u, std::uint8_t serving);
  // Lookup's row, through the memo when there is one.
  const ModelPricing* rowOf(std::string_view model, PriceMemo* memo) const;
  // A share of the session's spend; an empty model is the fallback's.
  double priceShare(const parser::Session& s, std::string_view model, const parser::TokenUsage& u,
                    std::uint8_t serving = parser::kServedStandard, PriceMemo* memo = nullptr) const;
  // Share i's cost: its standard part, and each of its premium parts at its
  // own rate.
  double shareCost(const parser::Session& s, std::size_t i, const SpendSplit& out, const std::vector<Premium>& premiums,
                   PriceMemo* memo) const;
  void split(const parser::Session& s, bool withRuns, SpendSplit& out, double* ownCost = nullptr,
             PriceMemo* memo = nullptr, bool price = true) const;

  std::unordered_map<std::string, ModelPricing, Hash, std::equal_to<>> pricing_;
  const ModelPricing* fallback_ = nullptr;
};

inline CostCalculator NewCostCalculator() { return CostCalculator(); }

// Prices sessions as its calculator does, with the figures to the bit, but
// looks each distinct model name up once: a pass over many sessions then
// pays a short hash per share instead of the table's rules. For one pass on
// one thread; the calculator must outlive it.
class PriceMemo {
 public:
  explicit PriceMemo(const CostCalculator& calc) : calc_(calc) {}
  PriceMemo(const PriceMemo&) = delete;
  PriceMemo& operator=(const PriceMemo&) = delete;

  // CostCalculator::Lookup's row.
  const ModelPricing* Lookup(std::string_view model);
  // As the calculator's, which they match to the last bit.
  void SplitSpend(const parser::Session& s, SpendSplit& out, double* ownCost = nullptr);
  double CalculateSessionWithRuns(const parser::Session& s);

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::string name;
    const ModelPricing* row = nullptr;
    bool used = false;
  };
  const CostCalculator& calc_;
  std::vector<Slot> slots_;  // open addressing, a power of two, at most half used
  std::size_t used_ = 0;
  SpendSplit scratch_;  // CalculateSessionWithRuns's, reused
};

// The model a provider-qualified id names, as Lookup reads it: the gateway
// prefix up to the last "/", "<region>.anthropic." or "anthropic.", and a
// "-v<N>[:<M>]" or "@<date>" suffix removed. A view into `model`.
std::string_view BareModel(std::string_view model);

using PlanTable = std::map<std::string, double, std::less<>>;

// Subscription plan id to monthly price in US dollars (exact, case-sensitive).
const PlanTable& PlanMonthlyCosts();

// Tool (reader name) to the plan id assumed when the user chose none.
const std::map<std::string, std::string, std::less<>>& DefaultProviderPlans();

// The user's main AI plan. MonthlyCost 0 means unknown or free.
struct PlanConfig {
  std::string Name;
  double MonthlyCost = 0;
  friend bool operator==(const PlanConfig&, const PlanConfig&) = default;
};

}  // namespace pellomar::analyzer
