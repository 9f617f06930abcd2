/*
 * Writes small task and session folders into a temporary directory, runs ClineParser over them and
 * compares the sessions it returns, and in some tests the log lines as well. Most editor-side
 * tests build entries with E, join them with Array, write the result below kTasks and read it back
 * through ParseOK. The command-line tests instead start from a fixture copied by CommandLineHome,
 * or write a record and a messages file by hand. Log captures and file watches have to be set up
 * before the parse, since they see only what happens after them.
 */
#include "parser/cline.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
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

// Path of one extension's task folders, relative to an editor's application folder. A test that
// passes its temporary directory as that editor folder has its files found here, because findItems
// joins the same parts. The extension name has to be one of kClineExtensionIDs, or nothing written
// here is read.
constexpr std::string_view kTasks = "User/globalStorage/saoudrizwan.claude-dev/tasks";

// Escapes only the quote and the backslash, so {"a":1} becomes "{\"a\":1}". A raw line break would
// come out as invalid JSON. Bytes that are not UTF-8 also pass unchanged, which the "invalid UTF-8
// in a text" case relies on.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One say/ask entry; `text` is written as a JSON string.
std::string E(std::int64_t ts, std::string_view type, std::string_view kind, std::string_view text,
              std::string_view extra = "") {
  std::string out = sprintf(R"({"ts":%d,"type":"%s",)", ts, type);
  // The kind goes under "ask" for an ask entry and under "say" for every other type, matching the
  // key the reader checks for each.
  out += std::string(type == "ask" ? "\"ask\":" : "\"say\":") + Quote(kind);
  // An empty text leaves the key out altogether, so such an entry shows the reader an absent text
  // rather than "".
  if (!text.empty()) out += ",\"text\":" + Quote(text);
  // Extra members are raw JSON and are not quoted, for example "modelInfo":{...}; the caller must
  // pass them well formed and without a leading comma.
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

std::string Array(const std::vector<std::string>& entries) { return "[" + Join(entries, ",") + "]"; }

// A failed parse is recorded by EXPECT_OK and then returned as an empty vector, so the test goes
// on. Callers therefore assert the size before they index into the result.
std::vector<Session> ParseOK(const std::string& dir, const Context& ctx = Context::Background()) {
  auto r = NewClineParser(dir)->ParseAll(ctx);
  EXPECT_OK(r);
  return r ? std::move(*r) : std::vector<Session>{};
}

// Sets an environment variable for the length of a scope and puts the earlier state back
// afterwards, even when an ASSERT leaves the test early.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // No stored value means the variable was not set before; it is then removed rather than left
    // behind as an empty one.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// With no ui_messages.json in the folder, the reader falls back on the history file, which here
// holds say/ask entries. They are out of time order on purpose: messages keep the order of the
// file, while the start and end come from the smallest and largest ts.
TEST(ClineParser, ReadsSayAskEntries) {
  TempDir d;
  // One byte over the title limit of 80, the shortest text that gets cut: 77 bytes stay and "..."
  // fills up the 80.
  const std::string title81(81, 't');
  d.Write(std::string(kTasks) + "/task-1/api_conversation_history.json",
          Array({E(5000, "say", "api_req_started", R"({"model":"model-a","cost":0.1})"),
                 E(3000, "say", "text", ""),  // empty text: not the title
                 E(4000, "say", "text", title81), E(0, "ask", "followup", "ok?"),
                 E(9000, "say", "api_req_started", R"({"model":"model-b"})"),
                 E(8000, "say", "tool", R"({"tool":"readFile"})"),
                 E(7000, "say", "api_req_finished",
                   R"({"tokensIn":100,"tokensOut":50,"cacheReadTokens":10,"cacheWriteTokens":5,"cost":0.02})"),
                 R"({"ts":6000,"type":"other","text":"not a message"})"}));
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_EQ(s.ID, "cl-5fa721e793f16083");
  EXPECT_EQ(s.Provider, "cline");
  // The last start entry that names a model decides, by position in the file and not by ts.
  EXPECT_EQ(s.Model, "model-b");
  EXPECT_EQ(s.Project, std::string(77, 't') + "...");
  // The counts come from the finish entry; the two start entries carry none.
  EXPECT_EQ(s.Usage.InputTokens, 100);
  EXPECT_EQ(s.Usage.OutputTokens, 50);
  EXPECT_EQ(s.Usage.CacheReadInputTokens, 10);
  EXPECT_EQ(s.Usage.CacheCreationInputTokens, 5);
  EXPECT_EQ(s.ToolCalls.at("tool"), 1);
  // Eight entries give seven messages: the one of type "other" is neither say nor ask and has no
  // role. Its ts would still count towards the span, but 6000 lies inside it.
  ASSERT_EQ(s.Messages.size(), 7u);
  EXPECT_EQ(s.MessageCount, 7);
  EXPECT_EQ(s.Messages[0].Type, "say");
  // The request's text is decoded before its message is made, so the entry that names model-a
  // already carries it.
  EXPECT_EQ(s.Messages[0].Model, "model-a");
  EXPECT_EQ(s.Messages[2].Model, "model-a");
  // The full length of the text, although the title made from the same text was cut.
  EXPECT_EQ(s.Messages[2].ContentLen, 81);
  EXPECT_EQ(s.Messages[3].Type, "ask");
  EXPECT_EQ(s.Messages[3].Timestamp, Instant::FromUnix(0, 0, 0));  // ts 0 is still a time
  // Checked apart from the instant itself: the timestamp also has to carry the local offset that
  // applied at that moment.
  EXPECT_EQ(s.Messages[3].Timestamp.Offset(), LocalOffsetAt(0));
  // From the second start entry on, messages carry the new model; the ones before it keep model-a.
  EXPECT_EQ(s.Messages[4].Model, "model-b");
  // The finish entry's tokens go into the session's usage only, and its own message shows none.
  EXPECT_TRUE(s.Messages[6].Usage->IsZero());
  // Smallest and largest positive ts, whatever their order.
  EXPECT_EQ(s.StartTime, Instant::FromUnix(3, 0, 0));
  // The largest ts is 9000 ms. The entry with ts 0 takes no part in the span, otherwise the start
  // would be 0 and not 3 s.
  EXPECT_EQ(s.EndTime, Instant::FromUnix(9, 0, 0));
  EXPECT_EQ(s.Duration.Nanoseconds(), 6LL * 1000000000);
}

// What the extensions write today: ui_messages.json, tokens on the request's
// start entry under the names cacheReads/cacheWrites, the model in modelInfo.
TEST(ClineParser, ReadsUiMessagesOfCurrentVersions) {
  TempDir d;
  std::string task = std::string(kTasks) + "/1730000000000/";
  // This file is present but must be passed over, since ui_messages.json comes first; its entry
  // has a role and would add a "user" message.
  d.Write(task + "api_conversation_history.json",
          R"([{"role":"user","content":[{"type":"text","text":"<task>fix</task>"}],"ts":1730000000000}])");
  d.Write(task + "task_metadata.json", R"({"files_in_context":[]})");
  const std::string info =
      R"("modelInfo":{"providerId":"anthropic","modelId":"claude-sonnet-4-20250514","mode":"act"})";
  d.Write(task + "ui_messages.json",
          Array({E(1730000000000, "say", "text", "Fix the login bug", info),
                 E(1730000001000, "say", "api_req_started",
                   R"({"request":"<task>\nFix the login bug\n</task>","tokensIn":1200,"tokensOut":300,)"
                   R"("cacheWrites":900,"cacheReads":0,"cost":0.0123})",
                   info),
                 E(1730000002000, "ask", "tool", R"({"tool":"editedExistingFile","path":"a.ts"})", info),
                 E(1730000003000, "say", "api_req_started",
                   R"({"request":"...","tokensIn":20,"tokensOut":80,"cacheWrites":30,"cacheReads":900,"cost":0.004})",
                   info),
                 E(1730000004000, "say", "completion_result", "Done", info)}));
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  EXPECT_EQ(s.ID, "cl-2041b2a779c9b7d4");
  EXPECT_EQ(s.Project, "Fix the login bug");
  // No request text here names a model, so the session takes it from the last entry's modelInfo.
  EXPECT_EQ(s.Model, "claude-sonnet-4-20250514");
  // Sums over the two start entries, which count because there is no finish entry: 1200 + 20 here,
  // then 300 + 80, 900 + 30 and 0 + 900.
  EXPECT_EQ(s.Usage.InputTokens, 1220);
  EXPECT_EQ(s.Usage.OutputTokens, 380);
  EXPECT_EQ(s.Usage.CacheCreationInputTokens, 930);
  EXPECT_EQ(s.Usage.CacheReadInputTokens, 900);
  ASSERT_EQ(s.MessageCount, 5);
  // The tool use is an "ask" entry here and a "say" entry in the test before; both are counted
  // under the same key.
  EXPECT_EQ(s.ToolCalls, (ToolCounts{{"tool", 1}}));  // asked for approval
  EXPECT_EQ(s.Messages[0].Model, "claude-sonnet-4-20250514");
  EXPECT_EQ(s.StartTime, Instant::FromUnixMilliLocal(1730000000000));
  EXPECT_EQ(s.EndTime, Instant::FromUnixMilliLocal(1730000004000));
}

// Tasks without ui_messages.json: the conversation history alone, one
// message per request or response, tokens from its metrics.
TEST(ClineParser, ReadsConversationHistoryAlone) {
  TempDir d;
  d.Write(std::string(kTasks) + "/1740000000000/api_conversation_history.json",
          R"([{"role":"user","content":[{"type":"text","text":"fix it"},{"type":"image","source":{}}],)"
          R"("ts":1740000000000},)"
          R"({"role":"assistant","content":[{"type":"text","text":"done"},{"type":"tool_use","name":"x"}],)"
          R"("ts":1740000005000,"modelInfo":{"modelId":"claude-opus-4-5","providerId":"anthropic"},)"
          R"("metrics":{"tokens":{"prompt":1200,"completion":300,"cached":800},"cost":0.01}},)"
          R"({"role":"assistant","content":"plain","ts":1740000009000,)"
          R"("metrics":{"tokens":{"prompt":10,"completion":5}}}])");
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  const Session& s = sessions[0];
  ASSERT_EQ(s.MessageCount, 3);
  EXPECT_EQ(s.Messages[0].Type, "user");
  // Only text blocks are measured: "fix it" has 6 bytes and the image block adds nothing.
  EXPECT_EQ(s.Messages[0].ContentLen, 6);
  EXPECT_EQ(s.Messages[0].Timestamp, Instant::FromUnixMilliLocal(1740000000000));
  EXPECT_EQ(s.Messages[1].Type, "assistant");
  EXPECT_EQ(s.Messages[1].Model, "claude-opus-4-5");
  // The 4 bytes of "done"; the tool_use block is not a text block.
  EXPECT_EQ(s.Messages[1].ContentLen, 4);
  // The metrics have no count for cache writes, so the last number stays 0.
  EXPECT_EQ(s.Messages[1].Usage, (TokenUsage{1200, 300, 800, 0}));
  // A content that is a plain string counts by its own length, here the 5 bytes of "plain".
  EXPECT_EQ(s.Messages[2].ContentLen, 5);
  // 1200 + 10 prompt and 300 + 5 completion tokens. The second answer has no "cached" member,
  // which counts as 0 and does not make its usage unreadable.
  EXPECT_EQ(s.Usage, (TokenUsage{1210, 305, 800, 0}));
  // The last answer has no modelInfo, and the model seen before it is kept.
  EXPECT_EQ(s.Model, "claude-opus-4-5");
  EXPECT_EQ(s.StartTime, Instant::FromUnixMilliLocal(1740000000000));
  EXPECT_EQ(s.EndTime, Instant::FromUnixMilliLocal(1740000009000));
}

// Counts from crafted files: sums stop at the 64-bit limit, and a negative
// count is as unreadable as a fraction (that usage is passed over).
TEST(ClineParser, TokenCountsSaturateAndNegativesAreInvalid) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto req = [](std::string_view counts) { return E(1, "say", "api_req_started", "{" + std::string(counts) + "}"); };
  // A history entry has a role and no type, so its tokens are added to the conversation sum and
  // not to the request sums.
  auto metrics = [](std::string_view tokens) {
    return R"({"role":"assistant","ts":1,"metrics":{"tokens":{)" + std::string(tokens) + "}}}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    TokenUsage want;
  };
  // One bad count discards the whole usage it belongs to. In "negative request count" the 5 output
  // tokens go together with the -1, leaving 2 from the second request. In "negative cached count"
  // both the 3 and the 4 are dropped, leaving the 1.
  const Case cases[] = {
      {"request counts at the limit twice",
       {req(R"("tokensIn":9223372036854775807)"), req(R"("tokensIn":9223372036854775807,"tokensOut":1)")},
       {kMax, 1, 0, 0}},
      {"history counts at the limit twice",
       {metrics(R"("prompt":9223372036854775807,"cached":9223372036854775807)"),
        metrics(R"("prompt":9223372036854775807,"cached":9223372036854775807)")},
       {kMax, 0, kMax, 0}},
      {"negative request count", {req(R"("tokensIn":-1,"tokensOut":5)"), req(R"("tokensIn":2)")}, {2, 0, 0, 0}},
      {"negative cached count",
       {req(R"("tokensIn":3,"cacheReads":-5)"), metrics(R"("prompt":4,"cached":-1)"), metrics(R"("prompt":1)")},
       {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.Write(std::string(kTasks) + "/t/ui_messages.json", Array(c.entries));
    auto sessions = ParseOK(d.Path());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].Usage, c.want);
    // An entry whose counts do not read still gives its message; only its tokens are lost.
    EXPECT_EQ(sessions[0].MessageCount, static_cast<std::int64_t>(c.entries.size()));
  }
}

// The 1000 tokens of the start entry are left out because a readable finish entry exists. The last
// finish entry, whose text is not JSON, adds nothing and does not fail the task.
TEST(ClineParser, FinishEntriesAloneCountWhenPresent) {
  TempDir d;
  d.Write(std::string(kTasks) + "/t/ui_messages.json",
          Array({E(1, "say", "api_req_started", R"({"tokensIn":1000,"tokensOut":1000})"),
                 E(2, "say", "api_req_finished", R"({"tokensIn":10,"tokensOut":2,"cacheReads":3,"cacheWrites":4})"),
                 E(3, "say", "api_req_finished", "not json")}));
  auto sessions = ParseOK(d.Path());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Usage.InputTokens, 10);
  EXPECT_EQ(sessions[0].Usage.OutputTokens, 2);
  EXPECT_EQ(sessions[0].Usage.CacheReadInputTokens, 3);
  EXPECT_EQ(sessions[0].Usage.CacheCreationInputTokens, 4);
  // No entry names a model, neither in a request text nor in a modelInfo, so the default applies.
  EXPECT_EQ(sessions[0].Model, "claude-sonnet-4-5");
}

// Each case is the content of one task's history file (nullopt: a folder in
// its place).
TEST(ClineParser, BadTaskFileTable) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    // Zero differs from -1: a file with entries but no messages still gives a session, while an
    // empty array gives none.
    int messages;        // -1: no session
    const char* logged;  // prefix of the logged error, "" for none
    std::int64_t input = 0;
  };
  const std::string ok = E(1, "say", "api_req_started", R"({"tokensIn":7})");
  // Two kinds of damage are told apart. A wrong type in an entry's own fields, or JSON that is
  // broken outside a text, drops the whole task, even after good entries as in "truncated file". A
  // bad request text or a modelInfo of another shape is passed over, so the 7 tokens of the good
  // entry beside it still count.
  const Case cases[] = {
      {"empty array", "[]", -1, ""},
      {"entries with none of the keys", R"([{},{"kind":"user"},null])", 0, ""},
      {"empty file", "", -1, "parsing cline history: "},
      {"not an array", R"({"ts":1})", -1, "parsing cline history: "},
      {"array of numbers", "[1,2]", -1, "parsing cline history: "},
      {"ts as text", R"([{"ts":"1","type":"say"}])", -1, "parsing cline history: "},
      {"ts as a fraction", R"([{"ts":1.5,"type":"say"}])", -1, "parsing cline history: "},
      {"partial as text", R"([{"type":"say","partial":"no"}])", -1, "parsing cline history: "},
      {"truncated file", "[" + ok + "," + ok.substr(0, 20), -1, "parsing cline history: "},
      {"trailing data", "[" + ok + "] []", -1, "parsing cline history: "},
      {"good", "[" + ok + "]", 1, "", 7},
      {"byte-order mark", "\xEF\xBB\xBF[" + ok + "]", 1, "", 7},
      {"request text not JSON", "[" + E(1, "say", "api_req_started", "{oops") + "," + ok + "]", 2, "", 7},
      {"request tokens as text", "[" + E(1, "say", "api_req_started", R"({"tokensIn":"7"})") + "]", 1, "", 0},
      {"model info of another shape", "[" + E(1, "say", "text", "t", R"("modelInfo":"x")") + "," + ok + "]", 2, "", 7},
      {"invalid UTF-8 in a text", "[" + E(1, "say", "text", "bad \xff byte") + "," + ok + "]", 2, "", 7},
      {"folder in place of the file", std::nullopt, -1, "reading cline history: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string file = std::string(kTasks) + "/task/ui_messages.json";
    if (c.content) {
      d.Write(file, *c.content);
    } else {
      // A folder under the file's name exists, so the reader does not take it for missing, and the
      // failure comes from reading it.
      d.Mkdir(file);
    }
    // Made anew for each case and before the parse, so only this case's log lines are counted.
    log::ScopedCapture cap;
    auto sessions = ParseOK(d.Path());
    if (c.messages < 0) {
      EXPECT_TRUE(sessions.empty());
    } else {
      ASSERT_EQ(sessions.size(), 1u);
      EXPECT_EQ(sessions[0].MessageCount, c.messages);
      EXPECT_EQ(sessions[0].Usage.InputTokens, c.input);
    }
    auto errors = cap.Handler().Find("cline task parse error");
    if (*c.logged == '\0') {
      EXPECT_TRUE(errors.empty());
    } else {
      // Exactly one line per bad task; ParseOK has already checked that the bad task did not fail
      // the reading as a whole.
      ASSERT_EQ(errors.size(), 1u);
      // A file that cannot be read is a warning, one that does not parse is not.
      EXPECT_EQ(errors[0].level, HasPrefix(c.logged, "reading") ? log::Level::kWarn : log::Level::kDebug);
      EXPECT_EQ(errors[0].Get("dir"), d.Path() + "/" + std::string(kTasks) + "/task");
      EXPECT_TRUE(HasPrefix(errors[0].Get("error"), c.logged)) << errors[0].Get("error");
    }
  }
}

// The folders of one extension come back sorted by name, a before b although b was written first,
// and the extensions follow in the order of kClineExtensionIDs. A plain file in "tasks" and the
// folder of an extension that is not listed are both left out.
TEST(ClineParser, FindsTaskFoldersOfAllExtensions) {
  TempDir d;
  const std::string entry = Array({E(1, "say", "text", "hello")});
  d.Write("Code/User/globalStorage/saoudrizwan.claude-dev/tasks/b/api_conversation_history.json", entry);
  d.Write("Code/User/globalStorage/saoudrizwan.claude-dev/tasks/a/ui_messages.json", entry);
  d.Mkdir("Code/User/globalStorage/saoudrizwan.claude-dev/tasks/c");  // no history file
  d.Write("Code/User/globalStorage/saoudrizwan.claude-dev/tasks/file.json", entry);
  d.Write("Code/User/globalStorage/rooveterinaryinc.roo-cline/tasks/a/ui_messages.json", entry);
  d.Write("Code/User/globalStorage/rooveterinaryinc.roo-code/tasks/z/ui_messages.json", entry);
  d.Write("Code/User/globalStorage/other.extension/tasks/q/ui_messages.json", entry);
  log::ScopedCapture cap;
  auto sessions = ParseOK(d.Path() + "/Code");
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_EQ(sessions[0].ID, clineSessionID("a"));
  EXPECT_EQ(sessions[1].ID, clineSessionID("b"));
  // The ID is made from the folder name alone, so equal names under two extensions give equal IDs,
  // and neither session is dropped.
  EXPECT_EQ(sessions[2].ID, clineSessionID("a"));  // the same task name twice
  EXPECT_EQ(sessions[3].ID, clineSessionID("z"));
  auto found = cap.Handler().Find("found cline task directories");
  ASSERT_EQ(found.size(), 1u);
  // Folders are counted before they are read: a, b and c, then a, then z. Folder c has no history
  // file, which makes the later count 4.
  EXPECT_EQ(found[0].Get("count"), "5");
  auto parsed = cap.Handler().Find("parsed cline sessions");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].Get("count"), "4");
}

TEST(ClineParser, ReadsOnlyTheFolderItIsGiven) {
  TempDir d;
  const std::string entry = Array({E(1, "say", "text", "hello")});
  d.Write("Code/User/globalStorage/saoudrizwan.claude-dev/tasks/one/ui_messages.json", entry);
  d.Write("Cursor/User/globalStorage/rooveterinaryinc.roo-code/tasks/two/ui_messages.json", entry);
  // The default folders are decided by the caller: the environment is no fallback.
  ScopedEnv env("APPDATA", d.Path());
  EXPECT_TRUE(ParseOK(d.Path() + "/missing/Code").empty());
  EXPECT_TRUE(ParseOK("").empty());
  // Only the folder under Cursor is read; the task beside it under Code does not show up.
  ASSERT_EQ(ParseOK(d.Path() + "/Cursor").size(), 1u);

  // A folder that exists is searched alone; a tasks "folder" that is a file
  // holds no tasks.
  TempDir other;
  // Here the path of the tasks folder is itself a file. The walk visits it as its root entry,
  // which is skipped, and finds nothing below it.
  other.Write(std::string(kTasks), entry);
  log::ScopedCapture cap;
  EXPECT_TRUE(ParseOK(other.Path()).empty());
  // Not even the line with the count of folders is logged, because parseAll returns before it when
  // it finds none.
  EXPECT_TRUE(cap.Handler().Entries().empty());
}

// The command-line Cline's data folder, from the fixture: two sessions, one
// with its messages file and one without.
std::string CommandLineHome(const TempDir& d) {
  // Returns the path of the copied data folder, which exists only as long as the TempDir does.
  // Tests add files to this copy, so the fixture in the source tree stays as it is.
  const std::string data = d.Mkdir(".cline/data");
  testing::CopyTree(std::string(PELLOMAR_SOURCE_DIR) + "/src/parser/testdata/cline3", data);
  return data;
}

TEST(ClineParser, ReadsCommandLineSessions) {
  TempDir d;
  const std::string data = CommandLineHome(d);
  // Task folders of the editor's shape are read as the editor's are.
  d.Write(".cline/data/tasks/1785000000000/ui_messages.json",
          Array({E(1785000000000, "say", "text", "Rename the module"),
                 E(1785000001000, "say", "api_req_started",
                   R"({"model":"claude-sonnet-4-5","tokensIn":70,"tokensOut":20,"cacheReads":500,"cacheWrites":0})")}));
  auto r = NewClineParser(ClineFolders{.cli = data})->ParseAll(Context::Background());
  ASSERT_OK(r);
  // One task folder and the two sessions of the fixture. Task folders are listed before session
  // folders, which fixes the indexes used below.
  ASSERT_EQ(r->size(), 3u);

  const Session& task = (*r)[0];
  EXPECT_EQ(task.ID, clineSessionID("1785000000000"));
  EXPECT_EQ(task.Usage, (TokenUsage{70, 20, 500, 0}));

  // Each message's own tokens at its own model; the record's total (the
  // same sums) is not added to them.
  const Session& s = (*r)[1];
  EXPECT_EQ(s.ID, clineSessionID("1786000000000_5b1f0c2e"));
  EXPECT_EQ(s.Provider, "cline");
  EXPECT_EQ(s.Model, "claude-sonnet-4-5");
  EXPECT_EQ(s.Version, "3.0.55");
  // The last element of the record's working directory; the title would stand in only if the
  // record had none.
  EXPECT_EQ(s.Project, "shop");
  EXPECT_EQ(s.ProjectPath, "/home/u/shop");
  // The sums of the two assistant messages in the table below, in the order input, output, cache
  // read, cache write. Adding the record's total as well would double each of them.
  EXPECT_EQ(s.Usage, (TokenUsage{1200 + 400, 300 + 150, 800 + 2800, 2000 + 100}));
  EXPECT_EQ(s.MessageCount, 4);
  ASSERT_EQ(s.Messages.size(), 4u);
  struct Want {
    const char* type;
    const char* model;
    std::int64_t len;
    TokenUsage usage;
    std::int64_t ts;
  };
  // User messages have no model, since only an assistant's message without one falls back on the
  // session's. The second answer names its own model, which differs from the session's.
  const Want want[] = {
      {"user", "", 18, {}, 1786000000500},
      {"assistant", "claude-sonnet-4-5", 19, {1200, 300, 800, 2000}, 1786000004000},
      {"user", "", 14, {}, 1786000010000},
      {"assistant", "claude-haiku-4-5", 19, {400, 150, 2800, 100}, 1786000016000},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.Messages[i].Type, want[i].type) << i;
    EXPECT_EQ(s.Messages[i].Model, want[i].model) << i;
    EXPECT_EQ(s.Messages[i].ContentLen, want[i].len) << i;
    EXPECT_EQ(s.Messages[i].Usage, want[i].usage) << i;
    EXPECT_EQ(s.Messages[i].Timestamp, Instant::FromUnixMilliLocal(want[i].ts)) << i;
  }
  // From the record's start to the last message.
  EXPECT_EQ(s.StartTime, Instant::FromUnix(1786000000, 0, 0));
  EXPECT_EQ(s.EndTime, Instant::FromUnixMilliLocal(1786000016000));
  // From 1786000000 s to 1786000016000 ms is 16 s; the first message, half a second after the
  // start, does not move it.
  EXPECT_EQ(s.Duration.Nanoseconds(), 16LL * 1000000000);

  // Without its messages file, the record's total.
  const Session& t = (*r)[2];
  EXPECT_EQ(t.ID, clineSessionID("1786100000000_9e4d7a10"));
  EXPECT_EQ(t.Model, "gpt-5.3-codex");
  EXPECT_EQ(t.Project, "api");
  EXPECT_EQ(t.Usage, (TokenUsage{5000, 700, 12000, 0}));
  // The tokens above come from the record alone, so a session can have usage and no messages.
  EXPECT_EQ(t.MessageCount, 0);
  // The record's start is the only time known, so it is the end as well and the duration is 0.
  EXPECT_EQ(t.StartTime, Instant::FromUnix(1786100000, 0, 0));
  EXPECT_EQ(t.Duration.Nanoseconds(), 0);
}

// Beside the sessions lie the settings and the credentials: none of them is
// opened, and nothing is opened for writing.
TEST(ClineParser, CommandLineFolderIsOnlyRead) {
  TempDir d;
  const std::string data = CommandLineHome(d);
  d.Write(".cline/data/settings/providers.json", R"({"version":1,"session_id":"x","model":"m"})");
  d.Write(".cline/data/secrets.json", R"({"version":1,"session_id":"y","model":"m"})");
  d.Write(".cline/data/db/sessions.db", "not a database");
  // The reader looks for a record named after its folder, here notes.json, so this file makes no
  // session although its content would do for a record.
  d.Write(".cline/data/sessions/notes/readme.json", R"({"model":"m"})");
  // Non-blocking, so that the loop below ends once the queue is empty instead of waiting for
  // another event.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr std::uint32_t kEvents =
      IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
  // A watch covers one folder and not those below it, so each is added by name. They are added
  // after the files are written, or the setup would show up as changes.
  for (const char* sub :
       {"", "/settings", "/db", "/sessions", "/sessions/1786000000000_5b1f0c2e", "/sessions/1786100000000_9e4d7a10"}) {
    ASSERT_GE(::inotify_add_watch(fd, (data + sub).c_str(), kEvents), 0) << sub;
  }
  auto r = NewClineParser(ClineFolders{.cli = data})->ParseAll(Context::Background());
  ASSERT_OK(r);
  std::vector<std::string> opened, changed;
  // The events are read in place through a cast, which needs the buffer aligned for inotify_event.
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // An event about the watched folder itself carries no name and has length 0.
      const std::string name = ev->len > 0 ? std::string(ev->name) : "";
      // Listing a folder opens it too; those events are left out so that only opened files are
      // compared.
      if ((ev->mask & IN_OPEN) != 0 && (ev->mask & IN_ISDIR) == 0) opened.push_back(name);
      // Any event other than an open counts as a change, whether it concerns a file or a folder.
      if ((ev->mask & (kEvents & ~IN_OPEN)) != 0) changed.push_back(name);
      // Events vary in size: ev->len is the length of the name field behind the fixed part, so
      // both are needed to reach the next one.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(fd);
  // Sorted so that the check does not depend on the order in which the sessions were read.
  std::sort(opened.begin(), opened.end());
  // The second session has no messages file, so its record is the only file opened for it.
  EXPECT_EQ(opened, (std::vector<std::string>{"1786000000000_5b1f0c2e.json", "1786000000000_5b1f0c2e.messages.json",
                                              "1786100000000_9e4d7a10.json"}));
  EXPECT_TRUE(changed.empty()) << Join(changed, ", ");
  EXPECT_EQ(r->size(), 2u);  // a folder without a record of its name is no session
}

// A session folder of another shape is no session; one that does not parse
// is skipped as a task that does not parse is.
TEST(ClineParser, CommandLineSessionEdgeCases) {
  struct Case {
    const char* name;
    const char* record;    // "" for none
    const char* messages;  // nullptr for no messages file
    bool session;
    TokenUsage usage;
    std::int64_t messages_read;
  };
  // Parts newer than the record's layout, such as metadata and metrics, may have another shape and
  // only lose their own values; a wrong type in "model", or messages that do not parse, lose the
  // session. In "no messages" the messages file exists, so its empty sum counts and the record's 9
  // tokens do not. In the last case the first message keeps its place with no tokens, giving 2
  // messages and the usage of the second.
  const Case cases[] = {
      {"no record", "", R"({"messages":[]})", false, {}, 0},
      {"record without usage", R"({"model":"m"})", nullptr, true, {}, 0},
      {"usage count that does not read",
       R"({"metadata":{"usage":{"inputTokens":-1,"outputTokens":5}}})",
       nullptr,
       true,
       {},
       0},
      {"metadata of another shape", R"({"metadata":[1],"model":"m"})", nullptr, true, {}, 0},
      {"record not an object", "[1]", nullptr, false, {}, 0},
      {"record with a wrong type", R"({"model":5})", nullptr, false, {}, 0},
      {"messages that do not parse", R"({"model":"m"})", R"({"messages":[)", false, {}, 0},
      {"a message that is not an object", R"({"model":"m"})", R"({"messages":[1]})", false, {}, 0},
      {"no messages", R"({"model":"m","metadata":{"usage":{"inputTokens":9}}})", R"({"messages":null})", true, {}, 0},
      {"metrics of another shape",
       R"({"model":"m"})",
       R"({"messages":[{"role":"assistant","metrics":{"inputTokens":"x"}},)"
       R"({"role":"assistant","metrics":{"inputTokens":3,"cacheWriteTokens":4}}]})",
       true,
       {3, 0, 0, 4},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string dir = d.Mkdir("data/sessions/1_x");
    if (*c.record != '\0') d.Write("data/sessions/1_x/1_x.json", c.record);
    if (c.messages != nullptr) d.Write("data/sessions/1_x/1_x.messages.json", c.messages);
    log::ScopedCapture cap;
    auto r = NewClineParser(ClineFolders{.cli = d.Path() + "/data"})->ParseAll(Context::Background());
    // A session that does not parse is skipped and never turns the whole reading into an error.
    ASSERT_OK(r);
    ASSERT_EQ(r->size(), c.session ? 1u : 0u);
    if (!c.session) continue;
    EXPECT_EQ((*r)[0].Usage, c.usage);
    EXPECT_EQ((*r)[0].MessageCount, c.messages_read);
  }
}

// VS Code and its Insiders build, and the command-line Cline, in that order.
TEST(ClineParser, ReadsEveryFolderItIsGiven) {
  // The order of the result follows the order of the given folders, with the command-line folder
  // last.
  TempDir d;
  const std::string data = CommandLineHome(d);
  d.Write("Code/" + std::string(kTasks) + "/a/ui_messages.json", Array({E(1, "say", "text", "stable")}));
  d.Write("Code - Insiders/" + std::string(kTasks) + "/b/ui_messages.json", Array({E(2, "say", "text", "insiders")}));
  auto r = NewClineParser(ClineFolders{{d.Path() + "/Code", d.Path() + "/Code - Insiders"}, data})
               ->ParseAll(Context::Background());
  ASSERT_OK(r);
  std::vector<std::string> ids;
  for (const Session& s : *r) ids.push_back(s.ID);
  EXPECT_EQ(
      ids, (std::vector<std::string>{clineSessionID("a"), clineSessionID("b"), clineSessionID("1786000000000_5b1f0c2e"),
                                     clineSessionID("1786100000000_9e4d7a10")}));
}

TEST(ClineParser, CancelledContextFails) {
  TempDir d;
  // The task is needed: with no folders found, parseAll returns an empty list before it looks at
  // the context, and the cancellation would not show.
  d.Write(std::string(kTasks) + "/t/ui_messages.json", Array({E(1, "say", "text", "x")}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = NewClineParser(d.Path())->ParseAll(ctx);
  // A cancelled reading gives an error and not the sessions read so far.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorKind::kCancelled));
}

TEST(ClineParser, TruncateString) {
  // A text of exactly the limit is kept whole; the cut starts at one byte more.
  EXPECT_EQ(truncateString(std::string(80, 'a'), 80), std::string(80, 'a'));
  EXPECT_EQ(truncateString(std::string(81, 'a'), 80), std::string(77, 'a') + "...");
  EXPECT_EQ(truncateString("", 80), "");
  // Three bytes of "cl-" and 16 hexadecimal digits, whatever the length of the name.
  EXPECT_EQ(clineSessionID("task-1").size(), 19u);
}

}  // namespace
}  // namespace pellomar::parser
