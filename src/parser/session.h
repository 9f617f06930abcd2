// The records every reader produces: one Session per AI coding session, with
// its messages, token totals, tool counts and (Claude Code) sub-agent runs.
// A Session carries token counts and no money; every cost is computed later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/interned.h"
#include "common/saturate.h"
#include "common/time.h"

namespace pellomar {
class JsonWriter;
}

namespace pellomar::parser {

// Token counts by kind, in the order every cost calculation takes them.
// CacheCreation1hInputTokens is the part of CacheCreationInputTokens written
// to the one-hour cache (Claude Code only; it is priced higher). Sums
// saturate at the 64-bit limits: counts come from files anyone can write.
struct TokenUsage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheReadInputTokens = 0;
  std::int64_t CacheCreationInputTokens = 0;
  std::int64_t CacheCreation1hInputTokens = 0;

  bool IsZero() const {
    return InputTokens == 0 && OutputTokens == 0 && CacheReadInputTokens == 0 && CacheCreationInputTokens == 0 &&
           CacheCreation1hInputTokens == 0;
  }
  // Input, output, cache read and cache creation added up.
  std::int64_t Total() const {
    return SatAdd(SatAdd(InputTokens, OutputTokens), SatAdd(CacheReadInputTokens, CacheCreationInputTokens));
  }
  TokenUsage& operator+=(const TokenUsage& o) {
    InputTokens = SatAdd(InputTokens, o.InputTokens);
    OutputTokens = SatAdd(OutputTokens, o.OutputTokens);
    CacheReadInputTokens = SatAdd(CacheReadInputTokens, o.CacheReadInputTokens);
    CacheCreationInputTokens = SatAdd(CacheCreationInputTokens, o.CacheCreationInputTokens);
    CacheCreation1hInputTokens = SatAdd(CacheCreation1hInputTokens, o.CacheCreation1hInputTokens);
    return *this;
  }
  TokenUsage& operator-=(const TokenUsage& o) {
    InputTokens = SatSub(InputTokens, o.InputTokens);
    OutputTokens = SatSub(OutputTokens, o.OutputTokens);
    CacheReadInputTokens = SatSub(CacheReadInputTokens, o.CacheReadInputTokens);
    CacheCreationInputTokens = SatSub(CacheCreationInputTokens, o.CacheCreationInputTokens);
    CacheCreation1hInputTokens = SatSub(CacheCreation1hInputTokens, o.CacheCreation1hInputTokens);
    return *this;
  }
  friend TokenUsage operator+(TokenUsage a, const TokenUsage& b) { return a += b; }
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Names, types and models repeat across millions of messages: each is held
// once (Interned) and the records point to it.
struct ToolCall {
  Interned Name;
  std::string ID;
};

// A message's tool calls, one pointer wide: most messages have none, and a
// session holds hundreds of thousands of messages.
class ToolCallList {
 public:
  ToolCallList() = default;
  ToolCallList(std::initializer_list<ToolCall> calls);
  ToolCallList(const ToolCallList& o);
  ToolCallList(ToolCallList&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
  ToolCallList& operator=(ToolCallList o) noexcept {
    std::swap(rep_, o.rep_);
    return *this;
  }
  ~ToolCallList() {
    if (rep_ != nullptr) release();
  }

  std::size_t size() const { return rep_ == nullptr ? 0 : rep_->size; }
  bool empty() const { return size() == 0; }
  ToolCall* begin() { return rep_ == nullptr ? nullptr : rep_->items(); }
  ToolCall* end() { return begin() + size(); }
  const ToolCall* begin() const { return rep_ == nullptr ? nullptr : rep_->items(); }
  const ToolCall* end() const { return begin() + size(); }
  ToolCall& operator[](std::size_t i) { return begin()[i]; }
  const ToolCall& operator[](std::size_t i) const { return begin()[i]; }

  void reserve(std::size_t n);
  void push_back(ToolCall c);

 private:
  // The calls follow the header in the same allocation.
  struct Rep {
    std::size_t size;
    std::size_t cap;
    ToolCall* items() { return reinterpret_cast<ToolCall*>(this + 1); }
  };
  void release();
  Rep* rep_ = nullptr;
};

// One entry of a session.
struct Message {
  Interned Type;
  Interned Model;
  Instant Timestamp;
  TokenUsage Usage;
  ToolCallList ToolCalls;
  std::int64_t ContentLen = 0;
};

// Tool name to count; ordered so that every listing is stable.
using ToolCounts = std::map<std::string, std::int64_t, std::less<>>;

// One sub-agent run inside a Claude Code session.
struct SubagentInfo {
  std::string AgentID;
  std::string AgentType;
  std::string Slug;
  std::string Description;
  std::string Model;
  Instant StartTime;
  Instant EndTime;
  ::pellomar::Duration Duration;  // EndTime - StartTime when both are set
  TokenUsage Usage;               // the run's totals
  ToolCounts ToolCalls;
  std::int64_t MessageCount = 0;
  double Cost = 0;  // 0 as read; the analytics price copies of the runs
};

// Writes all fifteen keys of a run, in order, as one JSON object.
void WriteJson(JsonWriter& w, const SubagentInfo& s);

struct Session {
  std::string ID;
  std::string Provider;  // the reader's name; empty for Claude Code
  std::string Project;
  std::string ProjectPath;
  std::string GitBranch;
  Instant StartTime;
  Instant EndTime;
  ::pellomar::Duration Duration;  // EndTime - StartTime when both are set
  std::vector<Message> Messages;
  TokenUsage Usage;  // the sums of the messages' usage
  ToolCounts ToolCalls;
  std::string Model;
  std::string Version;
  std::int64_t MessageCount = 0;
  std::vector<SubagentInfo> Subagents;
};

// The session's usage with its attached sub-agent runs: what the user is
// billed for. The Session's own Usage stays the sums of its messages.
TokenUsage UsageWithRuns(const Session& s);

// EndTime - StartTime when both are set, else 0.
Duration SpanOf(const Instant& start, const Instant& end);

// Widens [start, end] to cover t; an unset bound takes t, an unset t changes nothing.
void WidenSpan(const Instant& t, Instant& start, Instant& end);

// Counts summed over a list of sessions.
struct SessionTotals {
  std::int64_t Messages = 0;
  TokenUsage Usage;
  std::int64_t Subagents = 0;
};
SessionTotals SumSessions(const std::vector<Session>& sessions);

}  // namespace pellomar::parser
