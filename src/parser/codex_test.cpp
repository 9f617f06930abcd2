/*
 * Checks CodexParser from the outside: rollout logs are written into a temporary data folder,
 * parsed, and the resulting sessions compared field by field or as text dumps. Line builds one log
 * line, SpecLog, RealLog and Rollout put whole logs together from such lines, and ParseOK reads a
 * folder through a new parser. Tests that refresh through ReadSince keep one parser over several
 * readings instead, because the parts it keeps between calls are what they check. Warnings are
 * checked through a log capture that has to be in place before the parse. The expected token
 * numbers depend on the order of the lines in a log, so moving a line changes which message a
 * count goes to.
 */
#include "parser/codex.h"

#include <unistd.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/status.h"
#include "parser/testing/files.h"

namespace pellomar::parser {
namespace {

using testing::TempDir;

// Dereferences the parse result without a check, so it is only fit for literals that are valid RFC
// 3339 times.
Instant T(std::string_view s) { return *ParseRFC3339(s); }

// One log line; payloads may be written over several source lines, whose
// breaks and indentation are dropped.
std::string Line(std::string_view ts, std::string_view type, std::string_view payload) {
  // A rollout holds one JSON value per line, so a raw break inside a payload would cut the record
  // in two. Only a real newline and the spaces right after it are dropped; the two characters \n
  // inside a raw string are a JSON escape and stay. Spaces elsewhere in the payload stay too, so a
  // text with a real break loses that break and has its parts joined.
  std::string compact;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] != '\n') {
      compact += payload[i];
      continue;
    }
    while (i + 1 < payload.size() && payload[i + 1] == ' ') ++i;
  }
  // The three arguments are pasted in without escaping, so the payload must be a complete JSON
  // value. The closing newline lets calls be joined with + to form a log.
  return std::string(R"({"timestamp":")") + std::string(ts) + R"(","type":")" + std::string(type) + R"(","payload":)" +
         compact + "}\n";
}

// The older layout: usage and model on the response items.
std::string SpecLog() {
  // The event line is stamped 10:01:00 but stands before an item stamped 10:00:20, so an end time
  // taken from the last line instead of the latest one would be wrong. The two assistant items
  // carry different models and add up to 120 + 80 = 200 input and 30 + 5 = 35 output tokens.
  return Line("2025-06-01T10:00:00Z", "session_meta",
              R"({"id":"s-1","cwd":"/home/u/src/shop/","cli_version":"0.9.1","source":"cli",
                  "model_provider":"openai","git":{"branch":"feature/x"}})") +
         Line("2025-06-01T10:00:05Z", "response_item",
              R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]})") +
         Line("2025-06-01T10:00:09.5Z", "response_item",
              R"({"type":"message","role":"assistant","model":"o4-mini","status":"completed",
                  "usage":{"input_tokens":120,"output_tokens":30,"total_tokens":150}})") +
         Line("2025-06-01T10:01:00Z", "event_msg", R"({"type":"agent_message","message":"x"})") +
         Line("2025-06-01T10:00:20Z", "response_item",
              R"({"type":"message","role":"assistant","model":"o3","usage":{"input_tokens":80,"output_tokens":5}})");
}

// What the CLI writes today: tokens in cumulative token_count events, the
// model in turn_context lines.
std::string RealLog() {
  // Builds a cumulative count in which the input includes the cached part. total_tokens and
  // last_token_usage are fixed at 1 and do not fit the other numbers, so a reader that took its
  // counts from them would miss the expected sums. The literal spans two source lines and
  // therefore has to pass through Line.
  auto tc = [](int in, int cached, int out) {
    return std::string(R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":)") + std::to_string(in) +
           R"(,"cached_input_tokens":)" + std::to_string(cached) + R"(,"output_tokens":)" + std::to_string(out) +
           R"(,"reasoning_output_tokens":3,"total_tokens":1},"last_token_usage":{"input_tokens":1},
              "model_context_window":272000},"rate_limits":{"primary":{"used_percent":1.5}}})";
  };
  // The order of the lines carries the test: one count stands before any message, one event has a
  // null info, one count is repeated and so must add nothing, and the model changes between the
  // second and the third item. The source here is an object where SpecLog has a string, and both
  // must read.
  return Line("2025-09-10T08:00:00.000Z", "session_meta",
              R"({"id":"0199-real","timestamp":"2025-09-10T08:00:00.000Z","cwd":"/work/api",
                  "originator":"codex_cli_rs","cli_version":"0.46.0","instructions":null,
                  "source":{"subagent":"review"},"git":{"commit_hash":"abc","branch":"main",
                  "repository_url":"git@x:y.git"}})") +
         Line("2025-09-10T08:00:00.100Z", "event_msg", tc(50, 0, 5)) +  // before any message
         Line("2025-09-10T08:00:00.200Z", "event_msg", R"({"type":"token_count","info":null,"rate_limits":null})") +
         Line("2025-09-10T08:00:01.000Z", "turn_context",
              R"({"cwd":"/work/api","approval_policy":"on-request","model":"gpt-5-codex","effort":"medium"})") +
         Line("2025-09-10T08:00:02.000Z", "response_item",
              R"({"type":"message","role":"user","content":[{"type":"input_text","text":"fix it"}]})") +
         Line("2025-09-10T08:00:03.000Z", "response_item",
              R"({"type":"reasoning","summary":[],"content":null,"encrypted_content":"gAAAA"})") +
         Line("2025-09-10T08:00:04.000Z", "event_msg", tc(1050, 800, 105)) +
         Line("2025-09-10T08:00:04.001Z", "event_msg", tc(1050, 800, 105)) +  // repeated
         Line("2025-09-10T08:00:05.000Z", "turn_context", R"({"cwd":"/work/api","model":"gpt-5"})") +
         Line("2025-09-10T08:00:06.000Z", "response_item",
              R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"ls\"]}","call_id":"c1"})") +
         Line("2025-09-10T08:00:07.000Z", "response_item",
              R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]})") +
         Line("2025-09-10T08:00:08.000Z", "event_msg", tc(3050, 2600, 405));
}

// Makes a new parser for each call, so nothing kept from an earlier reading can reach the result.
// A failed parse is recorded as a test failure and gives an empty list; callers that index into
// the list therefore assert its size first.
std::vector<Session> ParseOK(const std::string& dir, const Context& ctx = Context::Background()) {
  auto r = NewCodexParser(dir)->ParseAll(ctx);
  EXPECT_OK(r);
  return r ? std::move(*r) : std::vector<Session>{};
}

// With no token_count events in the log, the items' own usage is what counts, both per message and
// in the session's sum.
TEST(CodexParser, ReadsItemUsageLayout) {
  TempDir d;
  d.Write("sessions/2025/06/01/rollout-a.jsonl", SpecLog());
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_EQ(s.ID, "s-1");
  EXPECT_EQ(s.Provider, "openai-codex");
  // The folder is written as /home/u/src/shop/, so the closing slash must not lead to an empty
  // project name.
  EXPECT_EQ(s.Project, "shop");
  EXPECT_EQ(s.GitBranch, "feature/x");
  EXPECT_EQ(s.Version, "0.9.1");
  // The first model named by an item becomes the session's model; the later o3 shows only on its
  // own message.
  EXPECT_EQ(s.Model, "o4-mini");
  ASSERT_EQ(s.Messages.size(), 3u);
  EXPECT_EQ(s.MessageCount, 3);
  EXPECT_EQ(s.Messages[0].Type, "user");
  // A message without usage still has a Usage set, with zero counts; the dereference here depends
  // on that.
  EXPECT_TRUE(s.Messages[0].Usage->IsZero());
  EXPECT_EQ(s.Messages[1].Type, "assistant");
  EXPECT_EQ(s.Messages[1].Model, "o4-mini");
  // The fields are input, output, cache read and cache creation, in that order; the other expected
  // values in these tests are written the same way.
  EXPECT_EQ(s.Messages[1].Usage, (TokenUsage{120, 30, 0, 0}));
  EXPECT_EQ(s.Messages[1].Timestamp, T("2025-06-01T10:00:09.5Z"));
  EXPECT_EQ(s.Messages[2].Model, "o3");
  EXPECT_EQ(s.Usage.InputTokens, 200);
  EXPECT_EQ(s.Usage.OutputTokens, 35);
  EXPECT_EQ(s.Usage.CacheReadInputTokens, 0);
  EXPECT_EQ(s.Usage.CacheCreationInputTokens, 0);
  // The event line, though not a message, is the latest time.
  EXPECT_EQ(s.StartTime, T("2025-06-01T10:00:00Z"));
  EXPECT_EQ(s.EndTime, T("2025-06-01T10:01:00Z"));
  // From 10:00:00 to 10:01:00 is 60 seconds, written in nanoseconds. The multiplication is done in
  // 64 bits, as 60 billion does not fit in an int.
  EXPECT_EQ(s.Duration.Nanoseconds(), 60LL * 1000000000);
  EXPECT_TRUE(s.ToolCalls.empty());
  EXPECT_TRUE(s.ProjectPath.empty());
}

// Follows a log of cumulative counts, where a snapshot adds only its rise over the one before, and
// that rise goes to the last message read so far.
TEST(CodexParser, ReadsTokenCountSnapshotsAndTurnModels) {
  TempDir d;
  d.Write("sessions/2025/09/10/rollout-b.jsonl", RealLog());
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_EQ(s.ID, "0199-real");
  EXPECT_EQ(s.Project, "api");
  EXPECT_EQ(s.GitBranch, "main");
  EXPECT_EQ(s.Version, "0.46.0");
  // Rises: +50/0/+5 (before any message), +1000/+800/+100, +2000/+1800/+300.
  EXPECT_EQ(s.Usage.InputTokens, 50 + 200 + 200);
  // The cached part of a rise is taken out of its input and counted as cache reads. From 50/0 to
  // 1050/800 the input rises by 1000, of which 800 were cached, leaving 200; from 1050/800 to
  // 3050/2600 it is 2000 less 1800, again 200. The repeated snapshot rises by zero.
  EXPECT_EQ(s.Usage.CacheReadInputTokens, 800 + 1800);
  EXPECT_EQ(s.Usage.OutputTokens, 5 + 100 + 300);
  EXPECT_EQ(s.Usage.CacheCreationInputTokens, 0);
  // No item names a model, so the session takes the first turn_context's model, though a later
  // turn switched to gpt-5.
  EXPECT_EQ(s.Model, "gpt-5-codex");
  ASSERT_EQ(s.Messages.size(), 4u);
  EXPECT_EQ(s.Messages[0].Type, "user");
  EXPECT_EQ(s.Messages[1].Type, "");  // reasoning items have no role
  // A message takes the model of the turn_context line last read before it: the first two items
  // follow the gpt-5-codex turn, the other two the gpt-5 turn.
  EXPECT_EQ(s.Messages[0].Model, "gpt-5-codex");
  EXPECT_EQ(s.Messages[1].Model, "gpt-5-codex");
  EXPECT_EQ(s.Messages[2].Model, "gpt-5");
  EXPECT_EQ(s.Messages[3].Model, "gpt-5");
  // The reasoning item came between this message and the next snapshot, so the whole rise went to
  // that item and none of it here. The opening 50 input and 5 output tokens came before any
  // message, so they are in the session's sum but on no message.
  EXPECT_TRUE(s.Messages[0].Usage->IsZero());
  EXPECT_EQ(s.Messages[1].Usage, (TokenUsage{200, 100, 800, 0}));
  EXPECT_TRUE(s.Messages[2].Usage->IsZero());
  EXPECT_EQ(s.Messages[3].Usage, (TokenUsage{200, 300, 1800, 0}));
  EXPECT_EQ(s.StartTime, T("2025-09-10T08:00:00Z"));
  EXPECT_EQ(s.EndTime, T("2025-09-10T08:00:08Z"));
}

// Covers two rules at once: one valid snapshot makes the items' usage void for the whole log, also
// for items read before it, and counts that fall start a new run instead of giving a negative
// rise.
TEST(CodexParser, SnapshotsReplaceItemUsageAndRestartsCountAgain) {
  TempDir d;
  // This sprintf gives back a string and has no buffer argument, unlike the C function of that
  // name.
  auto tc = [](int in, int cached, int out) {
    return sprintf(R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":%d,)"
                   R"("cached_input_tokens":%d,"output_tokens":%d}}})",
                   in, cached, out);
  };
  d.Write("sessions/r.jsonl",
          Line("2025-01-01T00:00:00Z", "session_meta", R"({"id":"x"})") +
              Line("2025-01-01T00:00:01Z", "response_item",
                   R"({"role":"assistant","model":"o3","usage":{"input_tokens":999,"output_tokens":999}})") +
              Line("2025-01-01T00:00:02Z", "event_msg", tc(100, 40, 10)) +
              // The counts fall: a new run of the CLI counting from zero.
              Line("2025-01-01T00:00:03Z", "event_msg", tc(30, 10, 2)) +
              Line("2025-01-01T00:00:04Z", "event_msg", tc(50, 10, 4)));
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  // The first snapshot gives 100 - 40 = 60. The second falls to 30, so it counts in full: 30 - 10
  // = 20. The third rises by 20 with no new cached tokens, which gives 20 more. The item's own 999
  // is in none of the sums.
  EXPECT_EQ(s.Usage.InputTokens, 60 + 20 + 20);
  EXPECT_EQ(s.Usage.CacheReadInputTokens, 40 + 10);
  EXPECT_EQ(s.Usage.OutputTokens, 10 + 2 + 2);
  // The log has a single message, so it receives all three rises: 60 + 20 + 20 input, 10 + 2 + 2
  // output and 40 + 10 + 0 cache reads. Its own usage is replaced, not added to.
  EXPECT_EQ(s.Messages[0].Usage, (TokenUsage{100, 14, 50, 0}));
  EXPECT_EQ(s.Model, "o3");  // an item's model wins over turn models
}

// Each case is one log; the expectations say what survives of it.
TEST(CodexParser, BadInputTable) {
  // Together with item this is the smallest log that gives a session; either line alone gives
  // none, as the first cases below check.
  const std::string meta = Line("2025-01-01T00:00:00Z", "session_meta", R"({"id":"m"})");
  const std::string item =
      Line("2025-01-01T00:00:01Z", "response_item", R"({"role":"user","usage":{"input_tokens":7}})");
  // One log with its expected outcome. When messages is -1 the input value is not compared.
  struct Case {
    const char* name;
    std::string content;
    int messages;  // -1: no session
    std::int64_t input;
    bool warned;
  };
  // A line of exactly kMaxCodexLine bytes, the shortest length that stops the reading.
  std::string huge(kMaxCodexLine, 'x');
  // The JSON around the filler takes 25 bytes, so kMaxCodexLine - 26 filler bytes make a line one
  // byte below the limit.
  std::string just_fits = R"({"type":"x","payload":")" + std::string(kMaxCodexLine - 26, 'y') + "\"}";
  // item carries 7 input tokens, so the sum tells how many copies counted: a cut line between two
  // good ones gives 14. A field of the wrong kind costs its whole line, not the log. A line at the
  // limit costs the whole log, good lines included, and is warned of once an id and a message were
  // read. In the carriage return case substr(1) leaves one byte less than the limit and the \r
  // makes up for it, so \r counts in the length.
  const Case cases[] = {
      {"empty file", "", -1, 0, false},
      {"no session_meta", item, -1, 0, false},
      {"no response item", meta, -1, 0, false},
      {"meta without id", Line("2025-01-01T00:00:00Z", "session_meta", R"({"cwd":"/a"})") + item, -1, 0, false},
      {"later meta without id empties it", meta + item + Line("2025-01-01T00:00:02Z", "session_meta", "{}"), -1, 0,
       false},
      {"good", meta + item, 1, 7, false},
      {"blank and CRLF lines", "\n" + meta.substr(0, meta.size() - 1) + "\r\n\r\n" + item, 1, 7, false},
      {"truncated line skipped", meta + item + item.substr(0, item.size() / 2) + "\n" + item, 2, 14, false},
      {"truncated last line", meta + item + item.substr(0, item.size() - 3), 1, 7, false},
      {"not an object", meta + "[1,2]\n\"text\"\n42\n" + item, 1, 7, false},
      {"two values on one line", meta + item.substr(0, item.size() - 1) + " {}\n" + item, 1, 7, false},
      {"timestamp a number",
       meta + R"({"timestamp":5,"type":"response_item","payload":{"role":"user"}})"
              "\n",
       -1, 0, false},
      {"type a number",
       meta +
           R"({"type":1,"payload":{"role":"user"}})"
           "\n" +
           item,
       1, 7, false},
      {"role a number ignores the item", meta + Line("2025-01-01T00:00:01Z", "response_item", R"({"role":3})") + item,
       1, 7, false},
      {"usage a string ignores the item",
       meta + Line("2025-01-01T00:00:01Z", "response_item", R"({"role":"user","usage":"many"})") + item, 1, 7, false},
      {"tokens as a fraction ignore the item",
       meta + Line("2025-01-01T00:00:01Z", "response_item", R"({"role":"user","usage":{"input_tokens":1.5}})") + item,
       1, 7, false},
      {"negative tokens ignore the item",
       meta + Line("2025-01-01T00:00:01Z", "response_item", R"({"role":"user","usage":{"input_tokens":-1}})") + item, 1,
       7, false},
      {"tokens written as 2.0",
       meta + Line("2025-01-01T00:00:01Z", "response_item", R"({"usage":{"input_tokens":2.0}})"), 1, 2, false},
      {"git a string ignores the meta",
       Line("2025-01-01T00:00:00Z", "session_meta", R"({"id":"m","git":"main"})") + item, -1, 0, false},
      {"null payload",
       meta +
           R"({"type":"response_item","payload":null})"
           "\n" +
           item,
       1, 7, false},
      {"payload before type",
       meta + R"({"payload":{"role":"user","usage":{"input_tokens":3}},"type":"response_item"})"
              "\n",
       1, 3, false},
      {"invalid UTF-8 in a text",
       meta + "{\"type\":\"response_item\",\"payload\":{\"role\":\"user\",\"content\":\"a\xff\xfe b\","
              "\"usage\":{\"input_tokens\":4}}}\n",
       1, 4, false},
      {"invalid UTF-8 outside strings", meta + "\xff\xff\n" + item, 1, 7, false},
      {"bad snapshot is not a snapshot",
       meta + item +
           Line("2025-01-01T00:00:02Z", "event_msg",
                R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":"9"}}})"),
       1, 7, false},
      {"negative snapshot is not a snapshot",
       meta + item +
           Line("2025-01-01T00:00:02Z", "event_msg",
                R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":9,)"
                R"("cached_input_tokens":-4}}})"),
       1, 7, false},
      {"line of the maximum length minus one", meta + item + just_fits + "\n", 1, 7, false},
      {"huge line after id and message", meta + item + huge + "\n" + item, -1, 0, true},
      {"huge line with a carriage return", meta + item + huge.substr(1) + "\r\n", -1, 0, true},
      {"huge line before any message", meta + huge + "\n" + item, -1, 0, false},
  };
  // Guards the 26 used in building just_fits: if the wrapper's text changes, the boundary case
  // would no longer sit one byte below the limit.
  ASSERT_EQ(just_fits.size(), kMaxCodexLine - 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.Write("sessions/a.jsonl", c.content);
    // Set up inside the loop and before the parse, so the warnings found below belong to this case
    // alone.
    log::ScopedCapture cap;
    auto sessions = ParseOK(d.Path());
    if (c.messages < 0) {
      EXPECT_TRUE(sessions.empty());
    } else {
      ASSERT_EQ(sessions.size(), 1u);
      EXPECT_EQ(sessions[0].MessageCount, c.messages);
      EXPECT_EQ(sessions[0].Usage.InputTokens, c.input);
    }
    // A warned case must log one warning per log, not one per bad line. A skipped line logs
    // nothing under this message, so the cases that only lose lines expect zero.
    auto warnings = cap.Handler().Find("codex parse error");
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned && !warnings.empty()) {
      EXPECT_EQ(warnings[0].level, log::Level::kWarn);
      EXPECT_EQ(warnings[0].Get("file"), d.Path() + "/sessions/a.jsonl");
      // Only asks for some error text, so its wording may change without breaking the test.
      EXPECT_NE(warnings[0].Get("error"), "");
    }
  }
}

// Rollouts written before the envelope lines: a header with the id, state
// records, bare items. One session with its messages, and no tokens.
TEST(CodexParser, ReadsOlderRolloutLayout) {
  // The items here stand bare on their lines, without the timestamp, type and payload wrapper that
  // Line adds, so the log is written out by hand. The state records are no messages, and the items
  // carry no time of their own.
  TempDir d;
  d.Write("sessions/rollout-2025-04-20-abc.jsonl",
          R"({"id":"0e4c1c1e-old","timestamp":"2025-04-20T09:30:00.123Z","instructions":null,)"
          R"("git":{"commit_hash":"abc","branch":"main","repository_url":"git@x:y/shop.git"}})"
          "\n"
          R"({"record_type":"state"})"
          "\n"
          R"({"type":"message","id":null,"role":"user","content":[{"type":"input_text","text":"hi"}]})"
          "\n"
          R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"x"})"
          "\n"
          R"({"record_type":"state"})"
          "\n"
          R"({"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"ok"}]})"
          "\n");
  log::ScopedCapture cap;
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_EQ(s.ID, "0e4c1c1e-old");
  EXPECT_EQ(s.GitBranch, "main");
  // The header line is the only one with a time, so the session's start comes from there, with its
  // milliseconds kept.
  EXPECT_EQ(s.StartTime, T("2025-04-20T09:30:00.123Z"));
  ASSERT_EQ(s.MessageCount, 3);  // every item, as a response_item line would be
  EXPECT_EQ(s.Messages[0].Type, "user");
  EXPECT_EQ(s.Messages[1].Type, "");
  EXPECT_EQ(s.Messages[2].Type, "assistant");
  EXPECT_TRUE(s.Usage.IsZero());
  EXPECT_TRUE(cap.Handler().Find("codex parse error").empty());
}

// Crafted counts: sums stop at the 64-bit limit.
TEST(CodexParser, TokenSumsSaturate) {
  // The largest 64-bit signed value, the same number as the 9223372036854775807 written out in the
  // logs below. Adding even 1 to it would overflow, which is undefined for signed integers in C++.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string meta = Line("2025-01-01T00:00:00Z", "session_meta", R"({"id":"m"})");
  const std::string big_item =
      Line("2025-01-01T00:00:01Z", "response_item", R"({"role":"user","usage":{"input_tokens":9223372036854775807}})");
  // Takes the counts as text so that the limit can be written digit for digit into the JSON. The
  // cached count stays zero, so the input is not split.
  auto snapshot = [](std::string_view in, std::string_view out) {
    return Line("2025-01-01T00:00:02Z", "event_msg",
                R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":)" + std::string(in) +
                    R"(,"cached_input_tokens":0,"output_tokens":)" + std::string(out) + "}}}");
  };
  struct Case {
    const char* name;
    std::string content;
    TokenUsage want;
  };
  // In the second case the input falls by just one, from ...807 to ...806, while the output rises
  // from 5 to the limit. One falling count is enough to start a new run, so both counts are added
  // in full to the earlier ones and stop at kMax. The usage of big_item is not part of it, because
  // the log has snapshots.
  const Case cases[] = {
      {"item usage at the limit twice", meta + big_item + big_item, {kMax, 0, 0, 0}},
      // The second snapshot falls, so it counts anew: the limit again on top.
      {"snapshots at the limit across a restart",
       meta + big_item + snapshot("9223372036854775807", "5") + snapshot("9223372036854775806", "9223372036854775807"),
       {kMax, kMax, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.Write("sessions/a.jsonl", c.content);
    auto sessions = ParseOK(d.Path());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].Usage, c.want);
  }
}

// Goes through what the reader may find where the sessions folder should be. A missing folder, a
// folder without logs and a plain file give no sessions and no error; a log that cannot be opened
// costs only itself.
TEST(CodexParser, FolderCases) {
  {
    SCOPED_TRACE("no data folder");
    TempDir d;
    EXPECT_TRUE(ParseOK(d.Path() + "/missing").empty());
  }
  {
    SCOPED_TRACE("no logs: nothing logged");
    TempDir d;
    // The content is a valid log, so only the file's name keeps it from being read.
    d.Write("sessions/notes.txt", SpecLog());
    d.Mkdir("sessions/dir.jsonl");  // a folder is never a log
    log::ScopedCapture cap;
    EXPECT_TRUE(ParseOK(d.Path()).empty());
    // Not even the message with the number of files found is logged when there are none.
    EXPECT_TRUE(cap.Handler().Entries().empty());
  }
  {
    SCOPED_TRACE("sessions is a file");
    TempDir d;
    d.Write("sessions", SpecLog());
    EXPECT_TRUE(ParseOK(d.Path()).empty());
  }
  {
    SCOPED_TRACE("logs in walk order, an unreadable one logged and skipped");
    TempDir d;
    std::string log_b = RealLog();
    d.Write("sessions/2025/b.jsonl", log_b);
    d.Write("sessions/2025/a/x.jsonl", SpecLog());
    // The id is changed because sessions with the same id count once; two unchanged copies of
    // SpecLog would leave two sessions instead of three.
    d.Write("sessions/1.jsonl", ReplaceAll(SpecLog(), "\"s-1\"", "\"s-0\""));
    // A link to a target that does not exist is listed as a log but cannot be opened. Unlike a
    // file with its read permission taken away, this also fails when the tests run as root.
    ASSERT_EQ(::symlink("/nonexistent/target", (d.Path() + "/sessions/2025/0.jsonl").c_str()), 0);
    log::ScopedCapture cap;
    auto sessions = ParseOK(d.Path());
    ASSERT_EQ(sessions.size(), 3u);
    // The logs were written in another order than they come back: the walk goes by name, so
    // 1.jsonl comes before the folder 2025, and inside that folder a/x.jsonl comes before b.jsonl.
    EXPECT_EQ(sessions[0].ID, "s-0");
    EXPECT_EQ(sessions[1].ID, "s-1");
    EXPECT_EQ(sessions[2].ID, "0199-real");
    auto found = cap.Handler().Find("found codex session files");
    ASSERT_EQ(found.size(), 1u);
    // Counts the files before they are opened, so the dangling link is one of the four; the
    // closing message counts the three sessions read.
    EXPECT_EQ(found[0].Get("count"), "4");
    auto warnings = cap.Handler().Find("codex parse error");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].Get("file"), d.Path() + "/sessions/2025/0.jsonl");
    auto parsed = cap.Handler().Find("parsed codex sessions");
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].Get("count"), "3");
  }
}

TEST(CodexParser, CancelledContextFails) {
  TempDir d;
  d.Write("sessions/a.jsonl", SpecLog());
  // The context is cancelled before the parse starts, so the outcome does not depend on how fast
  // the log is read.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = NewCodexParser(d.Path())->ParseAll(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorKind::kCancelled));
  EXPECT_EQ(r.error().Message(), "context canceled");

  // Nothing to read: no check is needed and nothing fails.
  TempDir empty;
  EXPECT_TRUE(NewCodexParser(empty.Path())->ParseAll(ctx).has_value());
}

TEST(CodexParser, DeriveProject) {
  // Closing separators are dropped before the last element is taken, and a backslash separates as
  // a slash does, so Windows folders work on any platform. A path that is nothing but the root
  // stays "/" and does not become empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"/home/u/proj", "proj"},        {"/home/u/proj//", "proj"},
      {"proj", "proj"}, {R"(C:\Users\u\proj\)", "proj"}, {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(deriveCodexProject(in), want) << in;
}

// A rollout of `messages` assistant items whose token count ends at `input`.
std::string Rollout(std::string_view id, int messages, int input) {
  std::string out = Line("2026-03-01T10:00:00Z", "session_meta", sprintf(R"({"id":"%s","cwd":"/w/proj"})", id));
  // With no messages the log would give no session, so callers pass at least 1. The items carry no
  // usage; the tokens come from the closing snapshot alone.
  for (int i = 0; i < messages; ++i) {
    out += Line("2026-03-01T10:00:01Z", "response_item", R"({"type":"message","role":"assistant","model":"gpt-5"})");
  }
  // Stands after the items, so its whole count goes to the last of them. The output is fixed at 1,
  // and a changed input therefore shows which copy of a rollout was read.
  return out + Line("2026-03-01T10:00:02Z", "event_msg",
                    sprintf(R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":%d,)"
                            R"("cached_input_tokens":0,"output_tokens":1}}})",
                            input));
}

// What a comparison of two readings looks at, one line per session.
std::string Dump(const std::vector<Session>& sessions) {
  // Keeps the order of the sessions, so comparing two dumps also checks their order. Times, branch
  // and reviewed model are left out, and a difference in those would go unseen here.
  std::string out;
  for (const Session& s : sessions) {
    out += sprintf("%s %s %d %d %d %s\n", s.ID, s.Project, s.MessageCount, s.Usage.InputTokens, s.Usage.OutputTokens,
                   s.Model);
  }
  return out;
}

// Shares its file name with kArchivedCopy, as a rollout has before and after its move. kArchived
// has an earlier date in its name and so comes before kArchivedCopy in the archive's order.
constexpr std::string_view kLive = "sessions/2026/03/01/rollout-2026-03-01T10-00-00-L.jsonl";
constexpr std::string_view kArchivedCopy = "archived_sessions/rollout-2026-03-01T10-00-00-L.jsonl";
constexpr std::string_view kArchived = "archived_sessions/rollout-2026-02-01T10-00-00-A.jsonl";

// Older rollouts move to archived_sessions (and Codex Desktop keeps its own
// there); a session found in both folders counts once.
TEST(CodexParser, ReadsArchivedRollouts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, std::string>> files;
    std::string want;  // Dump of the sessions
  };
  // The dump shows id, project, messages, input, output and model. With copies of 1 and 2 messages
  // the result is 2 messages and 80 tokens: the fuller copy is taken whole, and the two are not
  // added up to 130. At 2 messages each, the live copy's 50 stands although the archived one has
  // more tokens. Sessions are matched by the id inside the log, not by file name, and live ones
  // come first.
  const Case cases[] = {
      {"archived only", {{kArchived, Rollout("A", 1, 100)}}, "A proj 1 100 1 gpt-5\n"},
      {"live and archived",
       {{kLive, Rollout("L", 1, 50)}, {kArchived, Rollout("A", 1, 100)}},
       "L proj 1 50 1 gpt-5\nA proj 1 100 1 gpt-5\n"},
      {"one rollout in both folders",
       {{kLive, Rollout("L", 1, 50)}, {kArchivedCopy, Rollout("L", 1, 50)}},
       "L proj 1 50 1 gpt-5\n"},
      // The copy under its other name in the archive is the same session.
      {"copies of one session under two names",
       {{kLive, Rollout("L", 1, 50)}, {kArchived, Rollout("L", 1, 50)}, {kArchivedCopy, Rollout("L", 1, 50)}},
       "L proj 1 50 1 gpt-5\n"},
      {"the copy with more messages counts",
       {{kLive, Rollout("L", 1, 50)}, {kArchivedCopy, Rollout("L", 2, 80)}},
       "L proj 2 80 1 gpt-5\n"},
      {"the live copy counts on a tie",
       {{kLive, Rollout("L", 2, 50)}, {kArchivedCopy, Rollout("L", 2, 80)}},
       "L proj 2 50 1 gpt-5\n"},
      {"an archived rollout that does not read",
       {{kLive, Rollout("L", 1, 50)}, {kArchivedCopy, "not json\n"}, {kArchived, Rollout("A", 1, 9)}},
       "L proj 1 50 1 gpt-5\nA proj 1 9 1 gpt-5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const auto& [rel, content] : c.files) d.Write(rel, content);
    EXPECT_EQ(Dump(ParseOK(d.Path())), c.want);
  }
}

// A refresh through the kept parts gives what a fresh read gives, as
// rollouts come, grow, move into the archive and go.
TEST(CodexParser, RefreshOverArchivedRolloutsEqualsAFreshRead) {
  TempDir d;
  d.Write(kLive, Rollout("L", 1, 50));
  KeptReadOptions opts;
  int reads = 0;
  // The hook holds a reference to reads, so the counter has to outlive the parser. It is set
  // before the parser is made, which takes the options in its constructor.
  opts.before_read = [&reads](const std::string&) { ++reads; };
  // Far ahead of every file: only the files' keys decide what is read.
  opts.clock = std::make_shared<FakeClock>(Instant::FromUnix(4102444800, 0, 0));
  // One parser serves all the steps, since the parts it keeps between calls are under test.
  CodexParser kept(d.Path(), opts);
  // Zero asks for a full first reading. After that, refresh hands back the version it last got,
  // which lets the parser answer that nothing changed by leaving sessions null.
  std::uint64_t version = 0;
  auto refresh = [&] {
    auto r = kept.ReadSince(Context::Background(), version);
    EXPECT_TRUE(r.has_value());
    if (!r) return std::string("failed");
    version = r->version;
    return r->sessions ? Dump(*r->sessions) : std::string("unchanged");
  };
  ASSERT_EQ(refresh(), "L proj 1 50 1 gpt-5\n");

  struct Step {
    const char* name;
    std::function<void()> apply;
    std::string want;
    int reads;  // rollouts read by the refresh
  };
  const std::string dir = d.Path() + "/";
  // The steps build on one another and cannot be reordered. A grown archived copy takes over the
  // content while L keeps its place among the live sessions; once the live file is gone, L moves
  // behind A without a read, because the archived copy was already kept.
  const Step steps[] = {
      {"nothing changed", [] {}, "unchanged", 0},
      {"an archived rollout", [&] { d.Write(kArchived, Rollout("A", 1, 100)); },
       "L proj 1 50 1 gpt-5\nA proj 1 100 1 gpt-5\n", 1},
      {"an archived copy of the live one", [&] { d.Write(kArchivedCopy, Rollout("L", 1, 50)); },
       "L proj 1 50 1 gpt-5\nA proj 1 100 1 gpt-5\n", 1},
      {"the archived copy grows", [&] { d.Write(kArchivedCopy, Rollout("L", 3, 70)); },
       "L proj 3 70 1 gpt-5\nA proj 1 100 1 gpt-5\n", 1},
      // The archive's rollouts in their folder's order.
      {"the live copy goes", [&] { ASSERT_EQ(::unlink((dir + std::string(kLive)).c_str()), 0); },
       "A proj 1 100 1 gpt-5\nL proj 3 70 1 gpt-5\n", 0},
      {"a new live rollout moves into the archive",
       [&] {
         // Written and renamed within one step, so the refresh sees the rollout only at its new
         // place and reads it once.
         d.Write("sessions/2026/03/02/rollout-M.jsonl", Rollout("M", 1, 5));
         ASSERT_EQ(::rename((dir + "sessions/2026/03/02/rollout-M.jsonl").c_str(),
                            (dir + "archived_sessions/rollout-M.jsonl").c_str()),
                   0);
       },
       "A proj 1 100 1 gpt-5\nL proj 3 70 1 gpt-5\nM proj 1 5 1 gpt-5\n", 1},
      {"the archive goes",
       [&] {
         // The files go first because rmdir fails on a folder that is not empty. The wanted text
         // is empty and not "unchanged": losing the last sessions is a change.
         for (std::string_view rel :
              {kArchived, kArchivedCopy, std::string_view("archived_sessions/rollout-M.jsonl")}) {
           ASSERT_EQ(::unlink((dir + std::string(rel)).c_str()), 0);
         }
         ASSERT_EQ(::rmdir((dir + "archived_sessions").c_str()), 0);
       },
       "", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply();
    // Reset after the step is applied, so the count covers this refresh alone. The fresh read
    // further down goes through another parser without the hook and adds nothing.
    reads = 0;
    const std::string got = refresh();
    EXPECT_EQ(got, step.want);
    EXPECT_EQ(reads, step.reads);
    // An unchanged reading carries no sessions and has nothing to compare. Otherwise the kept
    // parts must give the same dump as a parser that starts from nothing.
    if (got != "unchanged") {
      EXPECT_EQ(got, Dump(ParseOK(d.Path())));
    }
  }
}

// Codex Desktop's review ("guardian") rollouts name the model of the
// rollout they review; testdata/codex holds one review linked to its
// rollout and one whose rollout is not there.
TEST(CodexParser, ReviewRolloutsNameTheModelTheyReview) {
  TempDir d;
  testing::CopyTree(std::string(PELLOMAR_SOURCE_DIR) + "/src/parser/testdata/codex", d.Path());
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 3u);
  // Holds pointers into sessions, so that list must not change while the map is in use.
  std::map<std::string, const Session*> by_id;
  for (const Session& s : sessions) by_id[s.ID] = &s;
  const Session* main = by_id["019d7a10-5c3e-7b21-9a4f-2e8d6c1b0f35"];
  const Session* review = by_id["019d7a10-6e01-7c44-8b12-7a3f9e2d5c60"];
  const Session* orphan = by_id["019d7a11-0a9b-7d10-8e55-3c4b1a6f2d87"];
  // Looking up an absent id in the map adds a null pointer instead of failing, so a session that
  // was not read is caught here, before it is dereferenced.
  ASSERT_TRUE(main != nullptr && review != nullptr && orphan != nullptr);
  EXPECT_EQ(main->Model, "gpt-5.4");
  EXPECT_EQ(main->ReviewedModel, "");
  EXPECT_EQ(review->Model, "codex-auto-review");
  EXPECT_EQ(review->ReviewedModel, "gpt-5.4");
  EXPECT_EQ(orphan->ReviewedModel, "");
  // The last token counts of each, less the cached part.
  EXPECT_EQ(main->Usage, (TokenUsage{51230 - 43008, 1377, 43008, 0}));
  // 18400 less 16384 cached leaves 2016 input tokens. The review keeps its own usage and model;
  // the link only adds the name of the reviewed model.
  EXPECT_EQ(review->Usage, (TokenUsage{18400 - 16384, 96, 16384, 0}));
  EXPECT_EQ(orphan->Usage, (TokenUsage{9200 - 8192, 64, 8192, 0}));

  // The links a session_meta can carry; only a review takes the model.
  const std::string parent = Line("2026-04-10T14:00:00Z", "session_meta", R"({"id":"P"})") +
                             Line("2026-04-10T14:00:01Z", "turn_context", R"({"model":"gpt-5.2"})") +
                             Line("2026-04-10T14:00:02Z", "response_item", R"({"type":"message","role":"user"})");
  struct Case {
    const char* meta;
    const char* want;
  };
  // A model is expected only where the subagent's "other" is "guardian" and an id leads to P. A
  // thread_spawn without that mark, or the plain text "review", does not make a review even though
  // the link itself is there.
  const Case cases[] = {
      {R"({"id":"R","source":{"subagent":{"other":"guardian"}},"forked_from_id":"P"})", "gpt-5.2"},
      {R"({"id":"R","source":{"subagent":{"other":"guardian","thread_spawn":{"parent_thread_id":"P"}}}})", "gpt-5.2"},
      {R"({"id":"R","source":{"subagent":{"other":"guardian"}}})", ""},
      {R"({"id":"R","source":{"subagent":{"other":"guardian"}},"forked_from_id":"nobody"})", ""},
      {R"({"id":"R","source":{"subagent":{"thread_spawn":{"parent_thread_id":"P","depth":1}}}})", ""},
      {R"({"id":"R","source":{"subagent":"review"},"forked_from_id":"P"})", ""},
      {R"({"id":"R","source":"vscode","forked_from_id":"P"})", ""},
      // Odd forms read as no link and keep the session.
      {R"({"id":"R","source":{"subagent":{"other":7}},"forked_from_id":null})", ""},
      {R"({"id":"R","source":[1,2],"forked_from_id":{"x":1}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    TempDir home;
    home.Write("sessions/2026/04/10/rollout-P.jsonl", parent);
    home.Write("sessions/2026/04/10/rollout-R.jsonl",
               Line("2026-04-10T14:00:03Z", "session_meta", c.meta) +
                   Line("2026-04-10T14:00:04Z", "turn_context", R"({"model":"codex-auto-review"})") +
                   Line("2026-04-10T14:00:05Z", "response_item", R"({"type":"message","role":"user"})"));
    auto got = ParseOK(home.Path());
    // Both sessions must be there in each case: a source or link of an odd kind must not cost the
    // session_meta line, which would take the id and the session with it.
    ASSERT_EQ(got.size(), 2u);
    const Session& r = got[0].ID == "R" ? got[0] : got[1];
    EXPECT_EQ(r.ID, "R");
    EXPECT_EQ(r.ReviewedModel, c.want);
  }
}

// Codex Desktop 0.126 writes review rollouts with no parent id: the first
// user message names the reviewed rollout, and the review lies within that
// rollout's working folder and time. Newer versions name the parent at the
// top of session_meta. Each link is tried in that order.
TEST(CodexParser, ReviewRolloutsLinkAsTheirRolloutsSay) {
  TempDir d;
  // Writes a rollout that is no review, whose first line is stamped from and whose last is stamped
  // to; these two times are the span a review is matched against.
  auto main = [&](const std::string& id, const std::string& cwd, const std::string& from, const std::string& to,
                  const std::string& model) {
    d.Write("sessions/2026/12/10/rollout-" + id + ".jsonl",
            Line(from, "session_meta",
                 sprintf(R"({"id":"%s","timestamp":"%s","cwd":"%s","originator":"Codex Desktop",
                             "cli_version":"0.126.0","source":"vscode","model_provider":"openai"})",
                         id, from, cwd)) +
                Line(from, "turn_context", sprintf(R"({"cwd":"%s","model":"%s"})", cwd, model)) +
                Line(from, "response_item", R"({"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]})") +
                Line(to, "response_item", R"({"type":"message","role":"assistant","content":[]})"));
  };
  main("m-shop", "/home/u/shop", "2026-12-10T10:00:00Z", "2026-12-10T10:30:00Z", "gpt-5.4");
  // The closing slash makes this folder differ in text from m-shop's, yet it has to match a review
  // in /home/u/shop. Its span of 10:15 to 10:25 lies inside m-shop's 10:00 to 10:30, so a review
  // at 10:20 fits both.
  main("m-shop-inner", "/home/u/shop/", "2026-12-10T10:15:00Z", "2026-12-10T10:25:00Z", "gpt-5.5");
  main("m-blog", "/home/u/blog", "2026-12-10T10:05:00Z", "2026-12-10T10:40:00Z", "gpt-5.2-codex");
  main("m-late", "/home/u/shop", "2026-12-10T11:00:00Z", "2026-12-10T11:20:00Z", "gpt-5.3-codex");
  struct Case {
    const char* id;
    const char* meta;  // session_meta's fields after the id
    const char* ts;    // its first line's time
    const char* text;  // its first user message
    const char* want;
  };
  // Marks a review and gives its folder, but no parent id, so the link has to come from the text
  // or from folder and time.
  constexpr const char* kGuardian = R"("cwd":"/home/u/shop","source":{"subagent":{"other":"guardian"}})";
  // At 10:12 only m-shop is running in the folder, hence gpt-5.4. At 10:20 both are, and
  // m-shop-inner started later, hence gpt-5.5. At 10:30 the inner one is over and m-shop ends at
  // that very moment, so the end belongs to the span. r-parent could link in three ways: its
  // parent id gives m-late, its text m-blog, its time m-shop. r-session-own names itself as its
  // session, which is no link, and falls to the span.
  const Case cases[] = {
      // The text names the rollout, in another folder than the review's.
      {"r-text", kGuardian, "2026-12-10T10:10:00Z",
       "The following is the Codex agent history to review.\nReviewed Codex session id: m-blog\n>>> START", "gpt-5.2-codex"},
      {"r-text-quoted", kGuardian, "2026-12-10T10:10:00Z", "Reviewed Codex session id: `m-late`.", "gpt-5.3-codex"},
      // No text: the folder's main rollout whose span holds the first line;
      // of two, the one started last.
      {"r-span", kGuardian, "2026-12-10T10:12:00Z", "Review: rm -rf build", "gpt-5.4"},
      {"r-span-inner", kGuardian, "2026-12-10T10:20:00Z", "Review: git push", "gpt-5.5"},
      {"r-span-edge", kGuardian, "2026-12-10T10:30:00Z", "", "gpt-5.4"},
      // A text naming no rollout found falls to the span.
      {"r-text-gone", R"("cwd":"/home/u/blog","source":{"subagent":{"other":"guardian"}})", "2026-12-10T10:35:00Z",
       "Reviewed Codex session id: 019d0000-0000-7000-8000-000000000000", "gpt-5.2-codex"},
      // A top-level parent id goes before the text.
      {"r-parent", R"("cwd":"/home/u/shop","parent_thread_id":"m-late","thread_source":"guardian_review")",
       "2026-12-10T10:12:00Z", "Reviewed Codex session id: m-blog", "gpt-5.3-codex"},
      {"r-session", R"("session_id":"m-blog","thread_source":"guardian_review")", "2026-12-10T12:00:00Z", "",
       "gpt-5.2-codex"},
      {"r-session-own", R"("session_id":"r-session-own","thread_source":"guardian_review","cwd":"/home/u/shop")",
       "2026-12-10T10:12:00Z", "", "gpt-5.4"},
      // Nothing links: the fallback prices it.
      {"r-none", kGuardian, "2026-12-10T12:00:00Z", "Review: ls", ""},
      {"r-other-folder", R"("cwd":"/srv/x","source":{"subagent":{"other":"guardian"}})", "2026-12-10T10:12:00Z", "",
       ""},
      // Only reviews are linked; a review is no folder's main rollout.
      {"r-not-review", R"("cwd":"/srv/y","source":"vscode")", "2026-12-10T10:12:00Z",
       "Reviewed Codex session id: m-blog", ""},
  };
  for (const Case& c : cases) {
    // The text is pasted into the JSON unescaped, so it must not hold quotes or backslashes. Line
    // takes out its line breaks, so r-text's log has m-blog directly followed by >>> START, and
    // the id must end before the first of those signs.
    d.Write(sprintf("sessions/2026/12/10/rollout-%s.jsonl", c.id),
            Line(c.ts, "session_meta", sprintf(R"({"id":"%s",%s})", c.id, c.meta)) +
                Line(c.ts, "turn_context", R"({"model":"codex-auto-review"})") +
                Line(c.ts, "response_item",
                     sprintf(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"%s"}]})",
                             c.text)) +
                Line(c.ts, "response_item", R"({"type":"message","role":"assistant","content":[]})"));
  }
  auto sessions = ParseOK(d.Path());
  std::map<std::string, std::string> got;
  for (const Session& s : sessions) got[s.ID] = s.ReviewedModel;
  // The reviews and the four main rollouts must all be read. Checked before the lookups, since
  // got[...] would make up an empty model for a session that is not there, and that would pass
  // where none is wanted.
  ASSERT_EQ(got.size(), std::size(cases) + 4);
  for (const Case& c : cases) EXPECT_EQ(got[c.id], c.want) << c.id;
  for (const char* m : {"m-shop", "m-shop-inner", "m-blog", "m-late"}) EXPECT_EQ(got[m], "") << m;
}

// The text is read from the first user message that names an id, in either
// form a message's content takes; other forms name none and keep the item.
TEST(CodexParser, ReviewTextFormsAndOddContent) {
  struct Case {
    const char* name;
    std::string items;
    const char* want;
  };
  // content is pasted in as a JSON value, so a text has to bring its own quotes, and an array, an
  // object or null can be tried as well.
  auto user = [](std::string_view content) {
    return Line("2026-12-10T10:10:01Z", "response_item",
                sprintf(R"({"type":"message","role":"user","content":%s})", content));
  };
  // R has no folder and starts more than an hour after P and Q end, so nothing but the text can
  // link it. P and Q have different models, and gpt-5.2 therefore shows that P was chosen. In the
  // second part's text the id has two spaces before it and an escaped line break after it, and
  // neither belongs to the id.
  const Case cases[] = {
      {"a text content", user(R"("Reviewed Codex session id: P")"), "gpt-5.2"},
      {"the second part", user(R"([{"type":"input_text","text":"hi"},{"type":"input_text","text":"Reviewed Codex session id:  P\n"}])"),
       "gpt-5.2"},
      {"a later user message", user(R"([{"type":"input_text","text":"<environment_context/>"}])") +
                                   user(R"([{"type":"input_text","text":"Reviewed Codex session id: P"}])"),
       "gpt-5.2"},
      {"the first naming one wins", user(R"("Reviewed Codex session id: P")") + user(R"("Reviewed Codex session id: Q")"),
       "gpt-5.2"},
      {"an assistant's text names none",
       Line("2026-12-10T10:10:01Z", "response_item",
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Reviewed Codex session id: P"}]})"),
       ""},
      {"odd content", user(R"([1,null,{"text":7},{"type":"input_text"}])") + user("{}") + user("null"), ""},
      {"no id after the words", user(R"("Reviewed Codex session id: ")"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    home.Write("sessions/rollout-P.jsonl", Line("2026-12-10T09:00:00Z", "session_meta", R"({"id":"P"})") +
                                               Line("2026-12-10T09:00:01Z", "turn_context", R"({"model":"gpt-5.2"})") +
                                               Line("2026-12-10T09:00:02Z", "response_item", R"({"type":"message","role":"user"})"));
    home.Write("sessions/rollout-Q.jsonl", Line("2026-12-10T09:00:00Z", "session_meta", R"({"id":"Q"})") +
                                               Line("2026-12-10T09:00:01Z", "turn_context", R"({"model":"gpt-5.4"})") +
                                               Line("2026-12-10T09:00:02Z", "response_item", R"({"type":"message","role":"user"})"));
    home.Write("sessions/rollout-R.jsonl",
               Line("2026-12-10T10:10:00Z", "session_meta", R"({"id":"R","source":{"subagent":{"other":"guardian"}}})") +
                   Line("2026-12-10T10:10:00Z", "turn_context", R"({"model":"codex-auto-review"})") + c.items);
    auto got = ParseOK(home.Path());
    // Also checks that odd content does not cost the item: R has no messages but those of the
    // case, and without a message there would be no session for it.
    ASSERT_EQ(got.size(), 3u);
    for (const Session& s : got) {
      if (s.ID == "R") {
        EXPECT_EQ(s.ReviewedModel, c.want);
      }
    }
  }
}

// A refresh links a review anew when only the rollout it reviews changed.
TEST(CodexParser, RefreshLinksAReviewToItsRolloutsNewModel) {
  TempDir d;
  // Gives the reviewed rollout with a model of choice and nothing else changed.
  auto parent = [](std::string_view model) {
    return Line("2026-04-10T14:00:00Z", "session_meta", R"({"id":"P"})") +
           Line("2026-04-10T14:00:01Z", "turn_context", sprintf(R"({"model":"%s"})", model)) +
           Line("2026-04-10T14:00:02Z", "response_item", R"({"type":"message","role":"user"})");
  };
  d.Write("sessions/rollout-P.jsonl", parent("gpt-5.2"));
  d.Write("sessions/rollout-R.jsonl",
          Line("2026-04-10T14:00:03Z", "session_meta",
               R"({"id":"R","source":{"subagent":{"other":"guardian"}},"forked_from_id":"P"})") +
              Line("2026-04-10T14:00:04Z", "turn_context", R"({"model":"codex-auto-review"})") +
              Line("2026-04-10T14:00:05Z", "response_item", R"({"type":"message","role":"user"})"));
  KeptReadOptions opts;
  // As in the refresh test above, a clock far past the files' times leaves the decision on what to
  // read again to the files themselves.
  opts.clock = std::make_shared<FakeClock>(Instant::FromUnix(4102444800, 0, 0));
  CodexParser kept(d.Path(), opts);
  auto reviewed = [&] {
    // Asks from version 0, not from the last one received, so the sessions are expected in full on
    // both calls.
    auto r = kept.ReadSince(Context::Background(), 0);
    EXPECT_TRUE(r.has_value() && r->sessions != nullptr);
    if (!r || r->sessions == nullptr) return std::string("none");
    for (const Session& s : *r->sessions) {
      if (s.ID == "R") return s.ReviewedModel;
    }
    return std::string("missing");
  };
  EXPECT_EQ(reviewed(), "gpt-5.2");
  // The two model names have the same length, so the added blank line, which the reader skips,
  // makes the file's size differ as well as its text. R's file is not touched: its new reviewed
  // model can only come from linking again.
  d.Write("sessions/rollout-P.jsonl", parent("gpt-5.4") + "\n");
  EXPECT_EQ(reviewed(), "gpt-5.4");
}

TEST(CodexParser, NameAndSessionsFromSeveralCallsAreIndependent) {
  TempDir d;
  d.Write("sessions/a.jsonl", RealLog());
  auto p = NewCodexParser(d.Path());
  EXPECT_EQ(p->Name(), "openai-codex");
  // Each call reads the log through a parser of its own, so the second reading must give the same
  // numbers without anything left over from the first.
  auto first = ParseOK(d.Path());
  auto second = ParseOK(d.Path());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].Usage.InputTokens, second[0].Usage.InputTokens);
}

}  // namespace
}  // namespace pellomar::parser
