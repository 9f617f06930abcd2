/*
 * Runs the Copilot reader over temporary editor folders and checks the sessions and log entries
 * that come out. Most tests write a state.vscdb below "Code/User/globalStorage", pass the "Code"
 * folder to the reader and compare ids, models, times and token sums; one copies chat files from
 * testdata instead. Session ids are spelled out as literals, so a change in how they are derived
 * from chat keys shows up here. Where logging matters, the capture is set up before the reader
 * runs, because a damaged database shows only as a warning while parsing itself still succeeds.
 */
#include "parser/copilot.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

using Items = std::vector<std::pair<std::string, std::optional<std::string>>>;

// 2024-03-01 10:00 UTC, in Unix milliseconds.
constexpr std::int64_t kTen = 1709287200000;
constexpr std::int64_t kMinute = 60000;

// Creates the extension's folder but not the database, so a test can put a good file, a damaged
// one, a folder or nothing at the returned path. The path lies under "Code", which is why callers
// parse dir.Path() + "/Code".
std::string DbPath(const TempDir& dir, std::string_view ext = "github.copilot-chat") {
  std::string folder = dir.Mkdir("Code/User/globalStorage/" + std::string(ext));
  return folder + "/state.vscdb";
}

// A failed read is recorded as a test failure and yields an empty list, so the caller carries on.
// A test that expects an error has to call ParseAll itself.
std::vector<Session> Parse(const std::string& data_dir) {
  auto got = NewCopilotParser(data_dir)->ParseAll(Context::Background());
  EXPECT_OK(got);
  return got ? *got : std::vector<Session>();
}

// The pointer refers into the given vector and is valid only while that vector lives unchanged. It
// is null when no session has the id, hence the ASSERT_NE before each use.
const Session* ByID(const std::vector<Session>& sessions, std::string_view id) {
  for (const Session& s : sessions) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

// In chat-a the zero createdAt and updatedAt leave the times to its messages, and its own model
// "o1" competes with two models named by messages. In chat-b there is a creation time but no
// model, no usage and no message time, which exercises the defaults.
const std::string kTwoChats = R"({"version": 1, "entries": {
  "chat-a": {"title": "Fix the build", "createdAt": 0, "updatedAt": 0, "model": "o1",
    "messages": [
      {"role": "user", "content": "why?", "timestamp": )" +
                              std::to_string(kTen) + R"(},
      {"role": "assistant", "content": "because", "timestamp": 0},
      {"role": "assistant", "content": "", "model": "claude-3.5-sonnet",
       "timestamp": )" + std::to_string(kTen + 5 * kMinute) +
                              R"(,
       "usage": {"inputTokens": 100, "outputTokens": 40}},
      {"role": "user", "model": "gpt-4.1", "usage": {"inputTokens": 3, "outputTokens": 2}}
    ]},
  "chat-b": {"title": "Empty", "createdAt": )" +
                              std::to_string(kTen + 2 * kMinute) + R"(,
    "messages": [{"role": "user", "content": "hi"}]}
}})";

TEST(Copilot, ReadsChatIndexIntoSessions) {
  TempDir dir;
  // The first known key holds an empty value, so the lookup has to move on to "chat.sessions"
  // instead of stopping with no chats.
  MakeStateDB(DbPath(dir), {{"github.copilot-chat.sessions", ""}, {"chat.sessions", kTwoChats}});
  log::ScopedCapture cap;
  std::vector<Session> got = Parse(dir.Path() + "/Code");
  ASSERT_EQ(got.size(), 2u);

  // The id comes from the entry's key "chat-a" alone, which is why the same literal returns in
  // later tests with different chat contents.
  const Session* a = ByID(got, "cp-251b1f64feea1ed0");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Provider, "copilot");
  EXPECT_EQ(a->Project, "Fix the build");
  // The zero timestamps count as absent: the start is the earliest real message time, not 1970,
  // and the end is the latest one, five minutes on.
  EXPECT_EQ(a->StartTime, Instant::FromUnixMilliLocal(kTen));
  EXPECT_EQ(a->EndTime, Instant::FromUnixMilliLocal(kTen + 5 * kMinute));
  // kTen is in milliseconds and LocalOffsetAt takes seconds, hence the division.
  EXPECT_EQ(a->StartTime.Offset(), LocalOffsetAt(kTen / 1000));
  EXPECT_EQ(a->Duration.Nanoseconds(), 5LL * 60 * 1000000000LL);
  // Usage is summed over the messages whatever their role: 100 + 3 input tokens and 40 + 2 output
  // tokens.
  EXPECT_EQ(a->Usage.InputTokens, 103);
  EXPECT_EQ(a->Usage.OutputTokens, 42);
  EXPECT_EQ(a->Usage.CacheReadInputTokens, 0);
  EXPECT_EQ(a->Model, "claude-3.5-sonnet");  // first message model, not the entry's
  EXPECT_EQ(a->MessageCount, 4);
  // For these chats the tool counts hold the number of messages per role, so here they add up to
  // MessageCount.
  EXPECT_EQ(a->ToolCalls, (ToolCounts{{"assistant", 2}, {"user", 2}}));
  ASSERT_EQ(a->Messages.size(), 4u);
  EXPECT_EQ(a->Messages[0].Type, "user");
  EXPECT_EQ(a->Messages[0].ContentLen, 4);
  EXPECT_TRUE(a->Messages[1].Timestamp.IsZero());
  EXPECT_EQ(a->Messages[2].Usage, (TokenUsage{100, 40, 0, 0}));
  EXPECT_EQ(a->Messages[2].Model, "claude-3.5-sonnet");
  // A message without a usage object still carries a usage value, all zero, so it can be
  // dereferenced.
  EXPECT_TRUE(a->Messages[0].Usage->IsZero());

  const Session* b = ByID(got, "cp-791d375bcfc2f286");
  ASSERT_NE(b, nullptr);
  // No message names a model, so the count finds no winner and the default given to buildSession
  // stays.
  EXPECT_EQ(b->Model, "gpt-4o");
  EXPECT_EQ(b->StartTime, Instant::FromUnixMilliLocal(kTen + 2 * kMinute));
  // With neither updatedAt nor a message time there is no end, and the duration stays zero instead
  // of being measured from an unset instant.
  EXPECT_TRUE(b->EndTime.IsZero());
  EXPECT_EQ(b->Duration.Nanoseconds(), 0);

  // One database was found although it holds two chats: the first message counts files, the second
  // sessions.
  ASSERT_EQ(cap.Handler().Find("found copilot state databases").size(), 1u);
  EXPECT_EQ(cap.Handler().Find("found copilot state databases")[0].Get("count"), "1");
  ASSERT_EQ(cap.Handler().Find("parsed copilot sessions").size(), 1u);
  EXPECT_EQ(cap.Handler().Find("parsed copilot sessions")[0].Get("count"), "2");
}

// Chat files as VS Code writes them (testdata/copilot): each request keeps
// its own model, and a chat's model is the one most of its requests went
// to, the first of them on a tie.
TEST(Copilot, ChatModelIsTheModelOfMostRequests) {
  TempDir dir;
  testing::CopyTree(std::string(PELLOMAR_SOURCE_DIR) + "/src/parser/testdata/copilot", dir.Path() + "/Code");
  std::vector<Session> got = Parse(dir.Path() + "/Code");
  ASSERT_EQ(got.size(), 2u);

  // Chats read from the chat panel's files have ids without the "cp-" prefix that index chats get.
  const Session* mixed = ByID(got, "3e9b1f4c-2a7d-4c58-b0e6-9d1a7f2c4e85");
  ASSERT_NE(mixed, nullptr);
  // Four of the six answers went to this model and one to each of the others, so it wins although
  // "gpt-4.1" was used first.
  EXPECT_EQ(mixed->Model, "copilot/claude-sonnet-4");
  EXPECT_EQ(mixed->Project, "shop");
  std::vector<std::string> models;
  for (const Message& m : std::as_const(mixed->Messages)) {
    if (m.Type == "assistant") models.emplace_back(m.Model.view());
  }
  EXPECT_EQ(models, (std::vector<std::string>{"gpt-4.1", "copilot/claude-3.7-sonnet", "copilot/claude-sonnet-4",
                                              "copilot/claude-sonnet-4", "copilot/claude-sonnet-4",
                                              "copilot/claude-sonnet-4"}));
  // The requests' own counts, summed.
  EXPECT_EQ(mixed->Usage, (TokenUsage{18250 + 21033 + 23877, 1204 + 2310 + 845, 0, 0}));

  const Session* tokenless = ByID(got, "8a4d2c6e-1b3f-4e7a-9c05-6f2e8b1d3a94");
  ASSERT_NE(tokenless, nullptr);
  EXPECT_EQ(tokenless->Model, "copilot/claude-sonnet-4");
  EXPECT_TRUE(tokenless->Usage.IsZero());

  // On a tie the first model used: the index's messages count the same way.
  TempDir tie;
  // Both models are counted twice. Counts are kept in order of first use and only a strictly
  // higher one replaces the best, so "o3" stays ahead.
  MakeStateDB(DbPath(tie), {{"chat.sessions", R"({"entries": {"k": {"messages": [
      {"role": "assistant", "model": "o3"}, {"role": "assistant", "model": "gpt-4.1"},
      {"role": "assistant", "model": "gpt-4.1"}, {"role": "assistant", "model": "o3"}]}}})"}});
  auto tied = Parse(tie.Path() + "/Code");
  ASSERT_EQ(tied.size(), 1u);
  EXPECT_EQ(tied[0].Model, "o3");
}

TEST(Copilot, CreatedAtIsWidenedByEarlierMessages) {
  TempDir dir;
  // The only message is two minutes older than createdAt, so the start moves back to kTen, while
  // updatedAt still sets the end at kTen plus three minutes.
  std::string index = R"({"entries": {"k": {"createdAt": )" + std::to_string(kTen + 2 * kMinute) +
                      R"(, "updatedAt": )" + std::to_string(kTen + 3 * kMinute) + R"(, "messages": [{"timestamp": )" +
                      std::to_string(kTen) + R"(}]}}})";
  MakeStateDB(DbPath(dir), {{"github.copilot.chat.sessions", index}});
  auto got = Parse(dir.Path() + "/Code");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].StartTime, Instant::FromUnixMilliLocal(kTen));
  EXPECT_EQ(got[0].EndTime, Instant::FromUnixMilliLocal(kTen + 3 * kMinute));
}

// Where the index is looked for, and what each place gives.
TEST(Copilot, LocatesTheChatIndex) {
  // A chat with an empty message list still becomes a session, so the id alone tells which key was
  // read.
  const std::string one = R"({"entries": {"chat-a": {"messages": []}}})";
  const std::string empty_index = R"({"version": 1, "entries": {}})";
  struct Case {
    const char* name;
    Items items;
    std::vector<std::string> want_ids;
  };
  // A known key with a non-empty value settles the search even when its index has no entries; the
  // scan runs only if all the known keys are absent, NULL or empty. In the bare-object case
  // "entries" is itself the chat's key, which gives an id different from that of "chat-a".
  const Case cases[] = {
      {"first key wins",
       {{"github.copilot-chat.sessions", one}, {"chat.sessions", kTwoChats}},
       {"cp-251b1f64feea1ed0"}},
      {"NULL and empty keys are passed over",
       {{"github.copilot-chat.sessions", std::nullopt}, {"github.copilot.chat.sessions", ""}, {"chat.sessions", one}},
       {"cp-251b1f64feea1ed0"}},
      {"an index without entries ends the search",
       {{"github.copilot-chat.sessions", empty_index}, {"chat.sessions", kTwoChats}, {"my.chat.store", one}},
       {}},
      {"a chat-like key is scanned when no known key holds a value",
       {{"workbench.chat.other", "not json"},
        {"a.session.x", std::nullopt},
        {"b.session.empty", empty_index},
        {"c.chat.history", one}},
       {"cp-251b1f64feea1ed0"}},
      {"the scan ignores keys that mention neither chats nor sessions", {{"unrelated", one}}, {}},
      {"the scan matches regardless of letter case", {{"My.CHAT.Store", one}}, {"cp-251b1f64feea1ed0"}},
      {"a bare object of entries is read when the index reading fails",
       {{"chat.sessions", R"({"entries": {"title": "One", "messages": []}})"}},
       {"cp-8a9cd433a357bcca"}},
      {"an object of chats under other keys is an index without entries",
       {{"chat.sessions", R"({"chat-a": {"title": "x"}})"}},
       {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    MakeStateDB(DbPath(dir), c.items);
    log::ScopedCapture cap;
    auto got = Parse(dir.Path() + "/Code");
    std::vector<std::string> ids;
    ids.reserve(got.size());
    for (const Session& s : got) ids.push_back(s.ID);
    std::sort(ids.begin(), ids.end());
    // The whole list is compared, so a chat picked up from a second key fails the case as well.
    EXPECT_EQ(ids, c.want_ids) << c.name;
    // Text that does not decode is passed over without a warning during the scan, unlike the same
    // text under a known key.
    EXPECT_TRUE(cap.Handler().Find("copilot parse error").empty()) << c.name;
  }
}

TEST(Copilot, ScanLooksAtTwentyRowsAtMost) {
  TempDir dir;
  Items items;
  // The fillers match the scan's pattern but hold no entries, so they use up its limit of 20 and
  // the real index is the 21st match. Its key also sorts after theirs, so it comes last by
  // insertion and by key order alike.
  for (int i = 0; i < 20; ++i) items.emplace_back("chat.filler." + std::to_string(i), "{}");
  items.emplace_back("chat.zz.real", R"({"entries": {"chat-a": {}}})");
  MakeStateDB(DbPath(dir), items);
  EXPECT_TRUE(Parse(dir.Path() + "/Code").empty());
}

TEST(Copilot, BothExtensionsAndBothEditorsAreRead) {
  TempDir dir;
  const std::string one = R"({"entries": {"chat-a": {"title": "t"}}})";
  MakeStateDB(DbPath(dir, "github.copilot"), {{"chat.sessions", one}});
  MakeStateDB(DbPath(dir, "github.copilot-chat"), {{"chat.sessions", one}});
  std::string cursor = dir.Mkdir("Cursor/User/globalStorage/github.copilot");
  MakeStateDB(cursor + "/state.vscdb", {{"chat.sessions", one}});

  // The given folder alone.
  auto got = Parse(dir.Path() + "/Code");
  // Two sessions, not three: the Cursor folder was not given. The same chat in both extensions'
  // databases is reported twice, under one id, as the reader does not merge duplicates.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, got[1].ID);

  // No folder given or a missing one: nothing, whatever the environment says.
  testing::ScopedEnv appdata("APPDATA", dir.Path().c_str());
  // APPDATA now points at a folder whose "Code" does hold chats, so a fallback to the environment
  // would show up as sessions here.
  EXPECT_TRUE(Parse("").empty());
  EXPECT_TRUE(Parse(dir.Path() + "/no-such-folder").empty());
}

TEST(Copilot, AbsentDataIsNoSessionsAndNoLog) {
  TempDir dir;
  dir.Mkdir("Code/User/globalStorage/github.copilot-chat");  // no database
  log::ScopedCapture cap;
  EXPECT_TRUE(Parse(dir.Path() + "/Code").empty());
  // The check covers entries of every level: with no database file there is not even a line about
  // databases found.
  EXPECT_TRUE(cap.Handler().Entries().empty());
}

// Damaged or odd databases: each is skipped at the database, never fatal.
TEST(Copilot, BadInputs) {
  // `make` receives the path where the database should be, in a folder that already exists.
  // `want_sessions` counts only what the odd database yields, and `want_warning` is the start of
  // the error text.
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> make;
    std::size_t want_sessions;
    std::string want_warning;  // "" for none
  };
  const Case cases[] = {
      {"garbage bytes", [](const std::string& p) { testing::WriteBytes(p, std::string(4096, '\x13')); }, 0,
       "opening copilot db: file is not a database"},
      {"a folder where the database should be", [](const std::string& p) { std::filesystem::create_directories(p); }, 0,
       "opening copilot db: "},
      {"no ItemTable",
       [](const std::string& p) {
         FixtureDb db(p);
         db.Exec("CREATE TABLE Other (key TEXT, value BLOB)");
       },
       0, ""},
      {"NULL keys and values",
       [](const std::string& p) {
         FixtureDb db(p);
         db.Exec("CREATE TABLE ItemTable (key TEXT, value BLOB)");
         // This row holds a usable index, but in SQL neither = nor LIKE is true for a NULL key, so
         // no query returns it.
         db.Exec(R"(INSERT INTO ItemTable VALUES (NULL, '{"entries": {"a": {}}}'))");
         db.Exec("INSERT INTO ItemTable VALUES ('chat.sessions', NULL)");
       },
       0, ""},
      {"wrongly typed JSON with a version",
       [](const std::string& p) {
         // The content is a number where text is expected. The warning appears only when the index
         // reading and the bare-entries reading both fail.
         MakeStateDB(p, {{"chat.sessions", R"({"version": 1, "entries": {"a": {"messages": [{"content": 5}]}}})"}});
       },
       0, "parsing copilot chat data: "},
      {"not JSON under a known key",
       [](const std::string& p) {
         MakeStateDB(p, {{"chat.sessions", "{{{"}});
       },
       0, "parsing copilot chat data: "},
      {"invalid UTF-8 in a title",
       [](const std::string& p) {
         // The byte c3 opens a two-byte sequence that 28 cannot continue; the chat is kept all the
         // same.
         MakeStateDB(p, {{"chat.sessions", "{\"entries\": {\"a\": {\"title\": \"\xc3\x28\"}}}"}});
       },
       1, ""},
      {"integer value",
       [](const std::string& p) {
         FixtureDb db(p);
         db.Exec("CREATE TABLE ItemTable (key TEXT, value)");
         db.Exec("INSERT INTO ItemTable VALUES ('chat.sessions', 42)");
       },
       0, "parsing copilot chat data: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The odd database goes in "github.copilot", which is visited first, so reading the good one
    // proves that the loop went on after a failure.
    std::string bad = DbPath(dir, "github.copilot");
    c.make(bad);
    // A good database beside the bad one is still read.
    MakeStateDB(DbPath(dir, "github.copilot-chat"), {{"chat.sessions", kTwoChats}});
    log::ScopedCapture cap;
    auto got = Parse(dir.Path() + "/Code");
    EXPECT_EQ(got.size(), c.want_sessions + 2) << c.name;
    auto warnings = cap.Handler().Find("copilot parse error");
    if (c.want_warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_EQ(warnings[0].level, log::Level::kWarn);
      EXPECT_EQ(warnings[0].Get("path"), bad) << c.name;
      // Only the prefix is compared, because the rest of the text comes from the database or JSON
      // layer.
      EXPECT_TRUE(warnings[0].Get("error").starts_with(c.want_warning)) << c.name << ": " << warnings[0].Get("error");
    }
  }
}

TEST(Copilot, HugeMessageKeepsItsLength) {
  TempDir dir;
  const std::string big(std::size_t{8} * 1024 * 1024, 'x');
  MakeStateDB(DbPath(dir), {{"chat.sessions", R"({"entries": {"a": {"messages": [{"content": ")" + big + R"("}]}}})"}});
  auto got = Parse(dir.Path() + "/Code");
  ASSERT_EQ(got.size(), 1u);
  // The length is that of the full text, 8 * 1024 * 1024 = 8388608 bytes, with no cut-off on the
  // way.
  EXPECT_EQ(got[0].Messages[0].ContentLen, static_cast<std::int64_t>(big.size()));
}

// A lock held past the busy timeout is a failure the log names, not "no chats".
TEST(Copilot, LockedDatabaseIsLogged) {
  TempDir dir;
  std::string path = DbPath(dir);
  MakeStateDB(path, {{"chat.sessions", kTwoChats}});
  FixtureDb locker(path);
  // The exclusive transaction on this second connection keeps the reader out until the ROLLBACK
  // below, so the first Parse has to wait out the busy timeout.
  locker.Exec("BEGIN EXCLUSIVE");
  log::ScopedCapture cap;
  EXPECT_TRUE(Parse(dir.Path() + "/Code").empty());
  auto warnings = cap.Handler().Find("copilot parse error");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Get("path"), path);
  EXPECT_EQ(warnings[0].Get("error"), "opening copilot db: database is locked");
  locker.Exec("ROLLBACK");
  // Once the lock is gone the same file gives both chats, so the failure came from the lock and
  // was not remembered.
  EXPECT_EQ(Parse(dir.Path() + "/Code").size(), 2u);
}

TEST(Copilot, CancelledContextFails) {
  TempDir dir;
  MakeStateDB(DbPath(dir), {{"chat.sessions", kTwoChats}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call makes the outcome independent of timing. Other database errors are
  // logged and skipped, but this one has to reach the caller, or a stopped read would look like an
  // editor without chats.
  cancel();
  auto got = NewCopilotParser(dir.Path() + "/Code")->ParseAll(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrorKind::kCancelled));
}

TEST(Copilot, ReadingLeavesNoFileBehind) {
  TempDir dir;
  std::string path = DbPath(dir);
  MakeStateDB(path, {{"chat.sessions", kTwoChats}});
  ASSERT_EQ(Parse(dir.Path() + "/Code").size(), 2u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    names.push_back(e.path().filename());
  }
  // SQLite can place journal, WAL or shared-memory files beside a database; comparing the full
  // folder listing shows that none remain in the editor's folder.
  EXPECT_EQ(names, std::vector<std::string>{"state.vscdb"});
  EXPECT_EQ(NewCopilotParser("x")->Name(), "copilot");
}

}  // namespace
}  // namespace pellomar::parser
