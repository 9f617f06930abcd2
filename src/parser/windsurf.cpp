#include "parser/windsurf.h"

#include <algorithm>
#include <filesystem>

#include "common/log.h"
#include "common/path.h"
#include "parser/editor_state.h"

namespace pellomar::parser {

namespace {

namespace fs = std::filesystem;
using editorstate::ChatEntry;
using editorstate::ChatLayout;

// The folders directly inside `dir`, in byte order of their names; a
// symlink is not counted as a folder.
Result<std::vector<std::string>> ListFolders(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Error(ec.message()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Error(ec.message()));
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec) return Fail(Error(ec.message()));
  std::sort(names.begin(), names.end());
  return names;
}

std::string windsurfSessionID(std::string_view key) { return editorstate::ChatSessionID("ws-", "windsurf:", key); }

Session buildSession(const std::string& key, const ChatEntry& entry) {
  return editorstate::BuildChatSession(windsurfSessionID(key), "windsurf", entry, ChatLayout::kWindsurf,
                                       "claude-sonnet-4-5");
}

Result<std::vector<Session>> parseStateDB(const Context& ctx, const std::string& db_path) {
  auto opened = editorstate::OpenStateDB(db_path, ctx);
  if (!opened) return Fail(Wrap("opening windsurf db", opened.error()));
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
    value = std::string(*text);
  }
  auto index = editorstate::DecodeChatIndex(value, ChatLayout::kWindsurf);
  if (!index) return Fail(Wrap("parsing windsurf chat index", index.error()));

  std::vector<Session> sessions;
  sessions.reserve(index->entries.size());
  for (const auto& [key, entry] : index->entries) sessions.push_back(buildSession(key, entry));
  return sessions;
}

}  // namespace

Result<std::vector<Session>> WindsurfParser::ParseAll(const Context& ctx) const {
  std::vector<std::string> dbs;
  if (data_dir_.empty()) return std::vector<Session>();
  std::string workspaces = path::Join({data_dir_, "User", "workspaceStorage"});
  if (!editorstate::StatSaysMissing(workspaces)) {
    auto folders = ListFolders(workspaces);
    if (!folders) {
      log::Debug("cannot read windsurf workspaceStorage", {{"path", workspaces}, {"error", folders.error()}});
    } else {
      for (const std::string& name : *folders) {
        std::string db = path::Join({workspaces, name, "state.vscdb"});
        if (editorstate::StatOK(db)) dbs.push_back(std::move(db));
      }
    }
  }
  std::string global = path::Join({data_dir_, "User", "globalStorage"});
  if (!editorstate::StatSaysMissing(global)) {
    std::string db = path::Join({global, "state.vscdb"});
    if (editorstate::StatOK(db)) dbs.push_back(std::move(db));
  }
  return editorstate::ReadStateDatabases(ctx, "windsurf", dbs, parseStateDB);
}

std::shared_ptr<WindsurfParser> NewWindsurfParser(std::string data_dir) {
  return std::make_shared<WindsurfParser>(std::move(data_dir));
}

}  // namespace pellomar::parser
