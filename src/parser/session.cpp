/*
 * Holds the storage behind a message's tool calls and a session's messages, and computes the sums,
 * spans and JSON of those records. A tool call list owns one heap block, which is replaced when it
 * grows and never shared. A message list may share its vector with copies, so non-const access to
 * the elements goes through own(), which first makes the list the sole holder.
 */
#include "parser/session.h"

#include <atomic>
#include <new>

#include "common/json_writer.h"

namespace pellomar::parser {

// items() starts the calls right behind the header, so a type with a stricter alignment would land
// on a misaligned address.
static_assert(alignof(ToolCall) <= 2 * sizeof(std::size_t), "the calls follow a two-word header");

ToolCallList::ToolCallList(std::initializer_list<ToolCall> calls) {
  reserve(calls.size());
  for (const ToolCall& c : calls) push_back(c);
}

ToolCallList::ToolCallList(const ToolCallList& o) {
  reserve(o.size());
  for (const ToolCall& c : o) push_back(c);
}

void ToolCallList::reserve(std::size_t n) {
  if (n <= (rep_ == nullptr ? 0 : rep_->cap)) return;
  auto* grown = static_cast<Rep*>(::operator new(sizeof(Rep) + n * sizeof(ToolCall)));
  grown->size = 0;
  grown->cap = n;
  // rep_ still names the old block here, so the loop walks the old calls while grown->size counts
  // those already built in the new one.
  for (ToolCall& c : *this) {
    new (grown->items() + grown->size) ToolCall(std::move(c));
    ++grown->size;
  }
  release();
  rep_ = grown;
}

// Taking the call by value lets an element of this same list be pushed, since growth frees the old
// block. From empty, the capacity goes 1, 2, 4, 8, so the ninth push moves eight calls into room
// for 16.
void ToolCallList::push_back(ToolCall c) {
  // One call is the common case: no room is kept for more.
  if (size() == (rep_ == nullptr ? 0 : rep_->cap)) reserve(size() == 0 ? 1 : 2 * size());
  new (rep_->items() + rep_->size) ToolCall(std::move(c));
  ++rep_->size;
}

void ToolCallList::release() {
  if (rep_ == nullptr) return;
  for (ToolCall& c : *this) c.~ToolCall();
  ::operator delete(rep_);
  rep_ = nullptr;
}

MessageList::MessageList(std::initializer_list<Message> messages)
    : rep_(std::make_shared<std::vector<Message>>(messages)) {}

MessageList::MessageList(const MessageList& o) {
  if (o.rep_ == nullptr) return;
  // The holder of a handed-out element could still write into the block, so the copy gets its own
  // and starts with exposed_ false.
  rep_ = o.exposed_ ? std::make_shared<std::vector<Message>>(*o.rep_) : o.rep_;
}

std::vector<Message>& MessageList::own() {
  if (rep_ == nullptr) {
    rep_ = std::make_shared<std::vector<Message>>();
  } else if (rep_.use_count() > 1) {
    rep_ = std::make_shared<std::vector<Message>>(*rep_);
  } else {
    // The last other holder may just have let go on another thread: see
    // what it did before writing.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *rep_;
}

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

// Runs are only counted here; their tokens stay out of t.Usage, unlike in UsageWithRuns.
SessionTotals SumSessions(const std::vector<Session>& sessions) {
  SessionTotals t;
  for (const auto& s : sessions) {
    t.Messages = SatAdd(t.Messages, s.MessageCount);
    t.Usage += s.Usage;
    t.Subagents += static_cast<std::int64_t>(s.Subagents.size());
  }
  return t;
}

void AddUsageAtModel(std::vector<UsageAtModel>& list, const Interned& model, const TokenUsage& u,
                     std::uint8_t serving) {
  if (u.IsZero()) return;
  for (UsageAtModel& m : list) {
    if (m.Model == model && m.Serving == serving) {
      m.Usage += u;
      return;
    }
  }
  list.push_back({model, u, serving});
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
  // The one-hour part gets no key of its own, as this count already includes it.
  w.Field("cacheCreate", s.Usage.CacheCreationInputTokens);
  w.Key("toolCalls").IntMap(s.ToolCalls);
  w.Field("messageCount", s.MessageCount);
  w.Field("cost", s.Cost);
  w.EndObject();
}

}  // namespace pellomar::parser
