/*
 * Finds the chat stores that editors keep in SQLite state databases and turns their JSON into
 * sessions. The steps fit together in this order: list the workspace folders, open a database with
 * OpenStateDB, decode a value's text into an index or a bare entry map, and build a session from
 * each entry. ReadStateDatabases runs a caller's parse function over many databases on the shared
 * driver. ChatLayout picks the fields, with cache counts and tool calls read only for Windsurf. A
 * wrongly typed field fails the whole decoded text, while an absent or null sub-document is passed
 * over.
 */
#include "parser/editor_state.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "common/json_read.h"
#include "common/log.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "parser/driver.h"

namespace pellomar::parser::internal {

using nlohmann::json;

bool StatOK(const std::string& path) { return file::StatError(path) == 0; }

namespace {

namespace fs = std::filesystem;

// The folders directly inside `dir`, in byte order of their names; a
// symlink is not counted as a folder.
Result<std::vector<std::string>> ListFolders(const std::string& dir) {
  // The system's errors keep their errno, so that a lack of descriptors
  // is told apart.
  auto failed = [](const std::error_code& ec) {
    // Categories are singletons, so comparing addresses is enough. ErrnoError gets only codes that
    // are errno values; a code of another category keeps just its text.
    const std::error_category* cat = &ec.category();
    return Fail(cat == &std::system_category() || cat == &std::generic_category()
                    ? file::ErrnoError("listing", ec.value())
                    : Error(ec.message()));
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return failed(ec);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failed(ec);
    // A separate code, so that an entry whose status cannot be had is skipped without ending the
    // listing.
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  // A failed increment makes the iterator equal to the end, so a listing that broke off part-way
  // is seen here and not inside the loop. Without this check a short list would pass for a whole
  // one.
  if (ec) return failed(ec);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> ListWorkspaces(const std::string& user_dir, std::string_view name) {
  const std::string workspaces = path::Join({user_dir, "workspaceStorage"});
  if (file::Missing(workspaces)) return std::vector<std::string>();
  auto folders = ListFolders(workspaces);
  if (!folders) {
    // Exhaustion must reach the caller, or the workspaces would silently be missing from the
    // result. Any other failure becomes a debug line and an empty list.
    if (Is(folders.error(), ErrorKind::kExhausted)) return Fail(Wrap(workspaces, folders.error()));
    log::Debug("cannot read " + std::string(name) + " workspaceStorage",
               {{"path", workspaces}, {"error", folders.error()}});
    return std::vector<std::string>();
  }
  return std::move(*folders);
}

Result<std::optional<sqlite::Db>> OpenStateDB(const std::string& path, const Context& ctx) {
  auto db = sqlite::Db::OpenReadOnly(path, ctx);
  if (!db) return Fail(db.error());
  {
    // The statement lives only in this block, so that it is gone before the connection is moved
    // out below.
    auto probe = db->Query("SELECT name FROM sqlite_master WHERE type='table' AND name='ItemTable'");
    if (!probe) return Fail(probe.error());
    auto row = probe->Step();
    if (!row) return Fail(row.error());
    // A readable database without ItemTable gives an empty optional, which a caller can tell apart
    // from a failure.
    if (!*row) return std::optional<sqlite::Db>();
  }
  return std::optional<sqlite::Db>(std::move(*db));
}

namespace {

Error TypeError(std::string_view what) { return Error(sprintf("invalid type for key %s", std::string(what))); }

// A sub-document under `key`: nullptr when absent or null.
const json* Sub(const json& obj, std::string_view key) {
  const json* v = nullptr;
  if (jsonread::GetValue(obj, key, &v) != jsonread::Field::kOk) return nullptr;
  return v;
}

Status DecodeUsage(const json& j, ChatLayout layout, ChatUsage* out) {
  if (!j.is_object()) return Fail(TypeError("usage"));
  jsonread::Strict s(j);
  s.Int64("inputTokens", &out->inputTokens).Int64("outputTokens", &out->outputTokens);
  if (layout == ChatLayout::kWindsurf) {
    s.Int64("cacheReadInputTokens", &out->cacheReadInputTokens)
        .Int64("cacheCreationInputTokens", &out->cacheCreationInputTokens);
  }
  if (auto st = s.Check(); !st) return st;
  // A negative count is as unreadable as 1.5.
  for (std::int64_t n :
       {out->inputTokens, out->outputTokens, out->cacheReadInputTokens, out->cacheCreationInputTokens}) {
    // A single count of -5 fails the usage and, through DecodeMessage, DecodeEntry and
    // DecodeEntryMap, the whole index.
    if (n < 0) return Fail(Error("invalid value for key usage: negative token count"));
  }
  return {};
}

Status DecodeToolCalls(const json& j, std::vector<ChatToolCall>* out) {
  if (!j.is_array()) return Fail(TypeError("toolCalls"));
  out->reserve(j.size());
  for (const json& e : j) {
    ChatToolCall call;
    // A null element still becomes a call with blank name and id, so the list keeps its length.
    if (!e.is_null()) {
      if (!e.is_object()) return Fail(TypeError("toolCalls"));
      if (auto st = jsonread::Strict(e).String("name", &call.name).String("id", &call.id).Check(); !st) {
        return st;
      }
    }
    out->push_back(std::move(call));
  }
  return {};
}

Status DecodeMessage(const json& j, ChatLayout layout, ChatMessage* out) {
  // A null message stays in the list with its default values and still counts toward the session's
  // MessageCount.
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail(TypeError("messages"));
  std::string content;
  jsonread::Strict s(j);
  s.String("role", &out->role).String("model", &out->model).Int64("timestamp", &out->timestamp);
  if (auto st = s.Check(); !st) return st;
  if (const json* c = Sub(j, "content")) {
    if (!c->is_string()) return Fail(TypeError("content"));
    // Counts UTF-8 bytes, not characters: "é" adds 2, and a stray byte read as U+FFFD adds 3.
    out->contentLen = static_cast<std::int64_t>(c->get_ref<const std::string&>().size());
  }
  if (const json* u = Sub(j, "usage")) {
    ChatUsage usage;
    if (auto st = DecodeUsage(*u, layout, &usage); !st) return st;
    out->usage = usage;
  }
  if (layout == ChatLayout::kWindsurf) {
    if (const json* t = Sub(j, "toolCalls")) {
      if (auto st = DecodeToolCalls(*t, &out->toolCalls); !st) return st;
    }
  }
  return {};
}

Status DecodeEntry(const json& j, ChatLayout layout, ChatEntry* out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail(TypeError("entries"));
  jsonread::Strict s(j);
  s.String("title", &out->title)
      .Int64("createdAt", &out->createdAt)
      .Int64("updatedAt", &out->updatedAt)
      .String("model", &out->model);
  if (auto st = s.Check(); !st) return st;
  if (const json* m = Sub(j, "messages")) {
    if (!m->is_array()) return Fail(TypeError("messages"));
    out->messages.resize(m->size());
    for (std::size_t i = 0; i < m->size(); ++i) {
      if (auto st = DecodeMessage((*m)[i], layout, &out->messages[i]); !st) return st;
    }
  }
  return {};
}

Status DecodeEntryMap(const json& j, ChatLayout layout, ChatEntries* out) {
  if (!j.is_object()) return Fail(TypeError("entries"));
  out->reserve(j.size());
  // nlohmann's default object is a sorted map, so entries come out in key order, not in the order
  // of the text.
  for (const auto& [key, value] : j.items()) {
    ChatEntry entry;
    if (auto st = DecodeEntry(value, layout, &entry); !st) return st;
    out->emplace_back(key, std::move(entry));
  }
  return {};
}

// The editors write what their chats hold; a stray invalid byte in one
// message must not cost the whole index, so it is read as U+FFFD.
Result<json> ParseValue(std::string_view text) {
  if (ValidUTF8(text)) return jsonread::Parse(text);
  return jsonread::Parse(SanitizeUTF8(text));
}

}  // namespace

Result<ChatIndex> DecodeChatIndex(std::string_view text, ChatLayout layout) {
  auto j = ParseValue(text);
  if (!j) return Fail(j.error());
  ChatIndex index;
  if (j->is_null()) return index;
  if (!j->is_object()) return Fail(Error("chat index is not a JSON object"));
  if (auto st = jsonread::Strict(*j).Int64("version", &index.version).Check(); !st) {
    return Fail(st.error());
  }
  if (const json* e = Sub(*j, "entries")) {
    if (auto st = DecodeEntryMap(*e, layout, &index.entries); !st) return Fail(st.error());
  }
  return index;
}

// Takes the bare entry map, without the version and entries wrapper that DecodeChatIndex expects.
// A top-level null gives no entries; any other non-object fails in DecodeEntryMap.
Result<ChatEntries> DecodeChatEntries(std::string_view text, ChatLayout layout) {
  auto j = ParseValue(text);
  if (!j) return Fail(j.error());
  ChatEntries entries;
  if (j->is_null()) return entries;
  if (auto st = DecodeEntryMap(*j, layout, &entries); !st) return Fail(st.error());
  return entries;
}

// Hashes the salt followed by the key and keeps 16 hex digits, 64 bits, behind the readable
// prefix. The same input gives the same ID on each read; changing the salt, the order or the
// length would give known sessions new IDs.
std::string ChatSessionID(std::string_view prefix, std::string_view salt, std::string_view key) {
  std::string text;
  text.reserve(salt.size() + key.size());
  text.append(salt).append(key);
  return std::string(prefix) + Sha256Hex(text).substr(0, 16);
}

Session BuildChatSession(std::string id, std::string_view provider, const ChatEntry& entry, ChatLayout layout,
                         std::string_view default_model) {
  Session s;
  s.ID = std::move(id);
  s.Provider = std::string(provider);
  s.Project = entry.title;
  // Times of 0 or below count as unknown and leave the field unset.
  if (entry.createdAt > 0) s.StartTime = Instant::FromUnixMilliLocal(entry.createdAt);
  if (entry.updatedAt > 0) s.EndTime = Instant::FromUnixMilliLocal(entry.updatedAt);
  s.Messages.reserve(entry.messages.size());
  for (const auto& m : entry.messages) {
    Message msg;
    msg.Type = m.role;
    msg.Model = m.model;
    if (m.timestamp > 0) {
      msg.Timestamp = Instant::FromUnixMilliLocal(m.timestamp);
      WidenSpan(msg.Timestamp, s.StartTime, s.EndTime);
    }
    if (m.usage) {
      // Copilot's layout decodes no cache counts: they stay 0.
      msg.Usage = TokenUsage{m.usage->inputTokens, m.usage->outputTokens, m.usage->cacheReadInputTokens,
                             m.usage->cacheCreationInputTokens};
      s.Usage += msg.Usage;
    }
    // In the Copilot layout this map counts messages by role: two from user and one from assistant
    // give user 2, assistant 1. The Windsurf layout counts calls by tool name.
    if (layout == ChatLayout::kCopilot) {
      s.ToolCalls[m.role] += 1;
    } else {
      msg.ToolCalls.reserve(m.toolCalls.size());
      for (const auto& call : m.toolCalls) {
        msg.ToolCalls.push_back(ToolCall{call.name, call.id});
        s.ToolCalls[call.name] += 1;
      }
    }
    msg.ContentLen = m.contentLen;
    // The first message that names a model decides the session's model; later ones do not replace
    // it.
    if (!m.model.empty() && s.Model.empty()) s.Model = m.model;
    s.Messages.push_back(std::move(msg));
  }
  if (s.Model.empty()) s.Model = std::string(default_model);
  s.MessageCount = static_cast<std::int64_t>(s.Messages.size());
  // Taken after the loop, since dated messages may have moved either end.
  s.Duration = SpanOf(s.StartTime, s.EndTime);
  return s;
}

Result<std::vector<Session>> ReadStateDatabases(
    const Context& ctx, std::string_view name, const std::vector<std::string>& dbs,
    const std::function<Result<std::vector<Session>>(const Context&, const std::string&)>& parse) {
  if (dbs.empty()) return std::vector<Session>();
  const std::string n(name);
  log::Info("found " + n + " state databases", {{"count", dbs.size()}});
  std::vector<ReadItem> items;
  items.reserve(dbs.size());
  for (const std::string& db : dbs) items.push_back({db});
  // The workers share one parse by reference, so it has to bear calls from several threads at
  // once. A database it fails on is logged with its path and left out, unless the failure is
  // kExhausted, which ends the read.
  auto read = ReadItems<std::vector<Session>>(ctx, items, {n + " parse error", "path"}, [&] {
    return [&](const Context& c, const ReadItem& item, std::size_t) { return parse(c, item.path); };
  });
  if (!read) return Fail(read.error());
  std::vector<Session> sessions;
  for (auto& got : *read) {
    for (Session& s : got) sessions.push_back(std::move(s));
  }
  log::Info("parsed " + n + " sessions", {{"count", sessions.size()}});
  return sessions;
}

}  // namespace pellomar::parser::internal
