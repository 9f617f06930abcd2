/*
 * Turns the analysis records into JSON through one JsonWriter that is passed down by reference.
 * EncodeJson creates it, the Analytics overload of WriteJson opens the top-level object and walks
 * the record, and each nested record is written by its own overload or by a small helper. Keys
 * appear in the order of the calls, so moving a call reorders the document. Each helper either
 * writes one complete value or adds fields to an object that its caller opened and will close;
 * mixing up the two kinds breaks the nesting.
 */
#include "analyzer/analytics.h"

#include "common/json_writer.h"

namespace pellomar::analyzer {
namespace {

// `each` must write exactly one complete value per item, since its calls stand directly between
// the array's brackets. F is a template parameter so that lambdas and plain functions both fit.
template <typename T, typename F>
void writeList(JsonWriter& w, std::string_view key, const std::vector<T>& list, F each) {
  w.Key(key).BeginArray();
  for (const auto& item : list) each(w, item);
  w.EndArray();
}

// Absent lists are null, present ones an array (possibly []).
template <typename T, typename F>
void writeOptList(JsonWriter& w, std::string_view key, const std::optional<std::vector<T>>& list, F each) {
  // The key is written even for an absent list, so readers find it in every document.
  if (!list) {
    w.Key(key).Null();
    return;
  }
  writeList(w, key, *list, each);
}

void writeCostMap(JsonWriter& w, std::string_view key, const CostMap& m) {
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Field(k, v);  // std::map order is byte order
  w.EndObject();
}

// The items are bare strings and not objects, so this needs no callback as writeList does.
void writeStrings(JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// The four counts under the keys the per-row records use; the cache-write
// figure holds both cache lifetimes.
void writeUsageFields(JsonWriter& w, const parser::TokenUsage& u) {
  // Adds to an object that is already open and leaves it open: the callers write more fields after
  // it.
  w.Field("inputTokens", u.InputTokens)
      .Field("outputTokens", u.OutputTokens)
      .Field("cacheRead", u.CacheReadInputTokens)
      .Field("cacheCreate", u.CacheCreationInputTokens);
}

// A plain function beside the WriteJson overload so that it can be handed to the list helpers by
// name; F cannot be deduced from an overloaded name.
void writeToolUsage(JsonWriter& w, const ToolUsage& t) {
  w.BeginObject()
      .Field("name", t.Name)
      .Field("count", t.Count)
      .Field("sessions", t.Sessions)
      .Field("costPct", t.CostPct)
      .Field("avgTokens", t.AvgTokens)
      .EndObject();
}

// The summary's fields, without the enclosing braces (the agentic detail
// writes them at its own top level).
void writeSummaryFields(JsonWriter& w, const SessionSummary& s) {
  // The duration is a whole number of nanoseconds: 1.5 s is written as 1500000000.
  w.Field("id", s.ID)
      .Field("provider", s.Provider)
      .Field("project", s.Project)
      .Field("model", s.Model)
      .Field("startTime", s.StartTime)
      .Field("duration", s.Duration.Nanoseconds())
      .Field("messages", s.Messages);
  writeUsageFields(w, s.Usage);
  w.Field("cost", s.Cost);
  w.Key("toolCalls").IntMap(s.ToolCalls);
  // An unclassified session gets no key at all instead of null, unlike the absent lists.
  if (s.SessionType) {
    w.Key("sessionType");
    WriteJson(w, *s.SessionType);
  }
}

}  // namespace

// The unnamed namespace is closed before this function and reopened after it. Defined inside, it
// would be a different function from the one the header declares, and that one would have no
// definition.
void WriteJson(JsonWriter& w, const TrendData& t) {
  w.BeginObject();
  // The lambda's w is the same writer, passed back in by the list helper; it only hides the outer
  // name, so nothing needs to be captured.
  writeOptList(w, "weeklySpend", t.WeeklySpend, [](JsonWriter& w, const WeeklyData& d) {
    w.BeginObject()
        .Field("week", d.Week)
        .Field("cost", d.Cost)
        .Field("sessions", d.Sessions)
        .Field("messages", d.Messages)
        .EndObject();
  });
  w.Field("avgSessionCost", t.AvgSessionCost)
      .Field("avgDailyCost", t.AvgDailyCost)
      .Field("costTrend", t.CostTrend)
      .EndObject();
}

namespace {

// The bloat list goes through writeStrings and is always an array, while the two lists after it
// may be null.
void writeContext(JsonWriter& w, const ContextMetrics& c) {
  w.BeginObject().Field("avgCacheHitRate", c.AvgCacheHitRate).Field("avgContextSize", c.AvgContextSize);
  writeStrings(w, "contextBloatSessions", c.ContextBloatSessions);
  w.Field("wastedTokens", c.WastedTokens);
  writeOptList(w, "sessionDepthBreakdown", c.SessionDepthBreakdown, [](JsonWriter& w, const SessionDepthBucket& b) {
    w.BeginObject()
        .Field("label", b.Label)
        .Field("count", b.Count)
        .Field("avgCost", b.AvgCost)
        .Field("avgTokens", b.AvgTokens)
        .EndObject();
  });
  writeOptList(w, "tokenAccumulation", c.TokenAccumulation, [](JsonWriter& w, const TokenAccumPoint& p) {
    w.BeginObject()
        .Field("messageIndex", p.MessageIndex)
        .Field("avgInputTokens", p.AvgInputTokens)
        .Field("avgCacheRead", p.AvgCacheRead)
        .Field("sessionCount", p.SessionCount)
        .EndObject();
  });
  w.Field("avgMessagesPerSession", c.AvgMessagesPerSession)
      .Field("medianSessionTokens", c.MedianSessionTokens)
      .Field("p90SessionTokens", c.P90SessionTokens)
      .Field("p99SessionTokens", c.P99SessionTokens)
      .EndObject();
}

// Takes the record and not the list, so the optional list helper can call it by name for each
// provider.
void writeProvider(JsonWriter& w, const ProviderUsage& p) {
  w.BeginObject()
      .Field("provider", p.Provider)
      .Field("sessions", p.Sessions)
      .Field("messages", p.Messages)
      .Field("totalTokens", p.TotalTokens)
      .Field("cost", p.Cost);
  // The three plan fields are tested one by one, not as a group: a provider with a plan name and a
  // cost of 0 gets "planName" but no "planCost". Readers must treat each key as optional.
  if (!p.PlanName.empty()) w.Field("planName", p.PlanName);
  if (p.PlanCost != 0) w.Field("planCost", p.PlanCost);
  if (p.ValueMultiplier != 0) w.Field("valueMultiplier", p.ValueMultiplier);
  w.EndObject();
}

}  // namespace

// The two maps sit between the total and the projection, so the chain of fields is broken up
// around them while the object stays open.
void WriteJson(JsonWriter& w, const CostEstimate& c) {
  w.BeginObject().Field("totalUSD", c.TotalUSD);
  writeCostMap(w, "byModel", c.ByModel);
  writeCostMap(w, "byDay", c.ByDay);
  w.Field("projectedMonthly", c.ProjectedMonthly).Field("label", c.Label).EndObject();
}

void WriteJson(JsonWriter& w, const DailyUsage& d) {
  w.BeginObject().Field("date", d.Date).Field("sessions", d.Sessions).Field("messages", d.Messages);
  writeUsageFields(w, d.Usage);
  w.Field("cost", d.Cost).EndObject();
}

// Forwards to the helper, so a tool served on its own and a tool in a list cannot drift apart.
void WriteJson(JsonWriter& w, const ToolUsage& t) { writeToolUsage(w, t); }

void WriteJson(JsonWriter& w, const ProjectUsage& p) {
  w.BeginObject()
      .Field("project", p.Project)
      .Field("sessions", p.Sessions)
      .Field("messages", p.Messages)
      .Field("totalTokens", p.TotalTokens)
      .Field("cost", p.Cost);
  // No tool list gives null here and an empty one gives [].
  writeOptList(w, "topTools", p.TopTools, writeToolUsage);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const SessionClassification& c) {
  w.BeginObject().Field("type", c.Type).Field("confidence", c.Confidence).Field("agenticScore", c.AgenticScore);
  writeStrings(w, "indicators", c.Indicators);
  w.EndObject();
}

// Only adds the braces; writeSummaryFields leaves them out because the agentic detail shares its
// fields.
void WriteJson(JsonWriter& w, const SessionSummary& s) {
  w.BeginObject();
  writeSummaryFields(w, s);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AgenticSummary& a) {
  w.BeginObject()
      .Field("agenticSessionCount", a.AgenticSessionCount)
      .Field("interactiveSessionCount", a.InteractiveSessionCount)
      .Field("mixedSessionCount", a.MixedSessionCount)
      .Field("agenticSpend", a.AgenticSpend)
      .Field("interactiveSpend", a.InteractiveSpend)
      .Field("mixedSpend", a.MixedSpend)
      .Field("agenticPctOfSpend", a.AgenticPctOfSpend)
      .Field("interactivePctOfSpend", a.InteractivePctOfSpend);
  writeOptList(w, "topAgenticSessions", a.TopAgenticSessions, [](JsonWriter& w, const AgenticSessionDetail& d) {
    w.BeginObject();
    // Gives {"id": ..., "toolCalls": ..., "classification": {...}} with no inner "summary" object.
    // A summary that had SessionType set would also write "sessionType" here, which is why the
    // detail's summary goes without it.
    writeSummaryFields(w, d.Summary);
    w.Key("classification");
    WriteJson(w, d.Classification);
    w.EndObject();
  });
  w.EndObject();
}

void WriteJson(JsonWriter& w, const SubagentAnalytics& a) {
  w.BeginObject().Field("totalSubagents", a.TotalSubagents).Field("totalSubagentCost", a.TotalSubagentCost);
  // An object keyed by type, in the map's sorted order. The sessions further down are an array and
  // keep the order of their vector, so any ranking must be done before the record gets here.
  w.Key("byType").BeginObject();
  for (const auto& [type, t] : a.ByType) {
    w.Key(type)
        .BeginObject()
        .Field("count", t.Count)
        .Field("totalCost", t.TotalCost)
        .Field("avgCost", t.AvgCost)
        .Field("totalTokens", t.TotalTokens)
        .Field("avgDurationSec", t.AvgDuration);
    // The plain list helper, since these tools are never absent: a type without tools has [] and
    // not null.
    writeList(w, "topTools", t.TopTools, [](JsonWriter& w, const SubagentToolUsage& u) {
      w.BeginObject().Field("name", u.Name).Field("count", u.Count).EndObject();
    });
    w.EndObject();
  }
  w.EndObject();
  writeList(w, "topSessions", a.TopSessions, [](JsonWriter& w, const SubagentSessionSummary& s) {
    w.BeginObject()
        .Field("sessionId", s.SessionID)
        .Field("project", s.Project)
        .Field("totalCost", s.TotalCost)
        .Field("mainCost", s.MainCost)
        .Field("subagentCost", s.SubagentCost)
        .Field("subagentPct", s.SubagentPct);
    // Each run is written by the parser's own writer, so its keys are set there and not in this
    // file.
    writeList(w, "subagents", s.Subagents,
              [](JsonWriter& w, const parser::SubagentInfo& r) { parser::WriteJson(w, r); });
    w.EndObject();
  });
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Analytics& a) {
  w.BeginObject().Field("totalSessions", a.TotalSessions).Field("totalMessages", a.TotalMessages);

  // Written by hand and not with writeUsageFields, because the totals use other keys, such as
  // "totalInput" for what a row calls "inputTokens".
  const TokenSummary& t = a.TotalTokens;
  w.Key("totalTokens")
      .BeginObject()
      .Field("totalInput", t.Usage.InputTokens)
      .Field("totalOutput", t.Usage.OutputTokens)
      .Field("totalCacheRead", t.Usage.CacheReadInputTokens)
      .Field("totalCacheCreate", t.Usage.CacheCreationInputTokens)
      .Field("estimatedCost", t.EstimatedCost)
      .EndObject();

  w.Key("costEstimate");
  WriteJson(w, a.CostEstimate);

  const PlanInfo& p = a.Plan;
  w.Key("plan")
      .BeginObject()
      .Field("name", p.Name)
      .Field("monthlyCost", p.MonthlyCost)
      .Field("apiEquivalent", p.APIEquivalent)
      .Field("valueMultiplier", p.ValueMultiplier)
      .Field("daysInPeriod", p.DaysInPeriod)
      .Field("costPerDay", p.CostPerDay)
      .Field("apiPerDay", p.APIPerDay)
      .Field("savingsVsAPI", p.SavingsVsAPI)
      .EndObject();

  // WriteJson is overloaded, so its bare name cannot be passed as the callback; the lambda picks
  // the overload by its parameter type. The lists of projects and sessions below do the same.
  writeOptList(w, "dailyUsage", a.DailyUsage, [](JsonWriter& w, const DailyUsage& d) { WriteJson(w, d); });

  w.Key("hourlyDistribution").BeginArray();
  // Has 24 numbers whatever the data, and the position alone says which slot a number belongs to,
  // so zeros must not be skipped.
  for (std::int64_t n : a.HourlyDistribution) w.Int(n);
  w.EndArray();

  writeOptList(w, "topProjects", a.TopProjects, [](JsonWriter& w, const ProjectUsage& p) { WriteJson(w, p); });
  writeOptList(w, "topTools", a.TopTools, writeToolUsage);
  writeOptList(w, "topSessions", a.TopSessions, [](JsonWriter& w, const SessionSummary& s) { WriteJson(w, s); });
  // Models have no WriteJson overload of their own: this lambda is the only place that sets their
  // keys.
  writeOptList(w, "modelBreakdown", a.ModelBreakdown, [](JsonWriter& w, const ModelUsage& m) {
    w.BeginObject().Field("model", m.Model).Field("sessions", m.Sessions);
    writeUsageFields(w, m.Usage);
    w.Field("cost", m.Cost).EndObject();
  });

  w.Key("trends");
  WriteJson(w, a.Trends);
  w.Key("contextEfficiency");
  writeContext(w, a.ContextEfficiency);

  writeOptList(w, "operationCosts", a.OperationCosts, [](JsonWriter& w, const OperationCost& o) {
    w.BeginObject().Field("category", o.Category).Field("description", o.Description);
    writeStrings(w, "tools", o.Tools);
    w.Field("totalCalls", o.TotalCalls)
        .Field("costPct", o.CostPct)
        .Field("tokenPct", o.TokenPct)
        .Field("howCharged", o.HowCharged)
        .EndObject();
  });
  writeOptList(w, "modelRecommendations", a.ModelRecommendations, [](JsonWriter& w, const ModelRecommendation& r) {
    w.BeginObject()
        .Field("project", r.Project)
        .Field("currentModel", r.CurrentModel)
        .Field("suggestedModel", r.SuggestedModel)
        .Field("reason", r.Reason)
        .Field("potentialSaving", r.PotentialSaving)
        .EndObject();
  });
  writeOptList(w, "providerBreakdown", a.ProviderBreakdown, writeProvider);

  // An absent summary leaves its key out, where an absent list above is null. Readers have to test
  // for the key itself.
  if (a.AgenticSummary) {
    w.Key("agenticSummary");
    WriteJson(w, *a.AgenticSummary);
  }
  if (a.SubagentStats) {
    w.Key("subagentStats");
    WriteJson(w, *a.SubagentStats);
  }
  w.EndObject();
}

// The writers return nothing, so a number that JSON cannot hold, such as NaN, does not stop them
// midway; the failure reaches the caller through the Result of Finish. `indent` is handed to the
// writer and changes none of the calls made on it.
Result<std::string> EncodeJson(const Analytics& a, bool indent) {
  JsonWriter w(indent);
  WriteJson(w, a);
  return w.Finish();
}

}  // namespace pellomar::analyzer
