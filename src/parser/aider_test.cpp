/*
 * Checks how sessions are built from aider's data by writing small files into a temporary folder,
 * running the parser on it and comparing the sessions, token sums and log entries that come back.
 * Two sources are covered: an analytics.jsonl event log, whose lines come in two layouts, and
 * .aider.chat.history.md files, which are read when the log yields no events or fails. ParseOK
 * turns a failed parse into a test failure plus an empty list, so tests assert the list's size
 * before indexing it. A log capture has to exist before the parse whose entries it is searched
 * for. A few tests call the ID, project and model helpers directly, without files.
 */
#include "parser/aider.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/testing/log_capture.h"
#include "common/testing/status.h"
#include "parser/testing/files.h"

namespace pellomar::parser {
namespace {

using testing::TempDir;

// The result is dereferenced unchecked, so the argument has to be a literal that parses as RFC
// 3339, zone included.
Instant T(std::string_view s) { return *ParseRFC3339(s); }

// EXPECT_OK records a failure without leaving the function, so a failed parse still returns. The
// caller then sees an empty list and stops at its own size assertion.
std::vector<Session> ParseOK(const std::string& dir, const Context& ctx = Context::Background()) {
  auto r = NewAiderParser(dir)->ParseAll(ctx);
  EXPECT_OK(r);
  return r ? std::move(*r) : std::vector<Session>{};
}

// The pointer aims into the caller's vector, so it is valid while that vector is alive and
// unchanged. An unknown ID gives nullptr, which callers assert against before they dereference.
const Session* ByID(const std::vector<Session>& v, const std::string& id) {
  auto it = std::find_if(v.begin(), v.end(), [&](const Session& s) { return s.ID == id; });
  return it == v.end() ? nullptr : &*it;
}

// Sets access and modification time alike, to whole seconds. Tests use it because a chat without a
// readable start time is dated from its file. The return type has to stay void: ASSERT_EQ leaves
// the function with a plain return, and a failure here does not end the calling test by itself.
void SetMtime(const std::string& path, std::int64_t unix_seconds) {
  timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A small chat history: five marker lines besides the model line.
constexpr std::string_view kHistory =
    "# aider chat started at 2025-03-01 11:54:00\n"
    "> Model: gpt-4o with diff edit format  \n"
    "#### add a test\n"
    "  #### and run it\n"
    "####\n"
    ">\n"
    "> Tokens: 2.1k sent, 300 received.\n"
    "#### thanks\n"
    "#### bye\n"
    "plain text\n";

// An ID is "aider-" and 16 hex digits, so its length is 6 + 16 = 22 whatever the key's length. The
// project is the folder's last element, and a trailing slash does not turn it into an empty name.
TEST(AiderParser, SessionIDs) {
  EXPECT_EQ(aiderSessionID("abc"), "aider-081afd44c5529f7a");
  EXPECT_EQ(aiderSessionID("A").size(), 22u);
  EXPECT_EQ(deriveAiderProject("/home/u/shop/"), "shop");
  EXPECT_EQ(deriveAiderProject(""), "");
}

// Events are grouped by session_id even when they are not adjacent: A's three lines surround B's
// one. The lines also mix a missing zone, a fraction of a second, an unreadable time and unknown
// keys, none of which costs an event.
TEST(AiderParser, ReadsSessionIDLayout) {
  TempDir d;
  d.Write(
      "analytics.jsonl",
      R"({"event":"message_send","session_id":"A","model":"","edit_model":"gpt-4o-mini","project":"/home/u/shop","timestamp":"2025-03-01T10:00:00","usage":{"input_tokens":100,"output_tokens":20,"total_cost":0.01}})"
      "\n"
      R"({"event":"command_run","session_id":"B","model":"o3","project":"/x/other","timestamp":"2025-03-02T09:00:00.5+02:00"})"
      "\n"
      R"({"event":"message_send","session_id":"A","model":"gpt-4o","project":"/elsewhere","timestamp":"2025-03-01T10:05:00Z","usage":{"input_tokens":50,"output_tokens":5}})"
      "\n"
      R"({"event":"message_send","session_id":"A","timestamp":"yesterday","unknown":[1,{"a":null}]})"
      "\n");
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 2u);
  // The ID in the session is derived from the log's own key, so lookups have to hash "A" first.
  const Session* a = ByID(sessions, aiderSessionID("A"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Provider, "aider");
  // The first event's folder stands: the later "/elsewhere" of the same session does not replace
  // "shop".
  EXPECT_EQ(a->Project, "shop");
  // The first event's model is empty, so its edit_model fills in. The session keeps that first
  // name, while the later gpt-4o shows on its own message alone.
  EXPECT_EQ(a->Model, "gpt-4o-mini");
  ASSERT_EQ(a->Messages.size(), 3u);
  EXPECT_EQ(a->MessageCount, 3);
  EXPECT_EQ(a->Messages[0].Type, "message_send");
  EXPECT_EQ(a->Messages[0].Model, "gpt-4o-mini");
  EXPECT_EQ(a->Messages[0].Usage, (TokenUsage{100, 20, 0, 0}));
  EXPECT_EQ(a->Messages[0].Timestamp, T("2025-03-01T10:00:00Z"));  // no zone: UTC
  EXPECT_EQ(a->Messages[1].Model, "gpt-4o");
  // "yesterday" does not read as a time. The event is still kept and counted, with a zero
  // timestamp, and it leaves the session's start and end alone.
  EXPECT_TRUE(a->Messages[2].Timestamp.IsZero());
  // 100 + 50; the third event has no usage and adds nothing.
  EXPECT_EQ(a->Usage.InputTokens, 150);
  EXPECT_EQ(a->Usage.OutputTokens, 25);
  EXPECT_EQ(a->ToolCalls.at("message_send"), 3);
  EXPECT_EQ(a->StartTime, T("2025-03-01T10:00:00Z"));
  EXPECT_EQ(a->EndTime, T("2025-03-01T10:05:00Z"));
  EXPECT_EQ(a->Duration.Nanoseconds(), 300LL * 1000000000);
  const Session* b = ByID(sessions, aiderSessionID("B"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Model, "o3");
  EXPECT_EQ(b->Project, "other");
  EXPECT_EQ(b->StartTime, T("2025-03-02T07:00:00.5Z"));
  // The start equals 07:00:00.5Z although it was written as 09:00:00.5+02:00, so comparing
  // instants does not show the zone. The offset kept from the text, 2 * 3600 seconds, is therefore
  // checked separately.
  EXPECT_EQ(b->StartTime.Offset(), 7200);
  // A session of one event starts and ends at the same instant.
  EXPECT_EQ(b->Duration.Nanoseconds(), 0);
  EXPECT_EQ(b->Usage.InputTokens, 0);
}

// An empty session_id counts as none. The first two events share time and project and so form one
// session although their names differ; the third is an hour later and gets its own.
TEST(AiderParser, EventsWithoutSessionIDGroupByTimestampAndProject) {
  TempDir d;
  d.Write("analytics.jsonl", R"({"event":"a","timestamp":"2025-03-01T10:00:00Z","project":"/p"})"
                             "\n"
                             R"({"event":"b","session_id":"","timestamp":"2025-03-01T10:00:00Z","project":"/p"})"
                             "\n"
                             R"({"event":"a","timestamp":"2025-03-01T11:00:00Z","project":"/p"})"
                             "\n");
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 2u);
  const Session* first = ByID(sessions, aiderSessionID(aiderSessionID("2025-03-01T10:00:00Z:/p")));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->MessageCount, 2);
  EXPECT_EQ(first->ToolCalls.at("a"), 1);
  EXPECT_EQ(first->ToolCalls.at("b"), 1);
}

// What aider writes with --analytics-log: Python's json.dump, with spaces.
TEST(AiderParser, ReadsAidersOwnAnalyticsLog) {
  // This layout has no session id, so runs are cut by user and by "launched" events. u1 gets three
  // sessions: the event before its first launch, the launch with the four events up to "exit", and
  // the last launch. u2 gets one, although its lines lie between those of u1.
  TempDir d;
  d.Write(
      "analytics.jsonl",
      R"({"event": "message_send", "properties": {"main_model": "gpt-4o", "prompt_tokens": 10, "completion_tokens": 1}, "user_id": "u1", "time": 1735689000})"
      "\n"
      R"({"event": "launched", "properties": {"python_version": "3.12.1", "aider_version": "0.86.1"}, "user_id": "u1", "time": 1735689600})"
      "\n"
      R"({"event": "cli session", "properties": {"main_model": "claude-sonnet-4-20250514", "edit_model": "claude-sonnet-4-20250514", "weak_model": "claude-3-5-haiku-20241022"}, "user_id": "u1", "time": 1735689601})"
      "\n"
      R"({"event": "launched", "properties": {}, "user_id": "u2", "time": 1735689602})"
      "\n"
      R"({"event": "message_send", "properties": {"main_model": "claude-sonnet-4-20250514", "edit_format": "diff", "prompt_tokens": 1200, "completion_tokens": 300, "total_tokens": 1500, "cost": 0.0081, "total_cost": 0.0081}, "user_id": "u1", "time": 1735689650})"
      "\n"
      R"({"event": "message_send", "properties": {"main_model": "gpt-4.1", "prompt_tokens": 7, "completion_tokens": 2}, "user_id": "u2", "time": 1735689655.25})"
      "\n"
      R"({"event": "message_send", "properties": {"main_model": "claude-sonnet-4-20250514", "prompt_tokens": 800, "completion_tokens": 100, "total_tokens": 900, "cost": 0.004, "total_cost": 0.0121}, "user_id": "u1", "time": 1735689700})"
      "\n"
      R"({"event": "exit", "properties": {"reason": "Control-C"}, "user_id": "u1", "time": 1735689710})"
      "\n"
      R"({"event": "launched", "properties": {}, "user_id": "u1", "time": 1735690000})"
      "\n");
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 4u);
  // In the order they began.
  const Session& before = sessions[0];
  // A user's event with no launch before it is not lost: it makes a session of its own.
  EXPECT_EQ(before.MessageCount, 1);
  EXPECT_EQ(before.Usage.InputTokens, 10);
  const Session& run = sessions[1];
  EXPECT_EQ(run.ID, aiderSessionID("launch:u1:2"));
  EXPECT_EQ(run.Provider, "aider");
  // These events carry no project key, so the project stays empty.
  EXPECT_EQ(run.Project, "");
  EXPECT_EQ(run.Model, "claude-sonnet-4-20250514");
  // launched, cli session, two message_send and exit; u2's two lines in between are not counted
  // here.
  ASSERT_EQ(run.MessageCount, 5);
  EXPECT_EQ(run.Messages[0].Type, "launched");
  // An event that names no model keeps an empty one; the session's model is not copied onto it.
  EXPECT_EQ(run.Messages[0].Model, "");
  // prompt_tokens and completion_tokens become input and output. The line's total_tokens of 1500
  // goes into neither cache figure.
  EXPECT_EQ(run.Messages[2].Usage, (TokenUsage{1200, 300, 0, 0}));
  // 1200 + 800, and for the output below 300 + 100.
  EXPECT_EQ(run.Usage.InputTokens, 2000);
  EXPECT_EQ(run.Usage.OutputTokens, 400);
  EXPECT_EQ(run.Usage.CacheReadInputTokens, 0);
  EXPECT_EQ(run.ToolCalls.at("message_send"), 2);
  EXPECT_EQ(run.ToolCalls.at("exit"), 1);
  EXPECT_EQ(run.StartTime, Instant::FromUnix(1735689600, 0, 0));
  EXPECT_EQ(run.StartTime.Offset(), LocalOffsetAt(1735689600));  // epoch times read as local
  EXPECT_EQ(run.EndTime, Instant::FromUnix(1735689710, 0, 0));
  // 1735689710 - 1735689600 = 110 seconds, from the launch to the exit event.
  EXPECT_EQ(run.Duration.Nanoseconds(), 110LL * 1000000000);
  const Session& other = sessions[2];
  EXPECT_EQ(other.Model, "gpt-4.1");
  EXPECT_EQ(other.Usage.InputTokens, 7);
  // The fraction of an epoch time survives: .25 of a second is 250000000 nanoseconds.
  EXPECT_EQ(other.EndTime, Instant::FromUnix(1735689655, 250000000, 0));
  EXPECT_EQ(sessions[3].MessageCount, 1);
}

// Crafted counts: the sums stop at the 64-bit limit.
TEST(AiderParser, AnalyticsTokenSumsSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The input count is the largest 64-bit integer, so one line alone reaches the limit and the
  // second would overflow it.
  const std::string line =
      R"({"event":"x","session_id":"S","usage":{"input_tokens":9223372036854775807,"output_tokens":1}})";
  TempDir d;
  d.Write("analytics.jsonl", line + "\n" + line + "\n");
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  // The input sum stays at the limit while the output goes on adding as usual, 1 + 1 = 2:
  // saturation in one figure does not touch the other.
  EXPECT_EQ(sessions[0].Usage, (TokenUsage{kMax, 2, 0, 0}));
}

// Good lines stand before and after the bad ones, so the test also shows that a bad line neither
// ends the read nor changes the session around it.
TEST(AiderParser, MalformedAnalyticsLinesAreSkipped) {
  const std::string good = R"({"event":"ok","session_id":"S","usage":{"input_tokens":1,"output_tokens":1}})";
  // Wrong types, fractions and negative counts reject a line just as broken JSON does. An accepted
  // line would show up as a further message in "S" or as a second session.
  const std::string bad_lines[] = {
      R"({"event":5,"session_id":"S"})",
      R"({"event":"x","session_id":["S"]})",
      R"({"event":"x","session_id":"S","usage":{"input_tokens":"1"}})",
      R"({"event":"x","session_id":"S","usage":{"input_tokens":1.5}})",
      R"({"event":"x","session_id":"S","usage":{"input_tokens":-1}})",
      R"({"event":"x","session_id":"S","usage":{"input_tokens":1,"output_tokens":-9}})",
      R"({"event": "x", "properties": {"completion_tokens": -1}, "user_id": "u"})",
      R"({"event":"x","session_id":"S","usage":[]})",
      R"({"event":"x","session_id":"S","timestamp":20250301})",
      R"({"event": "x", "properties": "main_model", "user_id": "u"})",
      R"({"event": "x", "properties": {"prompt_tokens": "12"}, "user_id": "u"})",
      R"({"event": "x", "properties": {"main_model": 4}, "user_id": "u"})",
      R"({"event": "x", "properties": {}, "user_id": 7})",
      R"({"event": "x", "properties": {}, "user_id": "u", "time": "noon"})",
      R"({"event":"x","session_id":"S","usage":{"input_tokens":1})",  // truncated
      "{\"event\":\"x\xff\",\"session_id\":\"S\",\"usage\":{\"input_tokens\":1}",
      R"([{"event":"x"}])",
      R"({"event":"x","session_id":"S"} {"event":"y"})",
      "not json",
  };
  // The second newline makes a blank line. It is passed over without a log entry, which the exact
  // count of skipped lines below relies on.
  std::string content = good + "\n\n";
  for (const auto& l : bad_lines) content += l + "\n";
  content += good + "\r\n";
  // An invalid byte inside a text is read as U+FFFD, not a reason to drop the line.
  content += "{\"event\":\"ok\xff\",\"session_id\":\"S\"}\n";
  TempDir d;
  d.Write("analytics.jsonl", content);
  log::ScopedCapture cap;
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].MessageCount, 3);
  // One from each of the two good lines. The bad line with input 1 and output -9 must be dropped
  // whole: adding its input before looking at its output would give 3.
  EXPECT_EQ(sessions[0].Usage.InputTokens, 2);
  EXPECT_EQ(sessions[0].ToolCalls.at("ok"), 2);
  // The three bytes are U+FFFD in UTF-8. The event name with its replaced byte is a different name
  // from "ok" and gets its own count.
  EXPECT_EQ(sessions[0].ToolCalls.at("ok\xEF\xBF\xBD"), 1);
  auto skipped = cap.Handler().Find("skipping malformed aider analytics line");
  // One entry per bad line, so none is dropped silently or reported twice.
  EXPECT_EQ(skipped.size(), std::size(bad_lines));
  for (const auto& e : skipped) {
    EXPECT_EQ(e.level, log::Level::kDebug);
    EXPECT_NE(e.Get("error"), "");
  }
}

// Which layout a line is in decides which keys it must type right: those of
// the other layout are unknown to it. A time out of range is no time.
TEST(AiderParser, AnalyticsLayoutKeysTable) {
  struct Case {
    const char* name;
    const char* line;
    const char* key;  // session key the event lands under; "" when malformed
    // Whether the event's time is readable. An unreadable one leaves both the message and the
    // session without a time, but does not drop the event.
    bool timed;
  };
  // A session_id or a timestamp puts a line in the first layout, where "time", "properties" and
  // "user_id" may hold anything. Without either, the same keys must have the right types: a "time"
  // of "noon" passes beside a session id and makes the line malformed beside a user alone.
  const Case cases[] = {
      {"session id layout with a text time", R"({"event":"x","session_id":"S","time":"noon"})", "S", false},
      {"session id layout with other own keys", R"({"event":"x","session_id":"S","properties":"p","user_id":7})", "S",
       false},
      {"timestamp layout with typed properties",
       R"({"event":"x","timestamp":"2025-03-01T10:00:00Z","properties":{"prompt_tokens":"12"}})",
       "2025-03-01T10:00:00Z:", true},
      {"own layout", R"({"event": "x", "user_id": "u", "time": 1735689600})", "launch:u:1", true},
      {"own layout without a user", R"({"event": "x", "user_id": null, "time": 1735689600})", "launch::1", true},
      {"integer time out of range", R"({"event": "x", "user_id": "u", "time": 100000000000000})", "launch:u:1", false},
      {"smallest integer time", R"({"event": "x", "user_id": "u", "time": -9223372036854775808})", "launch:u:1", false},
      {"fractional time out of range", R"({"event": "x", "user_id": "u", "time": 12345678901234.5})", "launch:u:1",
       false},
      {"own layout with a text time", R"({"event": "x", "user_id": "u", "time": "noon"})", "", false},
      {"own layout with typed properties", R"({"event": "x", "properties": {"prompt_tokens": "1"}, "user_id": "u"})",
       "", false},
      {"own layout, broken properties", R"({"event": "x", "properties": {"a" 1}, "user_id": "u"})", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that one case's log cannot feed the next.
    TempDir d;
    d.Write("analytics.jsonl", std::string(c.line) + "\n");
    log::ScopedCapture cap;
    auto sessions = ParseOK(d.Path());
    auto skipped = cap.Handler().Find("skipping malformed aider analytics line");
    // A malformed line must leave exactly one log entry and no session, so there is nothing
    // further to compare.
    if (*c.key == '\0') {
      EXPECT_TRUE(sessions.empty());
      EXPECT_EQ(skipped.size(), 1u);
      continue;
    }
    EXPECT_TRUE(skipped.empty());
    ASSERT_EQ(sessions.size(), 1u);
    std::string key = c.key;
    // The timestamp case has no project, so its key ends in the separator:
    // "2025-03-01T10:00:00Z:". Such a key is hashed here once and again below, while the others
    // are hashed once.
    if (HasSuffix(key, ":")) key = aiderSessionID(key);  // no session id: timestamp and project
    EXPECT_EQ(sessions[0].ID, aiderSessionID(key));
    ASSERT_EQ(sessions[0].Messages.size(), 1u);
    EXPECT_EQ(!sessions[0].Messages[0].Timestamp.IsZero(), c.timed);
    EXPECT_EQ(!sessions[0].StartTime.IsZero(), c.timed);
  }
}

// One file among six qualifies. The others fail by depth, by name, by being empty, by having no
// marker line or by being a folder, and each of them would add a session if it were accepted.
TEST(AiderParser, ReadsChatHistoryFiles) {
  TempDir d;
  // Three folders below the root is still read; the copy one folder deeper is not.
  std::string p = d.Write("a/b/c/.aider.chat.history.md", kHistory);
  SetMtime(p, 1740830400);                                   // 2025-03-01T12:00:00Z
  d.Write("a/b/c/d/.aider.chat.history.md", kHistory);       // four folders deep
  d.Write("a/x.aider.chat.history.md", kHistory);            // not the exact name
  d.Write("e/.aider.chat.history.md", "");                   // empty
  d.Write("f/.aider.chat.history.md", "just text\n####\n");  // no marker line
  d.Mkdir("g/.aider.chat.history.md");                       // a folder
  log::ScopedCapture cap;
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  // A history has no id of its own, so the session's ID is derived from the file's full path.
  EXPECT_EQ(s.ID, aiderSessionID(p));
  EXPECT_EQ(s.Provider, "aider");
  EXPECT_EQ(s.Project, "c");
  EXPECT_EQ(s.Model, "gpt-4o");
  // Lines counted, not messages held: the model line, "add a test", the indented "and run it", the
  // Tokens line, "thanks" and "bye". The bare "####" and ">" carry no text and do not count, nor
  // does the header.
  EXPECT_EQ(s.MessageCount, 6);
  // With a single model in force the whole text becomes one message, so its length is the file's
  // size and its usage the session's.
  ASSERT_EQ(s.Messages.size(), 1u);
  EXPECT_EQ(s.Messages[0].Type, "assistant");
  EXPECT_EQ(s.Messages[0].Model, s.Model);
  EXPECT_EQ(s.Messages[0].ContentLen, static_cast<std::int64_t>(kHistory.size()));
  EXPECT_TRUE(s.Messages[0].Timestamp.IsZero());
  EXPECT_EQ(s.EndTime, T("2025-03-01T12:00:00Z"));
  // The header gives the start. The end is one minute per marker line later: 11:54 plus 6 minutes
  // is 12:00, which is also the file time set above.
  EXPECT_EQ(s.StartTime, T("2025-03-01T11:54:00Z"));
  EXPECT_EQ(s.Duration.Nanoseconds(), 6LL * 60 * 1000000000);
  EXPECT_EQ(s.Usage, (TokenUsage{2100, 300, 0, 0}));
  EXPECT_EQ(s.Messages[0].Usage, s.Usage);
  EXPECT_TRUE(s.ToolCalls.empty());
  auto done = cap.Handler().Find("parsed aider sessions from chat history");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Get("count"), "1");
}

// Each case leaves analytics.jsonl unusable; the chat history is read instead.
TEST(AiderParser, FallsBackToChatHistory) {
  // What stands at analytics.jsonl: nothing, a file with the case's text, or a folder of that
  // name, which cannot be read as a log.
  enum class Log { kNone, kFile, kFolder };
  struct Case {
    const char* name;
    Log kind;
    std::string analytics;
    // Whether a warning is expected. A log that was read but held no usable event falls back
    // quietly; one whose reading failed is reported.
    bool warned;
  };
  // The too-long case starts with a good event for "S". Its session must not appear in the result:
  // once the read fails, what was read before the failure is given up as well.
  const Case cases[] = {
      {"no analytics log", Log::kNone, "", false},
      {"empty analytics log", Log::kFile, "\n\n", false},
      {"all lines malformed", Log::kFile, "{\"event\":1}\n[]\n", false},
      {"line too long", Log::kFile,
       R"({"event":"x","session_id":"S"})"
       "\n" +
           std::string(kMaxAiderLine, 'x') + "\n",
       true},
      {"unreadable log", Log::kFolder, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.Write("proj/.aider.chat.history.md", kHistory);
    if (c.kind == Log::kFolder) d.Mkdir("analytics.jsonl");
    if (c.kind == Log::kFile) d.Write("analytics.jsonl", c.analytics);
    log::ScopedCapture cap;
    auto sessions = ParseOK(d.Path());
    ASSERT_EQ(sessions.size(), 1u);
    // The history lies under "proj", so this name shows that the session came from the history and
    // not from the log.
    EXPECT_EQ(sessions[0].Project, "proj");
    auto warnings = cap.Handler().Find("aider analytics parse error");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warnings[0].level, log::Level::kWarn);
      // A folder in the log's place fails at opening, a bad line while scanning.
      const std::string err = warnings[0].Get("error");
      EXPECT_TRUE(HasPrefix(err, c.kind == Log::kFolder ? "open " : "scanning aider analytics: ")) << err;
    }
  }
}

// The limit from its accepted side: kMaxAiderLine - 1 bytes are read, while the fallback cases
// show that kMaxAiderLine bytes are refused.
TEST(AiderParser, LongestAnalyticsLineIsRead) {
  TempDir d;
  std::string head = R"({"event":"x","session_id":"S","pad":")";
  // The padding is what is left after the head and the two closing characters, the quote and the
  // brace, so the whole line comes to kMaxAiderLine - 1. The assertion below guards this sum
  // against a changed head.
  std::string line = head + std::string(kMaxAiderLine - 1 - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(line.size(), kMaxAiderLine - 1);
  d.Write("analytics.jsonl", line + "\n");
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].ID, aiderSessionID("S"));
}

TEST(AiderParser, AbsentOrUnreadableData) {
  {
    SCOPED_TRACE("missing data folder");
    TempDir d;
    // A folder that does not exist is no error: the parse succeeds with no sessions.
    EXPECT_TRUE(ParseOK(d.Path() + "/nope").empty());
  }
  {
    SCOPED_TRACE("history file that cannot be read");
    TempDir d;
    // A link to a missing target is listed by name but cannot be opened, which makes an unreadable
    // file without relying on permissions.
    ASSERT_EQ(::symlink("/nonexistent", (d.Path() + "/.aider.chat.history.md").c_str()), 0);
    d.Write("ok/.aider.chat.history.md", kHistory);
    log::ScopedCapture cap;
    auto sessions = ParseOK(d.Path());
    // One unreadable history costs its own session and a warning that names it; the readable one
    // is still returned.
    EXPECT_EQ(sessions.size(), 1u);
    auto warnings = cap.Handler().Find("aider chat history parse error");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].Get("file"), d.Path() + "/.aider.chat.history.md");
  }
}

// Both sources hold usable data, so a cancelled log read that was mistaken for a broken log would
// fall back to the history and succeed. The call has to fail with the cancellation instead.
TEST(AiderParser, CancelledContextFails) {
  TempDir d;
  d.Write("analytics.jsonl", R"({"event":"x","session_id":"S"})"
                             "\n");
  d.Write("p/.aider.chat.history.md", kHistory);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the parse begins, so the outcome does not depend on timing.
  cancel();
  log::ScopedCapture cap;
  auto r = NewAiderParser(d.Path())->ParseAll(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorKind::kCancelled));
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_TRUE(cap.Handler().Find("aider analytics parse error").empty()) << "a cancelled read is no failure of the log";
}

// The chat history's "> Tokens:" lines, one per reply, summed; figures with
// k and M, cache hits and writes taken out of "sent".
TEST(AiderParser, ChatHistoryTokenLines) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::string lines;
    // In the order fresh input, output, cache read, cache write. The cache case shows it: 8800
    // sent less 7200 written and 1500 hit leaves 100, giving {100, 283, 1500, 7200}.
    TokenUsage want;
  };
  // A line counts whole or not at all: "5 sent, 2 spent" adds no 5, and "-5 sent, 3 received" adds
  // no 3. A comma joins digits as a thousands separator or else ends an item: "12,034 sent" is
  // 12034, while "9, 762 sent" spoils its line.
  const Case cases[] = {
      {"plain and k figures",
       "> Tokens: 2.4k sent, 104 received. Cost: $0.00042 message, $0.0050 session.\n"
       "> Tokens: 12k sent, 1.1k received. Cost: $0.01 message, $0.02 session.\n",
       {14400, 1204, 0, 0}},
      {"cache write and hit",
       "> Tokens: 8.8k sent, 7.2k cache write, 1.5k cache hit, 283 received. Cost: $0.03 message.\n",
       {100, 283, 1500, 7200}},
      {"M figures", "> Tokens: 1.2M sent, 2M received.\n", {1200000, 2000000, 0, 0}},
      {"hits beyond sent leave no negative input", "> Tokens: 10 sent, 50 cache hit, 1 received.\n", {0, 1, 50, 0}},
      {"figures beyond the limit saturate",
       "> Tokens: 99999999999999999999M sent, 9223372036854775807 received.\n"
       "> Tokens: 9223372036854775807 sent, 9223372036854775807 received.\n",
       {kMax, kMax, 0, 0}},
      {"unreadable lines are passed over",
       "> Tokens: -5 sent, 3 received.\n> Tokens: lots sent.\n> Tokens: 5 sent, 2 spent.\n"
       "#### Tokens: 5 sent\n> Tokens: 7 sent, 1 received.\n",
       {7, 1, 0, 0}},
      // aider 0.50-0.52 groups thousands.
      {"thousands separators",
       "> Tokens: 9,762 sent, 1,073 received. Cost: $0.05 message, $0.13 session.\n"
       "> Tokens: 1,204,517 sent, 12 received.\n",
       {1214279, 1085, 0, 0}},
      {"separators beside k figures and cache counts",
       "> Tokens: 12,034 sent, 2,581 cache write, 1,024 cache hit, 1.1k received.\n",
       {8429, 1100, 1024, 2581}},
      {"a comma not between digits still ends an item",
       "> Tokens: 9,,762 sent, 1 received.\n> Tokens: 1,000, sent.\n> Tokens: 9, 762 sent.\n"
       "> Tokens: 7 sent, 1 received.\n",
       {7, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // The header has no time and so starts no new chat, and the "#### hi" line ensures a session
    // even when no Tokens line is readable.
    d.Write("p/.aider.chat.history.md", "# aider chat started\n#### hi\n" + c.lines);
    auto sessions = ParseOK(d.Path());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].Usage, c.want);
  }
}

// A chat history as aider 0.51 writes it (testdata/aider), recounted from
// the figures its "Tokens:" lines print.
TEST(AiderParser, ChatHistoryOfVersion051) {
  TempDir d;
  testing::CopyTree(std::string(PELLOMAR_SOURCE_DIR) + "/src/parser/testdata/aider", d.Path() + "/p");
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_EQ(s.Model, "claude-3-5-sonnet-20240620");
  // Per reply: sent, cache write, cache hit, received.
  const std::int64_t replies[][4] = {
      {9762, 0, 0, 1073}, {12034, 2581, 1024, 412}, {8700, 0, 0, 96}, {1204517, 0, 0, 1200}};
  TokenUsage want;
  // Reorders the printed figures into a TokenUsage, with cache writes and hits taken out of what
  // was sent. The second reply gives 12034 - 2581 - 1024 = 8429 fresh input.
  for (const auto& r : replies) want += TokenUsage{r[0] - r[1] - r[2], r[3], r[2], r[1]};
  EXPECT_EQ(s.Usage, want);
  // The sum written out, so that a slip in the loop above cannot pass unnoticed: 9762 + 8429 +
  // 8700 + 1204517 = 1231408.
  EXPECT_EQ(want, (TokenUsage{1231408, 2781, 1024, 2581}));
  // One model was in force throughout: its part holds every reply.
  TokenUsage atModel;
  for (const Message& m : s.Messages) {
    if (m.Model == "claude-3-5-sonnet-20240620") atModel += m.Usage;
  }
  EXPECT_EQ(atModel, want);
}

// The first line that names a model wins, and weak model lines are passed over. The name is cut at
// a comma or at a "with ... edit format" ending; "with" alone does not cut it. The forms differ at
// a line end: after "Model:" white space may run into the next line, while "Main model:" and
// "Models:" must be answered within their own line.
TEST(AiderParser, ChatModelPattern) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"> Model: gpt-4o\n", "gpt-4o"},
      {"intro\n>Model:o3-mini", "o3-mini"},
      {">   Model:   claude 3.7  \r\n", "claude 3.7"},
      {" > Model: indented\n", ""},  // must start the line
      {"> model: lower\n", ""},
      {"> Model:\n> Model: second\n", "> Model: second"},  // white space runs over the line end
      {"> Model:   \n", ""},
      {"no model here", ""},
      {"> Model: openrouter/openai/gpt-4o-mini with diff edit format\n", "openrouter/openai/gpt-4o-mini"},
      {"> Model: claude-3-5-sonnet-20241022 with diff edit format, prompt cache, infinite output\n",
       "claude-3-5-sonnet-20241022"},
      {"> Model: gpt-4o with editor-diff edit format, weak model gpt-4o-mini\n", "gpt-4o"},
      {"> Model: o3-mini, weak model gpt-4o-mini\n", "o3-mini"},
      {"> Model: my model with spaces\n", "my model with spaces"},  // no edit format: kept
      // aider 0.84 on.
      {"> Main model: gpt-4o with diff edit format\n> Weak model: gpt-4o-mini\n", "gpt-4o"},
      {"> Aider v0.86.1\n> Weak model: gpt-4o-mini\n> Main model: gpt-4.1 with diff edit format\n", "gpt-4.1"},
      {">Main model:  anthropic/claude-sonnet-4 with architect edit format, 8k think tokens\r\n",
       "anthropic/claude-sonnet-4"},
      {"> Main model: gpt-4o with whole edit format, prompt cache, infinite output\n", "gpt-4o"},
      {"> Main model: o3-mini\n", "o3-mini"},
      {"> Main model: o3-mini, prompt cache\n", "o3-mini"},
      {"> Main model:   \n> Model: older\n", "older"},
      {"> Main model:\ngpt-4o\n", ""},  // read within its line
      {" > Main model: indented\n", ""},
      {"> Weak model: gpt-4o-mini\n", ""},
      {"> Main model: gpt-4o\n> Model: o3\n", "gpt-4o"},  // the first line that names one
      // aider 0.50.
      {"> Models: claude-3-5-sonnet-20240620 with \u267e\ufe0f diff edit format, weak model claude-3-haiku-20240307\n",
       "claude-3-5-sonnet-20240620"},
      {">Models: gpt-4o with diff edit format\n", "gpt-4o"},
      {"> Models: gpt-4o, weak model gpt-4o-mini\n", "gpt-4o"},
      {"> Models:\ngpt-4o\n", ""},  // read within its line
      {" > Models: indented\n", ""},
      {"> Models: gpt-4o with diff edit format\n> Model: deepseek/deepseek-coder\n", "gpt-4o"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(aiderChatModel(text), want) << text;
}

// A history that aider 0.50 began ("> Models: ...") and a later version
// went on ("> Model: ..."), after a chat that names no model
// (testdata/aider-models): each chat is recounted at the model its own line
// names, and the first at none.
TEST(AiderParser, ChatHistoryOfVersion050ModelsLines) {
  TempDir d;
  testing::CopyTree(std::string(PELLOMAR_SOURCE_DIR) + "/src/parser/testdata/aider-models", d.Path() + "/p");
  auto sessions = ParseOK(d.Path());
  // Sessions are compared with the wanted list by position, so the count has to match before the
  // loop indexes it.
  ASSERT_EQ(sessions.size(), 4u);
  const std::pair<std::string_view, TokenUsage> want[] = {
      {"", {1500, 20, 0, 0}},
      {"claude-3-5-sonnet-20240620", {9762 + 12034, 1073 + 412, 0, 0}},
      {"claude-3-5-sonnet-20240620", {20118, 2530, 0, 0}},
      {"deepseek/deepseek-coder", {14000 + 8500, 1200 + 640, 0, 0}},
  };
  std::map<std::string, TokenUsage, std::less<>> byModel;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const Session& s = sessions[i];
    EXPECT_EQ(s.Model, want[i].first) << i;
    EXPECT_EQ(s.Usage, want[i].second) << i;
    for (const Message& m : s.Messages) byModel[m.Model.str()] += m.Usage;
  }
  // Checked before the lookups below, because operator[] on a map inserts a missing key and would
  // change the size. Four chats give three keys, as two of them name the same model.
  EXPECT_EQ(byModel.size(), 3u);
  EXPECT_EQ(byModel[""], (TokenUsage{1500, 20, 0, 0}));
  // Both chats at this model together: 9762 + 12034 + 20118 = 41914 input and 1073 + 412 + 2530 =
  // 4015 output.
  EXPECT_EQ(byModel["claude-3-5-sonnet-20240620"], (TokenUsage{41914, 4015, 0, 0}));
  EXPECT_EQ(byModel["deepseek/deepseek-coder"], (TokenUsage{22500, 1840, 0, 0}));
}

// aider 0.84 on names the model "Main model:"; a /model command names the
// next one. Each reply's tokens count at the model in force at its line.
TEST(AiderParser, ChatHistoryTokensAtTheModelInForce) {
  TempDir d;
  const std::string text =
      "# aider chat started at 2026-05-02 13:55:39\n"
      "> Aider v0.86.1\n"
      "> Main model: gpt-4o with diff edit format\n"
      "> Weak model: gpt-4o-mini\n"
      "#### one\n"
      "> Tokens: 1.0k sent, 100 received. Cost: $0.0035 message, $0.0035 session.\n"
      "> /model gpt-4.1\n"
      "> Main model: gpt-4.1 with diff edit format\n"
      "> Weak model: gpt-4o-mini\n"
      "#### two\n"
      "> Tokens: 2.0k sent, 200 received.\n"
      "> Tokens: 3.0k sent, 300 received.\n"
      "> Main model: gpt-4o with diff edit format\n"
      "> Tokens: 4.0k sent, 400 received.\n";
  d.Write("p/.aider.chat.history.md", text);
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  // The session goes by the first model named, although more tokens were spent at gpt-4.1.
  EXPECT_EQ(s.Model, "gpt-4o");
  EXPECT_EQ(s.Usage, (TokenUsage{10000, 1000, 0, 0}));
  // One message per stretch of text with one model in force. The two gpt-4.1 replies are summed,
  // 2000 + 3000 = 5000, but the return to gpt-4o opens a third message and is not added to the
  // first.
  ASSERT_EQ(s.Messages.size(), 3u);
  const std::pair<std::string_view, TokenUsage> want[] = {
      {"gpt-4o", {1000, 100, 0, 0}}, {"gpt-4.1", {5000, 500, 0, 0}}, {"gpt-4o", {4000, 400, 0, 0}}};
  std::int64_t length = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.Messages[i].Model, want[i].first) << i;
    EXPECT_EQ(s.Messages[i].Usage, want[i].second) << i;
    EXPECT_EQ(s.Messages[i].Type, "assistant");
    length += s.Messages[i].ContentLen;
  }
  // The parts of the text are the text.
  EXPECT_EQ(length, static_cast<std::int64_t>(text.size()));
  // Each line that starts with ">" or "####" here has text and counts, 13 in all; the header does
  // not. The number is independent of the three messages held.
  EXPECT_EQ(s.MessageCount, 13);
}

// Each "# aider chat started at" header starts a session at its time; the
// "Tokens:" lines up to the next header are its usage.
TEST(AiderParser, ChatHistoryHeadersStartSessions) {
  // What one session must look like, listed in the order the chats stand in the file.
  struct Want {
    int chat;  // 1: the file's own id; else that chat's
    const char* start;
    // Marker lines of this chat. They are its message count and also its length in minutes.
    int markers;
    std::int64_t input;
    const char* model;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<Want> want;
  };
  // Chats are numbered by header, not by session returned: when the first chat has no marker
  // lines, the second still gets the ID of chat 2. Text before the first header joins that
  // header's chat, so its lines and tokens count there and it starts at the header's time.
  const Case cases[] = {
      {"two headers",
       "\n# aider chat started at 2026-03-02 13:55:39\n\n"
       "> Main model: gpt-4o with diff edit format\n"
       "#### a\n"
       "> Tokens: 1k sent, 10 received.\n\n"
       "# aider chat started at 2026-05-02 09:00:00\n"
       "#### b\n"
       "#### c\n"
       "> Tokens: 2k sent, 20 received.\n",
       {{1, "2026-03-02T13:55:39Z", 3, 1000, "gpt-4o"}, {2, "2026-05-02T09:00:00Z", 3, 2000, "gpt-4o"}}},
      {"a chat without marker lines gives no session",
       "# aider chat started at 2026-03-02 13:55:39\nplain\n"
       "# aider chat started at 2026-03-03 10:00:00\n#### x\n",
       {{2, "2026-03-03T10:00:00Z", 1, 0, ""}}},
      {"text before the first header is its chat's",
       "#### early\n> Tokens: 5 sent, 1 received.\n# aider chat started at 2026-03-02 13:55:39\n#### a\n",
       {{1, "2026-03-02T13:55:39Z", 3, 5, ""}}},
      {"header with spaces around",
       "  # aider chat started at   2026-03-02 13:55:39  \r\n#### a\n",
       {{1, "2026-03-02T13:55:39Z", 1, 0, ""}}},
      // Times that do not read: no header, so the file's time dates the chat.
      {"no time", "# aider chat started\n#### a\n", {{1, "2025-03-01T11:59:00Z", 1, 0, ""}}},
      {"no such day", "# aider chat started at 2026-02-30 10:00:00\n#### a\n", {{1, "2025-03-01T11:59:00Z", 1, 0, ""}}},
      {"a zone",
       "# aider chat started at 2026-03-02 13:55:39+02:00\n#### a\n",
       {{1, "2025-03-01T11:59:00Z", 1, 0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = d.Write("p/.aider.chat.history.md", c.text);
    // Dates the chats whose header has no readable time. The file's time is then the end, and the
    // start lies one minute per marker line earlier: 12:00 less 1 minute is 11:59.
    SetMtime(path, 1740830400);  // 2025-03-01T12:00:00Z
    auto sessions = ParseOK(d.Path());
    ASSERT_EQ(sessions.size(), c.want.size());
    std::int64_t length = 0;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const Session& s = sessions[i];
      const Want& w = c.want[i];
      // The first chat's ID comes from the bare path, the same as for a file with a single chat; a
      // later one adds its number, as in path + "#2".
      EXPECT_EQ(s.ID, aiderSessionID(w.chat == 1 ? path : path + "#" + std::to_string(w.chat))) << i;
      EXPECT_EQ(s.Project, "p");
      EXPECT_EQ(s.StartTime, T(w.start)) << i;
      EXPECT_EQ(s.EndTime, T(w.start).Add(Duration(w.markers * kMinute.Nanoseconds()))) << i;
      EXPECT_EQ(s.Duration.Nanoseconds(), w.markers * kMinute.Nanoseconds()) << i;
      EXPECT_EQ(s.MessageCount, w.markers) << i;
      EXPECT_EQ(s.Usage.InputTokens, w.input) << i;
      EXPECT_EQ(s.Model, w.model) << i;
      for (const Message& m : s.Messages) length += m.ContentLen;
    }
    // Limited to a case where both chats give a session. The text of a chat without marker lines
    // appears in no message, so there the lengths would fall short of the file. Here they must add
    // up to it, including the blank line before the first header.
    if (std::string_view(c.name) == "two headers") {
      EXPECT_EQ(length, static_cast<std::int64_t>(c.text.size()));
    }
  }
}

}  // namespace
}  // namespace pellomar::parser
