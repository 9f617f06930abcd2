/*
 * Runs WindsurfParser over folder trees made for each test and compares the sessions and the log
 * records. Index writes a one-chat index, MakeStateDB stores it in a state.vscdb, Parse runs the
 * reader, and Projects reduces the result to titles. Where log records matter, a ScopedCapture is
 * set up before the read so that they can be searched afterwards.
 */
#include "parser/windsurf.h"

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/testing/log_capture.h"
#include "common/testing/status.h"
#include "parser/testing/files.h"
#include "parser/testing/sqlite.h"

namespace pellomar::parser {
namespace {

using testing::FixtureDb;
using testing::MakeStateDB;
using testing::TempDir;

constexpr std::string_view kKey = "chat.ChatSessionStore.index";
constexpr std::int64_t kTen = 1709287200000;  // 2024-03-01 10:00 UTC
constexpr std::int64_t kMinute = 60000;

// Includes one message, because a chat without messages gives no session. Key and title are pasted
// in unescaped, so they must not contain quotes or backslashes.
std::string Index(std::string_view key, std::string_view title) {
  return R"({"version": 1, "entries": {")" + std::string(key) + R"(": {"title": ")" + std::string(title) +
         R"(", "messages": [{"role": "user", "content": "hi"}]}}})";
}

// A failed read gives an empty list but also fails the test through EXPECT_OK, so checks for an
// empty result cannot pass on an error. A test that expects an error calls ParseAll directly.
std::vector<Session> Parse(const std::string& data_dir) {
  auto got = NewWindsurfParser(data_dir)->ParseAll(Context::Background());
  EXPECT_OK(got);
  return got ? *got : std::vector<Session>();
}

// Project carries the chat's title, so a distinct title in each database shows where a session
// came from and in what order.
std::vector<std::string> Projects(const std::vector<Session>& sessions) {
  std::vector<std::string> out;
  out.reserve(sessions.size());
  for (const Session& s : sessions) out.push_back(s.Project);
  return out;
}

TEST(Windsurf, ReadsMessagesToolCallsAndCacheCounts) {
  TempDir dir;
  // Of the four entries only w1 and w2 have messages; w3 lacks the field and w4 has an empty list,
  // and both must be left out. updatedAt is 0 in w1, so its end has to come from the messages.
  std::string index = R"({"version": 1, "entries": {"w1": {
    "title": "Refactor", "createdAt": )" +
                      std::to_string(kTen) + R"(, "updatedAt": 0,
    "messages": [
      {"role": "user", "content": "go", "timestamp": )" +
                      std::to_string(kTen + kMinute) + R"(},
      {"role": "assistant", "content": "done", "model": "swe-1",
       "timestamp": )" +
                      std::to_string(kTen + 4 * kMinute) + R"(,
       "usage": {"inputTokens": 10, "outputTokens": 20, "cacheReadInputTokens": 30,
                 "cacheCreationInputTokens": 40},
       "toolCalls": [{"name": "edit", "id": "e1"}, {"name": "grep", "id": "g1"},
                     {"name": "edit", "id": "e2"}]},
      {"role": "assistant", "usage": {"inputTokens": 1, "outputTokens": 2,
                                      "cacheReadInputTokens": 3}}
    ]},
    "w2": {"title": "Plain", "messages": [{"role": "user"}]},
    "w3": {"title": "Listed only", "createdAt": 1709287200000},
    "w4": {"title": "No messages", "messages": []}}})";
  MakeStateDB(dir.Mkdir("Windsurf/User/globalStorage") + "/state.vscdb", {{std::string(kKey), index}});
  log::ScopedCapture cap;
  auto got = Parse(dir.Path() + "/Windsurf");
  ASSERT_EQ(got.size(), 2u);
  // The order of chats within one index is not relied on, so the two sessions are told apart by
  // id.
  const Session& s = got[0].ID == "ws-24911c70d117d523" ? got[0] : got[1];
  const Session& plain = got[0].ID == "ws-24911c70d117d523" ? got[1] : got[0];
  EXPECT_EQ(s.ID, "ws-24911c70d117d523");
  EXPECT_EQ(plain.ID, "ws-2aeec959b7fc47fc");
  EXPECT_EQ(s.Provider, "windsurf");
  EXPECT_EQ(s.Project, "Refactor");
  // The start is createdAt and not the first message a minute later. The end is the second
  // message, four minutes after createdAt; the third has no timestamp and does not move it.
  EXPECT_EQ(s.StartTime, Instant::FromUnixMilliLocal(kTen));
  EXPECT_EQ(s.EndTime, Instant::FromUnixMilliLocal(kTen + 4 * kMinute));
  EXPECT_EQ(s.Duration.Nanoseconds(), 4LL * 60 * 1000000000LL);
  // Sums over the messages: 10 + 1, 20 + 2 and 30 + 3, while the cache creation count of 40
  // appears in one message only.
  EXPECT_EQ(s.Usage.InputTokens, 11);
  EXPECT_EQ(s.Usage.OutputTokens, 22);
  EXPECT_EQ(s.Usage.CacheReadInputTokens, 33);
  EXPECT_EQ(s.Usage.CacheCreationInputTokens, 40);
  EXPECT_EQ(s.ToolCalls, (ToolCounts{{"edit", 2}, {"grep", 1}}));  // roles are not counted
  EXPECT_EQ(s.Model, "swe-1");
  EXPECT_EQ(s.MessageCount, 3);
  ASSERT_EQ(s.Messages.size(), 3u);
  EXPECT_EQ(s.Messages[1].Usage, (TokenUsage{10, 20, 30, 40}));
  // The message keeps its calls one by one and in order, edit, grep, edit, while the session above
  // merges them into counts by name.
  ASSERT_EQ(s.Messages[1].ToolCalls.size(), 3u);
  EXPECT_EQ(s.Messages[1].ToolCalls[1].Name, "grep");
  EXPECT_EQ(s.Messages[1].ToolCalls[1].ID, "g1");
  EXPECT_EQ(s.Messages[1].ToolCalls[2].ID, "e2");
  // The length of "done".
  EXPECT_EQ(s.Messages[1].ContentLen, 4);
  EXPECT_TRUE(s.Messages[0].ToolCalls.empty());

  EXPECT_EQ(plain.Model, "claude-sonnet-4-5");
  EXPECT_TRUE(plain.ToolCalls.empty());
  EXPECT_EQ(plain.MessageCount, 1);

  ASSERT_EQ(cap.Handler().Find("found windsurf state databases").size(), 1u);
  EXPECT_EQ(cap.Handler().Find("parsed windsurf sessions")[0].Get("count"), "2");
}

TEST(Windsurf, WorkspaceDatabasesComeFirstInNameOrder) {
  TempDir dir;
  std::string ws = dir.Mkdir("Windsurf/User/workspaceStorage");
  // b is made before a, so an order by creation would fail the check below.
  MakeStateDB(dir.Mkdir("Windsurf/User/workspaceStorage/b") + "/state.vscdb",
              {{std::string(kKey), Index("k", "from b")}});
  MakeStateDB(dir.Mkdir("Windsurf/User/workspaceStorage/a") + "/state.vscdb",
              {{std::string(kKey), Index("k", "from a")}});
  // A workspace without a database and a plain file among the folders must both be passed over
  // without a warning.
  dir.Mkdir("Windsurf/User/workspaceStorage/c-without-db");
  dir.Write("Windsurf/User/workspaceStorage/stray-file", "x");
  MakeStateDB(dir.Mkdir("Windsurf/User/globalStorage") + "/state.vscdb", {{std::string(kKey), Index("k", "global")}});
  log::ScopedCapture cap;
  auto got = Parse(dir.Path() + "/Windsurf");
  EXPECT_EQ(Projects(got), (std::vector<std::string>{"from a", "from b", "global"}));
  // One chat key in several databases: several sessions, one id.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, got[2].ID);
  // Workspaces a and b plus the global one; c-without-db is not counted.
  EXPECT_EQ(cap.Handler().Find("found windsurf state databases")[0].Get("count"), "3");
  EXPECT_TRUE(cap.Handler().Find("windsurf parse error").empty());
}

TEST(Windsurf, UnlistableWorkspaceFolderStillReadsGlobal) {
  TempDir dir;
  // A file in place of the folder makes listing fail for a reason other than absence.
  dir.Write("Windsurf/User/workspaceStorage", "a file, not a folder");
  MakeStateDB(dir.Mkdir("Windsurf/User/globalStorage") + "/state.vscdb", {{std::string(kKey), Index("k", "global")}});
  log::ScopedCapture cap;
  auto got = Parse(dir.Path() + "/Windsurf");
  EXPECT_EQ(Projects(got), std::vector<std::string>{"global"});
  // The failed listing leaves one debug record and no error result, so ParseAll goes on to the
  // global database.
  auto debug = cap.Handler().Find("cannot read windsurf workspaceStorage");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].level, log::Level::kDebug);
  EXPECT_TRUE(debug[0].Has("error"));
}

TEST(Windsurf, ReadsOnlyTheFolderItIsGiven) {
  TempDir dir;
  MakeStateDB(dir.Mkdir("Windsurf/User/globalStorage") + "/state.vscdb", {{std::string(kKey), Index("k", "global")}});
  // The default folders are decided by the caller: the environment is no fallback.
  testing::ScopedEnv appdata("APPDATA", dir.Path().c_str());
  // APPDATA points at the folder that does hold Windsurf data, so an empty result here shows that
  // the variable was not consulted.
  EXPECT_TRUE(Parse("").empty());
  EXPECT_TRUE(Parse(dir.Path() + "/missing").empty());
  EXPECT_EQ(Projects(Parse(dir.Path() + "/Windsurf")), std::vector<std::string>{"global"});
}

TEST(Windsurf, BadInputs) {
  // want_sessions counts the chats from the bad database alone. want_warning is the start of its
  // logged error, and empty means that no warning may appear.
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> make;
    std::size_t want_sessions;
    std::string want_warning;
  };
  const Case cases[] = {
      {"garbage bytes", [](const std::string& p) { testing::WriteBytes(p, std::string(3000, '\x01')); }, 0,
       "opening windsurf db: file is not a database"},
      {"a folder where the database should be", [](const std::string& p) { std::filesystem::create_directories(p); }, 0,
       "opening windsurf db: "},
      {"no ItemTable", [](const std::string& p) { FixtureDb(p).Exec("CREATE TABLE x (y)"); }, 0, ""},
      {"no chat key",
       [](const std::string& p) {
         // The table exists but the query finds no row, so the first Step already reports the end.
         MakeStateDB(p, {{"chat.sessions", "{}"}});
       },
       0, ""},
      {"NULL value",
       [](const std::string& p) {
         // A row is found but Text gives nullopt. Like the empty string in the next case, this
         // ends as no chats before any decoding, so there is no JSON error to log.
         MakeStateDB(p, {{std::string(kKey), std::nullopt}});
       },
       0, ""},
      {"empty value",
       [](const std::string& p) {
         MakeStateDB(p, {{std::string(kKey), ""}});
       },
       0, ""},
      {"not JSON",
       [](const std::string& p) {
         MakeStateDB(p, {{std::string(kKey), "<xml/>"}});
       },
       0, "parsing windsurf chat index: "},
      {"bare object of entries is an index without entries",
       [](const std::string& p) {
         MakeStateDB(p, {{std::string(kKey), R"({"k": {"title": "t", "messages": []}})"}});
       },
       0, ""},
      {"single entry under entries is not accepted",
       [](const std::string& p) {
         // Under "entries" the name "title" stands where a chat key belongs, and its value is a
         // string instead of an entry.
         MakeStateDB(p, {{std::string(kKey), R"({"entries": {"title": "t"}})"}});
       },
       0, "parsing windsurf chat index: "},
      {"wrongly typed tool calls",
       [](const std::string& p) {
         // One field of the wrong type fails the whole index, not just the message that holds it.
         MakeStateDB(p, {{std::string(kKey), R"({"entries": {"k": {"messages": [{"toolCalls": "edit"}]}}})"}});
       },
       0, "parsing windsurf chat index: "},
      {"invalid UTF-8",
       [](const std::string& p) {
         // The three escaped bytes encode a surrogate, which UTF-8 forbids. The chat must still be
         // read, and its one empty message object is enough to make it a session.
         MakeStateDB(
             p, {{std::string(kKey), "{\"entries\": {\"k\": {\"title\": \"\xed\xa0\x80\", \"messages\": [{}]}}}"}});
       },
       1, ""},
      {"huge value",
       [](const std::string& p) {
         // 8 << 20 is 8388608 bytes of content, so size alone must not get a chat rejected.
         MakeStateDB(p, {{std::string(kKey), R"({"entries": {"k": {"messages": [{"content": ")" +
                                                 std::string(8 << 20, 'y') + R"("}]}}})"}});
       },
       1, ""},
  };
  // The bad database sits in a workspace, which is read before the global one, so the global chat
  // also proves that reading went on after the failure.
  for (const Case& c : cases) {
    TempDir dir;
    std::string bad = dir.Mkdir("Windsurf/User/workspaceStorage/a") + "/state.vscdb";
    c.make(bad);
    MakeStateDB(dir.Mkdir("Windsurf/User/globalStorage") + "/state.vscdb", {{std::string(kKey), Index("k", "global")}});
    log::ScopedCapture cap;
    auto got = Parse(dir.Path() + "/Windsurf");
    // The extra one is the global chat.
    EXPECT_EQ(got.size(), c.want_sessions + 1) << c.name;
    auto warnings = cap.Handler().Find("windsurf parse error");
    if (c.want_warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_EQ(warnings[0].Get("path"), bad);
      // Only the beginning is compared, since several cases leave the detail after the prefix
      // open.
      EXPECT_TRUE(warnings[0].Get("error").starts_with(c.want_warning)) << c.name << ": " << warnings[0].Get("error");
    }
  }
}

TEST(Windsurf, LockedAndCancelled) {
  TempDir dir;
  std::string path = dir.Mkdir("Windsurf/User/globalStorage") + "/state.vscdb";
  MakeStateDB(path, {{std::string(kKey), Index("k", "global")}});
  {
    FixtureDb locker(path);
    // The lock is held for the whole read, so the reader waits out its busy timeout before it
    // gives up.
    locker.Exec("BEGIN EXCLUSIVE");
    log::ScopedCapture cap;
    // Parse also checks that ParseAll succeeded: a locked database is skipped with a warning and
    // does not fail the read.
    EXPECT_TRUE(Parse(dir.Path() + "/Windsurf").empty());
    auto warnings = cap.Handler().Find("windsurf parse error");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].Get("path"), path);
    // The prefix shows that the lock is met while opening the database, not later when the chat
    // index is queried.
    EXPECT_EQ(warnings[0].Get("error"), "opening windsurf db: database is locked");
    locker.Exec("ROLLBACK");
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  log::ScopedCapture cap;
  // Called directly because Parse uses a background context. Unlike a lock, cancellation must fail
  // the whole read and not be logged and skipped.
  auto got = NewWindsurfParser(dir.Path() + "/Windsurf")->ParseAll(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrorKind::kCancelled));
}

TEST(Windsurf, AbsentData) {
  TempDir dir;
  testing::ScopedEnv appdata("APPDATA", dir.Path().c_str());
  log::ScopedCapture cap;
  EXPECT_TRUE(Parse(dir.Path() + "/Windsurf").empty());
  // A workspace folder that holds no database counts as absent data too.
  dir.Mkdir("Windsurf/User/workspaceStorage/a");
  EXPECT_TRUE(Parse(dir.Path() + "/Windsurf").empty());
  // With no database to read, even the record that announces the databases found is left out.
  EXPECT_TRUE(cap.Handler().Find("found windsurf state databases").empty());
  EXPECT_EQ(NewWindsurfParser("")->Name(), "windsurf");
}

}  // namespace
}  // namespace pellomar::parser
