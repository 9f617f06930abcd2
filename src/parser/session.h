// The records every reader produces: one Session per AI coding session, with
// its messages, token totals, tool counts and (Claude Code) sub-agent runs.
// A Session carries token counts and no money; every cost is computed later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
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

// How a response was served, as Claude Code's usage marks it ("speed":
// "fast", "inference_geo": "us"): both are billed above the model's standard
// rates. Flags; 0 is standard speed, global inference.
enum Serving : std::uint8_t {
  kServedStandard = 0,
  kServedFast = 1,
  kServedUsOnly = 2,
};
inline constexpr std::uint8_t kServingMask = kServedFast | kServedUsOnly;

// A message's token usage, one pointer wide: most messages (progress and
// user entries) carry none, and a session holds hundreds of thousands of
// them. A usage of zeros is held as none; reading one gives zeros. The
// response's Serving sits in the pointer's two low bits (a TokenUsage is
// 8-aligned); a change of the counts keeps it.
class MessageUsage {
 public:
  MessageUsage() = default;
  // Implicit, so that a message's usage is set from any usage.
  MessageUsage(const TokenUsage& u) { *this = u; }  // NOLINT(google-explicit-constructor)
  MessageUsage(const MessageUsage& o) : MessageUsage(o.get()) { SetServing(o.serving()); }
  MessageUsage(MessageUsage&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
  MessageUsage& operator=(const MessageUsage& o) {
    if (this != &o) {
      *this = o.get();
      SetServing(o.serving());
    }
    return *this;
  }
  MessageUsage& operator=(MessageUsage&& o) noexcept {
    std::swap(bits_, o.bits_);
    return *this;
  }
  MessageUsage& operator=(const TokenUsage& u) {
    TokenUsage* rep = ptr();
    if (u.IsZero()) {
      delete rep;
      bits_ &= kServingMask;
    } else if (rep != nullptr) {
      *rep = u;
    } else {
      bits_ = reinterpret_cast<std::uintptr_t>(new TokenUsage(u)) | (bits_ & kServingMask);
    }
    return *this;
  }
  ~MessageUsage() { delete ptr(); }

  const TokenUsage& get() const {
    const TokenUsage* rep = ptr();
    return rep == nullptr ? kNone : *rep;
  }
  operator const TokenUsage&() const { return get(); }  // NOLINT(google-explicit-constructor)
  // Read only: a change is an assignment, so that zeros are never held.
  const TokenUsage* operator->() const { return &get(); }
  MessageUsage& operator+=(const TokenUsage& o) { return *this = get() + o; }

  // Serving flags of the response.
  std::uint8_t serving() const { return static_cast<std::uint8_t>(bits_ & kServingMask); }
  void SetServing(std::uint8_t s) { bits_ = (bits_ & ~std::uintptr_t{kServingMask}) | (s & kServingMask); }

  friend bool operator==(const MessageUsage& a, const MessageUsage& b) {
    return a.get() == b.get() && a.serving() == b.serving();
  }
  friend bool operator==(const MessageUsage& a, const TokenUsage& b) { return a.get() == b; }

 private:
  static_assert(alignof(TokenUsage) > kServingMask);
  TokenUsage* ptr() const { return reinterpret_cast<TokenUsage*>(bits_ & ~std::uintptr_t{kServingMask}); }
  static constexpr TokenUsage kNone{};
  std::uintptr_t bits_ = 0;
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
  MessageUsage Usage;
  ToolCallList ToolCalls;
  std::int64_t ContentLen = 0;
};

// A session's messages, shared by the copies of the session until one of
// them is changed: a refresh's new list refers to the messages of the
// sessions that did not change instead of copying them, and the lists before
// and after it hold those messages once. Reading, from any number of
// threads, never copies. A change copies the messages when they are shared;
// a list that handed out a writable element is copied whole from then on,
// so that no copy can change through an element taken before it.
class MessageList {
 public:
  using value_type = Message;
  using size_type = std::size_t;
  using iterator = Message*;
  using const_iterator = const Message*;

  MessageList() = default;
  MessageList(std::initializer_list<Message> messages);
  MessageList(const MessageList& o);
  MessageList(MessageList&& o) noexcept = default;
  MessageList& operator=(MessageList o) noexcept {
    rep_.swap(o.rep_);
    std::swap(exposed_, o.exposed_);
    return *this;
  }

  std::size_t size() const { return rep_ == nullptr ? 0 : rep_->size(); }
  bool empty() const { return size() == 0; }
  const Message* begin() const { return rep_ == nullptr ? nullptr : rep_->data(); }
  const Message* end() const { return begin() + size(); }
  const Message& operator[](std::size_t i) const { return (*rep_)[i]; }
  const Message& front() const { return rep_->front(); }
  const Message& back() const { return rep_->back(); }

  // No messages, nothing to hand out: no block is made for an empty list.
  Message* begin() { return empty() ? nullptr : exposed().data(); }
  Message* end() { return begin() + size(); }
  Message& operator[](std::size_t i) { return exposed()[i]; }
  Message& front() { return exposed().front(); }
  Message& back() { return exposed().back(); }

  void reserve(std::size_t n) { own().reserve(n); }
  void push_back(Message m) { own().push_back(std::move(m)); }
  void clear() { own().clear(); }
  template <typename It>
  void assign(It first, It last) {
    own().assign(first, last);
  }
  // Changes each message in place, in order; as no element is handed out,
  // the list stays shareable.
  template <typename Change>
  void Update(Change change) {
    for (Message& m : own()) change(m);
  }

  // True when both refer to one block of messages.
  bool SharesWith(const MessageList& o) const { return rep_ != nullptr && rep_ == o.rep_; }

 private:
  // The messages, this list's alone.
  std::vector<Message>& own();
  std::vector<Message>& exposed() {
    std::vector<Message>& v = own();
    exposed_ = true;
    return v;
  }

  std::shared_ptr<std::vector<Message>> rep_;  // null: no messages
  bool exposed_ = false;
};

// Tool name to count; ordered so that every listing is stable.
using ToolCounts = std::map<std::string, std::int64_t, std::less<>>;

// One sub-agent run inside a Claude Code session.
// Usage under one model.
struct UsageAtModel {
  Interned Model;
  TokenUsage Usage;
  std::uint8_t Serving = kServedStandard;  // its responses' Serving flags
  friend bool operator==(const UsageAtModel&, const UsageAtModel&) = default;
};

// Adds a usage to the list under its model and Serving flags, in order of
// first use; a zero usage adds nothing.
void AddUsageAtModel(std::vector<UsageAtModel>& list, const Interned& model, const TokenUsage& u,
                     std::uint8_t serving = kServedStandard);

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
  // The totals by each response's own model (a compaction run replays one
  // model's responses and answers at another); an empty model is the run's.
  // What it does not hold of Usage is the run's model's.
  std::vector<UsageAtModel> UsageByModel;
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
  MessageList Messages;
  TokenUsage Usage;  // the sums of the messages' usage
  ToolCounts ToolCalls;
  std::string Model;
  // A review rollout's (Codex's "guardian"): the model of the rollout it
  // reviews, when that rollout was read; empty for every other session.
  std::string ReviewedModel;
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
