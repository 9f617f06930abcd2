#include "parser/session.h"

#include "common/json_writer.h"

namespace pellomar::parser {

std::int64_t SpanNanos(const Instant& start, const Instant& end) {
  if (start.IsZero() || end.IsZero()) return 0;
  return end.Sub(start).Nanoseconds();
}

void WidenSpan(const Instant& t, Instant& start, Instant& end) {
  if (t.IsZero()) return;
  if (start.IsZero() || t < start) start = t;
  if (end.IsZero() || t > end) end = t;
}

SessionTotals SumSessions(const std::vector<Session>& sessions) {
  SessionTotals t;
  for (const auto& s : sessions) {
    t.Messages += s.MessageCount;
    t.Input += s.TotalInput;
    t.Output += s.TotalOutput;
    t.CacheRead += s.TotalCacheRead;
    t.CacheCreate += s.TotalCacheCreate;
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
  w.Field("duration", s.Duration);
  w.Field("totalInput", s.TotalInput);
  w.Field("totalOutput", s.TotalOutput);
  w.Field("cacheRead", s.CacheRead);
  w.Field("cacheCreate", s.CacheCreate);
  w.Key("toolCalls").IntMap(s.ToolCalls);
  w.Field("messageCount", s.MessageCount);
  w.Field("cost", s.Cost);
  w.EndObject();
}

}  // namespace pellomar::parser
