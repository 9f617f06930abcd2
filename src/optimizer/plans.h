// Subscription plan advice: each tool's measured use scaled to a month, the
// tier that use corresponds to, the tier that fits it best, and the advice to
// keep, downgrade or upgrade (spend advice for tools paid per token).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "parser/session.h"

namespace pellomar {
class JsonWriter;
}

namespace pellomar::optimizer {

struct PlanTier {
  std::string Name;
  double MonthlyCost = 0;
  std::int64_t Completions = 0;
  std::int64_t FastRequests = 0;
  double RateMultiplier = 0;
  std::string Description;
};

struct ProviderPlans {
  std::string Provider;
  std::string PricingModel;     // "flat" or "usage"
  std::vector<PlanTier> Tiers;  // cheapest first
};

// The built-in catalogue: 7 tools, 17 tiers. Read only.
const std::map<std::string, ProviderPlans>& planCatalog();

// One tool's use scaled to 30 days.
struct usageMetrics {
  double sessionsPerMonth = 0;
  std::int64_t tokensPerMonth = 0;
  double monthlyAPICost = 0;
  std::int64_t daysSpanned = 1;
  std::int64_t sessionCount = 0;
};

struct PlanRecommendation {
  std::string Provider;
  std::string PricingModel;
  std::string CurrentPlan;
  std::string RecommendedPlan;
  std::string Type;           // "downgrade", "upgrade", "keep", "optimize"
  double MonthlySavings = 0;  // negative for an upgrade
  double AnnualSavings = 0;
  std::string Reason;
  double Confidence = 0;
  std::int64_t SessionsPerMonth = 0;
  std::int64_t TokensPerMonth = 0;
  double EstimatedCost = 0;
  std::vector<PlanTier> Tiers;
};

class PlanAdvisor {
 public:
  // At most one recommendation per tool with a catalogue entry (Claude Code's
  // empty provider standing as "claude"), in tool name order.
  std::vector<PlanRecommendation> AnalyzeAll(const std::vector<parser::Session>& sessions) const;
  std::optional<PlanRecommendation> Analyze(const std::vector<const parser::Session*>& sessions,
                                            const std::string& provider) const;
};

usageMetrics computeMetrics(const std::vector<const parser::Session*>& sessions);

void WriteJson(JsonWriter& w, const PlanTier& t);
void WriteJson(JsonWriter& w, const PlanRecommendation& r);

}  // namespace pellomar::optimizer
