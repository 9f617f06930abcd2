// The AI vendors whose models were used, side by side: spend, volume, unit
// costs, cache use, an efficiency score, a daily series and, when the best
// and the worst vendor differ enough per session, one recommendation.
// Vendors come from model names; the tools add only message and day counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/analytics.h"
#include "parser/session.h"

namespace pellomar {
class JsonWriter;
}

namespace pellomar::analyzer {

struct ProviderModelDetail {
  std::string Model;
  std::int64_t Sessions = 0;
  double Cost = 0;
  double CostShare = 0;  // percent of the vendor's cost, one decimal
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheRead = 0;
};

struct DailyCostPoint {
  std::string Date;  // "2006-01-02"
  double Cost = 0;   // sessions of the day times the vendor's cost per session
};

struct ProviderComparisonEntry {
  std::string Provider;  // the vendor key
  std::string DisplayName;
  double TotalCost = 0;
  std::int64_t Sessions = 0;
  std::int64_t Messages = 0;
  double CostPerSession = 0;
  double CostPerMessage = 0;
  double CostPer1KTokens = 0;
  double AvgSessionLength = 0;  // messages per session
  double CacheHitRate = 0;      // percent
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  double OutputRatio = 0;  // percent of input plus output
  double EfficiencyScore = 0;
  std::vector<std::string> TopModels;               // every model of the vendor, byte order
  double CostShare = 0;                             // percent of all spend
  std::vector<ProviderModelDetail> ModelBreakdown;  // dearest first
  std::vector<DailyCostPoint> DailyCosts;           // ascending by date
};

struct ProviderComparison {
  std::vector<ProviderComparisonEntry> Providers;  // best efficiency first
  std::string Recommendation;                      // empty when none
  double PotentialSaving = 0;
};

// None when the analytics are absent or have no model rows. Changes neither
// input.
std::optional<ProviderComparison> CompareProviders(const Analytics* a, const std::vector<parser::Session>& sessions);

// Model name to vendor key, case-sensitive, first rule that matches.
std::string_view ClassifyProvider(std::string_view model);
// Tool or provider name to vendor key, compared whole after lower-casing.
std::string_view ClassifyProviderName(std::string_view name);
// 0..100, one decimal, from the cost per session, the cache hit rate and the
// output ratio (both percent).
double ComputeEfficiency(double costPerSession, double cacheHitRate, double outputRatio);
// "%.0f" from 10 on, else "%.1f".
std::string FormatRatio(double ratio);

void WriteJson(JsonWriter& w, const ProviderComparison& c);

}  // namespace pellomar::analyzer
