/*
 * Checks the decoding, opening, summing and naming that the editor readers share. JSON literals go
 * through DecodeChatIndex or DecodeChatEntries under one of the two layouts, and the decoded
 * entries are compared field by field or handed on to BuildChatSession. OpenStateDB is run against
 * files made in a temporary folder, one of them held locked by a second connection while the cases
 * run. The tests share no state, so they can run in any order.
 */
#include "parser/editor_state.h"

#include <limits>

#include <gtest/gtest.h>

#include "common/testing/status.h"
#include "parser/testing/files.h"
#include "parser/testing/sqlite.h"

namespace pellomar::parser::internal {
namespace {

using testing::FixtureDb;
using testing::MakeStateDB;
using testing::TempDir;

TEST(EditorState, DecodesChatIndex) {
  auto idx = DecodeChatIndex(R"({
    "version": 3, "unknown": [1, 2],
    "entries": {
      "b": {"title": "Second", "createdAt": 10, "updatedAt": 20, "model": "m",
            "messages": [
              {"role": "user", "content": "héllo", "timestamp": 11},
              {"role": "assistant", "content": "", "model": "gpt-4.1", "timestamp": 12,
               "usage": {"inputTokens": 5, "outputTokens": 7, "cacheReadInputTokens": 2,
                         "cacheCreationInputTokens": 1},
               "toolCalls": [{"name": "read", "id": "t1"}, null]},
              null
            ]},
      "a": null
    }})",
                             ChatLayout::kWindsurf);
  // ASSERT rather than EXPECT: the lines below dereference idx, which holds no index when decoding
  // failed.
  ASSERT_OK(idx);
  EXPECT_EQ(idx->version, 3);
  // The null entry "a" still counts: it is kept as an entry with default fields, not dropped.
  ASSERT_EQ(idx->entries.size(), 2u);
  // Looked up by key, so the checks below do not depend on the order of the entries.
  std::map<std::string, ChatEntry> by_key(idx->entries.begin(), idx->entries.end());
  EXPECT_TRUE(by_key.at("a").messages.empty());
  const ChatEntry& b = by_key.at("b");
  EXPECT_EQ(b.title, "Second");
  EXPECT_EQ(b.createdAt, 10);
  EXPECT_EQ(b.updatedAt, 20);
  // The trailing null in "messages" keeps its place as an empty message, which makes three.
  ASSERT_EQ(b.messages.size(), 3u);
  // "é" takes two bytes in UTF-8, so the five letters give 1 + 2 + 1 + 1 + 1 = 6.
  EXPECT_EQ(b.messages[0].contentLen, 6);  // bytes, not characters
  // A message without "usage" has no value at all, which stays distinct from a usage whose counts
  // are all zero.
  EXPECT_FALSE(b.messages[0].usage.has_value());
  ASSERT_TRUE(b.messages[1].usage.has_value());
  EXPECT_EQ(b.messages[1].usage->cacheReadInputTokens, 2);
  EXPECT_EQ(b.messages[1].usage->cacheCreationInputTokens, 1);
  // A null tool call is kept as well, so the list has two elements though only the first has a
  // name.
  ASSERT_EQ(b.messages[1].toolCalls.size(), 2u);
  EXPECT_EQ(b.messages[1].toolCalls[0].name, "read");
  EXPECT_EQ(b.messages[1].toolCalls[0].id, "t1");
  EXPECT_TRUE(b.messages[2].role.empty());

  // Copilot's records have no cache counts and no tool calls.
  auto cp = DecodeChatIndex(
      R"({"entries": {"x": {"messages": [{"usage": {"inputTokens": 1, "cacheReadInputTokens": 9},
                                          "toolCalls": [{"name": "t"}]}]}}})",
      ChatLayout::kCopilot);
  ASSERT_OK(cp);
  // The text says 9; zero shows that the key was skipped under this layout while "usage" itself
  // was still decoded.
  EXPECT_EQ(cp->entries[0].second.messages[0].usage->cacheReadInputTokens, 0);
  EXPECT_TRUE(cp->entries[0].second.messages[0].toolCalls.empty());
}

// Only success or failure is compared, not the wording of the error. Several texts appear under
// both layouts: a cache count of "x" must pass for Copilot, which ignores the key, and fail for
// Windsurf, which decodes it. When a key is added to a layout, add its wrongly typed case here for
// both.
TEST(EditorState, ChatIndexDecodingFailures) {
  struct Case {
    const char* name;
    std::string text;
    ChatLayout layout;
    bool ok;
  };
  // The nested cases hold 100000 opening brackets, so a decoder that recursed without a depth
  // limit could exhaust the stack instead of returning an error. The second puts them where a
  // message belongs, past the outer levels that are well formed.
  const Case cases[] = {
      {"not json", "not json at all", ChatLayout::kCopilot, false},
      {"truncated", R"({"entries": {"a": {"title": "x")", ChatLayout::kCopilot, false},
      {"array", "[1, 2]", ChatLayout::kCopilot, false},
      {"null value", "null", ChatLayout::kCopilot, true},
      {"version as text", R"({"version": "1"})", ChatLayout::kCopilot, false},
      {"entries as array", R"({"entries": []})", ChatLayout::kCopilot, false},
      {"entry as number", R"({"entries": {"a": 1}})", ChatLayout::kCopilot, false},
      {"title as number", R"({"entries": {"a": {"title": 1}}})", ChatLayout::kCopilot, false},
      {"createdAt as text", R"({"entries": {"a": {"createdAt": "2024"}}})", ChatLayout::kCopilot, false},
      {"createdAt fractional", R"({"entries": {"a": {"createdAt": 1.5}}})", ChatLayout::kCopilot, false},
      {"unused model wrongly typed", R"({"entries": {"a": {"model": 4}}})", ChatLayout::kCopilot, false},
      {"messages as object", R"({"entries": {"a": {"messages": {}}}})", ChatLayout::kCopilot, false},
      {"content as number", R"({"entries": {"a": {"messages": [{"content": 3}]}}})", ChatLayout::kCopilot, false},
      {"usage as text", R"({"entries": {"a": {"messages": [{"usage": "5"}]}}})", ChatLayout::kCopilot, false},
      {"input tokens as text", R"({"entries": {"a": {"messages": [{"usage": {"inputTokens": "5"}}]}}})",
       ChatLayout::kCopilot, false},
      {"negative input tokens", R"({"entries": {"a": {"messages": [{"usage": {"inputTokens": -1}}]}}})",
       ChatLayout::kCopilot, false},
      {"negative cache count, windsurf",
       R"({"entries": {"a": {"messages": [{"usage": {"cacheReadInputTokens": -3}}]}}})", ChatLayout::kWindsurf, false},
      {"negative cache count, copilot (not read)",
       R"({"entries": {"a": {"messages": [{"usage": {"cacheReadInputTokens": -3}}]}}})", ChatLayout::kCopilot, true},
      {"usage null", R"({"entries": {"a": {"messages": [{"usage": null}]}}})", ChatLayout::kCopilot, true},
      {"cache count as text, copilot",
       R"({"entries": {"a": {"messages": [{"usage": {"cacheReadInputTokens": "x"}}]}}})", ChatLayout::kCopilot, true},
      {"cache count as text, windsurf",
       R"({"entries": {"a": {"messages": [{"usage": {"cacheReadInputTokens": "x"}}]}}})", ChatLayout::kWindsurf, false},
      {"tool calls as object, copilot", R"({"entries": {"a": {"messages": [{"toolCalls": {}}]}}})",
       ChatLayout::kCopilot, true},
      {"tool calls as object, windsurf", R"({"entries": {"a": {"messages": [{"toolCalls": {}}]}}})",
       ChatLayout::kWindsurf, false},
      {"tool call name as number", R"({"entries": {"a": {"messages": [{"toolCalls": [{"name": 1}]}]}}})",
       ChatLayout::kWindsurf, false},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), ChatLayout::kCopilot, false},
      {"deeply nested message",
       R"({"entries": {"a": {"messages": [)" + std::string(100000, '[') + std::string(100000, ']') + "]}}}",
       ChatLayout::kCopilot, false},
      {"invalid UTF-8 in a string", std::string(R"({"entries": {"a": {"title": "bad )") + "\xff\xfe" + R"( bytes"}}})",
       ChatLayout::kCopilot, true},
  };
  for (const Case& c : cases) {
    auto got = DecodeChatIndex(c.text, c.layout);
    // EXPECT lets the remaining cases run after a mismatch. The error text is added only when
    // decoding failed, since a successful result has no error to ask for.
    EXPECT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : ": " + got.error().Message());
  }
}

TEST(EditorState, InvalidUTF8IsReadAsReplacementCharacters) {
  // The byte is joined on from its own literal: a raw string would keep the backslash as text, and
  // in an ordinary one "\xffb" would be read as a single, longer escape.
  std::string text = std::string(R"({"entries": {"a": {"messages": [{"content": "a)") + "\xff" + R"(b"}]}}})";
  auto got = DecodeChatIndex(text, ChatLayout::kCopilot);
  ASSERT_OK(got);
  // U+FFFD takes three bytes in UTF-8, so the length is 1 + 3 + 1 = 5, not the 3 bytes that stood
  // in the text.
  EXPECT_EQ(got->entries[0].second.messages[0].contentLen, 5);  // "a", U+FFFD, "b"
}

TEST(EditorState, DecodesBareObjectOfEntries) {
  // In the bare form no key is reserved, so "entries" is an ordinary chat key here. Read as an
  // index, the same text would make "title" an entry key with a string for its value.
  auto bare = DecodeChatEntries(R"({"entries": {"title": "One", "messages": []}})", ChatLayout::kCopilot);
  ASSERT_OK(bare);
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ((*bare)[0].first, "entries");
  EXPECT_EQ((*bare)[0].second.title, "One");
  // "version" is no chat entry.
  EXPECT_FALSE(DecodeChatEntries(R"({"version": 1, "a": {}})", ChatLayout::kCopilot));
}

// Tells apart the three outcomes a caller must handle: a usable database, a database without the
// table (success holding nullopt), and an error.
TEST(EditorState, OpenStateDBProbesForItemTable) {
  TempDir dir;
  MakeStateDB(dir.Path() + "/good.vscdb", {{"k", "v"}});
  {
    FixtureDb db(dir.Path() + "/other.vscdb");
    db.Exec("CREATE TABLE Other (k, v)");
  }
  dir.Write("garbage.vscdb", std::string(8192, '\x5a'));
  // SQLite takes a file of zero length as an empty database, so this one opens and merely lacks
  // the table, unlike the garbage above.
  dir.Write("empty.vscdb", "");
  dir.Mkdir("folder.vscdb");
  MakeStateDB(dir.Path() + "/locked.vscdb", {{"k", "v"}});
  // The lock must outlive the loop below, so this connection stays open and commits only after the
  // cases have run.
  FixtureDb locker(dir.Path() + "/locked.vscdb");
  locker.Exec("BEGIN EXCLUSIVE");

  enum Want { kUsable, kNoTable, kOpenError };
  struct Case {
    const char* file;
    Want want;
  };
  const Case cases[] = {
      {"good.vscdb", kUsable},       {"other.vscdb", kNoTable},    {"garbage.vscdb", kOpenError},
      {"empty.vscdb", kNoTable},     {"locked.vscdb", kOpenError}, {"folder.vscdb", kOpenError},
      {"missing.vscdb", kOpenError},
  };
  auto ctx = Context::Background();
  for (const Case& c : cases) {
    auto got = OpenStateDB(dir.Path() + "/" + c.file, ctx);
    switch (c.want) {
      case kUsable:
        ASSERT_TRUE(got) << c.file;
        EXPECT_TRUE(got->has_value()) << c.file;
        break;
      case kNoTable:
        ASSERT_OK(got) << c.file;
        EXPECT_FALSE(got->has_value()) << c.file;
        break;
      case kOpenError: EXPECT_FALSE(got) << c.file; break;
    }
  }
  locker.Exec("COMMIT");

  // Cancelled before the call, on the file that opened as usable above, so the failure can come
  // only from the context. The kind is checked so that a caller can tell cancellation from a bad
  // database.
  auto [cctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = OpenStateDB(dir.Path() + "/good.vscdb", cctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrorKind::kCancelled));
}

// Crafted counts: the session's sums stop at the 64-bit limit.
TEST(EditorState, SessionTokenSumsSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto index = DecodeChatIndex(
      R"({"entries": {"a": {"messages": [)"
      R"({"usage": {"inputTokens": 9223372036854775807, "cacheReadInputTokens": 9223372036854775807}},)"
      R"({"usage": {"inputTokens": 9223372036854775807, "cacheReadInputTokens": 9223372036854775807}}]}}})",
      ChatLayout::kWindsurf);
  ASSERT_OK(index);
  ASSERT_EQ(index->entries.size(), 1u);
  // The Windsurf layout matters at decoding too: under Copilot's the cache counts would have been
  // ignored and there would be nothing to saturate.
  Session s = BuildChatSession("id", "windsurf", index->entries[0].second, ChatLayout::kWindsurf, "m");
  // Adding the two maxima would overflow a signed 64-bit integer, which is undefined in C++; input
  // and cache reads must each stop at kMax. The counts the text leaves out stay zero.
  EXPECT_EQ(s.Usage, (TokenUsage{kMax, 0, kMax, 0}));
}

TEST(EditorState, SessionIDs) {
  // Known digests: the first 16 hexadecimal digits of SHA-256 of the text.
  EXPECT_EQ(ChatSessionID("cp-", "copilot:", "chat-a"), "cp-251b1f64feea1ed0");
  // The prefix stays outside the hash: the digest is that of "windsurf:w1". A change to the salt,
  // the digest or its length gives existing chats new IDs, and these fixed values would show it.
  EXPECT_EQ(ChatSessionID("ws-", "windsurf:", "w1"), "ws-24911c70d117d523");
}

}  // namespace
}  // namespace pellomar::parser::internal
