// The Analytics aggregate of one analysis and its JSON form.
// Lists held in std::optional are written as null when absent and [] when
// empty; the record is built once and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "parser/session.h"

namespace pellomar {
// Declared, not included: the writers below take it by reference, so code that only reads the
// records need not pull in its header.
class JsonWriter;
}

namespace pellomar::analyzer {

using CostMap = std::map<std::string, double, std::less<>>;

// Written with keys of its own ("totalInput", "totalOutput" and so on), not the "inputTokens"
// family that the row records share.
struct TokenSummary {
  parser::TokenUsage Usage;
  double EstimatedCost = 0;
};

// Both maps become JSON objects, {} when empty and never null. Their keys come out in byte order,
// so days are in date order only if the key is written year first and zero-padded.
struct CostEstimate {
  double TotalUSD = 0;
  CostMap ByModel;
  CostMap ByDay;
  double ProjectedMonthly = 0;
  std::string Label;
};

// Analytics holds it by value, so "plan" is always written: left unfilled, it is an object with an
// empty name and zeros.
struct PlanInfo {
  std::string Name;
  double MonthlyCost = 0;
  double APIEquivalent = 0;
  double ValueMultiplier = 0;
  std::int64_t DaysInPeriod = 0;
  double CostPerDay = 0;
  double APIPerDay = 0;
  double SavingsVsAPI = 0;
};

// The usage is not nested in the JSON: its four counts stand beside "date" and "messages".
struct DailyUsage {
  std::string Date;
  std::int64_t Sessions = 0;
  std::int64_t Messages = 0;
  parser::TokenUsage Usage;  // with the sessions' runs
  double Cost = 0;
};

// One form for two lists, the overall one in Analytics and the one inside each project.
struct ToolUsage {
  std::string Name;
  std::int64_t Count = 0;
  std::int64_t Sessions = 0;
  double CostPct = 0;
  std::int64_t AvgTokens = 0;
};

struct ProjectUsage {
  std::string Project;
  std::int64_t Sessions = 0;
  std::int64_t Messages = 0;
  std::int64_t TotalTokens = 0;
  double Cost = 0;
  // Unset gives "topTools": null and an empty vector gives [], so a reader of the JSON can tell
  // the two apart.
  std::optional<std::vector<ToolUsage>> TopTools;
};

// Appears under two keys: "sessionType" in a session summary and "classification" in an agentic
// detail.
struct SessionClassification {
  std::string Type;
  double Confidence = 0;
  double AgenticScore = 0;
  std::vector<std::string> Indicators;
};

// The type of Duration is spelled from the global namespace because the member has the same name,
// and a name may not change its meaning within a class.
struct SessionSummary {
  std::string ID;
  std::string Provider;
  std::string Project;
  std::string Model;
  Instant StartTime;
  ::pellomar::Duration Duration;
  std::int64_t Messages = 0;
  parser::TokenUsage Usage;  // the session's with its runs
  double Cost = 0;
  // A copy of the session's map, so that a summary outlives its session list.
  parser::ToolCounts ToolCalls;
  // Unset leaves the "sessionType" key out altogether, where an unset list would be null.
  std::optional<SessionClassification> SessionType;
};

struct ModelUsage {
  std::string Model;
  std::int64_t Sessions = 0;
  parser::TokenUsage Usage;  // the usage priced at this model
  double Cost = 0;
};

struct WeeklyData {
  std::string Week;
  double Cost = 0;
  std::int64_t Sessions = 0;
  std::int64_t Messages = 0;
};

struct TrendData {
  std::optional<std::vector<WeeklyData>> WeeklySpend;
  double AvgSessionCost = 0;
  double AvgDailyCost = 0;
  std::string CostTrend;
};

struct SessionDepthBucket {
  std::string Label;
  std::int64_t Count = 0;
  double AvgCost = 0;
  std::int64_t AvgTokens = 0;
};

struct TokenAccumPoint {
  std::int64_t MessageIndex = 0;
  std::int64_t AvgInputTokens = 0;
  std::int64_t AvgCacheRead = 0;
  std::int64_t SessionCount = 0;
};

// Two of the three lists are optional and may be null in the JSON. The averages and percentiles
// have no such mark: one that was never computed reads as 0.
struct ContextMetrics {
  double AvgCacheHitRate = 0;
  std::int64_t AvgContextSize = 0;
  std::vector<std::string> ContextBloatSessions;  // never null
  std::int64_t WastedTokens = 0;
  std::optional<std::vector<SessionDepthBucket>> SessionDepthBreakdown;
  std::optional<std::vector<TokenAccumPoint>> TokenAccumulation;
  double AvgMessagesPerSession = 0;
  std::int64_t MedianSessionTokens = 0;
  std::int64_t P90SessionTokens = 0;
  std::int64_t P99SessionTokens = 0;
};

struct OperationCost {
  std::string Category;
  std::string Description;
  std::vector<std::string> Tools;
  std::int64_t TotalCalls = 0;
  double CostPct = 0;
  double TokenPct = 0;
  std::string HowCharged;
};

struct ModelRecommendation {
  std::string Project;
  std::string CurrentModel;
  std::string SuggestedModel;
  std::string Reason;
  double PotentialSaving = 0;
};

struct ProviderUsage {
  std::string Provider;
  std::int64_t Sessions = 0;
  std::int64_t Messages = 0;
  std::int64_t TotalTokens = 0;
  double Cost = 0;
  std::string PlanName;        // omitted when empty
  double PlanCost = 0;         // omitted when 0
  double ValueMultiplier = 0;  // omitted when 0
};

// A session summary (never with SessionType) and its classification.
struct AgenticSessionDetail {
  // Written flat: these fields stand at the detail's top level next to "classification", so a new
  // summary field must not take that key.
  SessionSummary Summary;
  SessionClassification Classification;
};

// Counts and spend cover three kinds of session, but the percentages only two; mixed sessions have
// none.
struct AgenticSummary {
  std::int64_t AgenticSessionCount = 0;
  std::int64_t InteractiveSessionCount = 0;
  std::int64_t MixedSessionCount = 0;
  double AgenticSpend = 0;
  double InteractiveSpend = 0;
  double MixedSpend = 0;
  double AgenticPctOfSpend = 0;
  double InteractivePctOfSpend = 0;
  std::optional<std::vector<AgenticSessionDetail>> TopAgenticSessions;
};

struct SubagentToolUsage {
  std::string Name;
  std::int64_t Count = 0;
};

// The type's name is not a field here: it is the key under which SubagentAnalytics::ByType holds
// the summary.
struct SubagentTypeSummary {
  std::int64_t Count = 0;
  double TotalCost = 0;
  double AvgCost = 0;
  std::int64_t TotalTokens = 0;
  // Its key is "avgDurationSec"; a session's "duration" is in nanoseconds, so the two cannot be
  // compared as they stand.
  double AvgDuration = 0;                   // seconds
  std::vector<SubagentToolUsage> TopTools;  // [] when none
};

struct SubagentSessionSummary {
  std::string SessionID;
  std::string Project;
  double TotalCost = 0;
  double MainCost = 0;
  double SubagentCost = 0;
  double SubagentPct = 0;
  std::vector<parser::SubagentInfo> Subagents;  // copies, each with its cost
};

// Nothing in it is optional: without entries ByType is {} and TopSessions is []. That there is no
// such record at all is told by SubagentStats being unset in Analytics.
struct SubagentAnalytics {
  std::int64_t TotalSubagents = 0;
  double TotalSubagentCost = 0;
  std::map<std::string, SubagentTypeSummary, std::less<>> ByType;
  std::vector<SubagentSessionSummary> TopSessions;
};

// A default-constructed record writes 0 for its counts, null for its optional lists, and no key
// for its two optional summaries.
struct Analytics {
  std::int64_t TotalSessions = 0;
  std::int64_t TotalMessages = 0;
  TokenSummary TotalTokens;
  // The type is qualified because the member shares its name; the same holds for DailyUsage and
  // AgenticSummary below.
  analyzer::CostEstimate CostEstimate;
  PlanInfo Plan;
  std::optional<std::vector<analyzer::DailyUsage>> DailyUsage;
  // The braces zero all 24 slots, so a slot nobody adds to is written as 0.
  std::array<std::int64_t, 24> HourlyDistribution{};
  std::optional<std::vector<ProjectUsage>> TopProjects;
  std::optional<std::vector<ToolUsage>> TopTools;
  std::optional<std::vector<SessionSummary>> TopSessions;
  std::optional<std::vector<ModelUsage>> ModelBreakdown;
  TrendData Trends;
  ContextMetrics ContextEfficiency;
  std::optional<std::vector<OperationCost>> OperationCosts;
  std::optional<std::vector<ModelRecommendation>> ModelRecommendations;
  std::optional<std::vector<ProviderUsage>> ProviderBreakdown;
  std::optional<analyzer::AgenticSummary> AgenticSummary;
  std::optional<SubagentAnalytics> SubagentStats;
};

// JSON writers, keys in declared order.
void WriteJson(JsonWriter& w, const Analytics& a);
// The parts the dashboard serves on their own.
void WriteJson(JsonWriter& w, const CostEstimate& c);
// The whole-record writer produces its nested objects in these same forms, so a key changed for
// one part changes in the full document too.
void WriteJson(JsonWriter& w, const DailyUsage& d);
void WriteJson(JsonWriter& w, const ToolUsage& t);
void WriteJson(JsonWriter& w, const ProjectUsage& p);
void WriteJson(JsonWriter& w, const TrendData& t);
void WriteJson(JsonWriter& w, const SessionSummary& s);
void WriteJson(JsonWriter& w, const SessionClassification& c);
void WriteJson(JsonWriter& w, const AgenticSummary& a);
void WriteJson(JsonWriter& w, const SubagentAnalytics& a);

// The whole record as one JSON document; fails only on a non-finite number.
[[nodiscard]] Result<std::string> EncodeJson(const Analytics& a, bool indent = false);

}  // namespace pellomar::analyzer
