// Team recommendations: six rules over the members' figures (tool
// standardisation, Opus spend, cache use, long sessions, shared projects,
// high spenders), ranked by estimated monthly savings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pellomar {
class JsonWriter;
}

namespace pellomar::team {

// One member's figures (no JSON form). Maps are empty for a member without a
// metrics snapshot.
struct MemberMetrics {
  std::string Email;
  std::string Name;
  double EstimatedCostUSD = 0;
  std::int64_t TotalSessions = 0;
  std::map<std::string, double> ProjectCosts;
  std::map<std::string, double> ModelUsage;
  std::map<std::string, double> ProviderUsage;
  double CacheHitRate = 0;  // 0 when unknown
  double AvgSessionDepth = 0;
  double OutputRatio = 0;
};

struct TeamOptimization {
  std::string ID;
  std::string Category;
  std::string Title;
  std::string Description;
  std::string Impact;
  double Savings = 0;  // US dollars per month
  std::vector<std::string> Actions;
};

// Largest savings first (equal savings by id); empty when no rule fires.
std::vector<TeamOptimization> GenerateTeamOptimizations(const std::vector<MemberMetrics>& members);

// Every item as "- " + item + "\n", in order.
std::string formatList(const std::vector<std::string>& items);

void WriteJson(JsonWriter& w, const TeamOptimization& o);
// The list as the endpoint writes it: null when empty.
void WriteJson(JsonWriter& w, const std::vector<TeamOptimization>& list);

}  // namespace pellomar::team
