#include "parser/session.h"

#include "common/json_writer.h"

namespace pellomar::parser {

Duration SpanOf(const Instant& start, const Instant& end) {
  if (start.IsZero() || end.IsZero()) return Duration();
  return end.Sub(start);
}

void WidenSpan(const Instant& t, Instant& start, Instant& end) {
  if (t.IsZero()) return;
  if (start.IsZero() || t < start) start = t;
  if (end.IsZero() || t > end) end = t;
}

TokenUsage UsageWithRuns(const Session& s) {
  TokenUsage u = s.Usage;
  for (const SubagentInfo& run : s.Subagents) u += run.Usage;
  return u;
}

SessionTotals SumSessions(const std::vector<Session>& sessions) {
  SessionTotals t;
  for (const auto& s : sessions) {
    t.Messages = SatAdd(t.Messages, s.MessageCount);
    t.Usage += s.Usage;
    t.Subagents += static_cast<std::int64_t>(s.Subagents.size());
  }
  return t;
}

void WriteJson(JsonWriter& w, const SubagentInfo& s) {
  w.BeginObject();
  w.Field("agentId", s.AgentID);
  w.Field("agentType", s.AgentType);
  w.Field("slug", s.Slug);
  w.Field("description", s.Description);
  w.Field("model", s.Model);
  w.Field("startTime", s.StartTime);
  w.Field("endTime", s.EndTime);
  w.Field("duration", s.Duration.Nanoseconds());
  w.Field("totalInput", s.Usage.InputTokens);
  w.Field("totalOutput", s.Usage.OutputTokens);
  w.Field("cacheRead", s.Usage.CacheReadInputTokens);
  w.Field("cacheCreate", s.Usage.CacheCreationInputTokens);
  w.Key("toolCalls").IntMap(s.ToolCalls);
  w.Field("messageCount", s.MessageCount);
  w.Field("cost", s.Cost);
  w.EndObject();
}

}  // namespace pellomar::parser
