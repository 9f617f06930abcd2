/*
 * Gathers Windsurf's chats from its state databases and chat files into one list. ParseAll
 * collects the paths of the databases that exist and hands them to ReadStateDatabases, with
 * parseStateDB as the function that turns one database into sessions. The chat files of the same
 * workspaces are read afterwards and appended, so sessions from databases come first.
 */
#include "parser/windsurf.h"

#include "common/file.h"
#include "common/path.h"
#include "parser/chat_sessions.h"
#include "parser/editor_state.h"

namespace pellomar::parser {

namespace {

using internal::ChatEntry;
using internal::ChatLayout;

// The id depends on the chat key alone, so one key found in two databases gives the same id twice.
std::string windsurfSessionID(std::string_view key) { return internal::ChatSessionID("ws-", "windsurf:", key); }

// The last argument is the model a session gets when its messages name none.
Session buildSession(const std::string& key, const ChatEntry& entry) {
  return internal::BuildChatSession(windsurfSessionID(key), "windsurf", entry, ChatLayout::kWindsurf,
                                    "claude-sonnet-4-5");
}

Result<std::vector<Session>> parseStateDB(const Context& ctx, const std::string& db_path) {
  auto opened = internal::OpenStateDB(db_path, ctx);
  if (!opened) return Fail(Wrap("opening windsurf db", opened.error()));
  // A successful open may still hold no database, which counts as no chats and not as a failure.
  if (!*opened) return std::vector<Session>();
  const sqlite::Db& db = **opened;

  std::string value;
  {
    // A failing statement fails the database: it must not read as no chats.
    auto stmt = db.Query("SELECT value FROM ItemTable WHERE key = 'chat.ChatSessionStore.index'");
    if (!stmt) return Fail(Wrap("reading windsurf db", stmt.error()));
    auto row = stmt->Step();
    if (!row) return Fail(Wrap("reading windsurf db", row.error()));
    if (!*row) return std::vector<Session>();
    auto text = stmt->Text(0);
    if (!text || text->empty()) return std::vector<Session>();
    // Copied because the view from Text lasts only until the next Step, and the statement itself
    // ends with this block.
    value = std::string(*text);
  }
  auto index = internal::DecodeChatIndex(value, ChatLayout::kWindsurf);
  if (!index) return Fail(Wrap("parsing windsurf chat index", index.error()));

  std::vector<Session> sessions;
  sessions.reserve(index->entries.size());
  for (const auto& [key, entry] : index->entries) {
    // The editor's own chat index lists chats by title and date only; their
    // messages are in the chat files, read as sessions of their own.
    if (entry.messages.empty()) continue;
    sessions.push_back(buildSession(key, entry));
  }
  return sessions;
}

}  // namespace

Result<std::vector<Session>> WindsurfParser::ParseAll(const Context& ctx) const {
  std::vector<std::string> dbs;
  // Returns before a path is built, so an empty folder name leads to no lookup at all.
  if (data_dir_.empty()) return std::vector<Session>();
  const std::string user = path::Join({data_dir_, "User"});
  auto listed = internal::ListWorkspaces(user, "windsurf");
  if (!listed) return Fail(listed.error());
  const std::vector<std::string>& workspaces = *listed;
  for (const std::string& name : workspaces) {
    std::string db = path::Join({user, "workspaceStorage", name, "state.vscdb"});
    if (internal::StatOK(db)) dbs.push_back(std::move(db));
  }
  std::string global = path::Join({user, "globalStorage"});
  if (!file::Missing(global)) {
    std::string db = path::Join({global, "state.vscdb"});
    if (internal::StatOK(db)) dbs.push_back(std::move(db));
  }
  auto sessions = internal::ReadStateDatabases(ctx, "windsurf", dbs, parseStateDB);
  // Passes on a failure of the whole read, such as a cancelled context, before the chat files are
  // touched.
  if (!sessions) return sessions;
  // Cascade's own conversations are encrypted; the chat panel's are not.
  auto chats = internal::ReadChats(ctx, user, workspaces, {"windsurf", "claude-sonnet-4-5"});
  if (!chats) return Fail(chats.error());
  for (Session& s : *chats) sessions->push_back(std::move(s));
  return sessions;
}

std::shared_ptr<WindsurfParser> NewWindsurfParser(std::string data_dir) {
  return std::make_shared<WindsurfParser>(std::move(data_dir));
}

}  // namespace pellomar::parser
