#include "parser/copilot.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/path.h"
#include "common/strings.h"
#include "parser/chat_sessions.h"
#include "parser/editor_state.h"

namespace pellomar::parser {

namespace {

using internal::ChatEntries;
using internal::ChatEntry;
using internal::ChatIndex;
using internal::ChatLayout;

// The keys under which Copilot chat has kept its chat index over time.
constexpr std::string_view kChatKeys[] = {"github.copilot-chat.sessions", "github.copilot.chat.sessions",
                                          "chat.sessions"};

std::string copilotSessionID(std::string_view key) { return internal::ChatSessionID("cp-", "copilot:", key); }

// A chat's model is the one most of its requests went to, the first of
// them on a tie; each request keeps its own. A chat whose messages name no
// model keeps the one it was given.
void takeModelOfMostRequests(Session& s) {
  std::vector<std::pair<Interned, std::size_t>> counts;
  for (const Message& m : std::as_const(s.Messages)) {
    if (m.Model.empty()) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == m.Model; });
    if (it == counts.end()) {
      counts.emplace_back(m.Model, 1);
    } else {
      ++it->second;
    }
  }
  const std::pair<Interned, std::size_t>* best = nullptr;
  for (const auto& c : counts) {
    if (best == nullptr || c.second > best->second) best = &c;
  }
  if (best != nullptr) s.Model = std::string(best->first.view());
}

Session buildSession(const std::string& key, const ChatEntry& entry) {
  Session s = internal::BuildChatSession(copilotSessionID(key), "copilot", entry, ChatLayout::kCopilot, "gpt-4o");
  takeModelOfMostRequests(s);
  return s;
}

// The value of the first chat key that holds one. A statement that fails
// (a damaged page, a lock held too long) fails the database: it must not
// read as a database without chats.
Result<std::optional<std::string>> ValueOfChatKeys(const sqlite::Db& db) {
  for (std::string_view key : kChatKeys) {
    auto stmt = db.Query("SELECT value FROM ItemTable WHERE key = ?", {key});
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) continue;
    auto value = stmt->Text(0);
    if (!value || value->empty()) continue;
    return std::optional<std::string>(std::string(*value));
  }
  return std::optional<std::string>();
}

// Older versions stored the index under other keys: the first of a few rows
// whose key mentions chats or sessions and whose value holds chat entries.
Result<std::optional<ChatIndex>> ScanForChatIndex(const sqlite::Db& db) {
  auto stmt = db.Query("SELECT key, value FROM ItemTable WHERE key LIKE '%chat%' OR key LIKE '%session%' LIMIT 20");
  if (!stmt) return Fail(stmt.error());
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return std::optional<ChatIndex>();
    auto key = stmt->Text(0);
    auto value = stmt->Text(1);
    if (!key || !value) continue;
    auto index = internal::DecodeChatIndex(*value, ChatLayout::kCopilot);
    if (index && !index->entries.empty()) return std::optional<ChatIndex>(std::move(*index));
  }
}

Result<std::vector<Session>> parseStateDB(const Context& ctx, const std::string& db_path) {
  auto opened = internal::OpenStateDB(db_path, ctx);
  if (!opened) return Fail(Wrap("opening copilot db", opened.error()));
  if (!*opened) return std::vector<Session>();
  const sqlite::Db& db = **opened;

  auto value = ValueOfChatKeys(db);
  if (!value) return Fail(Wrap("reading copilot db", value.error()));
  ChatEntries entries;
  if (*value) {
    auto index = internal::DecodeChatIndex(**value, ChatLayout::kCopilot);
    if (index) {
      entries = std::move(index->entries);
    } else {
      auto bare = internal::DecodeChatEntries(**value, ChatLayout::kCopilot);
      if (!bare) return Fail(Wrap("parsing copilot chat data", index.error()));
      entries = std::move(*bare);
    }
  } else {
    auto index = ScanForChatIndex(db);
    if (!index) return Fail(Wrap("reading copilot db", index.error()));
    if (!*index) return std::vector<Session>();
    entries = std::move((*index)->entries);
  }

  std::vector<Session> sessions;
  sessions.reserve(entries.size());
  for (const auto& [key, entry] : entries) sessions.push_back(buildSession(key, entry));
  return sessions;
}

}  // namespace

namespace {

Result<std::vector<Session>> parseEditor(const Context& ctx, const std::string& data_dir) {
  std::vector<std::string> dbs;
  if (data_dir.empty()) return std::vector<Session>();
  for (std::string_view ext : {"github.copilot", "github.copilot-chat"}) {
    std::string folder = path::Join({data_dir, "User", "globalStorage", ext});
    if (file::Missing(folder)) continue;
    std::string db = path::Join({folder, "state.vscdb"});
    if (internal::StatOK(db)) dbs.push_back(std::move(db));
  }
  auto sessions = internal::ReadStateDatabases(ctx, "copilot", dbs, parseStateDB);
  if (!sessions) return sessions;
  // Where the chat panel keeps its chats: one file each.
  const std::string user = path::Join({data_dir, "User"});
  auto workspaces = internal::ListWorkspaces(user, "copilot");
  if (!workspaces) return Fail(workspaces.error());
  auto chats = internal::ReadChats(ctx, user, *workspaces, {"copilot", "gpt-4o"});
  if (!chats) return Fail(chats.error());
  for (Session& s : *chats) {
    takeModelOfMostRequests(s);
    sessions->push_back(std::move(s));
  }
  return sessions;
}

}  // namespace

Result<std::vector<Session>> CopilotParser::ParseAll(const Context& ctx) const {
  std::vector<Session> sessions;
  for (const std::string& dir : data_dirs_) {
    auto got = parseEditor(ctx, dir);
    if (!got) return got;
    AppendSessions(sessions, std::move(*got));
  }
  return sessions;
}

std::shared_ptr<CopilotParser> NewCopilotParser(std::string data_dir) {
  return std::make_shared<CopilotParser>(std::vector<std::string>{std::move(data_dir)});
}

std::shared_ptr<CopilotParser> NewCopilotParser(std::vector<std::string> data_dirs) {
  return std::make_shared<CopilotParser>(std::move(data_dirs));
}

}  // namespace pellomar::parser
