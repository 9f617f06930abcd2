/*
 * Checks how chat files of VS Code-like editors become sessions, by running the real readers over
 * small folder trees in temporary directories. A test lays out workspaces or the windows without a
 * folder, parses the application folder as Copilot or Windsurf, then compares ids, models, token
 * counts and message lengths. Warnings and file counts are part of the contract too, so many tests
 * read them back from captured log records, and the capture has to exist before the parse it
 * observes. Larger chats come from fixture files, while single rules are tried on short inline
 * JSON in tables of cases.
 */
#include "parser/chat_sessions.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/testing/log_capture.h"
#include "common/testing/status.h"
#include "parser/copilot.h"
#include "parser/default_dirs.h"
#include "parser/testing/files.h"
#include "parser/testing/sqlite.h"
#include "parser/windsurf.h"

namespace pellomar::parser {
namespace {

using testing::MakeStateDB;
using testing::TempDir;

// 2024-06-01 10:00 UTC and the second request 90 s later, in Unix milliseconds.
constexpr std::int64_t kFirst = 1717236000000;
// 1717236090000, the time expected for both messages of the second request and for the end of the
// session.
constexpr std::int64_t kSecond = kFirst + 90000;
// Serves as both the file name and the expected session id of the fixture chat, so the tests on
// this chat compare against one value.
constexpr std::string_view kChatID = "5f0c7a1e-0d7b-4a51-9c3e-2b8f6c1d9e70";

// Reads in binary mode, so that the bytes written into a test's folder are the bytes of the
// fixture and the expected content lengths hold on every platform.
std::string Fixture(std::string_view name) {
  std::ifstream in(std::string(PELLOMAR_SOURCE_DIR) + "/src/parser/testdata/chats/" + std::string(name),
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  // A file that failed to open leaves the stream as empty as an empty file does, so this one check
  // covers both. Without it a test would go on with an empty chat and fail far from the cause.
  if (out.str().empty()) throw std::runtime_error("missing fixture " + std::string(name));
  return out.str();
}

// A failed parse is recorded as a test failure but does not stop here, since this function has to
// return a value. The caller then gets an empty list, and its own ASSERT on the size ends the test
// before anything is indexed.
std::vector<Session> ParseCopilot(const std::string& app_dir) {
  auto got = NewCopilotParser(app_dir)->ParseAll(Context::Background());
  EXPECT_OK(got);
  return got ? *got : std::vector<Session>();
}

// Same contract as ParseCopilot: a failure gives an empty list, so check the size before indexing.
std::vector<Session> ParseWindsurf(const std::string& app_dir) {
  auto got = NewWindsurfParser(app_dir)->ParseAll(Context::Background());
  EXPECT_OK(got);
  return got ? *got : std::vector<Session>();
}

// A workspace of "Code" with the given chat files (name, content) and,
// unless empty, its workspace.json.
void AddWorkspace(const TempDir& dir, std::string_view ws,
                  const std::vector<std::pair<std::string, std::string>>& chats, std::string_view workspace_json = "",
                  std::string_view app = "Code") {
  // The application name is the first part of the path and may itself have several segments, as
  // with ".config/Code", which gives ".config/Code/User/workspaceStorage/s1".
  const std::string base = std::string(app) + "/User/workspaceStorage/" + std::string(ws);
  // Made explicitly, so that the workspace exists even when it gets neither a workspace.json nor a
  // chat.
  dir.Mkdir(base);
  if (!workspace_json.empty()) dir.Write(base + "/workspace.json", workspace_json);
  for (const auto& [name, content] : chats) dir.Write(base + "/chatSessions/" + name, content);
}

// Everything a session says, messages included.
void ExpectSameSession(const Session& a, const Session& b) {
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(a.Provider, b.Provider);
  EXPECT_EQ(a.Project, b.Project);
  EXPECT_EQ(a.ProjectPath, b.ProjectPath);
  EXPECT_EQ(a.StartTime, b.StartTime);
  EXPECT_EQ(a.EndTime, b.EndTime);
  EXPECT_EQ(a.Duration, b.Duration);
  EXPECT_EQ(a.Usage, b.Usage);
  EXPECT_EQ(a.ToolCalls, b.ToolCalls);
  EXPECT_EQ(a.Model, b.Model);
  EXPECT_EQ(a.MessageCount, b.MessageCount);
  // Fatal, because the loop indexes both lists by the size of the first. A fatal failure leaves
  // just this helper, and the calling test goes on after it.
  ASSERT_EQ(a.Messages.size(), b.Messages.size());
  for (std::size_t i = 0; i < a.Messages.size(); ++i) {
    const Message& x = a.Messages[i];
    const Message& y = b.Messages[i];
    // The index is streamed into each message check, so a failure says which message differs.
    EXPECT_EQ(x.Type, y.Type) << i;
    EXPECT_EQ(x.Model, y.Model) << i;
    EXPECT_EQ(x.Timestamp, y.Timestamp) << i;
    EXPECT_EQ(x.Usage, y.Usage) << i;
    EXPECT_EQ(x.ContentLen, y.ContentLen) << i;
    // The same guard for the inner loop: with unequal counts, the shorter list would be read past
    // its end.
    ASSERT_EQ(x.ToolCalls.size(), y.ToolCalls.size()) << i;
    for (std::size_t k = 0; k < x.ToolCalls.size(); ++k) {
      EXPECT_EQ(x.ToolCalls[k].Name, y.ToolCalls[k].Name);
      EXPECT_EQ(x.ToolCalls[k].ID, y.ToolCalls[k].ID);
    }
  }
}

// The chat of the fixtures, as a snapshot and as an operation log.
TEST(ChatSessions, SnapshotAndLogGiveTheSameSession) {
  const std::string ws_json = Fixture("workspace.json");
  // Two homes, because one folder holding both forms of a chat yields a single session, read from
  // the log, and there would be nothing to compare.
  TempDir snap_home, log_home;
  AddWorkspace(snap_home, "a1", {{std::string(kChatID) + ".json", Fixture("chat.json")}}, ws_json);
  AddWorkspace(log_home, "a1", {{std::string(kChatID) + ".jsonl", Fixture("chat.jsonl")}}, ws_json);

  // One capture spans both parses. The check that the snapshot skipped nothing therefore has to
  // come before the log is parsed, as that adds a record of the same name.
  log::ScopedCapture cap;
  const std::vector<Session> snap = ParseCopilot(snap_home.Path() + "/Code");
  ASSERT_EQ(snap.size(), 1u);
  const Session& s = snap[0];
  EXPECT_EQ(s.ID, kChatID);
  EXPECT_EQ(s.Provider, "copilot");
  EXPECT_EQ(s.Project, "my proj");
  EXPECT_EQ(s.ProjectPath, "/home/u/my proj");
  EXPECT_EQ(s.StartTime, Instant::FromUnixMilliLocal(kFirst));
  EXPECT_EQ(s.EndTime, Instant::FromUnixMilliLocal(kSecond));
  // The duration runs from the first request to the second, 90 s, written in nanoseconds with
  // 64-bit operands so that the product does not overflow an int.
  EXPECT_EQ(s.Duration.Nanoseconds(), 90LL * 1000000000LL);
  // Two models served one request each. The tie goes to the one used first, which is why
  // claude-sonnet-4 is not expected here.
  EXPECT_EQ(s.Model, "copilot/gpt-4.1");
  // Sums of the two answers below: 1200 + 2000 = 3200 tokens in and 150 + 80 = 230 out.
  EXPECT_EQ(s.Usage, (TokenUsage{3200, 230, 0, 0}));
  EXPECT_EQ(s.ToolCalls, (ToolCounts{{"grep_search", 1}, {"read_file", 2}}));
  // Two requests, each counted as a question and an answer.
  EXPECT_EQ(s.MessageCount, 4);
  ASSERT_EQ(s.Messages.size(), 4u);
  const std::vector<std::string> types = {"user", "assistant", "user", "assistant"};
  const std::vector<std::string> models = {"", "copilot/gpt-4.1", "", "claude-sonnet-4"};
  const std::vector<std::int64_t> lengths = {24, 30, 6, 18};
  // Tokens are booked on the answers; the user messages carry none, so adding up the messages
  // gives the session's usage.
  const std::vector<TokenUsage> usage = {{}, {1200, 150, 0, 0}, {}, {2000, 80, 0, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.Messages[i].Type, types[i]) << i;
    EXPECT_EQ(s.Messages[i].Model, models[i]) << i;
    EXPECT_EQ(s.Messages[i].ContentLen, lengths[i]) << i;
    EXPECT_EQ(s.Messages[i].Usage, usage[i]) << i;
    // Both messages of a request carry the request's own time, so indexes 0 and 1 share the first
    // time and 2 and 3 the second.
    EXPECT_EQ(s.Messages[i].Timestamp, Instant::FromUnixMilliLocal(i < 2 ? kFirst : kSecond)) << i;
  }
  // Three calls, all in the first answer. With grep_search in the middle and counted once, the
  // other two are the read_file calls of the session's total.
  ASSERT_EQ(s.Messages[1].ToolCalls.size(), 3u);
  EXPECT_EQ(s.Messages[1].ToolCalls[1].Name, "grep_search");
  EXPECT_EQ(s.Messages[1].ToolCalls[2].ID, "call_3");
  EXPECT_TRUE(s.Messages[3].ToolCalls.empty());
  EXPECT_TRUE(cap.Handler().Find("copilot chat lines skipped").empty());

  const std::vector<Session> logged = ParseCopilot(log_home.Path() + "/Code");
  ASSERT_EQ(logged.size(), 1u);
  ExpectSameSession(logged[0], s);
  // The log's one line that names a request it does not have is skipped.
  auto skipped = cap.Handler().Find("copilot chat lines skipped");
  // Skipped lines are gathered into one record per log: "count" says how many there were, and
  // "line" and "error" describe the first.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::kWarn);
  EXPECT_EQ(skipped[0].Get("count"), "1");
  EXPECT_EQ(skipped[0].Get("line"), "7");
  // Just the end of the path is compared, as the temporary directory in front of it differs
  // between runs.
  EXPECT_TRUE(skipped[0].Get("file").ends_with("/chatSessions/" + std::string(kChatID) + ".jsonl"));
  EXPECT_EQ(skipped[0].Get("error"), "path index 5 is out of range");
}

// A chat of late 2026 whose requests carry their own counts: turn totals by
// model (one turn of two models), the request's counts alone, and the
// automatic choice named by its details or its totals.
TEST(ChatSessions, TurnTotalsByModel) {
  TempDir snap_home, log_home;
  AddWorkspace(snap_home, "t1", {{"totals.json", Fixture("totals.json")}}, Fixture("workspace.json"));
  AddWorkspace(log_home, "t1", {{"totals.jsonl", Fixture("totals.jsonl")}}, Fixture("workspace.json"));
  // Stays alive over both parses and is checked once at the end, since neither the snapshot nor
  // the log of this chat may lose a line.
  log::ScopedCapture cap;
  const std::vector<Session> snap = ParseCopilot(snap_home.Path() + "/Code");
  ASSERT_EQ(snap.size(), 1u);
  const Session& s = snap[0];
  EXPECT_EQ(s.ID, "8c2e61d4-3b7a-4f0e-a5d9-1e6b0c7f2a93");
  // Fresh input: 978958 - 815616, 12000 - 2000, 20000, 30000, 978958 - 815616.
  EXPECT_EQ(s.Usage, (TokenUsage{163342 + 10000 + 20000 + 30000 + 163342, 5110 + 251 + 700 + 900 + 5361,
                                 815616 + 2000 + 815616, 0}));
  // Four exchanges; the turn's second model is a usage record beside them.
  EXPECT_EQ(s.MessageCount, 8);
  // One more than MessageCount. The usage record sits in the list so that its tokens keep their
  // model, but it is no exchange, so the two numbers must not be taken as equal.
  ASSERT_EQ(s.Messages.size(), 9u);
  struct Want {
    const char* type;
    const char* model;
    TokenUsage usage;
    std::int64_t at;  // Unix milliseconds
  };
  // The rows are not in message order: row 3, the record of gpt-4o-mini, is listed after the next
  // question. The index table below puts it back in its place.
  const Want want[] = {
      {"user", "", {}, 1795000060000},
      {"assistant", "copilot/claude-sonnet-4.5", {163342, 5110, 815616, 0}, 1795000060000},
      {"user", "", {}, 1795000120000},
      {"assistant", "gpt-4o-mini", {10000, 251, 2000, 0}, 1795000060000},
      {"assistant", "copilot/gpt-5.3-codex", {20000, 700, 0, 0}, 1795000120000},
      {"user", "", {}, 1795000180000},
      {"assistant", "gpt-5.3-codex", {30000, 900, 0, 0}, 1795000180000},
      {"user", "", {}, 1795000240000},
      {"assistant", "mai-code-2-flash", {163342, 5361, 815616, 0}, 1795000240000},
  };
  // The record follows its turn's answer.
  const std::size_t order[] = {0, 1, 3, 2, 4, 5, 6, 7, 8};
  // For i = 2 the row is order[2] = 3, the usage record, and for i = 3 it is order[3] = 2, the
  // second question. The indexes in the failure messages are positions in the session, not rows of
  // the table.
  for (std::size_t i = 0; i < 9; ++i) {
    const Want& w = want[order[i]];
    EXPECT_EQ(s.Messages[i].Type, w.type) << i;
    EXPECT_EQ(s.Messages[i].Model, w.model) << i;
    EXPECT_EQ(s.Messages[i].Usage, w.usage) << i;
    // The record is expected at 1795000060000, the time of its own turn, not that of the question
    // after it.
    EXPECT_EQ(s.Messages[i].Timestamp, Instant::FromUnixMilliLocal(w.at)) << i;
  }
  EXPECT_EQ(s.Messages[1].ContentLen, 7);
  // The record has no text and no tool calls. If it repeated those of its turn's answer, read_file
  // would be counted twice in the total below.
  EXPECT_EQ(s.Messages[2].ContentLen, 0);
  EXPECT_TRUE(s.Messages[2].ToolCalls.empty());
  EXPECT_EQ(s.ToolCalls, (ToolCounts{{"read_file", 1}}));
  EXPECT_EQ(s.Model, "copilot/claude-sonnet-4.5");  // one request each: the first

  const std::vector<Session> logged = ParseCopilot(log_home.Path() + "/Code");
  ASSERT_EQ(logged.size(), 1u);
  ExpectSameSession(logged[0], s);
  EXPECT_TRUE(cap.Handler().Find("copilot chat lines skipped").empty());
}

// VS Code Insiders keeps the same store beside VS Code's: both are read, in
// that order, by the default folders' reader.
TEST(ChatSessions, InsidersChatsAreRead) {
  TempDir home;
  // The workspace names are chosen so that "i1" sorts before "s1". The expected order can then
  // come just from the folders' order, with VS Code first, and not from one sort over all the
  // workspaces.
  AddWorkspace(home, "s1", {{std::string(kChatID) + ".jsonl", Fixture("chat.jsonl")}}, Fixture("workspace.json"),
               ".config/Code");
  AddWorkspace(home, "i1", {{"totals.json", Fixture("totals.json")}}, Fixture("workspace.json"),
               ".config/Code - Insiders");
  home.Write(".config/Code - Insiders/User/globalStorage/emptyWindowChatSessions/window.jsonl",
             Fixture("window.jsonl"));
  std::shared_ptr<const Provider> copilot;
  // Goes through the default folders instead of naming them, so the test also fails if the
  // Insiders folder is no longer among those the copilot reader is given.
  for (const auto& r : ReadersOf(DefaultDataDirs({.home = home.Path()}))) {
    if (r->Name() == "copilot") copilot = r;
  }
  // Fatal, since the pointer is used on the next line and stays null when no reader has that name.
  ASSERT_NE(copilot, nullptr);
  auto got = copilot->ParseAll(Context::Background());
  ASSERT_OK(got);
  // One chat from VS Code and two from Insiders: its workspace chat and its window without a
  // folder, which comes last.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].ID, kChatID);
  EXPECT_EQ((*got)[0].Usage, (TokenUsage{3200, 230, 0, 0}));
  EXPECT_EQ((*got)[1].ID, "8c2e61d4-3b7a-4f0e-a5d9-1e6b0c7f2a93");
  EXPECT_EQ((*got)[1].Project, "my proj");
  EXPECT_EQ((*got)[1].Usage.CacheReadInputTokens, 815616 + 2000 + 815616);
  EXPECT_EQ((*got)[2].ID, "window");
  EXPECT_EQ((*got)[2].Usage, (TokenUsage{300, 40, 0, 0}));
}

// VS Code 1.116 also writes a transcript and a debug log of each chat, with
// neither model nor tokens: the chat is counted once, from its chat file.
TEST(ChatSessions, TranscriptsAndDebugLogsAreLeftUnread) {
  TempDir home;
  // The same id as inside the fixture, used as the file name too. A copy that was read could not
  // be told apart by its id, so the test relies on counts.
  const std::string id = "8c2e61d4-3b7a-4f0e-a5d9-1e6b0c7f2a93";
  AddWorkspace(home, "t1", {{id + ".jsonl", Fixture("totals.jsonl")}}, Fixture("workspace.json"));
  // Written in the chat log's own shape, so that reading them would show.
  const std::string copy = R"({"kind":0,"v":{"sessionId":")" + id +
                           R"(","requests":[{"message":{"text":"Port the parser"},"timestamp":1795000060000}]}})"
                           "\n";
  // Covers the workspace's own storage and the global storage, the latter under both spellings of
  // the folder's name.
  for (const std::string base :
       {"Code/User/workspaceStorage/t1/GitHub.copilot-chat", "Code/User/globalStorage/GitHub.copilot-chat",
        "Code/User/globalStorage/github.copilot-chat"}) {
    // Six copies in all, two below each of the three folders. Each one is a valid chat log with
    // one request, so a reader that walked too deep would pick it up.
    home.Write(base + "/transcripts/" + id + ".jsonl", copy);
    home.Write(base + "/debug-logs/" + id + "/main.jsonl", copy);
  }
  log::ScopedCapture cap;
  const std::vector<Session> got = ParseCopilot(home.Path() + "/Code");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, id);
  // Four exchanges from the chat file; a copy holds a single request and would give 2.
  EXPECT_EQ(got[0].MessageCount, 8);
  EXPECT_EQ(got[0].Usage.OutputTokens, 5110 + 251 + 700 + 900 + 5361);
  // The copies are not even counted as found. They are left out when files are looked for, before
  // any content is read.
  EXPECT_EQ(cap.Handler().Find("found copilot chat files")[0].Get("count"), "1");
}

// One line of a log at a time, applied after the same first line.
TEST(ChatSessions, OperationLogLines) {
  // One request, answered with two parts of 3 and 2 bytes, 10 tokens in.
  const std::string first =
      R"({"kind":0,"v":{"sessionId":"s","requests":[{"message":{"text":"hello"},"timestamp":1717236000000,)"
      R"("response":[{"value":"abc"},{"value":"de"}],"result":{"metadata":{"promptTokens":10}}}]}})";
  // Has a model, unlike the request of the first line, and no response. Adding it raises the
  // message count by two and leaves the length of the first answer alone.
  const std::string req = R"({"message":{"text":"again"},"modelId":"copilot/o3","timestamp":1717236060000})";
  // What a case expects of the whole session, apart from the answer's length. A skipped count of 0
  // means that no warning is logged at all.
  struct Want {
    std::int64_t messages;
    std::int64_t answer_len;  // of the first answer
    TokenUsage usage;
    std::string model;
    std::int64_t skipped;
  };
  // The outcome of the first line by itself: one request makes two messages, "abc" and "de" make 5
  // bytes, and a request that names no model counts as gpt-4o.
  const Want kept{2, 5, {10, 0, 0, 0}, "gpt-4o", 0};
  struct Case {
    const char* name;
    std::string lines;  // after the first
    Want want;
  };
  // A splice cuts the array at its index before it appends: "wxyz" at index 1 keeps "abc" and
  // drops "de", giving 3 + 4 = 7 bytes, while without an index "fgh" gives 5 + 3 = 8. Setting
  // element 1 to ten bytes gives 3 + 10 = 13. Where one request names copilot/o3 and the other
  // names nothing, the session takes the named model over the gpt-4o fallback. The last case has
  // eleven lines that do not apply and then a valid one, which still has to take effect.
  const Case cases[] = {
      {"the first line alone", "", kept},
      {"splice without an index appends",
       R"({"kind":2,"k":["requests",0,"response"],"v":[{"value":"fgh"}]})",
       {2, 8, {10, 0, 0, 0}, "gpt-4o", 0}},
      {"splice at an index keeps what is before it",
       R"({"kind":2,"k":["requests",0,"response"],"v":[{"value":"wxyz"}],"i":1})",
       {2, 7, {10, 0, 0, 0}, "gpt-4o", 0}},
      {"splice at the end appends", R"({"kind":2,"k":["requests",0,"response"],"v":[],"i":2})", kept},
      {"splice of a request",
       R"({"kind":2,"k":["requests"],"v":[)" + req + "]}",
       {4, 5, {10, 0, 0, 0}, "copilot/o3", 0}},
      {"set at a nested path",
       R"({"kind":1,"k":["requests",0,"result","metadata","outputTokens"],"v":7})",
       {2, 5, {10, 7, 0, 0}, "gpt-4o", 0}},
      {"set of an element replaces it",
       R"({"kind":1,"k":["requests",0,"response",1],"v":{"value":"0123456789"}})",
       {2, 13, {10, 0, 0, 0}, "gpt-4o", 0}},
      {"set one past the last element appends",
       R"({"kind":1,"k":["requests",1],"v":)" + req + "}",
       {4, 5, {10, 0, 0, 0}, "copilot/o3", 0}},
      {"set of a key replaces the whole branch",
       R"({"kind":1,"k":["requests",0,"result"],"v":{"metadata":{"promptTokens":1,"outputTokens":2}}})",
       {2, 5, {1, 2, 0, 0}, "gpt-4o", 0}},
      {"the value may come before the kind and the path",
       R"({"v":5,"k":["requests",0,"completionTokens"],"kind":1})",
       {2, 5, {10, 5, 0, 0}, "gpt-4o", 0}},
      {"keys nobody reads change nothing",
       R"({"kind":1,"k":["requests",0,"followups"],"v":[1]})"
       "\n"
       R"({"kind":2,"k":["requests",0,"message","parts"],"v":[1]})"
       "\n"
       R"({"kind":1,"k":["inputState","mode"],"v":"agent"})",
       kept},
      {"a later first line starts again",
       R"({"kind":0,"v":{"requests":[)" + req + "," + req + "]}}",
       {4, 0, {}, "copilot/o3", 0}},
      {"lines that do not apply are skipped, the rest kept",
       "not json\n"
       R"({"kind":1,"k":["requests",3,"result"],"v":{}})"
       "\n"
       R"({"kind":2,"k":["requests",0,"response"],"v":[],"i":9})"
       "\n"
       R"({"kind":2,"k":["requests",0,"result"],"v":[]})"
       "\n"
       R"({"kind":2,"k":["requests"],"v":{"a":1}})"
       "\n"
       R"({"kind":1,"k":["requests","x"],"v":1})"
       "\n"
       R"({"kind":7,"k":[],"v":1})"
       "\n"
       R"({"k":["requests"],"v":[]})"
       "\n"
       R"({"kind":1,"k":["requests",0,"timestamp"]})"
       "\n"
       R"({"kind":2,"v":[]})"
       "\n"
       R"([1,2])"
       "\n"
       R"({"kind":1,"k":["requests",0,"result","metadata","outputTokens"],"v":3})",
       {2, 5, {10, 3, 0, 0}, "gpt-4o", 11}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("Code/User/globalStorage/emptyWindowChatSessions/chat.jsonl", first + "\n" + c.lines + "\n");
    // A new capture for each case, or the warnings of an earlier case would be found again here.
    log::ScopedCapture cap;
    auto got = ParseCopilot(dir.Path() + "/Code");
    ASSERT_EQ(got.size(), 1u) << c.name;
    const Session& s = got[0];
    EXPECT_EQ(s.MessageCount, c.want.messages) << c.name;
    // Index 1 is the answer to the first request, whatever requests a case adds after it.
    EXPECT_EQ(s.Messages[1].ContentLen, c.want.answer_len) << c.name;
    EXPECT_EQ(s.Usage, c.want.usage) << c.name;
    EXPECT_EQ(s.Model, c.want.model) << c.name;
    auto skipped = cap.Handler().Find("copilot chat lines skipped");
    if (c.want.skipped == 0) {
      // The first record's error is printed if there is one, as the number of records alone would
      // not tell which operation was refused.
      EXPECT_TRUE(skipped.empty()) << c.name << ": " << (skipped.empty() ? "" : skipped[0].Get("error"));
    } else {
      ASSERT_EQ(skipped.size(), 1u) << c.name;
      EXPECT_EQ(skipped[0].Get("count"), std::to_string(c.want.skipped)) << c.name;
      // The number of the first refused line. It is the same for the one case that skips lines,
      // whose "not json" comes directly after the first line.
      EXPECT_EQ(skipped[0].Get("line"), "2") << c.name;
    }
  }
}

// Which files are chats, and which chats are sessions.
TEST(ChatSessions, FindsChatsAndSkipsEmptyOnes) {
  TempDir dir;
  const std::string chat = Fixture("chat.json");
  // Kept both ways: one chat, read from its log (whose id differs here to
  // tell which file was read).
  std::string log_form = Fixture("window.jsonl");
  AddWorkspace(
      dir, "b2",
      {{"twice.json", chat}, {"twice.jsonl", log_form}, {"empty.json", Fixture("empty.json")}, {"notes.txt", "x"}});
  // Written after b2 but expected before it, which shows that workspaces are read by name and not
  // by age. The remote address has to be reduced to the path /srv/app.
  AddWorkspace(dir, "a1", {{"first.json", chat}}, R"({"folder": "vscode-remote://ssh-remote%2Bbox/srv/app"})");
  dir.Mkdir("Code/User/workspaceStorage/c3-no-chats");
  // A folder with the name of a chat file. It must be passed over without a parse error.
  dir.Mkdir("Code/User/workspaceStorage/b2/chatSessions/folder.json");
  dir.Write("Code/User/globalStorage/emptyWindowChatSessions/window.jsonl", Fixture("window.jsonl"));
  log::ScopedCapture cap;
  const std::vector<Session> got = ParseCopilot(dir.Path() + "/Code");
  ASSERT_EQ(got.size(), 3u);
  // Workspaces in name order, then the windows without a folder.
  EXPECT_EQ(got[0].ID, kChatID);
  EXPECT_EQ(got[0].Project, "app");
  EXPECT_EQ(got[0].ProjectPath, "/srv/app");
  EXPECT_EQ(got[1].ID, "twice");  // the log has no id of its own: the file's name
  // The model of the log form. The snapshot beside it is the fixture with copilot/gpt-4.1, so this
  // shows that the .jsonl file won.
  EXPECT_EQ(got[1].Model, "copilot/gpt-4o");
  EXPECT_EQ(got[1].Project, "");  // no workspace.json
  EXPECT_EQ(got[2].ID, "window");
  EXPECT_EQ(got[2].Project, "");
  EXPECT_EQ(got[2].Usage, (TokenUsage{300, 40, 0, 0}));
  EXPECT_EQ(got[2].StartTime, Instant::FromUnixMilliLocal(1717250005000));
  EXPECT_EQ(got[2].Messages[0].ContentLen, 16);
  EXPECT_EQ(got[2].Messages[1].ContentLen, 41);
  // Four files count as chats: first.json, twice.jsonl, empty.json and window.jsonl. The snapshot
  // twice.json gives way to its log, and notes.txt and the folder are no chats.
  EXPECT_EQ(cap.Handler().Find("found copilot chat files")[0].Get("count"), "4");
  // One fewer than the files found: the empty chat is read but makes no session, and it is not
  // reported as an error either.
  EXPECT_EQ(cap.Handler().Find("parsed copilot chat sessions")[0].Get("count"), "3");
  EXPECT_TRUE(cap.Handler().Find("copilot chat parse error").empty());
}

// The editor's chat index lists chats by title; its entries are no sessions.
TEST(ChatSessions, ChatIndexEntriesAreNoSessions) {
  // Two entries: one for the chat that has a file in the test, and one whose file does not exist.
  // Reading the index as sessions would double the first or bring up the second.
  const std::string index =
      R"({"version": 1, "entries": {"5f0c7a1e-0d7b-4a51-9c3e-2b8f6c1d9e70": {"sessionId": )"
      R"("5f0c7a1e-0d7b-4a51-9c3e-2b8f6c1d9e70", "title": "Build failure", "lastMessageDate": 1717236090000,)"
      R"( "isEmpty": false}, "9d1c-no-file": {"sessionId": "9d1c-no-file", "title": "Gone",)"
      R"( "lastMessageDate": 1717230000000, "isEmpty": false}}})";
  // Run for both editors, since each reader has to leave the index alone in its own folder.
  for (std::string_view app : {"Code", "Windsurf"}) {
    TempDir dir;
    AddWorkspace(dir, "a1", {{std::string(kChatID) + ".json", Fixture("chat.json")}}, Fixture("workspace.json"), app);
    MakeStateDB(dir.Path() + "/" + std::string(app) + "/User/workspaceStorage/a1/state.vscdb",
                {{"chat.ChatSessionStore.index", index}});
    // The workspace's folder was made along with its chat, but nothing has been written below
    // globalStorage yet, so it is made before the database goes in.
    dir.Mkdir(std::string(app) + "/User/globalStorage");
    MakeStateDB(dir.Path() + "/" + std::string(app) + "/User/globalStorage/state.vscdb",
                {{"chat.ChatSessionStore.index", index}});
    auto got = app == "Code" ? ParseCopilot(dir.Path() + "/Code") : ParseWindsurf(dir.Path() + "/Windsurf");
    ASSERT_EQ(got.size(), 1u) << app;
    EXPECT_EQ(got[0].ID, kChatID) << app;
    // The four messages come from the chat file; the index entry holds a title and dates but no
    // requests.
    EXPECT_EQ(got[0].MessageCount, 4) << app;
  }
}

TEST(ChatSessions, WindsurfChatsAreWindsurfSessions) {
  TempDir dir;
  AddWorkspace(dir, "w1", {{"c.jsonl", Fixture("chat.jsonl")}}, Fixture("workspace.json"), "Windsurf");
  // An empty chat among the windows without a folder, to show that Windsurf's reader drops it just
  // as Copilot's does.
  dir.Write("Windsurf/User/globalStorage/emptyWindowChatSessions/e.json", Fixture("empty.json"));
  dir.Write("Windsurf/User/globalStorage/emptyWindowChatSessions/w.jsonl", Fixture("window.jsonl"));
  // A chat of VS Code beside it is not Windsurf's.
  AddWorkspace(dir, "v1", {{"v.json", Fixture("chat.json")}});
  log::ScopedCapture cap;
  auto got = ParseWindsurf(dir.Path() + "/Windsurf");
  // The workspace chat and the window log; the empty chat and the one below Code are absent.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, kChatID);
  EXPECT_EQ(got[0].Provider, "windsurf");
  EXPECT_EQ(got[0].Project, "my proj");
  EXPECT_EQ(got[0].Usage, (TokenUsage{3200, 230, 0, 0}));
  EXPECT_EQ(got[0].ToolCalls, (ToolCounts{{"grep_search", 1}, {"read_file", 2}}));
  // The window log has no id inside, so the name of its file, w.jsonl, supplies it.
  EXPECT_EQ(got[1].ID, "w");
  EXPECT_EQ(got[1].Provider, "windsurf");
  EXPECT_EQ(cap.Handler().Find("parsed windsurf chat sessions")[0].Get("count"), "2");
}

TEST(ChatSessions, ModelsOfARequest) {
  struct Case {
    // A fragment of JSON that is put inside a request object after its message, so it needs no
    // braces of its own.
    const char* request;
    const char* want;
  };
  // A model id that is a non-empty string is taken as it is. Without one, the details are used up
  // to the bullet, in lower case with hyphens for spaces: "Claude Sonnet 4" gives claude-sonnet-4.
  // If these fail too, gpt-4o remains. For an automatic id the model in the turn's totals comes
  // first, then the details, where a name in parentheses is preferred, and last the id itself, so
  // copilot/auto stays when nothing better is known.
  const Case cases[] = {
      {R"("modelId": "copilot/claude-sonnet-4", "result": {"details": "GPT-4o • 0x"})", "copilot/claude-sonnet-4"},
      {R"("modelId": "", "result": {"details": "GPT-4.1 • 1x"})", "gpt-4.1"},
      {R"("result": {"details": "Claude Sonnet 4"})", "claude-sonnet-4"},
      {R"("result": {"details": 5})", "gpt-4o"},
      {R"("modelId": 5)", "gpt-4o"},
      // An automatic choice names no model: the one that served it does.
      {R"("modelId": "copilot/auto", "result": {"details": "GPT-5.3-Codex • 0.9x"})", "gpt-5.3-codex"},
      {R"("modelId": "agent-host-copilotcli:auto", "result": {"details": "Copilot Fusion (mai-code-2-flash) • 2.7 credits"})",
       "mai-code-2-flash"},
      {R"("modelId": "auto", "result": {"details": "Claude Sonnet 4.5"})", "claude-sonnet-4.5"},
      {R"("modelId": "copilot/auto", "result": {"details": "GPT-4o • 1x"},)"
       R"( "modelTotals": [{"model": "mai-code-2-flash", "inputTokens": 5}])",
       "mai-code-2-flash"},
      {R"("modelId": "copilot/auto", "modelTotals": [{"inputTokens": 5}])", "copilot/auto"},
      {R"("modelId": "copilot/auto", "result": {"details": " • 1x"})", "copilot/auto"},
      {R"("modelId": "copilot/auto")", "copilot/auto"},
      // Only a whole last part of the id says auto.
      {R"("modelId": "copilot/gpt-auto", "result": {"details": "GPT-4o • 1x"})", "copilot/gpt-auto"},
  };
  // Each case gets its own folder with one chat of one request, so the session's model is the
  // model of that request.
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("Code/User/globalStorage/emptyWindowChatSessions/c.json",
              std::string(R"({"requests": [{"message": {"text": "x"}, )") + c.request + "}]}");
    auto got = ParseCopilot(dir.Path() + "/Code");
    ASSERT_EQ(got.size(), 1u) << c.request;
    EXPECT_EQ(got[0].Model, c.want) << c.request;
  }
}

// Counts that are not counts are none; output falls back to the request's own count.
TEST(ChatSessions, TokenCounts) {
  struct Case {
    const char* request;
    TokenUsage want;
  };
  // Input and output are looked up separately, so one can come from the request and the other from
  // the result. Totals are added over their entries with cached tokens taken out of the input:
  // (100 - 40) + 10 = 70 in, 40 cached, 1 + 2 = 3 out. Where more is cached than was sent, as with
  // 10 and 40, the input stops at 0. Negative numbers, fractions and strings are no counts, but
  // 5.0 is a whole number and is read as 5.
  const Case cases[] = {
      // The request's own counts come before the result's.
      {R"("result": {"metadata": {"promptTokens": 5, "outputTokens": 6}}, "completionTokens": 9)", {5, 9, 0, 0}},
      {R"("result": {"metadata": {"promptTokens": 5, "outputTokens": 6}}, "promptTokens": 7)", {7, 6, 0, 0}},
      {R"("result": {"metadata": {"promptTokens": 5}}, "completionTokens": 9)", {5, 9, 0, 0}},
      {R"("promptTokens": 143551, "completionTokens": 5361)", {143551, 5361, 0, 0}},
      {R"("promptTokens": -1, "completionTokens": 2.5, "result": {"metadata": {"promptTokens": 5, "outputTokens": 6}})",
       {5, 6, 0, 0}},
      // The turn's totals come before both; cached tokens are part of the input.
      {R"("promptTokens": 143551, "completionTokens": 5361, "result": {"metadata": {"promptTokens": 5}},)"
       R"( "modelTotals": [{"model": "m", "inputTokens": 978958, "cachedTokens": 815616, "outputTokens": 5361}])",
       {163342, 5361, 815616, 0}},
      {R"("modelTotals": [{"model": "m", "inputTokens": 100, "cachedTokens": 40, "outputTokens": 1},)"
       R"( {"model": "m", "inputTokens": 10, "outputTokens": 2}])",
       {70, 3, 40, 0}},
      {R"("modelTotals": [{"model": "m", "inputTokens": 10, "cachedTokens": 40}])", {0, 0, 40, 0}},
      {R"("modelTotals": [{"model": "m", "inputTokens": -10, "cachedTokens": "4", "outputTokens": 3}])", {0, 3, 0, 0}},
      // Totals that hold no total leave the request's counts.
      {R"("promptTokens": 7, "completionTokens": 8, "modelTotals": [])", {7, 8, 0, 0}},
      {R"("promptTokens": 7, "completionTokens": 8, "modelTotals": [1, "x"])", {7, 8, 0, 0}},
      {R"("promptTokens": 7, "completionTokens": 8, "modelTotals": {"model": "m"})", {7, 8, 0, 0}},
      {R"("result": {"metadata": {"promptTokens": -5, "outputTokens": 1.5}}, "completionTokens": "9")", {}},
      {R"("result": {"metadata": {"promptTokens": 5.0}}, "completionTokens": null)", {5, 0, 0, 0}},
      {R"("result": "failed")", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("Code/User/globalStorage/emptyWindowChatSessions/c.json",
              std::string(R"({"requests": [)") + "{" + c.request + "}]}");
    auto got = ParseCopilot(dir.Path() + "/Code");
    // A request with neither text nor answer still makes a session, so even the cases without
    // usable counts have something to check.
    ASSERT_EQ(got.size(), 1u) << c.request;
    EXPECT_EQ(got[0].Usage, c.want) << c.request;
    // The single answer has to carry the same counts as the session, which shows that they were
    // booked on the message and not just added to the total.
    EXPECT_EQ(got[0].Messages[1].Usage, c.want) << c.request;
  }
}

TEST(ChatSessions, UnreadableChatFilesAreSkippedWithAWarning) {
  struct Case {
    const char* name;
    std::string content;
    std::string want_error;
  };
  // The last case is complete, valid JSON followed by a second value. It is refused too, where a
  // parser that stopped at the end of the first value would accept it.
  const Case cases[] = {
      {"not JSON", "{\"requests\": [", "reading copilot chat: "},
      {"not an object", "[1, 2]", "reading copilot chat: "},
      {"text after the chat", R"({"requests": []} {})", "reading copilot chat: text after the chat"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The path returned here is what the warning must name, compared in full.
    const std::string bad = dir.Write("Code/User/globalStorage/emptyWindowChatSessions/bad.json", c.content);
    // A readable chat beside the bad one: the failure has to stay with its file and not end the
    // whole reading.
    dir.Write("Code/User/globalStorage/emptyWindowChatSessions/good.json", Fixture("chat.json"));
    log::ScopedCapture cap;
    auto got = ParseCopilot(dir.Path() + "/Code");
    ASSERT_EQ(got.size(), 1u) << c.name;
    auto warnings = cap.Handler().Find("copilot chat parse error");
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].Get("file"), bad) << c.name;
    // Compares the beginning alone, since what follows for malformed JSON is detail about the
    // fault that this test does not pin down.
    EXPECT_TRUE(warnings[0].Get("error").starts_with(c.want_error)) << c.name << ": " << warnings[0].Get("error");
  }
}

// A chat of many megabytes, as real ones are: its texts count, none is kept.
TEST(ChatSessions, LargeChatsAreRead) {
  TempDir dir;
  // 6 MiB, or 6291456 bytes. Parentheses are needed here, as braces would make a string of two
  // characters.
  const std::string big(std::size_t{6} << 20, 'x');
  // The text appears as question and as answer, so each file holds more than 12 MiB.
  const std::string request = R"({"message": {"text": ")" + big + R"("}, "response": [{"value": ")" + big + R"("}]})";
  dir.Write("Code/User/globalStorage/emptyWindowChatSessions/big.json",
            R"({"sessionId": "big", "requests": [)" + request + "]}");
  // Added by a splice, so that a single line of the log is this large and not just the file.
  dir.Write("Code/User/globalStorage/emptyWindowChatSessions/big-log.jsonl", R"({"kind":0,"v":{"requests":[]}})"
                                                                             "\n"
                                                                             R"({"kind":2,"k":["requests"],"v":[)" +
                                                                                 request + "]}\n");
  auto got = ParseCopilot(dir.Path() + "/Code");
  ASSERT_EQ(got.size(), 2u);
  for (const Session& s : got) {
    // Lengths are signed in a session, hence the cast; both must be exact, so a text cut at some
    // buffer size would show here.
    EXPECT_EQ(s.Messages[0].ContentLen, static_cast<std::int64_t>(big.size())) << s.ID;
    EXPECT_EQ(s.Messages[1].ContentLen, static_cast<std::int64_t>(big.size())) << s.ID;
  }
}

TEST(ChatSessions, CancelledReadFails) {
  TempDir dir;
  dir.Write("Code/User/globalStorage/emptyWindowChatSessions/c.json", Fixture("chat.json"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the parse starts, so the outcome does not depend on how fast the file is
  // read.
  cancel();
  // Calls the parser directly, because ParseCopilot records any error as a test failure.
  auto got = NewCopilotParser(dir.Path() + "/Code")->ParseAll(ctx);
  // The call fails as a whole; the sessions read so far are not passed off as a complete result.
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrorKind::kCancelled));
}

TEST(ChatSessions, WorkspaceOfURI) {
  struct Case {
    const char* uri;
    const char* project;
    const char* path;
  };
  // Scheme, host, query and fragment are dropped and percent escapes decoded, so %C3%A9 becomes
  // the two bytes of "é". A path such as /c%3A/Users loses its leading slash after decoding and
  // starts with the drive, "c:/Users". A trailing slash must not leave the project empty, and a
  // "%" without two hex digits stays as it is.
  const Case cases[] = {
      {"file:///home/u/proj", "proj", "/home/u/proj"},
      {"file:///home/u/my%20proj/", "my proj", "/home/u/my proj"},
      {"file:///c%3A/Users/u/Caf%C3%A9", "Café", "c:/Users/u/Café"},
      {"vscode-remote://wsl%2Bubuntu/home/u/app?x=1#top", "app", "/home/u/app"},
      {"file:///home/u/100%", "100%", "/home/u/100%"},
      {"/plain/folder", "folder", "/plain/folder"},
      {"file://", "", ""},
  };
  for (const Case& c : cases) {
    const internal::Workspace ws = internal::WorkspaceOfURI(c.uri);
    EXPECT_EQ(ws.project, c.project) << c.uri;
    EXPECT_EQ(ws.path, c.path) << c.uri;
  }
}

}  // namespace
}  // namespace pellomar::parser
