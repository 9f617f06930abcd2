/*
 * Checks the session records where a mistake would be silent: JSON key order, spans with unset
 * bounds, sums at the 64-bit limit, and who owns what after a copy, move or growth. The ownership
 * tests change one copy and then read the other, since a block shared by mistake shows only there.
 * The helpers idsOf and typesOf turn a list into strings, so that one comparison covers content,
 * order and length.
 */
#include "parser/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/json_writer.h"

namespace pellomar::parser {
namespace {

// The whole text is compared, so a key that moves, disappears or is left out for being empty or
// zero fails the test.
TEST(SessionRecordsTest, SubagentJsonHasAllKeysInOrder) {
  SubagentInfo run;
  run.AgentID = "a1";
  run.AgentType = "explore";
  run.Description = "look <here>";
  run.Model = "claude-haiku-4-5";
  run.StartTime = *ParseRFC3339("2026-02-10T10:00:00.250+01:00");
  // EndTime stays unset, which shows that the writer prints the stored duration of 1.5 seconds and
  // does not derive it from the two times.
  run.Duration = Duration(1500000000);
  run.Usage.InputTokens = 10;
  // Read is given first, but the ordered map lists Bash first in the expected text.
  run.ToolCalls = {{"Read", 2}, {"Bash", 1}};
  run.MessageCount = 4;
  run.Cost = 0.125;
  JsonWriter w;
  WriteJson(w, run);
  EXPECT_EQ(*w.Finish(),
            R"({"agentId":"a1","agentType":"explore","slug":"","description":"look \u003chere\u003e",)"
            R"("model":"claude-haiku-4-5","startTime":"2026-02-10T10:00:00.25+01:00",)"
            R"("endTime":"0001-01-01T00:00:00Z","duration":1500000000,"totalInput":10,"totalOutput":0,)"
            R"("cacheRead":0,"cacheCreate":0,"toolCalls":{"Bash":1,"Read":2},"messageCount":4,"cost":0.125})");
}

TEST(SessionRecordsTest, SpanAndTotals) {
  Instant a = *ParseRFC3339("2026-01-01T00:00:00Z");
  Instant b = *ParseRFC3339("2026-01-01T01:00:00+01:00");  // the same instant
  EXPECT_EQ(SpanOf(a, b).Nanoseconds(), 0);
  EXPECT_EQ(SpanOf(Instant{}, b).Nanoseconds(), 0) << "an unset end gives no duration";
  EXPECT_EQ(SpanOf(a, a.Add(kMinute)), kMinute);

  // With both bounds unset, the first instant becomes start and end at once; the earlier one after
  // it moves only the start.
  Instant start, end;
  Instant t1 = Instant::FromUnixMilliLocal(2000), t0 = Instant::FromUnixMilliLocal(1000);
  WidenSpan(t1, start, end);
  EXPECT_EQ(start, t1);
  EXPECT_EQ(end, t1);
  WidenSpan(t0, start, end);
  EXPECT_EQ(start, t0);
  EXPECT_EQ(end, t1);

  std::vector<Session> list(2);
  list[0].MessageCount = 3;
  list[0].Usage.InputTokens = 5;
  // Default runs carry no tokens, so only the run count changes: 2 from this session and 0 from
  // the next.
  list[0].Subagents.resize(2);
  list[1].MessageCount = 1;
  list[1].Usage.CacheReadInputTokens = 7;
  SessionTotals t = SumSessions(list);
  EXPECT_EQ(t.Messages, 4);
  EXPECT_EQ(t.Usage.InputTokens, 5);
  EXPECT_EQ(t.Usage.CacheReadInputTokens, 7);
  EXPECT_EQ(t.Subagents, 2);
}

TEST(SessionRecordsTest, TokenSumsSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The values go by position: input, output, cache read, cache creation, one-hour part. After the
  // addition only output stays below the limit, at 1 + 1 = 2.
  TokenUsage a{kMax, 1, kMax, 2, 1};
  a += TokenUsage{kMax, 1, 5, kMax, kMax};
  EXPECT_EQ(a, (TokenUsage{kMax, 2, kMax, kMax, kMax}));
  EXPECT_EQ(a.Total(), kMax);
  // What saturation cut off is lost: taking 1 from the input gives kMax - 1, although the two
  // inputs added up to twice kMax.
  a -= TokenUsage{1, 2, 0, 0, 0};
  EXPECT_EQ(a.InputTokens, kMax - 1);
  EXPECT_EQ(a.OutputTokens, 0);
  EXPECT_EQ((TokenUsage{1, 2, 3, 4, 1}).Total(), 10) << "the one-hour writes are part of the cache creation";
}

// The ids are longer than a short string holds, so a shallow copy or a lost
// destructor shows under the sanitizers.
std::vector<std::string> idsOf(const ToolCallList& l) {
  std::vector<std::string> out;
  for (const ToolCall& c : l) out.push_back(std::string(c.Name) + ":" + c.ID);
  return out;
}

TEST(SessionRecordsTest, ToolCallListKeepsItsCallsThroughGrowthCopiesAndMoves) {
  ToolCallList list;
  EXPECT_TRUE(list.empty());
  // Without a block both ends are null pointers, so a loop over an empty list does nothing.
  EXPECT_EQ(list.begin(), list.end());
  std::vector<std::string> want;
  // Nine calls make the list allocate at the first, second, third, fifth and ninth push, so the
  // earliest calls are moved four times.
  for (int i = 0; i < 9; ++i) {
    list.push_back(ToolCall{i % 2 == 0 ? "Read" : "Bash", "toolu_0123456789abcdef_" + std::to_string(i)});
    want.push_back(std::string(i % 2 == 0 ? "Read" : "Bash") + ":toolu_0123456789abcdef_" + std::to_string(i));
  }
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(idsOf(list), want);

  ToolCallList copy = list;
  copy[0].ID = "changed";
  EXPECT_EQ(list[0].ID, "toolu_0123456789abcdef_0") << "a copy owns its calls";

  ToolCallList moved = std::move(list);
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  EXPECT_EQ(idsOf(moved), want);

  // The assignment takes its argument by value and swaps blocks, so the old calls are freed with
  // the parameter.
  moved = copy;
  EXPECT_EQ(moved[0].ID, "changed");
  moved = ToolCallList{{"Grep", "toolu_only_one_call_here_0001"}};
  EXPECT_EQ(idsOf(moved), std::vector<std::string>{"Grep:toolu_only_one_call_here_0001"});
  // The list already has room for one call, so this changes nothing. The next reserve moves that
  // call to a block for four, and the push then fills free room without growing.
  moved.reserve(1);
  moved.reserve(4);
  moved.push_back({"Edit", "toolu_second_call_after_reserve"});
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[1].Name, "Edit");

  std::vector<Message> messages(3);
  messages[1].ToolCalls = copy;
  messages.resize(40);  // messages move when their block grows
  EXPECT_EQ(messages[1].ToolCalls.size(), 9u);
  EXPECT_TRUE(messages[0].ToolCalls.empty());
}

TEST(SessionRecordsTest, MessageUsageKeepsItsCountsThroughCopiesMovesAndSums) {
  const TokenUsage u{.InputTokens = 1, .OutputTokens = 2, .CacheCreation1hInputTokens = 5};
  Message m;
  // An unset usage has no allocation; the arrow reads a constant of zeros instead of a null
  // pointer.
  EXPECT_TRUE(m.Usage->IsZero());
  m.Usage = u;
  EXPECT_EQ(m.Usage, u);

  Message copy = m;
  copy.Usage = TokenUsage{.InputTokens = 9};
  EXPECT_EQ(m.Usage, u) << "a copy owns its counts";
  // The copy already has counts of its own, so these are written over them in the same allocation.
  copy.Usage = m.Usage;
  EXPECT_EQ(copy.Usage, m.Usage);
  copy.Usage = copy.Usage;  // assigned itself
  EXPECT_EQ(copy.Usage, u);

  Message moved = std::move(copy);
  EXPECT_EQ(moved.Usage, u);
  // The sum is built as a separate value before it is assigned: 2 plus the maximum stays at the
  // maximum.
  moved.Usage += TokenUsage{.OutputTokens = std::numeric_limits<std::int64_t>::max()};
  EXPECT_EQ(moved.Usage->OutputTokens, std::numeric_limits<std::int64_t>::max()) << "sums saturate";
  // Assigning zeros frees the counts, which makes the usage equal to one that was never set.
  moved.Usage = TokenUsage{};
  EXPECT_EQ(moved.Usage, Message{}.Usage);

  TokenUsage total;
  std::vector<Message> messages(3);
  messages[2].Usage = u;
  messages.resize(40);  // messages move when their block grows
  // Only one message has counts; the other 39 add zeros.
  for (const Message& each : messages) total += each.Usage;
  EXPECT_EQ(total, u);
}
// A response's Serving flags go with its usage: through copies, moves and
// growth, and through a change of its counts (the reader settles a repeated
// response's counts after its flags), zeros included.
TEST(SessionRecordsTest, MessageUsageKeepsItsServing) {
  const TokenUsage u{.InputTokens = 1, .OutputTokens = 2, .CacheReadInputTokens = 3};
  Message m;
  EXPECT_EQ(m.Usage.serving(), kServedStandard);
  m.Usage = u;
  m.Usage.SetServing(kServedFast | kServedUsOnly);
  // Comparing with a plain TokenUsage looks at the counts only, while comparing two message
  // usages, as further down, includes the flags.
  EXPECT_EQ(m.Usage, u) << "the flags are no counts";
  EXPECT_EQ(m.Usage.serving(), kServedFast | kServedUsOnly);

  Message copy = m;
  EXPECT_EQ(copy.Usage.serving(), kServedFast | kServedUsOnly);
  // SetServing replaces both bits and does not add to them: 3 becomes 2.
  copy.Usage.SetServing(kServedUsOnly);
  EXPECT_EQ(m.Usage.serving(), kServedFast | kServedUsOnly) << "a copy owns its flags";
  EXPECT_FALSE(copy.Usage == m.Usage);
  // The zeros delete the counts but leave the two low bits, and the next assignment joins them to
  // the new pointer.
  copy.Usage = TokenUsage{};
  copy.Usage = u;
  EXPECT_EQ(copy.Usage.serving(), kServedUsOnly);
  EXPECT_EQ(copy.Usage, u);

  std::vector<Message> messages(3);
  messages[1] = std::move(m);
  messages.resize(40);
  EXPECT_EQ(messages[1].Usage.serving(), kServedFast | kServedUsOnly);
  EXPECT_EQ(messages[1].Usage, u);
  EXPECT_EQ(messages[2].Usage.serving(), kServedStandard);

  // A run's usage by model keeps the fast responses apart from the rest.
  std::vector<UsageAtModel> runs;
  AddUsageAtModel(runs, Interned("claude-opus-4-6"), u);
  AddUsageAtModel(runs, Interned("claude-opus-4-6"), u, kServedFast);
  // This usage joins the first entry, whose flags default to standard, and not the fast one added
  // in between. Entries keep the order of first use.
  AddUsageAtModel(runs, Interned("claude-opus-4-6"), u);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Usage, u + u);
  EXPECT_EQ(runs[0].Serving, kServedStandard);
  EXPECT_EQ(runs[1].Usage, u);
  EXPECT_EQ(runs[1].Serving, kServedFast);
}

// The const reference matters: begin() on a non-const list would mark it exposed and separate it
// from its copies, so reading would disturb the sharing under test.
std::vector<std::string> typesOf(const MessageList& l) {
  std::vector<std::string> out;
  for (const Message& m : l) out.emplace_back(m.Type);
  return out;
}

TEST(MessageListTest, CopiesShareTheMessagesUntilOneChanges) {
  struct Case {
    const char* name;
    std::function<void(MessageList&)> change;
    std::vector<std::string> want;  // the changed copy's types
  };
  // Each case takes another way to change a list, and each must separate the copy before it
  // writes.
  const std::vector<Case> cases = {
      {"push_back", [](MessageList& l) { l.push_back({.Type = "tool_result"}); }, {"user", "assistant", "tool_result"}},
      {"clear", [](MessageList& l) { l.clear(); }, {}},
      {"assign",
       [](MessageList& l) {
         const std::vector<Message> one = {{.Type = "summary"}};
         l.assign(one.begin(), one.end());
       },
       {"summary"}},
      {"index", [](MessageList& l) { l[1].Type = "user"; }, {"user", "user"}},
      {"iterate", [](MessageList& l) { l.begin()->Type = "assistant"; }, {"assistant", "assistant"}},
      {"back", [](MessageList& l) { l.back().Type = "user"; }, {"user", "user"}},
      {"update", [](MessageList& l) { l.Update([](Message& m) { m.Type = "user"; }); }, {"user", "user"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.Messages = {{.Type = "user"}, {.Type = "assistant"}};
    Session copy = s;
    // Without this check the later ones would prove nothing, as copies that never shared could not
    // disturb each other.
    ASSERT_TRUE(copy.Messages.SharesWith(s.Messages));
    c.change(copy.Messages);
    EXPECT_EQ(typesOf(copy.Messages), c.want);
    EXPECT_EQ(typesOf(s.Messages), (std::vector<std::string>{"user", "assistant"}));
    EXPECT_FALSE(copy.Messages.SharesWith(s.Messages));
  }
}

TEST(MessageListTest, AnElementHandedOutNeverChangesALaterCopy) {
  MessageList a = {{.Type = "user"}, {.Type = "assistant"}};
  // Taking this reference marks the list as exposed, although nothing has been written yet.
  Message& first = a[0];
  // The copy is made in full at this point, because the reference above still writes into the
  // block of a.
  const MessageList b = a;
  first.ContentLen = 7;
  a.back().ContentLen = 9;
  EXPECT_EQ(b[0].ContentLen, 0);
  EXPECT_EQ(b[1].ContentLen, 0);
  EXPECT_FALSE(b.SharesWith(a));
  // The copy handed nothing out: its own copies share again.
  const MessageList c = b;  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
  EXPECT_TRUE(c.SharesWith(b));

  // Changing in place hands nothing out either.
  MessageList d = {{.Type = "user"}};
  // Update reaches the messages through own() and leaves exposed_ false, so the next copy can
  // share the block.
  d.Update([](Message& m) { m.ContentLen = 3; });
  const MessageList e = d;
  EXPECT_TRUE(e.SharesWith(d));
  EXPECT_EQ(e[0].ContentLen, 3);
  // Two empty lists both hold null, and SharesWith asks for a real block, so equal null pointers
  // do not count as sharing.
  EXPECT_FALSE(MessageList().SharesWith(MessageList()));
}

}  // namespace
}  // namespace pellomar::parser
