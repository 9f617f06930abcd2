// Model prices, plan prices and the per-tool default plans.
// Prices are US dollars per one million tokens; costs are US dollars.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "parser/session.h"

namespace pellomar::analyzer {

struct ModelPricing {
  double InputPerMTok = 0;
  double OutputPerMTok = 0;
  double CacheReadPerMTok = 0;
  double CacheCreatePerMTok = 0;
};

// The model that prices unknown names and sessions without a model.
inline constexpr std::string_view kFallbackModel = "claude-opus-4-6";

// Prices token usage with its own copy of the built-in table, which never
// changes after construction, so any number of threads may price at once.
class CostCalculator {
 public:
  CostCalculator();

  // Cost of a usage under a model: an exact match; else "<synthetic>", ""
  // and "unknown" cost 0; else a dated id ("name-YYYYMMDD") is tried without
  // its date; else the fallback row.
  double Calculate(std::string_view model, const parser::TokenUsage& usage) const;
  // The four token totals under the session's model; an empty model is
  // priced as the fallback model.
  double CalculateSession(const parser::Session& s) const;
  // A sub-agent run's totals; an empty model is priced as the fallback model.
  double CalculateSubagent(const parser::SubagentInfo& run) const;

  // The row a model is priced with; nullptr for the three free names.
  const ModelPricing* Lookup(std::string_view model) const;
  std::size_t Size() const { return pricing_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  double price(std::string_view model, std::int64_t in, std::int64_t out, std::int64_t cache_read,
               std::int64_t cache_write) const;

  std::unordered_map<std::string, ModelPricing, Hash, std::equal_to<>> pricing_;
  const ModelPricing* fallback_ = nullptr;
};

inline CostCalculator NewCostCalculator() { return CostCalculator(); }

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
