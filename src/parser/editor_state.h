// The editor state database: the SQLite file "state.vscdb" in which VS Code
// and the editors built on it (Cursor, Windsurf) keep extension state in the
// table ItemTable (key, value), and the JSON chat index that GitHub Copilot
// chat and Windsurf store in one of its values. Shared by both readers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "parser/session.h"
#include "parser/sqlite_util.h"

namespace pellomar::parser::internal {

// True when the status of `path` can be read (symlinks followed).
bool StatOK(const std::string& path);

// The workspace folders of an editor's "User" folder (folders directly in
// its workspaceStorage, not links), in byte order of their names. None when
// there is no such folder; one that cannot be listed is the debug record
// "cannot read <name> workspaceStorage" with "path" and "error"; one that
// cannot be listed for lack of descriptors or memory fails.
Result<std::vector<std::string>> ListWorkspaces(const std::string& user_dir, std::string_view name);

// Opens the database read-only and checks that it has ItemTable. Fails when
// the file cannot be opened or probed: not a database, corrupt, locked
// beyond the busy timeout, or the context ended (the caller wraps the error
// in its own words). A database without the table gives nullopt: it holds
// no chats.
Result<std::optional<sqlite::Db>> OpenStateDB(const std::string& path, const Context& ctx);

// Which keys of the chat index a reader decodes. Copilot's records have no
// cache counts and no tool calls, so those keys are ignored there whatever
// they hold; Windsurf's records have them, so a wrongly typed one fails.
enum class ChatLayout { kCopilot, kWindsurf };

struct ChatUsage {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cacheReadInputTokens = 0;
  std::int64_t cacheCreationInputTokens = 0;
};

struct ChatToolCall {
  std::string name;
  std::string id;
};

struct ChatMessage {
  std::string role;
  std::int64_t contentLen = 0;  // bytes of `content`; the text itself is never kept
  std::string model;
  std::int64_t timestamp = 0;  // Unix milliseconds
  std::optional<ChatUsage> usage;
  std::vector<ChatToolCall> toolCalls;
};

struct ChatEntry {
  std::string title;
  std::int64_t createdAt = 0;  // Unix milliseconds
  std::int64_t updatedAt = 0;
  std::string model;
  std::vector<ChatMessage> messages;
};

// Entry key and chat entry, in the order the JSON object lists them.
using ChatEntries = std::vector<std::pair<std::string, ChatEntry>>;

struct ChatIndex {
  std::int64_t version = 0;
  ChatEntries entries;
};

// {"version": n, "entries": {key: entry, ...}}. Unknown keys are ignored,
// null counts as absent, a listed key of the wrong JSON type fails the whole
// value. Invalid UTF-8 inside strings is read as U+FFFD, not as a failure.
Result<ChatIndex> DecodeChatIndex(std::string_view text, ChatLayout layout);
// A bare object {key: entry, ...}, under the same rules.
Result<ChatEntries> DecodeChatEntries(std::string_view text, ChatLayout layout);

// prefix + the first 16 lower-case hexadecimal digits of SHA-256(salt + key).
std::string ChatSessionID(std::string_view prefix, std::string_view salt, std::string_view key);

// One chat entry as a session of `provider`. Copilot counts each message
// under its role; Windsurf counts the tool calls its messages carry. A
// session whose messages name no model gets `default_model`.
Session BuildChatSession(std::string id, std::string_view provider, const ChatEntry& entry, ChatLayout layout,
                         std::string_view default_model);

// Reads every state database of one editor reader in turn: "found <name>
// state databases" with "count" before, "parsed <name> sessions" with
// "count" after; a database that fails is logged as the warning
// "<name> parse error" with "path" and "error" and skipped. Fails only on
// cancellation. No databases: an empty list, nothing logged.
Result<std::vector<Session>> ReadStateDatabases(
    const Context& ctx, std::string_view name, const std::vector<std::string>& dbs,
    const std::function<Result<std::vector<Session>>(const Context&, const std::string&)>& parse);

}  // namespace pellomar::parser::internal
