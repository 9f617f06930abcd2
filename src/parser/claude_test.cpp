/*
 * Writes small JSONL logs into a temporary folder, has the Claude log reader read that folder, and
 * compares the sessions, messages, sub-agent runs and token totals that come back. The helpers
 * below build JSON lines, run one whole read and look up a session by id, so most tests are a set
 * of log files followed by expectations. Two rules recur: a response repeated over lines or logs
 * counts its usage once, and a run hangs under its session with a usage of its own. Other tests
 * cover damaged, huge and non-regular files, cancellation, repeated readings and the stats cache.
 * The last test counts a copy of real logs a second time with its own code and expects the reader
 * to agree.
 */
#include "parser/claude.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/strings.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "parser/claude_internal.h"
#include "parser/testing/files.h"

namespace pellomar::parser {
namespace {

using testing::TempDir;

// Lines of a small hand-made log.
std::string line(const nlohmann::json& j) { return j.dump() + "\n"; }

// Builds one assistant line as the main logs hold it. The request id takes part in the key that
// tells responses apart, so tests choose here whether a line carries one; keys such as "agentId"
// are added by the caller to the returned object before it is dumped.
nlohmann::json assistant(const std::string& session, const std::string& ts, const nlohmann::json& message,
                         const std::string& request = "") {
  nlohmann::json j = {{"type", "assistant"}, {"sessionId", session}, {"timestamp", ts}, {"message", message}};
  // An empty request leaves the key out altogether instead of writing an empty string, which is
  // the shape of a log line that has no request id.
  if (!request.empty()) j["requestId"] = request;
  return j;
}

// The arguments stand in the same order as the first four fields of TokenUsage, so usage(10, 20,
// 30, 40) in a log compares directly with TokenUsage{10, 20, 30, 40} in an expectation. The
// one-hour part of cache writes is not among them; tests that need it add "cache_creation" to the
// result.
nlohmann::json usage(int in, int out, int read = 0, int create = 0) {
  return {{"input_tokens", in},
          {"output_tokens", out},
          {"cache_read_input_tokens", read},
          {"cache_creation_input_tokens", create}};
}

// Makes a new parser for the call, so nothing is kept from an earlier read; tests of repeated
// readings hold a reader themselves. A failed read marks the test as failed but does not stop it:
// the caller gets an empty list, which is why callers assert the size or a found session before
// they index or dereference.
std::vector<Session> parse(const std::string& dir, const Context& ctx = Context::Background()) {
  auto r = NewSessionParser(dir)->ParseAll(ctx);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : std::vector<Session>{};
}

// Used where the order of sessions is not what is tested. The pointer goes into the caller's list
// and is good only while that list lives unchanged. The first match wins, so a repeated id does
// not show here; tests that care about that count the ids themselves.
const Session* byID(const std::vector<Session>& list, const std::string& id) {
  for (const auto& s : list) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

// Takes one log through the whole reader: a user line, an assistant line with mixed content
// blocks, an empty line, a tool result, a line with an unusable time and a line without a session.
// Four of them become messages of "s1"; the empty line and the one without a session id leave
// nothing.
TEST(ClaudeReaderTest, ReadsASessionLog) {
  TempDir d;
  std::string log =
      line({{"type", "user"},
            {"sessionId", "s1"},
            {"timestamp", "2026-02-10T10:00:00Z"},
            {"version", "2.1.38"},
            {"cwd", "/w/app"},
            {"message", {{"role", "user"}, {"content", "hi there"}}}}) +
      line(assistant("s1", "2026-02-10T10:00:05.5Z",
                     {{"model", "claude-opus-4-6"},
                      {"id", "m1"},
                      {"usage", usage(10, 20, 30, 40)},
                      {"content",
                       {{{"type", "text"}, {"text", "caf\u00e9 <ok>"}},
                        {{"type", "tool_use"}, {"name", "Read"}, {"id", "t1"}, {"input", {{"file", "x"}}}},
                        {{"type", "tool_use"}, {"name", "Read"}, {"id", "t2"}},
                        "not a block",
                        {{"type", "tool_use"}, {"name", 7}}}}},
                     "r1")) +
      "\n" +
      line({{"type", "tool_result"},
            {"sessionId", "s1"},
            {"timestamp", "2026-02-10T09:59:00+01:00"},
            {"message", {1, 2}}}) +
      line({{"type", "progress"}, {"sessionId", "s1"}, {"timestamp", "bad time"}}) +
      line({{"type", "user"}, {"timestamp", "2026-02-10T12:00:00Z"}});  // no session id: no trace
  d.Write("projects/-home-alice-code-myapp/s1.jsonl", log);
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.Provider, "");
  // The project comes from the folder name "-home-alice-code-myapp"; the line's own "cwd", which
  // ends in "app", does not decide it.
  EXPECT_EQ(s.Project, "myapp");
  EXPECT_EQ(s.Version, "2.1.38");
  EXPECT_EQ(s.Model, "claude-opus-4-6");
  EXPECT_EQ(s.MessageCount, 4);
  ASSERT_EQ(s.Messages.size(), 4u);
  EXPECT_EQ(s.Messages[0].Type, "user");
  // A user message is measured as the JSON text of its whole message object, not of the words in
  // it. The expectation can be computed with dump() because the log line was written by dump()
  // too, giving the same key order and no spaces.
  EXPECT_EQ(s.Messages[0].ContentLen,
            static_cast<std::int64_t>(nlohmann::json({{"role", "user"}, {"content", "hi there"}}).dump().size()));
  const Message& a = s.Messages[1];
  EXPECT_EQ(a.Model, "claude-opus-4-6");
  EXPECT_EQ(a.Usage, (TokenUsage{10, 20, 30, 40}));
  // The text is "café <ok>": three bytes for "caf", two for the accented letter in UTF-8, one for
  // the space and four for "<ok>", which makes 10. The tool blocks add nothing to this length.
  EXPECT_EQ(a.ContentLen, 10) << "decoded byte length of the text blocks";
  // Five content blocks give two tool calls. The bare string and the block whose name is the
  // number 7 are dropped one by one, without losing their neighbours or the message; a call
  // without "input", like "t2", is still a call.
  ASSERT_EQ(a.ToolCalls.size(), 2u);
  EXPECT_EQ(a.ToolCalls[1].ID, "t2");
  EXPECT_EQ(s.Messages[2].ContentLen, 5) << "raw length of [1,2]";
  // A time that does not parse becomes the zero time and the line stays a message. The start time
  // checked below shows that such a zero is left out when the session's earliest instant is
  // sought.
  EXPECT_TRUE(s.Messages[3].Timestamp.IsZero());
  EXPECT_EQ(s.ToolCalls.at("Read"), 2);
  EXPECT_EQ(s.ToolCalls.size(), 1u);
  EXPECT_EQ(s.Usage.InputTokens, 10);
  EXPECT_EQ(s.Usage.OutputTokens, 20);
  EXPECT_EQ(s.Usage.CacheReadInputTokens, 30);
  EXPECT_EQ(s.Usage.CacheCreationInputTokens, 40);
  // 09:59+01:00 is 08:59Z: the earliest instant, keeping its own offset.
  EXPECT_EQ(FormatRFC3339(s.StartTime), "2026-02-10T09:59:00+01:00");
  EXPECT_EQ(FormatRFC3339(s.EndTime), "2026-02-10T10:00:05.5Z");
  // From 08:59:00Z to 10:00:05.5Z is one hour, one minute and 5.5 seconds: 3600 + 65 seconds and
  // half a second more. The two ends are written with different offsets, so subtracting their
  // clock texts would give a wrong length.
  EXPECT_EQ(s.Duration.Nanoseconds(), (3600LL + 65) * 1000000000LL + 500000000LL);
}

// Eight lines hold five responses. The output counts differ between the copies of a response, so
// the total shows which copy was taken, while the fixed input of 5 and cache read of 100 show how
// many responses were counted.
TEST(ClaudeReaderTest, RepeatedUsageCountsOncePerResponse) {
  TempDir d;
  auto msg = [](int out, const std::string& id) {
    return nlohmann::json{{"model", "claude-opus-4-6"},
                          {"id", id},
                          {"usage", usage(5, out, 100, 10)},
                          {"content", {{{"type", "text"}, {"text", "x"}}}}};
  };
  // The id is erased, not left empty, so that these lines have no message id at all. With nothing
  // to tell them apart by, two equal lines must both count, even under the same request id "r3".
  nlohmann::json no_id = msg(4, "");
  no_id.erase("id");
  std::string log = line(assistant("s", "2026-01-01T00:00:01Z", msg(1, "m1"), "r1")) +
                    line(assistant("s", "2026-01-01T00:00:02Z", msg(7, "m1"), "r1")) +
                    line(assistant("s", "2026-01-01T00:00:03Z", msg(9, "m1"), "r1")) +
                    line(assistant("s", "2026-01-01T00:00:04Z", msg(3, "m2"), "r2")) +
                    // No request id: the message id alone makes the key, apart from "m2" with "r2".
                    line(assistant("s", "2026-01-01T00:00:05Z", msg(2, "m2"))) +
                    line(assistant("s", "2026-01-01T00:00:06Z", msg(6, "m2"))) +
                    // No message id: every line is a response of its own.
                    line(assistant("s", "2026-01-01T00:00:07Z", no_id, "r3")) +
                    line(assistant("s", "2026-01-01T00:00:08Z", no_id, "r3"));
  d.Write("projects/p/s.jsonl", log);
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_EQ(s.MessageCount, 8) << "every line stays a message";
  // The parts are 9 for "m1" with "r1", 3 for "m2" with "r2", 6 for "m2" without a request, and 4
  // for each of the two lines without a message id: 26 in all. Adding up every line would give 36.
  EXPECT_EQ(s.Usage.OutputTokens, 9 + 3 + 6 + 4 + 4);
  EXPECT_EQ(s.Usage.InputTokens, 5 * 5);
  EXPECT_EQ(s.Usage.CacheReadInputTokens, 100 * 5);
  // The fifth line is the earlier copy of "m2" without a request. It keeps its place in the
  // message list with a zero usage, and the copy after it carries the 6.
  EXPECT_TRUE(s.Messages[4].Usage->IsZero());
  EXPECT_EQ(s.Messages[5].Usage->OutputTokens, 6);
  EXPECT_TRUE(s.Messages[0].Usage->IsZero());
  EXPECT_TRUE(s.Messages[1].Usage->IsZero());
  EXPECT_EQ(s.Messages[2].Usage->OutputTokens, 9) << "the last line of a response carries its usage";
  // Keeps the rule that a session's totals equal the sum over its messages. That is why the usage
  // of earlier copies has to be zeroed in the messages as well; correcting only the total would
  // break the sum.
  TokenUsage sum;
  for (const auto& m : s.Messages) sum += m.Usage;
  EXPECT_EQ(sum.OutputTokens, s.Usage.OutputTokens);
  EXPECT_EQ(sum.CacheReadInputTokens, s.Usage.CacheReadInputTokens);
}

// No line here links a call to a run, so runs and calls are matched by position once both are in
// time order. Calls and run files are written out of that order on purpose: "plan" at second 1 and
// "explore" at second 10 go to runs "a" at second 2 and "b" at second 20, and "c" at second 30 is
// left without a call.
TEST(ClaudeReaderTest, SubagentRunsAttachInOrderOfTheirCalls) {
  TempDir d;
  auto call = [](const std::string& name, const std::string& type, const std::string& desc) {
    return nlohmann::json{{"type", "tool_use"},
                          {"name", name},
                          {"id", "c-" + type},
                          {"input", {{"subagent_type", type}, {"description", desc}, {"prompt", "p"}}}};
  };
  // Claude Code 2.1 names the call "Task", later versions "Agent".
  std::string log =
      line(assistant("s1", "2026-01-01T00:00:10Z", {{"model", "m"}, {"content", {call("Agent", "explore", "look")}}})) +
      line(assistant("s1", "2026-01-01T00:00:01Z", {{"model", "m"}, {"content", {call("Task", "plan", "think")}}}));
  d.Write("projects/p/s1.jsonl", log);
  // Writes a run of four lines: a user line, one response written twice with outputs 1 and 4, and
  // a broken line. That gives 3 messages, an output of 4 and one "Grep" call. The agent name is
  // part of the message id because all these runs lie in one project folder, where equal keys
  // would be taken for one response.
  auto run = [&](const std::string& agent, const std::string& ts, int in) {
    return line({{"type", "user"},
                 {"sessionId", "s1"},
                 {"agentId", agent},
                 {"slug", "sl-" + agent},
                 {"timestamp", ts}}) +
           line({{"type", "assistant"},
                 {"sessionId", "s1"},
                 {"timestamp", ts},
                 {"requestId", "r"},
                 {"message",
                  {{"model", "claude-haiku-4-5"},
                   {"id", "m-" + agent},
                   {"usage", usage(in, 1)},
                   {"content", {{{"type", "tool_use"}, {"name", "Grep"}, {"id", "g"}}}}}}}) +
           // The same response again: its usage counts once.
           line({{"type", "assistant"},
                 {"sessionId", "s1"},
                 {"timestamp", ts},
                 {"requestId", "r"},
                 {"message", {{"model", "claude-haiku-4-5"}, {"id", "m-" + agent}, {"usage", usage(in, 4)}}}}) +
           "{broken\n";
  };
  d.Write("projects/p/s1/subagents/agent-b.jsonl", run("b", "2026-01-01T00:00:20Z", 200));
  d.Write("projects/p/s1/subagents/agent-a.jsonl", run("a", "2026-01-01T00:00:02Z", 100));
  d.Write("projects/p/s1/subagents/agent-c.jsonl", run("c", "2026-01-01T00:00:30Z", 300));
  // This run names a session that no log holds, so it is expected to come back as a session
  // "nobody" made of that run alone, even though its file lies in the folder of "s1".
  d.Write("projects/p/s1/subagents/agent-orphan.jsonl",
          line({{"type", "user"}, {"sessionId", "nobody"}, {"timestamp", "2026-01-01T00:00:00Z"}}));
  // Without a session id a run has nothing to hang under: it shows up neither as a third session
  // nor as a fourth run of "s1".
  d.Write("projects/p/s1/subagents/agent-noid.jsonl", line({{"type", "user"}}));
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 2u) << "sub-agent logs are never session logs; a run without one is its own";
  // "s1" has a log of its own and comes first, although the line of "nobody" has the earlier time.
  ASSERT_EQ(sessions[0].ID, "s1");
  EXPECT_EQ(sessions[1].ID, "nobody");
  EXPECT_EQ(sessions[1].Subagents.size(), 1u);
  const auto& runs = sessions[0].Subagents;
  // "a", "b" and "c" were written to disk as b, a, c; their order here is that of their start
  // times. The label of a run depends on this order, so a change to the sort would also swap
  // "plan" and "explore".
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].AgentID, "a");
  EXPECT_EQ(runs[0].AgentType, "plan");
  EXPECT_EQ(runs[0].Description, "think");
  EXPECT_EQ(runs[1].AgentID, "b");
  EXPECT_EQ(runs[1].AgentType, "explore");
  EXPECT_EQ(runs[2].AgentType, "") << "more runs than calls";
  EXPECT_EQ(runs[0].Slug, "sl-a");
  EXPECT_EQ(runs[0].Model, "claude-haiku-4-5");
  EXPECT_EQ(runs[0].Usage.InputTokens, 100);
  EXPECT_EQ(runs[0].Usage.OutputTokens, 4);
  EXPECT_EQ(runs[0].MessageCount, 3) << "decoded lines only";
  EXPECT_EQ(runs[0].ToolCalls.at("Grep"), 1);
  // The reader fills in token counts and leaves the cost of a run at zero.
  EXPECT_EQ(runs[0].Cost, 0);
  EXPECT_EQ(sessions[0].ToolCalls.at("Agent"), 1);
  EXPECT_EQ(sessions[0].ToolCalls.at("Task"), 1);
}

// Claude Code on Bedrock writes each content block of a response as its own
// line, with the whole usage repeated and no "requestId"; one-hour cache
// writes are part of the cache-creation count.
TEST(ClaudeReaderTest, BedrockResponseWithoutRequestIdCountsOnce) {
  // The 700 tokens of cache creation are the 200 five-minute and 500 one-hour tokens together. The
  // 500 is therefore kept as a separate fifth number and not added to the 700 again, as the
  // expected TokenUsage{3, 50, 9000, 700, 500} shows.
  nlohmann::json u = usage(3, 50, 9000, 700);
  u["cache_creation"] = {{"ephemeral_5m_input_tokens", 200}, {"ephemeral_1h_input_tokens", 500}};
  // Returns three lines with the same message id, time and usage, and a different content block in
  // each. A non-empty last argument becomes the "agentId", which turns the same lines into those
  // of a run.
  auto bedrock = [&](const std::string& session, const std::string& id, const std::string& extra) {
    std::string out;
    const nlohmann::json blocks[] = {
        {{"type", "text"}, {"text", "ab"}},
        {{"type", "tool_use"}, {"name", "Read"}, {"id", "t1"}},
        {{"type", "tool_use"}, {"name", "Bash"}, {"id", "t2"}},
    };
    for (const auto& b : blocks) {
      nlohmann::json j = assistant(session, "2026-03-01T00:00:01Z",
                                   {{"model", "claude-haiku-4-5"}, {"id", id}, {"usage", u}, {"content", {b}}});
      if (!extra.empty()) j["agentId"] = extra;
      out += line(j);
    }
    return out;
  };
  TempDir d;
  // The session and its run get different message ids. With one id for both, the run's lines would
  // be a replay of the session's response and the run would count nothing.
  d.Write("projects/p/s.jsonl", bedrock("s", "msg_bdrk_01A", ""));
  d.Write("projects/p/s/subagents/agent-r.jsonl", bedrock("s", "msg_bdrk_01B", "r"));
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  const TokenUsage once{3, 50, 9000, 700, 500};
  EXPECT_EQ(s.Usage, once);
  EXPECT_EQ(s.MessageCount, 3);
  EXPECT_EQ(s.Messages[2].Usage, once) << "the last line carries the response's usage";
  // Counting usage once must not drop the repeated lines: the second and third line each bring a
  // tool call of their own, one "Read" and one "Bash".
  EXPECT_EQ(s.ToolCalls.at("Read") + s.ToolCalls.at("Bash"), 2);
  ASSERT_EQ(s.Subagents.size(), 1u);
  EXPECT_EQ(s.Subagents[0].Usage, once);
  EXPECT_EQ(s.Subagents[0].MessageCount, 3);
}

// Some sub-agent logs (an aside question) begin by replaying lines of their
// parent, ids and all: those responses were counted in the session already.
TEST(ClaudeReaderTest, SubagentReplayOfParentLinesAddsNothing) {
  auto resp = [](const std::string& session, const std::string& ts, const std::string& model, const std::string& id,
                 int out, bool with_request) {
    nlohmann::json m = {{"model", model}, {"id", id}, {"usage", usage(1, out, 1000, 10)}};
    return line(assistant(session, ts, m, with_request ? "req-" + id : ""));
  };
  // One of the replayed responses has a request id and the other has none, so the replay has to be
  // recognised by both forms of the key. The copies carry the same times as the originals, and
  // such a tie goes to the main log.
  const std::string parent = resp("s", "2026-01-01T00:00:01Z", "claude-opus-4-6", "m1", 100, true) +
                             resp("s", "2026-01-01T00:00:02Z", "claude-opus-4-6", "m2", 200, false);
  TempDir d;
  d.Write("projects/p/s.jsonl", parent);
  d.Write("projects/p/other.jsonl", resp("t", "2026-01-01T00:00:03Z", "claude-opus-4-6", "m3", 300, true));
  d.Write("projects/p/s/subagents/agent-aside_question-1.jsonl",
          parent + resp("s", "2026-01-01T00:01:00Z", "claude-haiku-4-5", "own", 7, true) +
              // Another session's response, written earlier in its own log, counts there.
              resp("s", "2026-01-01T00:01:01Z", "claude-haiku-4-5", "m3", 5, true));
  auto sessions = parse(d.Path());
  const Session* s = byID(sessions, "s");
  ASSERT_NE(s, nullptr);
  // 300 is 100 for "m1" plus 200 for "m2". It only happens to equal the output of "m3", which
  // belongs to session "t".
  EXPECT_EQ(s->Usage.OutputTokens, 300);
  ASSERT_EQ(s->Subagents.size(), 1u);
  const SubagentInfo& run = s->Subagents[0];
  EXPECT_EQ(run.Usage, (TokenUsage{1, 7, 1000, 10, 0}));
  // Of the run's four lines one is left. A run drops lines of responses that count elsewhere,
  // unlike a main log, which keeps such lines as messages without usage.
  EXPECT_EQ(run.MessageCount, 1);
  EXPECT_EQ(run.Model, "claude-haiku-4-5") << "the parent's model is not the run's";
  // The start is that of the run's own first line. Taking the replayed lines into account would
  // move it back to 00:00:01, the start of the parent.
  EXPECT_EQ(FormatRFC3339(run.StartTime), "2026-01-01T00:01:00Z");
}

// A response is its message id and request id together: ids that only look
// alike once joined, or once their usual prefixes go, are other responses;
// a run's replay of its session's response adds nothing, wherever in the
// main log that session's lines are.
TEST(ClaudeReaderTest, UsageKeysTellResponsesApart) {
  struct Response {
    std::string session, id, request;
    int out;
  };
  // One main log and at most one run log per case. The expected numbers are output tokens of
  // session "s" alone and of its run; what other sessions in the main log hold is not listed.
  struct Case {
    const char* name;
    std::vector<Response> main, run;  // the run belongs to session "s"
    std::int64_t want_session, want_run;
  };
  // Built with a length so that the string really holds one zero byte. With it, the ids "a", zero,
  // "b" and no request give the same bytes as "a" with request "b", zero once they are joined by a
  // zero byte, yet they are two responses with outputs 1 and 2.
  const std::string nul(1, '\0');
  // Outputs are chosen so that a wrong merge shows in the sum. The ids one character apart use
  // powers of two, 1 to 64, which add up to 127, so a lost response can be told from the total. In
  // the long ids, the two equal ones of 130 letters count as 2, the one of 129 letters adds 4, and
  // the result is 6.
  const Case cases[] = {
      {"a repeat counts once", {{"s", "msg_01A", "req_01A", 10}, {"s", "msg_01A", "req_01A", 30}}, {}, 30, 0},
      {"ids without their prefixes",
       {{"s", "msg_01A", "req_01A", 10}, {"s", "01A", "01A", 20}, {"s", "msg_01A", "01A", 40}},
       {{"s", "01A", "req_01A", 5}},
       70,
       5},
      {"ids that join alike", {{"s", "a" + nul + "b", "", 1}, {"s", "a", "b" + nul, 2}}, {}, 3, 0},
      {"ids one character apart",
       {{"s", "msg_a", "req_", 1},
        {"s", "msg_ab", "req_", 2},
        {"s", "msg_abc", "", 4},
        {"s", "msg_abcd", "", 8},
        {"s", "msg_ab", "req_c", 16},
        {"s", "msg_ab", "req_c-", 32},
        {"s", "msg_ab-", "req_c", 64}},
       {{"s", "msg_abc", "", 4}, {"s", "msg_abc", "-", 128}},
       127,
       128},
      {"long ids",
       {{"s", "msg_" + std::string(130, 'a'), "", 1},
        {"s", "msg_" + std::string(130, 'a'), "", 2},
        {"s", "msg_" + std::string(129, 'a'), "", 4}},
       {},
       6,
       0},
      {"the same message id under another request", {{"s", "msg_1", "req_1", 1}, {"s", "msg_1", "req_2", 2}}, {}, 3, 0},
      {"a replay",
       {{"s", "msg_01A", "req_01A", 100}},
       {{"s", "msg_01A", "req_01A", 100}, {"s", "msg_01R", "req_01R", 7}},
       100,
       7},
      {"a replay of the log's second session",
       {{"t", "msg_T", "req_T", 40}, {"s", "msg_S", "req_S", 1}},
       {{"s", "msg_S", "req_S", 1}, {"s", "msg_R", "req_R", 2}},
       1,
       2},
      // A response counts once over the folder's logs, whichever session holds it.
      {"the key of the log's other session",
       {{"t", "msg_T", "req_T", 40}, {"s", "msg_S", "req_S", 1}},
       {{"s", "msg_T", "req_T", 5}},
       1,
       0},
  };
  // All lines get the same time, so in these cases a response found in both logs is a tie, and
  // ties go to the main log. That is what makes the run's copy the one that adds nothing.
  auto log = [](const std::vector<Response>& rs) {
    std::string out;
    for (const auto& r : rs) {
      out += line(assistant(r.session, "2026-01-01T00:00:01Z",
                            {{"model", "claude-opus-4-6"}, {"id", r.id}, {"usage", usage(1, r.out)}}, r.request));
    }
    return out;
  };
  for (const auto& c : cases) {
    TempDir d;
    d.Write("projects/p/main.jsonl", log(c.main));
    // A case without run lines writes no run file at all, since an empty file would not be the
    // same thing as no run.
    if (!c.run.empty()) d.Write("projects/p/s/subagents/agent-x.jsonl", log(c.run));
    auto sessions = parse(d.Path());
    const Session* s = byID(sessions, "s");
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->Usage.OutputTokens, c.want_session) << c.name;
    // A run whose lines all count elsewhere is still listed. In the last case its single line is
    // session "t"'s response, and the run stays attached with an output of 0.
    ASSERT_EQ(s->Subagents.size(), c.run.empty() ? 0u : 1u) << c.name;
    if (!c.run.empty()) {
      EXPECT_EQ(s->Subagents[0].Usage.OutputTokens, c.want_run) << c.name;
    }
  }
}

// A response counts once over the logs of its folder: in the log with its
// earliest line (a tie to a main log, then to the first log walked), with
// the usage of its copy of largest output.
TEST(ClaudeReaderTest, AResponseCountsOnceOverTheFoldersLogs) {
  // One line of one log. An empty time stands for a line without a timestamp, and a log path that
  // contains "subagents" marks the line as a run's.
  struct Copy {
    std::string log;  // under projects/p
    std::string session, id, ts;
    int out;
  };
  struct Case {
    const char* name;
    std::vector<Copy> copies;
    // These are the sessions' own numbers, without their runs. A session that lost a response to
    // another log is listed with 0, because it must still be in the result.
    std::map<std::string, std::int64_t> want_out;   // session id -> its own output
    std::map<std::string, std::int64_t> want_runs;  // agent id -> the run's output
  };
  // Both runs lie in the folder of session "P". Their names decide which is walked first, so a
  // response both hold at the same time counts in "r1".
  const std::string run = "P/subagents/agent-r1.jsonl", run2 = "P/subagents/agent-r2.jsonl";
  // In the third case both copies have the same time, so the main log counts the response, but
  // with the run's 50 instead of its own 5. In the fourth the run's line is nine minutes earlier,
  // so the run counts it, now with the main log's 50 instead of its own 5.
  const Case cases[] = {
      // Claude Code 1.0 resumes into a new log with copies of its parent's
      // lines, under the new id and at the moment of the resume.
      {"a resumed log copies its parent",
       {{"p.jsonl", "P", "msg_1", "2026-01-01T10:00:00Z", 10},
        {"p.jsonl", "P", "msg_2", "2026-01-01T10:05:00Z", 20},
        {"r.jsonl", "R", "msg_1", "2026-01-02T09:00:00Z", 10},
        {"r.jsonl", "R", "msg_2", "2026-01-02T09:00:00Z", 20},
        {"r.jsonl", "R", "msg_3", "2026-01-02T09:01:00Z", 40}},
       {{"P", 30}, {"R", 40}},
       {}},
      {"a tie goes to the log walked first",
       {{"b.jsonl", "B", "msg_1", "2026-01-01T10:00:00Z", 10}, {"a.jsonl", "A", "msg_1", "2026-01-01T10:00:00Z", 10}},
       {{"A", 10}, {"B", 0}},
       {}},
      {"a run's final usage beats a main log's partial one",
       {{"P.jsonl", "P", "msg_1", "2026-01-01T10:00:00Z", 5}, {run, "P", "msg_1", "2026-01-01T10:00:00Z", 50}},
       {{"P", 50}},
       {{"r1", 0}}},
      {"a run that holds a response first counts it",
       {{"P.jsonl", "P", "msg_1", "2026-01-01T10:09:00Z", 50}, {run, "P", "msg_1", "2026-01-01T10:00:00Z", 5}},
       {{"P", 0}},
       {{"r1", 50}}},
      {"two runs of a gone log replay one response",
       {{run, "P", "msg_1", "2026-01-01T10:00:00Z", 7},
        {run2, "P", "msg_1", "2026-01-01T10:00:00Z", 7},
        {run2, "P", "msg_2", "2026-01-01T10:01:00Z", 1}},
       {{"P", 0}},
       {{"r1", 7}, {"r2", 1}}},
      {"a line without a time loses to one with a time",
       {{"a.jsonl", "A", "msg_1", "", 3}, {"b.jsonl", "B", "msg_1", "2026-01-01T10:00:00Z", 3}},
       {{"A", 0}, {"B", 3}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::map<std::string, std::string> logs;
    for (const auto& cp : c.copies) {
      nlohmann::json j =
          assistant(cp.session, cp.ts, {{"model", "claude-opus-4-6"}, {"id", cp.id}, {"usage", usage(1, cp.out, 100)}},
                    "req_" + cp.id);
      // The helper wrote an empty timestamp; it is taken out so that the line has none.
      if (cp.ts.empty()) j.erase("timestamp");
      // Takes the two characters after the last dash, so "P/subagents/agent-r1.jsonl" gives "r1".
      // A longer agent id in a new case would be cut short here and no longer match want_runs.
      if (cp.log.find("subagents") != std::string::npos) j["agentId"] = cp.log.substr(cp.log.rfind('-') + 1, 2);
      logs[cp.log] += line(j);
    }
    // The map hands out the logs by name, so the order in which a case lists them plays no part.
    // In the tie case "b.jsonl" is listed first, and "a.jsonl" is still the log that counts the
    // response.
    for (const auto& [name, text] : logs) d.Write("projects/p/" + name, text);
    auto sessions = parse(d.Path());
    std::int64_t all = 0, reads = 0;
    for (const auto& s : sessions) {
      // Adds a session and its runs together, so that a response that was moved to the wrong place
      // is told apart from one counted twice or lost: the first fails a single expectation, the
      // second also fails the sum.
      all += UsageWithRuns(s).OutputTokens;
      reads += UsageWithRuns(s).CacheReadInputTokens;
    }
    std::int64_t want_all = 0;
    for (const auto& [id, out] : c.want_out) {
      const Session* s = byID(sessions, id);
      ASSERT_NE(s, nullptr) << id;
      EXPECT_EQ(s->Usage.OutputTokens, out) << id;
      want_all += out;
    }
    for (const auto& [agent, out] : c.want_runs) {
      const Session* s = byID(sessions, "P");
      ASSERT_NE(s, nullptr);
      auto it = std::find_if(s->Subagents.begin(), s->Subagents.end(),
                             [&](const SubagentInfo& r) { return r.AgentID == agent; });
      ASSERT_NE(it, s->Subagents.end()) << agent;
      EXPECT_EQ(it->Usage.OutputTokens, out) << agent;
      want_all += out;
    }
    EXPECT_EQ(all, want_all) << "every response once";
    std::set<std::string> responses;
    for (const auto& cp : c.copies) responses.insert(cp.id);
    // Each copied line carries 100 cache-read tokens. In the first case five lines hold three
    // different message ids, so 300 is right and 500 would mean that the copies were counted.
    EXPECT_EQ(reads, static_cast<std::int64_t>(responses.size()) * 100) << "cache reads once per response";
  }
}

// The copies a resumed log holds stay its messages, without usage; the
// parent's messages keep theirs.
TEST(ClaudeReaderTest, AResumedLogKeepsItsCopiesAsMessages) {
  auto resp = [](const std::string& session, const std::string& ts, const std::string& id, int out) {
    return line(assistant(session, ts, {{"model", "claude-opus-4-6"}, {"id", id}, {"usage", usage(1, out)}}, "r" + id));
  };
  TempDir d;
  d.Write("projects/p/parent.jsonl",
          line({{"type", "user"}, {"sessionId", "P"}, {"timestamp", "2026-01-01T10:00:00Z"}}) +
              resp("P", "2026-01-01T10:00:01Z", "m1", 10));
  d.Write("projects/p/resumed.jsonl",
          line({{"type", "user"}, {"sessionId", "R"}, {"timestamp", "2026-01-02T09:00:00Z"}}) +
              resp("R", "2026-01-02T09:00:00Z", "m1", 10) + resp("R", "2026-01-02T09:00:05Z", "m2", 3));
  auto sessions = parse(d.Path());
  const Session* r = byID(sessions, "R");
  const Session* p = byID(sessions, "P");
  ASSERT_TRUE(r != nullptr && p != nullptr);
  EXPECT_EQ(r->MessageCount, 3);
  // The user line and the copy both have the time 09:00:00, so finding the copy at index 1 needs
  // lines of equal time to stay in the order of the log.
  ASSERT_EQ(r->Messages.size(), 3u);
  EXPECT_TRUE(r->Messages[1].Usage->IsZero()) << "the copy adds nothing";
  EXPECT_EQ(r->Usage.OutputTokens, 3);
  EXPECT_EQ(p->Usage.OutputTokens, 10);
  // The parent's line is a day earlier than the copy, so it keeps the 10 tokens. They are on its
  // message as well as in its total.
  EXPECT_EQ(p->Messages[1].Usage->OutputTokens, 10);
}

// One session id is one session, whichever logs hold its lines: a resumed
// log's few lines under its parent's id, a stray line of another session.
TEST(ClaudeReaderTest, OneIdIsOneSessionOverItsLogs) {
  // The "cwd" names the session, not the folder, so a project taken from it would read "B" instead
  // of the expected "app".
  auto user = [](const std::string& session, const std::string& ts) {
    return line({{"type", "user"}, {"sessionId", session}, {"timestamp", ts}, {"cwd", "/w/" + session}});
  };
  auto resp = [](const std::string& session, const std::string& ts, const std::string& id, int out,
                 const std::string& tool) {
    return line(assistant(session, ts,
                          {{"model", "claude-opus-4-6"},
                           {"id", id},
                           {"usage", usage(1, out)},
                           {"content", {{{"type", "tool_use"}, {"name", tool}, {"id", "t" + id}}}}},
                          "r" + id));
  };
  TempDir d;
  // A's log holds one stray line of B; B's own log comes later in the walk.
  d.Write("projects/-home-u-code-app/a.jsonl", user("A", "2026-01-01T10:00:00Z") +
                                                   resp("A", "2026-01-01T10:00:01Z", "a1", 5, "Read") +
                                                   user("B", "2026-01-01T12:30:00Z"));
  // With three lines of "B" against one in each of the other two logs, this log settles the
  // project. A log in the folder "other" gives the session a line but not its name.
  d.Write("projects/-home-u-code-app/b.jsonl", user("B", "2026-01-01T12:00:00Z") +
                                                   resp("B", "2026-01-01T12:00:01Z", "b1", 7, "Read") +
                                                   resp("B", "2026-01-01T13:00:00Z", "b2", 9, "Bash"));
  // A resumed log: its first lines still under its parent's id B.
  d.Write("projects/-home-u-code-other/c.jsonl",
          resp("B", "2026-01-01T12:45:00Z", "b3", 11, "Edit") + user("C", "2026-01-01T14:00:00Z"));
  d.Write("projects/-home-u-code-app/b/subagents/agent-x.jsonl",
          line(assistant("B", "2026-01-01T12:10:00Z",
                         {{"model", "claude-haiku-4-5"}, {"id", "x1"}, {"usage", usage(2, 4)}}, "rx1")));
  auto sessions = parse(d.Path());
  // A multiset keeps repeated ids, so a "B" returned once per log would fail the comparison, where
  // a plain set would hide it.
  std::multiset<std::string> ids;
  for (const auto& s : sessions) ids.insert(s.ID);
  EXPECT_EQ(ids, (std::multiset<std::string>{"A", "B", "C"}));
  const Session* b = byID(sessions, "B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->MessageCount, 5);
  ASSERT_EQ(b->Messages.size(), 5u);
  std::vector<std::string> times;
  for (const auto& m : b->Messages) times.push_back(FormatRFC3339(m.Timestamp));
  // The times follow each other across the logs: the fourth message comes from "c.jsonl" and lies
  // between two of "b.jsonl". Messages that were only appended log by log would put 13:00 before
  // 12:30 or 12:45.
  EXPECT_EQ(times, (std::vector<std::string>{"2026-01-01T12:00:00Z", "2026-01-01T12:00:01Z", "2026-01-01T12:30:00Z",
                                             "2026-01-01T12:45:00Z", "2026-01-01T13:00:00Z"}));
  // One response from each of the two lines in its own log and one from the resumed log: 27. The
  // run's 4 tokens are not part of it and are checked on the run.
  EXPECT_EQ(b->Usage.OutputTokens, 7 + 9 + 11);
  EXPECT_EQ(b->ToolCalls, (ToolCounts{{"Bash", 1}, {"Edit", 1}, {"Read", 1}}));
  EXPECT_EQ(b->Project, "app") << "the project of the log that holds most of its lines";
  EXPECT_EQ(FormatRFC3339(b->StartTime), "2026-01-01T12:00:00Z");
  EXPECT_EQ(FormatRFC3339(b->EndTime), "2026-01-01T13:00:00Z");
  // From 12:00 to 13:00, though the last line of its own log and the first line of another log are
  // read separately; start and end have to be worked out again after the logs are joined.
  EXPECT_EQ(b->Duration.Nanoseconds(), 3600LL * 1000000000LL);
  ASSERT_EQ(b->Subagents.size(), 1u) << "its runs attached once";
  EXPECT_EQ(b->Subagents[0].Usage.OutputTokens, 4);
  // "A" keeps its user line and its response; the stray line in its log went to "B".
  EXPECT_EQ(byID(sessions, "A")->MessageCount, 2);
}

// A clean-up deletes old session logs and keeps their sub-agent folders:
// the runs still count, as a session of their own.
TEST(ClaudeReaderTest, RunsWhoseSessionLogIsGoneAreASession) {
  // Writes two lines, a user line and a response, so three runs make the six messages expected
  // below.
  auto run = [](const std::string& session, const std::string& agent, const std::string& ts, int out) {
    return line({{"type", "user"}, {"sessionId", session}, {"agentId", agent}, {"timestamp", ts}}) +
           line(assistant(session, ts,
                          {{"model", "claude-sonnet-4-5"},
                           {"id", "m" + agent},
                           {"usage", usage(3, out)},
                           {"content", {{{"type", "tool_use"}, {"name", "Grep"}, {"id", "g"}}}}},
                          "r" + agent));
  };
  TempDir d;
  // The run that starts later is written first, so the order of the runs in the result has to come
  // from their times.
  d.Write("projects/-home-u-code-shop/gone/subagents/agent-a2.jsonl", run("gone", "a2", "2026-01-03T10:00:00Z", 20));
  d.Write("projects/-home-u-code-shop/gone/subagents/agent-a1.jsonl", run("gone", "a1", "2026-01-03T09:00:00Z", 10));
  d.Write("projects/-home-u-code-shop/gone/subagents/agent-acompact-1.jsonl",
          run("gone", "acompact-1", "2026-01-03T11:00:00Z", 5));
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_EQ(s.ID, "gone");
  EXPECT_EQ(s.Project, "shop");
  EXPECT_EQ(s.Provider, "");
  EXPECT_EQ(FormatRFC3339(s.StartTime), "2026-01-03T09:00:00Z");
  // The session reaches from the earliest start of a run, 09:00 in "a1", to the latest end, 11:00
  // in the compaction run.
  EXPECT_EQ(FormatRFC3339(s.EndTime), "2026-01-03T11:00:00Z");
  EXPECT_EQ(s.MessageCount, 6) << "the runs' messages";
  EXPECT_EQ(s.Model, "claude-sonnet-4-5");
  EXPECT_TRUE(s.Usage.IsZero()) << "the runs carry the usage, counted once";
  // 20, 10 and 5 from the three runs. If the session also held them itself, this sum would come
  // out as 70, which is why its own usage must be zero.
  EXPECT_EQ(UsageWithRuns(s).OutputTokens, 35);
  ASSERT_EQ(s.Subagents.size(), 3u);
  EXPECT_EQ(s.Subagents[0].AgentID, "a1");
  // The type is taken from the agent name "acompact-1", as there is no call that could give one.
  EXPECT_EQ(s.Subagents[2].AgentType, "compact");
}

// A run takes its type from the call whose result names it, in any of the
// three ways a log names it; a run no call started keeps the kind its file
// name gives; only the rest go by position.
TEST(ClaudeReaderTest, RunsTakeTheTypeOfTheCallThatNamesThem) {
  // The description is made from the type, so a run that got its type from one call and its
  // description from another would be noticed.
  auto call = [](const std::string& id, const std::string& type, const std::string& ts) {
    return line(assistant("s", ts,
                          {{"model", "claude-opus-4-6"},
                           {"id", "m" + id},
                           {"content",
                            {{{"type", "tool_use"},
                              {"name", "Agent"},
                              {"id", id},
                              {"input", {{"subagent_type", type}, {"description", "do " + type}}}}}}},
                          "r" + id));
  };
  // Builds the user line that answers a call. The keys of the last argument are laid beside
  // "message" at the top of the line, where the record "toolUseResult" belongs, not inside the
  // content block.
  auto result = [](const std::string& call_id, const nlohmann::json& content, const nlohmann::json& extra) {
    nlohmann::json j = {
        {"type", "user"},
        {"sessionId", "s"},
        {"timestamp", "2026-01-01T11:00:00Z"},
        {"message",
         {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", call_id}, {"content", content}}}}}}};
    j.update(extra);
    return line(j);
  };
  TempDir d;
  d.Write("projects/p/s.jsonl",
          call("c1", "explore", "2026-01-01T10:00:01Z") + call("c2", "plan", "2026-01-01T10:00:02Z") +
              call("c3", "review", "2026-01-01T10:00:03Z") + call("c4", "general", "2026-01-01T10:00:04Z") +
              // The result's record names the run.
              result("c1", "done", {{"toolUseResult", {{"status", "completed"}, {"agentId", "a1"}}}}) +
              // The result's text names it.
              result("c2",
                     nlohmann::json::array({{{"type", "text"}, {"text", "found"}},
                                            {{"type", "text"}, {"text", "agentId: a2 (for resuming)"}}}),
                     nlohmann::json::object()) +
              // A progress line of the call names it.
              line({{"type", "progress"},
                    {"sessionId", "s"},
                    {"timestamp", "2026-01-01T10:00:30Z"},
                    {"parentToolUseID", "c3"},
                    {"data", {{"type", "agent_progress"}, {"agentId", "a3"}}}}) +
              // Malformed links name nothing and break nothing.
              line({{"type", "progress"}, {"sessionId", "s"}, {"data", "text"}, {"parentToolUseID", 4}}) +
              result("c9", "x", {{"toolUseResult", "Error: failed"}}));
  // Each run is a single user line; only its file name, agent id and start time matter here.
  auto run = [&](const std::string& file, const std::string& agent, const std::string& ts) {
    d.Write("projects/p/s/subagents/" + file,
            line({{"type", "user"}, {"sessionId", "s"}, {"agentId", agent}, {"timestamp", ts}}));
  };
  // By start time the kinds come first, which shifted every later label
  // while runs went by position alone.
  run("agent-acompact-9f.jsonl", "acompact-9f", "2026-01-01T10:00:05Z");
  // This name keeps its leading letter and becomes "aside_question", while "acompact" and
  // "aprompt_suggestion" lose theirs. Stripping the first letter from all of them would be wrong.
  run("agent-aside_question-1.jsonl", "aside_question-1", "2026-01-01T10:00:06Z");
  run("agent-aprompt_suggestion-2.jsonl", "aprompt_suggestion-2", "2026-01-01T10:00:07Z");
  run("agent-a3.jsonl", "a3", "2026-01-01T10:00:08Z");
  run("agent-a4.jsonl", "a4", "2026-01-01T10:00:09Z");
  run("agent-a2.jsonl", "a2", "2026-01-01T10:00:10Z");
  // The run of the first call starts after those of the second and third, so the named links
  // cannot be replaced by the order of start times.
  run("agent-a1.jsonl", "a1", "2026-01-01T10:00:11Z");
  run("agent-a5.jsonl", "a5", "2026-01-01T10:00:12Z");
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  // Keyed by agent id because the order of the runs is not in question here.
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& r : sessions[0].Subagents) got[r.AgentID] = {r.AgentType, r.Description};
  // After the named links and the kinds are settled, "a4" and "a5" remain for one free call. "a4"
  // starts first and takes "general"; "a5" stays without type and description.
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"a1", {"explore", "do explore"}},
      {"a2", {"plan", "do plan"}},
      {"a3", {"review", "do review"}},
      {"a4", {"general", "do general"}},  // the one call that names no run
      {"a5", {"", ""}},
      {"acompact-9f", {"compact", ""}},
      {"aside_question-1", {"aside_question", ""}},
      {"aprompt_suggestion-2", {"prompt_suggestion", ""}},
  };
  EXPECT_EQ(got, want);
}

// Line buffers pass from worker to worker while readings go on and are
// given back when the last one ends.
TEST(ClaudeReaderTest, LineBuffersLiveAsLongAsReadings) {
  using internal::LineBufferPool;
  LineBufferPool pool;
  // Takes a buffer and enlarges it to 4096 bytes. That capacity is the mark by which the buffer is
  // recognised when the pool hands it out again.
  auto grown = [&] {
    auto b = pool.Get();
    b->resize(4096);
    return b;
  };
  {
    LineBufferPool::Use first(pool);
    pool.Put(grown());
    {
      LineBufferPool::Use second(pool);
      // The check takes the idle buffer out of the pool, so the next line puts another one in for
      // the check after this scope.
      EXPECT_GE(pool.Get()->capacity(), 4096u) << "an idle buffer serves the next worker";
      pool.Put(grown());
    }
    // The inner reading has ended but the outer one has not. Dropping the buffers at the end of
    // any reading would make a second reading that runs alongside allocate its buffers again.
    EXPECT_GE(pool.Get()->capacity(), 4096u) << "kept while a reading goes on";
    pool.Put(grown());
  }
  // Both readings are over, and the buffer put back just before the end of the outer one is gone:
  // memory grown for long lines does not stay with an idle program.
  EXPECT_EQ(pool.Get()->capacity(), 0u) << "no reading, no idle buffer";
  pool.Put(grown());
  EXPECT_EQ(pool.Get()->capacity(), 0u) << "a buffer given back outside a reading is not kept";
}

// Claude Code 2.0 wrote sub-agent logs beside the session's log.
TEST(ClaudeReaderTest, FlatSubagentLogsAreRunsOfTheirSession) {
  TempDir d;
  nlohmann::json task = {{"type", "tool_use"},
                         {"name", "Task"},
                         {"id", "c1"},
                         {"input", {{"subagent_type", "explore"}, {"description", "look around"}}}};
  d.Write("projects/p/s1.jsonl",
          line(assistant("s1", "2026-01-01T00:00:01Z",
                         {{"model", "claude-sonnet-4-5"}, {"id", "m1"}, {"usage", usage(1, 2)}, {"content", {task}}},
                         "r1")));
  // The user line has no time and the response has one, so the run has two messages but takes its
  // start from the second.
  auto side = [](const std::string& session, const std::string& agent, int out) {
    nlohmann::json j =
        assistant(session, "2026-01-01T00:00:05Z",
                  {{"model", "claude-haiku-4-5"}, {"id", "m-" + agent}, {"usage", usage(4, out)}}, "r-" + agent);
    j["isSidechain"] = true;
    j["agentId"] = agent;
    return line({{"type", "user"}, {"sessionId", session}, {"isSidechain", true}, {"agentId", agent}}) + line(j);
  };
  d.Write("projects/p/agent-3fa9c1.jsonl", side("s1", "3fa9c1", 40));
  d.Write("projects/p/agent-77e0aa.jsonl", side("gone", "77e0aa", 1));  // its session has no log
  d.Write("projects/p/s1/subagents/agent-b2.jsonl", side("s1", "b2", 9));
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 2u) << "a session id appears once; the run without its log makes one";
  const Session& s = sessions[0];
  EXPECT_EQ(s.ID, "s1");
  ASSERT_EQ(sessions[1].ID, "gone");
  ASSERT_EQ(sessions[1].Subagents.size(), 1u);
  EXPECT_EQ(sessions[1].Subagents[0].Usage.OutputTokens, 1);
  // The session's own 2 tokens. The runs' 40 and 9 stay with the runs, though one of their files
  // lies right beside the session's log.
  EXPECT_EQ(s.Usage.OutputTokens, 2);
  ASSERT_EQ(s.Subagents.size(), 2u);
  // The two runs start at the same instant, so they are looked up by agent id. The pointers go
  // into the session's list and hold because that list is not changed afterwards.
  std::map<std::string, const SubagentInfo*> by_agent;
  for (const auto& r : s.Subagents) by_agent[r.AgentID] = &r;
  ASSERT_TRUE(by_agent.count("3fa9c1") && by_agent.count("b2"));
  EXPECT_EQ(by_agent["3fa9c1"]->Usage.OutputTokens, 40);
  EXPECT_EQ(by_agent["3fa9c1"]->MessageCount, 2);
  EXPECT_EQ(by_agent["b2"]->Usage.OutputTokens, 9);
  // There is one call for two runs that start together, so this says that the first in the list
  // takes it, whichever run that is.
  EXPECT_EQ(s.Subagents[0].AgentType, "explore") << "runs take their calls by the same rules";
}

// Claude Code 2.1.16x keeps a workflow's runs in
// <session>/subagents/workflows/wf_<id>/agent-<id>.jsonl, beside their
// agent-<id>.meta.json and the workflow's journal.jsonl: each is a run of
// the session, and the journal is no log.
TEST(ClaudeReaderTest, WorkflowRunsAreRunsOfTheirSession) {
  TempDir d;
  nlohmann::json task = {{"type", "tool_use"},
                         {"name", "Task"},
                         {"id", "c1"},
                         {"input", {{"subagent_type", "Explore"}, {"description", "find the parser"}}}};
  const std::string sid = "5f0c2a9e-1b7d-4e3a-9c61-0d2f8e4b7a15";
  d.Write("projects/-home-u-shop/" + sid + ".jsonl",
          line(assistant(sid, "2026-12-10T09:00:01Z",
                         {{"model", "claude-opus-4-6"}, {"id", "m1"}, {"usage", usage(1200, 300, 40000, 2000)},
                          {"content", {task}}},
                         "r1")) +
              line(assistant(sid, "2026-12-10T09:05:00Z",
                             {{"model", "claude-opus-4-6"}, {"id", "m2"}, {"usage", usage(800, 150, 42000, 0)}},
                             "r2")));
  // Every line of a run's log is a sidechain line naming its agent.
  auto run = [&](const std::string& agent, const std::string& ts, const std::string& model, int in, int out,
                 int read) {
    nlohmann::json j = assistant(sid, ts, {{"model", model}, {"id", "m-" + agent}, {"usage", usage(in, out, read)}},
                                 "r-" + agent);
    j["isSidechain"] = true;
    j["agentId"] = agent;
    return line({{"type", "user"}, {"sessionId", sid}, {"isSidechain", true}, {"agentId", agent}, {"timestamp", ts}}) +
           line(j);
  };
  const std::string runs = "projects/-home-u-shop/" + sid + "/subagents/";
  // The plain run starts at 09:00:05, before the workflow runs. It has no meta file and takes the
  // type "Explore" from the session's single call.
  d.Write(runs + "agent-a11.jsonl", run("a11", "2026-12-10T09:00:05Z", "claude-haiku-4-5", 3000, 400, 9000));
  struct Workflow {
    const char* folder;
    const char* agent;
    const char* ts;
    int in, out, read;
  };
  // The starts lie a minute apart, which fixes the order in which the runs are expected further
  // down.
  const Workflow workflows[] = {
      {"wf_7c1e", "b21", "2026-12-10T09:01:00Z", 10000, 1200, 30000},
      {"wf_7c1e", "b22", "2026-12-10T09:02:00Z", 8000, 900, 20000},
      {"wf_9d04", "b31", "2026-12-10T09:03:00Z", 12000, 1500, 50000},
  };
  for (const Workflow& w : workflows) {
    const std::string dir = runs + "workflows/" + w.folder + "/";
    d.Write(dir + "agent-" + w.agent + ".jsonl", run(w.agent, w.ts, "claude-sonnet-4-5", w.in, w.out, w.read));
    // The type expected for the workflow runs is the one named in this file. They must not take up
    // the session's call, which is left for "a11".
    d.Write(dir + "agent-" + w.agent + ".meta.json", R"({"agentType":"workflow-subagent"})");
    // The journal's lines look much like log lines, with a type, an agent id and a time, but they
    // carry no session id and no message.
    d.Write(dir + "journal.jsonl", line({{"type", "started"}, {"agentId", w.agent}, {"timestamp", w.ts}}) +
                                       line({{"type", "result"}, {"agentId", w.agent}, {"timestamp", w.ts}}));
  }
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 1u) << "the journals make no session";
  const Session& s = sessions[0];
  EXPECT_EQ(s.ID, sid);
  // The sums of the two responses: 1200 + 800 input, 300 + 150 output, 40000 + 42000 cache reads
  // and 2000 + 0 cache writes.
  EXPECT_EQ(s.Usage, (TokenUsage{2000, 450, 82000, 2000})) << "the session's own usage: its log's";
  EXPECT_EQ(s.MessageCount, 2);
  ASSERT_EQ(s.Subagents.size(), 4u);
  const std::tuple<std::string, std::string, TokenUsage> want[] = {
      {"a11", "Explore", {3000, 400, 9000, 0}},
      {"b21", "workflow-subagent", {10000, 1200, 30000, 0}},
      {"b22", "workflow-subagent", {8000, 900, 20000, 0}},
      {"b31", "workflow-subagent", {12000, 1500, 50000, 0}},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.Subagents[i].AgentID, std::get<0>(want[i])) << i;
    EXPECT_EQ(s.Subagents[i].AgentType, std::get<1>(want[i])) << i;
    EXPECT_EQ(s.Subagents[i].Usage, std::get<2>(want[i])) << i;
    EXPECT_EQ(s.Subagents[i].MessageCount, 2) << i;
  }
  // Input is 2000 for the session plus 3000, 10000, 8000 and 12000 for the runs, 35000 in all.
  // Output is 450 + 400 + 1200 + 900 + 1500 = 4450, and cache reads add up to 191000.
  EXPECT_EQ(UsageWithRuns(s), (TokenUsage{35000, 4450, 191000, 2000}));
  // A kept reading lists the same logs.
  auto kept = NewSessionParser(d.Path())->ReadSince(Context::Background(), 0);
  ASSERT_TRUE(kept.has_value() && kept->sessions != nullptr);
  ASSERT_EQ(kept->sessions->size(), 1u);
  EXPECT_EQ(kept->sessions->front().Usage, s.Usage);
  EXPECT_EQ(kept->sessions->front().Subagents.size(), 4u);
}

// Counts come from files anyone can write: a negative one is as invalid as a
// fraction, and sums stop at the 64-bit limit, in sessions and runs alike.
TEST(ClaudeReaderTest, TokenCountsInvalidOrHuge) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const nlohmann::json ok = usage(1, 2, 3, 4);
  // Returns the good usage with one key replaced, so a case differs from a valid line in a single
  // value.
  auto with = [&](const char* key, const nlohmann::json& v) {
    nlohmann::json u = ok;
    u[key] = v;
    return u;
  };
  auto with_1h = [&](const nlohmann::json& v) {
    nlohmann::json u = ok;
    u["cache_creation"] = {{"ephemeral_1h_input_tokens", v}};
    return u;
  };
  struct Case {
    const char* name;
    std::vector<nlohmann::json> usages;  // one response each
    TokenUsage want;
    bool first_valid;  // the first response decodes as an assistant message
  };
  // With the maximum twice, the output stays at the maximum while the other counts add up as
  // usual, 1 + 1, 3 + 3 and 4 + 4. The one-hour count is not held against the cache-creation
  // count: the maximum is accepted beside a creation count of 4.
  const Case cases[] = {
      {"valid", {ok}, {1, 2, 3, 4, 0}, true},
      {"fraction", {with("input_tokens", 1.5), ok}, {1, 2, 3, 4, 0}, false},
      {"negative input", {with("input_tokens", -1), ok}, {1, 2, 3, 4, 0}, false},
      {"negative cache read", {with("cache_read_input_tokens", -5), ok}, {1, 2, 3, 4, 0}, false},
      {"negative one-hour write", {with_1h(-2), ok}, {1, 2, 3, 4, 0}, false},
      {"one-hour write", {with_1h(3)}, {1, 2, 3, 4, 3}, true},
      {"one-hour write as text", {with_1h("3"), ok}, {1, 2, 3, 4, 0}, false},
      {"cache_creation not an object",
       {[&] {
          auto u = ok;
          u["cache_creation"] = 7;
          return u;
        }(),
        ok},
       {1, 2, 3, 4, 0},
       false},
      {"maximum twice", {with("output_tokens", kMax), with("output_tokens", kMax)}, {2, kMax, 6, 8, 0}, true},
      {"maximum one-hour writes twice", {with_1h(kMax), with_1h(kMax)}, {2, 4, 6, 8, kMax}, true},
  };
  for (const auto& c : cases) {
    std::string log;
    int n = 0;
    for (const auto& u : c.usages) {
      // The running number gives the responses different keys. With equal keys the second would be
      // a repeat of the first and "maximum twice" would add nothing up.
      log += line(assistant("s", "2026-01-01T00:00:01Z",
                            {{"model", "claude-opus-4-6"}, {"id", "m" + std::to_string(n)}, {"usage", u}},
                            "r" + std::to_string(n)));
      ++n;
    }
    TempDir d;
    d.Write("projects/p/s.jsonl", log);
    // The same responses in a run, under ids of its own.
    d.Write("projects/p/s/subagents/agent-x.jsonl", ReplaceAll(log, R"("requestId":"r)", R"("requestId":"run-r)"));
    auto sessions = parse(d.Path());
    ASSERT_EQ(sessions.size(), 1u) << c.name;
    const Session& s = sessions[0];
    EXPECT_EQ(s.Usage, c.want) << c.name;
    // The line of an invalid response stays a message, but its model is empty: the assistant
    // message is dropped as a whole, not just the bad number.
    EXPECT_EQ(s.Messages[0].Model.empty(), !c.first_valid) << c.name;
    ASSERT_EQ(s.Subagents.size(), 1u) << c.name;
    EXPECT_EQ(s.Subagents[0].Usage, c.want) << c.name;
  }
}

// One log may hold very many sessions; lines of one session need not follow
// each other.
// Keys and texts are read in place when they have no escape; one written
// with escapes means the same, and a longer key that begins like one we
// read is another key.
TEST(ClaudeReaderTest, KeysAndTextsWithEscapesMeanTheSame) {
  TempDir d;
  d.Write("projects/p/s.jsonl",
          R"({"\u0074ype":"assistant","session\u0049d":"s1","timestamp":"2026-01-02T10:00:00Z",)"
          R"("message":{"model":"claude-\u0078","\u0069d":"m1","usage":{"input_\u0074okens":7,"output_tokens":2},)"
          R"("content":[{"type":"tool_\u0075se","n\u0061me":"Read","id":"t1"}]}})"
          "\n"
          R"({"types":"user","type":"user","sessionIdx":"other","sessionId":"s1","timestamp":"2026-01-02T10:01:00Z"})"
          "\n");
  auto sessions = parse(d.Path());
  // Reading "sessionIdx" as "sessionId" would give a second session named "other".
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_EQ(s.ID, "s1");
  ASSERT_EQ(s.Messages.size(), 2u);
  EXPECT_EQ(s.Messages[0].Type, "assistant");
  EXPECT_EQ(s.Messages[0].Model, "claude-x");
  EXPECT_EQ(s.Usage.InputTokens, 7);
  EXPECT_EQ(s.Usage.OutputTokens, 2);
  ASSERT_EQ(s.Messages[0].ToolCalls.size(), 1u);
  EXPECT_EQ(s.Messages[0].ToolCalls[0].Name, "Read");
  EXPECT_EQ(s.ToolCalls.at("Read"), 1);
  EXPECT_EQ(s.Messages[1].Type, "user");
}

// Strings and keys are scanned in 16-byte blocks for their closing quote or
// an escape: a quote or backslash on either side of a block's edge must read
// as it does anywhere else.
TEST(ClaudeReaderTest, StringsEndingOrEscapedAtBlockEdges) {
  struct Case {
    std::string raw;  // the JSON string's text between its quotes
    std::string want;
  };
  // The lengths lie on both sides of one and two blocks. For a scan that starts at the text's
  // first byte, 15 letters put the closing quote last in the first block, and 16 put it first in
  // the next one.
  const std::string x15(15, 'x'), x16(16, 'x'), x17(17, 'x'), x31(31, 'x'), x32(32, 'x');
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "a"},
      {x15, x15},
      {x16, x16},
      {x17, x17},
      {x31, x31},
      {x32, x32},
      {x32 + "y", x32 + "y"},
      {x15 + R"(\u0041)", x15 + "A"},
      {x16 + R"(\u0041)", x16 + "A"},
      {x17 + R"(\"y)", x17 + "\"y"},
      {x31 + R"(\\)", x31 + "\\"},
      {x32 + R"(\u00e9)", x32 + "\xC3\xA9"},
  };
  std::string log;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& raw = cases[i].raw;
    const std::string n = std::to_string(i);
    log.append(R"({"type":"assistant","sessionId":"s)")
        .append(n)
        .append(R"(","timestamp":"2026-01-02T10:00:00.000Z","message":{"model":")")
        .append(raw)
        .append(R"(","id":"m)")
        .append(n)
        .append(R"(","usage":{"input_tokens":1,"cache_creation_i\u006Eput_tokens":)")
        .append(n)
        .append(R"(},"content":[{"type":"tool_use","id":"t","name":")")
        .append(raw)
        .append(R"("}]}})")
        .append("\n");
  }
  log.pop_back();  // the last string ends next to the end of the file
  TempDir d;
  d.Write("projects/p/s.jsonl", log);
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].raw);
    const Session* s = byID(sessions, "s" + std::to_string(i));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Messages.size(), 1u);
    EXPECT_EQ(s->Messages[0].Model, cases[i].want);
    ASSERT_EQ(s->Messages[0].ToolCalls.size(), 1u);
    EXPECT_EQ(s->Messages[0].ToolCalls[0].Name, cases[i].want);
    // The key of this count is written with an escape in every line, and its value is the number
    // of the case, so a key that is read wrongly or a value from another line is noticed.
    EXPECT_EQ(s->Usage.CacheCreationInputTokens, static_cast<std::int64_t>(i));
  }
}

// Looking up a session by walking a list for each line would make the time grow with the square of
// the number of sessions. The log has 50000 sessions and then 50 lines that go back to every
// thousandth of them.
TEST(ClaudeReaderTest, ManySessionsInOneLog) {
  constexpr int kSessions = 50000;
  std::string log;
  // A line takes at most 37 bytes, so 40 for each session avoids regrowing the string and leaves
  // room for the extra lines.
  log.reserve(static_cast<std::size_t>(kSessions) * 40);
  for (int i = 0; i < kSessions; ++i) log += R"({"type":"user","sessionId":"s)" + std::to_string(i) + "\"}\n";
  // These sessions were last seen tens of thousands of lines ago in most cases, so a reader that
  // looks only at the current session would open them a second time.
  for (int i = 0; i < kSessions; i += 1000) log += R"({"type":"user","sessionId":"s)" + std::to_string(i) + "\"}\n";
  TempDir d;
  d.Write("projects/p/many.jsonl", log);
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), static_cast<std::size_t>(kSessions));
  std::vector<int> seen(kSessions);
  std::vector<std::string> wrong;
  for (const auto& s : sessions) {
    int i = std::stoi(s.ID.substr(1));
    // Session "s3000" must have two messages and "s3001" one. Mismatches are collected and
    // reported once, since an expectation for each session could print 50000 failures.
    if (seen[i]++ != 0 || s.MessageCount != (i % 1000 == 0 ? 2 : 1)) wrong.push_back(s.ID);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " ids repeated or with the wrong messages, first "
                             << (wrong.empty() ? "" : wrong.front());
}

// A FIFO, a socket or a link to a device named like a log must neither hang
// the read nor stop the other logs from being counted.
TEST(ClaudeReaderTest, NonRegularFilesAreSkippedWithAWarning) {
  namespace fs = std::filesystem;
  using Make = bool (*)(const std::string&);
  const std::pair<const char*, Make> kinds[] = {
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"socket",
       [](const std::string& p) {
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // A socket address has a small fixed space for its path, and the copy below also writes
         // the closing zero. A path that does not fit makes the helper return false, which stops
         // the test at the assertion instead of binding a shortened name.
         if (p.size() >= sizeof addr.sun_path) return false;
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         // The bound name stays after the socket is closed, as a socket file.
         bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
         if (fd >= 0) ::close(fd);
         return ok;
       }},
      {"link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
      {"link to /dev/urandom", [](const std::string& p) { return ::symlink("/dev/urandom", p.c_str()) == 0; }},
  };
  const char* places[] = {"projects/p/x.jsonl", "projects/p/s/subagents/agent-x.jsonl"};
  for (auto [kind, make] : kinds) {
    for (const char* place : places) {
      std::string name = std::string(kind) + " at " + place;
      TempDir d;
      // The good files are written first. They create the folders in which the odd file is then
      // made, and they are what must still be counted.
      d.Write("projects/p/s.jsonl", line({{"type", "user"}, {"sessionId", "s"}}));
      d.Write("projects/p/s/subagents/agent-good.jsonl", line({{"type", "user"}, {"sessionId", "s"}}));
      std::string bad = d.Path() + "/" + place;
      ASSERT_TRUE(make(bad)) << name;
      log::ScopedCapture cap;
      auto sessions = parse(d.Path());
      ASSERT_EQ(sessions.size(), 1u) << name;
      EXPECT_EQ(sessions[0].ID, "s") << name;
      EXPECT_EQ(sessions[0].Subagents.size(), 1u) << name;
      bool named = false;
      for (const auto& w : cap.Handler().Find("skipping file that is not a regular file")) {
        // The warning has to carry the path of the odd file, so that a user can tell which one was
        // left out.
        named = named || w.Get("path") == bad;
      }
      EXPECT_TRUE(named) << name;
      // Removed here: the folder's clean-up would follow a link to the device.
      fs::remove(bad);
    }
  }
}

// Covers where a session's name comes from and what happens without times: two sessions in one
// log, one session in two logs of different folders, and a log that lies outside "projects".
TEST(ClaudeReaderTest, SessionsAcrossFilesAndIds) {
  TempDir d;
  d.Write("projects/-home-a-code-b-src-c/x.jsonl", line({{"type", "user"}, {"sessionId", "one"}, {"cwd", "/ignored"}}) +
                                                       line({{"type", "user"}, {"sessionId", "two"}}));
  d.Write("projects/q/y.jsonl", line({{"type", "user"}, {"sessionId", "one"}}));
  d.Write("history.jsonl", line({{"type", "user"}, {"sessionId", "h"}, {"cwd", "/from/cwd"}}));
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 3u);
  std::multiset<std::string> ids;
  for (const auto& s : sessions) ids.insert(s.ID);
  EXPECT_EQ(ids.count("one"), 1u) << "the same id in two files is one session";
  EXPECT_EQ(byID(sessions, "one")->MessageCount, 2);
  const Session* two = byID(sessions, "two");
  ASSERT_NE(two, nullptr);
  // What follows "code" in the folder name is kept whole, so a later "src" does not shorten it to
  // "c".
  EXPECT_EQ(two->Project, "b-src-c");
  // None of its lines has a time, so the start is the zero time and the duration 0, not a span
  // measured from some default instant.
  EXPECT_TRUE(two->StartTime.IsZero());
  EXPECT_EQ(two->Duration.Nanoseconds(), 0);
  const Session* h = byID(sessions, "h");
  ASSERT_NE(h, nullptr);
  // A log outside "projects" has no project folder to be named after. It goes by its file name,
  // its project path stays empty, and its "cwd" is not used for either.
  EXPECT_EQ(h->Project, "history.jsonl");
  EXPECT_TRUE(h->ProjectPath.empty());
}

// Bad input is skipped at the smallest unit and never takes good data with it.
TEST(ClaudeReaderTest, BadInputIsSkippedAtTheSmallestUnit) {
  const std::string good = line({{"type", "user"}, {"sessionId", "s"}, {"timestamp", "2026-01-01T00:00:00Z"}});
  struct Case {
    const char* name;
    std::string content;
    int messages;  // of session "s"; -1: the file yields no session
  };
  // Most cases begin with one good line, so 1 means that the odd line was dropped and 2 that it
  // was kept. A null value is treated like an absent key, and the carriage return at the end of a
  // line does not make it malformed.
  const Case cases[] = {
      {"truncated last line", good + R"({"type":"user","sessionId":"s","mess)", 1},
      {"number timestamp",
       good + R"({"type":"user","sessionId":"s","timestamp":5})"
              "\n",
       1},
      {"wrong typed session id",
       good + R"({"type":"user","sessionId":["s"]})"
              "\n",
       1},
      {"wrong typed sidechain",
       good + R"({"type":"user","sessionId":"s","isSidechain":"no"})"
              "\n",
       1},
      {"not an object", good + "[1,2,3]\n\"text\"\n", 1},
      {"trailing garbage",
       good + R"({"type":"user","sessionId":"s"} x)"
              "\n",
       1},
      {"invalid utf-8 kept", good + "{\"type\":\"user\",\"sessionId\":\"s\",\"cwd\":\"caf\xff\"}\n", 2},
      {"crlf lines", "{\"type\":\"user\",\"sessionId\":\"s\"}\r\n{\"type\":\"user\",\"sessionId\":\"s\"}\r\n", 2},
      {"null keys are absent",
       good + R"({"type":null,"sessionId":"s","message":null,"version":null})"
              "\n",
       2},
      {"assistant message that does not decode",
       good + R"({"type":"assistant","sessionId":"s","message":{"usage":{"input_tokens":"many"}}})"
              "\n",
       2},
      {"empty file", "", -1},
  };
  for (const auto& c : cases) {
    TempDir d;
    d.Write("projects/p/a.jsonl", c.content);
    // A second log in the same folder shows that a bad file does not end the reading of the rest.
    d.Write("projects/p/other.jsonl", line({{"type", "user"}, {"sessionId", "other"}}));
    log::ScopedCapture cap;
    auto sessions = parse(d.Path());
    EXPECT_NE(byID(sessions, "other"), nullptr) << c.name;
    const Session* s = byID(sessions, "s");
    if (c.messages < 0) {
      EXPECT_EQ(s, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->MessageCount, c.messages) << c.name;
    for (const auto& e : cap.Handler().Find("skipping malformed line")) {
      // Debug level, because a log that is being written often ends in half a line and a warning
      // at each reading would be noise.
      EXPECT_EQ(e.level, log::Level::kDebug);
      EXPECT_TRUE(e.Has("file") && e.Has("line") && e.Has("error")) << c.name;
      // Never text from the line itself: logs hold users' code and secrets.
      EXPECT_EQ(e.Get("error").find("sessionId"), std::string::npos) << c.name;
    }
  }
}

TEST(ClaudeReaderTest, MalformedLineLogNamesFileAndLine) {
  TempDir d;
  std::string p = d.Write("projects/p/a.jsonl", "\n{\"type\":\"user\",\"sessionId\":\"s\"}\n{\"secret\":\"sk-123\n");
  log::ScopedCapture cap;
  parse(d.Path());
  auto found = cap.Handler().Find("skipping malformed line");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Get("file"), p);
  EXPECT_EQ(found[0].Get("line"), "3") << "empty lines are numbered too";
  EXPECT_EQ(found[0].Get("error").find("sk-123"), std::string::npos);
}

// A folder with a log's name is passed over in silence, while a link to a folder and a link to
// nothing are each reported once. None of the three may keep the good log from being read.
TEST(ClaudeReaderTest, UnreadableFilesAndFoldersOnlyShrinkTheResult) {
  TempDir d;
  d.Write("projects/p/good.jsonl", line({{"type", "user"}, {"sessionId", "g"}}));
  d.Mkdir("projects/p/folder.jsonl");  // a folder is never a log
  d.Mkdir("elsewhere");
  // A link to a folder is not a folder itself, so it is taken as a log that cannot be read.
  std::filesystem::create_symlink(d.Path() + "/elsewhere", d.Path() + "/projects/p/linked.jsonl");
  std::filesystem::create_symlink(d.Path() + "/nowhere", d.Path() + "/projects/p/dangling.jsonl");
  log::ScopedCapture cap;
  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].ID, "g");
  auto errors = cap.Handler().Find("parse error");
  ASSERT_EQ(errors.size(), 2u);
  // The two messages are joined so that the test does not depend on which file is reported first.
  std::string both = errors[0].Get("error") + "|" + errors[1].Get("error");
  EXPECT_NE(both.find("parsing " + d.Path() + "/projects/p/linked.jsonl: opening file: open " + d.Path() +
                      "/projects/p/linked.jsonl: not a regular file"),
            std::string::npos)
      << both;
  // Only the beginning is compared for the broken link, as the rest is the system's own text.
  EXPECT_NE(both.find("parsing " + d.Path() + "/projects/p/dangling.jsonl: opening file: "), std::string::npos) << both;
}

// A line over the limit is passed over with one warning naming the file and
// the line; the lines before and after it count, in that file and the rest.
TEST(ClaudeReaderTest, OverlongLineIsPassedOverWithOneWarning) {
  TempDir d;
  d.Write("projects/p/ok.jsonl", line({{"type", "user"}, {"sessionId", "ok"}}));
  {
    // The stream is closed at the end of this block, so the whole file is on disk before it is
    // read. It is written in chunks to avoid holding the long line in memory a second time.
    std::ofstream big(d.Mkdir("projects/p") + "/big.jsonl", std::ios::binary);
    big << line({{"type", "user"}, {"sessionId", "big"}});
    std::string chunk(1 << 20, 'x');
    // The division rounds down to whole chunks of 1 MiB. A limit that is not a multiple of that
    // would leave this line below the limit, and the test would no longer cover what it is for.
    for (std::size_t i = 0; i < kMaxLogLine / chunk.size(); ++i) big << chunk;
    big << "\n" << line({{"type", "user"}, {"sessionId", "after"}});
  }
  log::ScopedCapture cap;
  auto sessions = parse(d.Path());
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"after", "big", "ok"}));
  // An overlong line is not a failure of its file: a parse error here would mean that the log was
  // given up, along with the session "after" that follows the long line.
  EXPECT_TRUE(cap.Handler().Find("parse error").empty());
  auto skipped = cap.Handler().Find("skipping lines too long");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Get("file"), d.Path() + "/projects/p/big.jsonl");
  EXPECT_EQ(skipped[0].Get("line"), "2");
  EXPECT_EQ(skipped[0].Get("count"), "1");
}

// A machine without Claude Code has no folder: nothing is said. An empty
// folder is said once at info level, not at every refresh.
TEST(ClaudeReaderTest, NothingToReadIsSaidOnce) {
  for (const std::string& dir : {std::string(""), std::string("/nonexistent/pellomar/.claude")}) {
    log::ScopedCapture cap;
    auto sessions = parse(dir);
    EXPECT_TRUE(sessions.empty());
    EXPECT_TRUE(cap.Handler().Find("no session files found").empty()) << dir;
  }
  TempDir empty;
  empty.Write("projects/p/notes.txt", "");
  // The same reader is used for all three readings below, because it is the one that must remember
  // having spoken; a new one each time would say it again.
  auto reader = NewSessionParser(empty.Path());
  log::ScopedCapture cap;
  std::uint64_t since = 0;
  for (int i = 0; i < 3; ++i) {
    auto r = reader->ReadSince(Context::Background(), since);
    ASSERT_TRUE(r.has_value());
    // The list may be null when nothing changed since the version that was passed in, so it is
    // looked at only when there is one.
    if (r->sessions) {
      EXPECT_TRUE(r->sessions->empty());
    }
    // Handing back the version makes the next call ask for changes only, as a program that
    // refreshes regularly does.
    since = r->version;
  }
  auto w = cap.Handler().Find("no session files found");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, log::Level::kInfo);
  EXPECT_EQ(w[0].Get("data_dir"), empty.Path());
  // A folder that holds nothing but a run's log is not empty: the run yields a session.
  TempDir only_runs;
  only_runs.Write("projects/p/s/subagents/agent-x.jsonl", line({{"type", "user"}, {"sessionId", "s"}}));
  auto from_runs = parse(only_runs.Path());
  ASSERT_EQ(from_runs.size(), 1u) << "runs without their session's log are a session of their own";
  EXPECT_EQ(from_runs[0].ID, "s");
  EXPECT_EQ(from_runs[0].Subagents.size(), 1u);
}

// A reading names its phases in order; one that finds nothing changed
// stops after the syncs.
TEST(ClaudeReaderTest, ReadSinceNamesItsPhases) {
  TempDir d;
  d.Write("projects/p/s.jsonl", line({{"type", "user"}, {"sessionId", "s"}}));
  // A clock far ahead: every log is settled, so the second reading reads none.
  KeptReadOptions opts;
  opts.clock = std::make_shared<FakeClock>(Instant::FromUnix(4102444800, 0, 0));
  // Built directly, not through NewSessionParser, because the test has to pass in its own clock.
  auto reader = std::make_shared<SessionParser>(d.Path(), opts);
  auto names = [](const Provider::Reading& r) {
    std::vector<std::string> out;
    for (const Phase& p : r.phases) out.push_back(p.name);
    return out;
  };
  auto first = reader->ReadSince(Context::Background(), 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(names(*first), (std::vector<std::string>{"list", "mains", "runs", "judge", "merge"}));
  auto same = reader->ReadSince(Context::Background(), first->version);
  ASSERT_TRUE(same.has_value());
  // A null list means "no change", which differs from an empty list of sessions. The caller keeps
  // what it had.
  EXPECT_EQ(same->sessions, nullptr);
  // The three phases that find out whether a log changed always have to run. Judging which log
  // counts a response and merging the sessions are left out when their result would be the same.
  EXPECT_EQ(names(*same), (std::vector<std::string>{"list", "mains", "runs"}));
}

// The context is cancelled before the read begins, with twenty session logs and one run waiting.
// The result must be the context's own error, so that a caller can tell a stopped read from a
// folder with few sessions.
TEST(ClaudeReaderTest, CancelledReadGivesTheContextsError) {
  TempDir d;
  for (int i = 0; i < 20; ++i)
    d.Write("projects/p/" + std::to_string(i) + ".jsonl", line({{"type", "user"}, {"sessionId", "s"}}));
  d.Write("projects/p/s/subagents/agent-a.jsonl", line({{"type", "user"}, {"sessionId", "s"}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  log::ScopedCapture cap;
  auto r = NewSessionParser(d.Path())->ParseAll(ctx);
  ASSERT_FALSE(r.has_value()) << "no partial list";
  EXPECT_TRUE(Is(r.error(), ErrorKind::kCancelled));
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_TRUE(cap.Handler().Find("parse error").empty()) << "a cancelled read is no log's failure";
}

// The name "subagents" must match a whole part of the path, and below it a part must begin with
// "agent-"; that may also be a folder, as in "agent-dir/log.jsonl". A flat "agent-a.jsonl" gives
// false here although such logs are read as runs, so this function alone does not decide what is a
// run.
TEST(ClaudeReaderTest, SubagentLogPaths) {
  const std::pair<const char*, bool> cases[] = {
      {"/d/projects/p/s/subagents/agent-a1.jsonl", true},    {"/d/projects/p/s/subagents/agent-acompact-1.jsonl", true},
      {"/d/projects/p/s/subagents/other.jsonl", false},
      {"/d/projects/p/subagents/agent-dir/log.jsonl", true}, {"/d/projects/p/agent-a.jsonl", false},
      // Any agent-* log deeper below "subagents": a workflow's runs.
      {"/d/projects/p/s/subagents/x/agent-a.jsonl", true},
      {"/d/projects/p/s/subagents/workflows/wf_7c1/agent-a9e.jsonl", true},
      {"subagents/workflows/wf_1/agent-a.jsonl", true},
      {"/d/projects/p/s/subagents/workflows/wf_7c1/journal.jsonl", false},
      {"/d/projects/p/s/subagentsx/w/agent-a.jsonl", false},
      {"/d/projects/p/s/my-subagents/w/agent-a.jsonl", false},
      {"/d/projects/p/s/subagents/workflows/wf_7c1/x-agent-a.jsonl", false},
  };
  for (auto [p, want] : cases) EXPECT_EQ(isSubagentLog(p), want) << p;
}

// The result has two levels: an error when the file is there but cannot be read or decoded, and an
// empty value when there is no file, which is not an error. A plan counts as a subscription when
// tokens were used at a cost of zero; with no tokens used, or with a cost of 0.1, it does not.
TEST(ClaudeReaderTest, StatsCache) {
  struct Case {
    const char* content;  // nullptr: no file
    bool ok;
    bool has_cache;
    bool subscription;
  };
  const Case cases[] = {
      {nullptr, true, false, false},
      {R"({"modelUsage":{"a":{"inputTokens":5,"costUSD":0}},"totalSessions":3})", true, true, true},
      {R"({"modelUsage":{"a":{"outputTokens":5,"costUSD":0.1}}})", true, true, false},
      {R"({"modelUsage":{"a":{"inputTokens":0,"outputTokens":0,"costUSD":0}}})", true, true, false},
      {R"({"modelUsage":{"a":{"inputTokens":"5"}}})", false, false, false},
      {"{nope", false, false, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.content != nullptr) d.Write("stats-cache.json", c.content);
    auto r = NewSessionParser(d.Path())->ParseStatsCache(Context::Background());
    ASSERT_EQ(r.has_value(), c.ok) << (c.content ? c.content : "none");
    if (!r) {
      // Searching backwards from position 0 can match only at the start, so this checks the
      // beginning of the message and leaves the decoder's own text open.
      EXPECT_EQ(r.error().Message().rfind("parsing stats cache: ", 0), 0u);
      continue;
    }
    EXPECT_EQ(r->has_value(), c.has_cache);
    EXPECT_EQ(IsSubscriptionPlan(*r), c.subscription) << (c.content ? c.content : "none");
  }
  TempDir d;
  // A folder in place of the file exists but cannot be read, which has to be reported as a reading
  // error and not as absence or bad JSON.
  d.Mkdir("stats-cache.json");
  auto r = NewSessionParser(d.Path())->ParseStatsCache(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("reading stats cache: ", 0), 0u);
}

// The real logs, recounted here independently of the reader: a response
// (message id with the request id when there is one; a line without a
// message id stands alone) counts once over the logs of its folder under
// "projects", in the log with its earliest line (a tie to a main log, then
// to the first in walk order), with the usage of its line of largest output;
// the other logs keep no line of it but a main log keeps its lines as
// messages. One id is one session over all logs; a run whose session has no
// log is a session of its own.
TEST(ClaudeReaderTest, RealDataTotalsCountEachResponseOnce) {
  namespace fs = std::filesystem;
  const std::string src = std::string(PELLOMAR_REALDATA_DIR) + "/claude-code";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  TempDir d;
  // The reader works on a copy, so the test cannot alter the data it shares with other tests.
  testing::CopyTree(src, d.Path());
  const fs::path projects = d.Path() + "/projects";

  struct Totals {
    std::int64_t in = 0, out = 0, read = 0, create = 0, create_1h = 0, messages = 0;
    // Counts that a line does not have add 0. The one-hour number is kept beside the creation
    // count, which already includes it.
    void Add(const nlohmann::json& u) {
      in += u.value("input_tokens", 0LL);
      out += u.value("output_tokens", 0LL);
      read += u.value("cache_read_input_tokens", 0LL);
      create += u.value("cache_creation_input_tokens", 0LL);
      if (u.contains("cache_creation")) create_1h += u["cache_creation"].value("ephemeral_1h_input_tokens", 0LL);
    }
  };
  using Key = std::pair<std::string, std::string>;
  // Gathers the lines of one response within one log. The output starts at -1 so that a first line
  // with an output of 0 still sets the usage, and the earliest time starts at the largest value so
  // that a response without times loses to one that has a time.
  struct Response {       // NOLINT(bugprone-exception-escape): implicit members of a test record
    std::string session;  // of its line of largest output
    nlohmann::json usage;
    std::int64_t out = -1;
    std::pair<std::int64_t, std::int32_t> earliest{std::numeric_limits<std::int64_t>::max(), 0};
    std::int64_t lines = 0;
  };
  struct Log {
    fs::path path;
    bool run = false;
    std::string folder, first_session;
    std::map<Key, Response> keyed;
    std::vector<Response> unkeyed;
    std::map<std::string, std::int64_t> lines;  // unkeyed decoded lines per session id
  };
  // Reads one log with the general JSON library in place of the reader's own scanning, so that a
  // mistake in the reader is not repeated in the expectation. Lines without a message id and lines
  // with one are kept apart, since only the latter can be repeats.
  auto read = [&projects](const fs::path& p, bool run) {
    Log log;
    log.path = p;
    log.run = run;
    // The first folder below "projects" is the range within which a response counts once, so the
    // same key in two project folders stands for two responses.
    log.folder = p.lexically_relative(projects).begin()->string();
    std::ifstream in(p);
    std::string l;
    while (std::getline(in, l)) {
      if (l.empty()) continue;
      // The last argument turns exceptions off: a broken line comes back as a discarded value and
      // is skipped.
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      std::string s = j.value("sessionId", "");
      if (log.first_session.empty()) log.first_session = s;
      if (!run && s.empty()) continue;  // a session log's line without a session leaves no trace
      bool assistant = j.value("type", "") == "assistant" && j.contains("message") && j["message"].is_object();
      std::string mid = assistant ? j["message"].value("id", "") : "";
      if (mid.empty()) {
        log.lines[s]++;
        if (assistant) log.unkeyed.push_back({s, j["message"].value("usage", nlohmann::json::object())});
        continue;
      }
      Response& r = log.keyed[Key{mid, j.value("requestId", "")}];
      r.lines++;
      auto u = j["message"].value("usage", nlohmann::json::object());
      // With equal outputs the later line wins, so the usage goes to the session of the last such
      // line.
      if (u.value("output_tokens", 0LL) >= r.out) {
        r.out = u.value("output_tokens", 0LL);
        r.usage = u;
        r.session = s;
      }
      if (auto t = ParseRFC3339(j.value("timestamp", ""))) {
        r.earliest = std::min(r.earliest, std::pair<std::int64_t, std::int32_t>{t->Unix(), t->Nanos()});
      }
    }
    return log;
  };

  std::vector<fs::path> main_paths, run_paths;
  for (const auto& e : fs::recursive_directory_iterator(projects)) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    // A flat run log lies directly in a project folder, which is why the folder two levels up must
    // be "projects" itself.
    bool flat = e.path().parent_path().parent_path() == projects && e.path().stem().string().starts_with("agent-");
    bool nested = false;
    for (auto it = e.path().begin(); it != e.path().end(); ++it) {
      auto next = std::next(it);
      nested = nested || (*it == "subagents" && next != e.path().end() && next->string().starts_with("agent-"));
    }
    (flat || nested ? run_paths : main_paths).push_back(e.path());
  }
  // Walk order: each folder's names in order.
  std::sort(main_paths.begin(), main_paths.end());
  std::sort(run_paths.begin(), run_paths.end());
  // Session logs come before run logs and both are in walk order, so the position in this list
  // already expresses who wins a tie. The comparison below depends on that order.
  std::vector<Log> logs;
  for (const auto& p : main_paths) logs.push_back(read(p, false));
  for (const auto& p : run_paths) logs.push_back(read(p, true));

  // Which log of its folder each response counts in, and with which usage.
  struct Owner {
    std::size_t log = 0;
    const Response* best = nullptr;
    std::pair<std::int64_t, std::int32_t> earliest;
  };
  std::map<std::pair<std::string, Key>, Owner> owners;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    for (const auto& [k, r] : logs[i].keyed) {
      auto [it, fresh] = owners.try_emplace({logs[i].folder, k}, Owner{i, &r, r.earliest});
      if (fresh) continue;
      // Only a strictly earlier time moves a response to another log; on a tie it stays with the
      // log that came first in the list. The best usage found so far is carried over, since it may
      // come from a log that does not own the response.
      if (r.earliest < it->second.earliest) it->second = Owner{i, it->second.best, r.earliest};
      if (r.out > it->second.best->out) it->second.best = &r;
    }
  }
  // Gives the usage with which log i counts the response, or null when another log counts it.
  auto owned = [&](std::size_t i, const Key& k) -> const Response* {
    const Owner& o = owners.at({logs[i].folder, k});
    return o.log == i ? o.best : nullptr;
  };

  std::map<std::string, Totals> want_main;  // session id -> totals
  std::map<std::string, Totals> want_runs;  // agent file -> totals
  std::map<std::string, std::size_t> runs_of;
  std::map<std::string, std::int64_t> run_messages;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const Log& log = logs[i];
    if (!log.run) {
      for (const auto& [s, n] : log.lines) {
        if (!s.empty()) want_main[s].messages += n;
      }
      for (const auto& [k, r] : log.keyed) {
        // The lines of a session log count as messages even if the response counts elsewhere; only
        // the usage below depends on ownership. For run logs further down both depend on it.
        if (!r.session.empty()) want_main[r.session].messages += r.lines;
        if (const Response* best = owned(i, k); best != nullptr && !r.session.empty()) {
          want_main[r.session].Add(best->usage);
        }
      }
      for (const auto& r : log.unkeyed) {
        if (!r.session.empty()) want_main[r.session].Add(r.usage);
      }
      continue;
    }
    // Keyed by the file name without its ending, for example "agent-a1". The comparison later puts
    // "agent-" before the run's id to find it again.
    Totals& t = want_runs[log.path.stem().string()];
    for (const auto& [s, n] : log.lines) t.messages += n;
    for (const auto& r : log.unkeyed) t.Add(r.usage);
    for (const auto& [k, r] : log.keyed) {
      if (const Response* best = owned(i, k)) {
        t.Add(best->usage);
        t.messages += r.lines;
      }
    }
    // A run belongs to the session named first in its log. A run that never names one is not
    // expected anywhere.
    if (!log.first_session.empty()) {
      runs_of[log.first_session]++;
      run_messages[log.first_session] += t.messages;
    }
  }
  std::size_t orphans = 0;
  for (const auto& [id, n] : runs_of) {
    if (!want_main.count(id)) {
      // The usage stays zero, since the runs carry it themselves; only their messages are counted
      // for the session.
      want_main[id].messages = run_messages[id];  // a session of its runs alone
      ++orphans;
    }
  }
  // Makes sure that the data holds such a case, as the branch above would otherwise go untested
  // without notice.
  EXPECT_GT(orphans, 0u) << "a session log of the real data is gone, its run is not";

  auto sessions = parse(d.Path());
  ASSERT_EQ(sessions.size(), want_main.size());
  Totals seen;
  std::size_t runs = 0;
  for (const auto& s : sessions) {
    ASSERT_TRUE(want_main.count(s.ID)) << s.ID;
    const Totals& w = want_main[s.ID];
    EXPECT_EQ(s.Usage, (TokenUsage{w.in, w.out, w.read, w.create, w.create_1h})) << s.ID;
    EXPECT_EQ(s.MessageCount, w.messages) << s.ID;
    TokenUsage sum;
    for (const auto& m : s.Messages) sum += m.Usage;
    EXPECT_EQ(sum, s.Usage) << "totals are the sums over the messages";
    // For a session without runs the lookup adds an entry of 0, which is the number expected.
    EXPECT_EQ(s.Subagents.size(), runs_of[s.ID]) << s.ID;
    for (const auto& run : s.Subagents) {
      ++runs;
      const Totals& wr = want_runs["agent-" + run.AgentID];
      EXPECT_EQ(run.Usage, (TokenUsage{wr.in, wr.out, wr.read, wr.create, wr.create_1h})) << run.AgentID;
      EXPECT_EQ(run.MessageCount, wr.messages) << run.AgentID;
      seen.create_1h += run.Usage.CacheCreation1hInputTokens;
    }
    seen.out += s.Usage.OutputTokens;
    seen.create_1h += s.Usage.CacheCreation1hInputTokens;
  }
  // Together with the next checks this keeps the test from passing on data in which there was
  // nothing to count.
  EXPECT_GT(seen.out, 0);
  EXPECT_GT(seen.create_1h, 0) << "the real logs write to the one-hour cache";
  EXPECT_GT(runs, 0u);
  std::set<std::string> ids;
  for (const auto& s : sessions) EXPECT_TRUE(ids.insert(s.ID).second) << "one session per id: " << s.ID;

  // A run's type is that of the call whose result names it; a compaction
  // run, which no call starts, is of its own kind.
  std::map<std::string, std::string> call_type, agent_call;  // call id -> type; agent id -> call id
  for (const auto& log : logs) {
    if (log.run) continue;
    std::ifstream in(log.path);
    std::string l;
    while (std::getline(in, l)) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_object() || !j.contains("message") || !j["message"].is_object()) continue;
      const auto& content = j["message"].value("content", nlohmann::json());
      if (!content.is_array()) continue;
      for (const auto& b : content) {
        if (!b.is_object()) continue;
        if (b.value("type", "") == "tool_use" && (b.value("name", "") == "Task" || b.value("name", "") == "Agent")) {
          call_type[b.value("id", "")] = b.value("input", nlohmann::json::object()).value("subagent_type", "");
        }
        if (b.value("type", "") == "tool_result" && j.contains("toolUseResult") && j["toolUseResult"].is_object()) {
          agent_call[j["toolUseResult"].value("agentId", "")] = b.value("tool_use_id", "");
        }
      }
    }
  }
  std::size_t linked = 0, compact = 0;
  for (const auto& s : sessions) {
    for (const auto& run : s.Subagents) {
      // Checks only the runs whose result line names them and whose call is known. A run matched
      // by position alone has no independent answer here and is left out.
      if (auto it = agent_call.find(run.AgentID); it != agent_call.end() && call_type.count(it->second)) {
        EXPECT_EQ(run.AgentType, call_type[it->second]) << run.AgentID;
        ++linked;
      } else if (run.AgentID.starts_with("acompact-")) {
        EXPECT_EQ(run.AgentType, "compact") << run.AgentID;
        ++compact;
      }
    }
  }
  // The counters show that both ways of finding a type occurred in the data, and not just that no
  // mismatch was seen.
  EXPECT_GT(linked, 0u) << "Task results name the runs they started";
  EXPECT_GT(compact, 0u);
}

}  // namespace
}  // namespace pellomar::parser
