#include "parser/cline.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "common/time.h"
#include "parser/driver.h"
#include "parser/ondemand_fields.h"
#include "parser/path_names.h"

namespace pellomar::parser {

namespace {

namespace od = simdjson::ondemand;
using fields::Got;

constexpr std::size_t kTitleLimit = 80;

bool okOrAbsent(Got g) { return g != Got::kWrongType; }

bool missing(const std::string& p) { return file::Missing(p); }

// One entry: a say/ask entry, or a request/response of the conversation
// history ("role", "content", "metrics"). Views point into the parser's buffer.
struct Entry {
  std::int64_t ts = 0;
  std::string_view type, say, ask, text;
  std::string_view model_id;  // "modelInfo": {"modelId"} of current versions
  std::string_view role;
  std::int64_t content_len = 0;     // bytes of the content's text blocks
  std::optional<TokenUsage> usage;  // "metrics": {"tokens"} of a history entry
};

// The object inside a request entry's text.
struct APIReq {
  std::string_view model;
  std::int64_t tokens_in = 0, tokens_out = 0;
  std::int64_t cache_read = 0, cache_write = 0;
  bool has_cache_read_tokens = false, has_cache_write_tokens = false;
  std::int64_t cache_reads = 0, cache_writes = 0;  // the names current versions use

  std::int64_t cacheRead() const { return has_cache_read_tokens ? cache_read : cache_reads; }
  std::int64_t cacheWrite() const { return has_cache_write_tokens ? cache_write : cache_writes; }
};

// A count of tokens, absent when null; a negative one is as unreadable as 1.5.
bool readCount(od::value& v, std::int64_t* out, bool* present = nullptr) {
  Got g = fields::Int64(v, out);
  if (present != nullptr) *present = g == Got::kOk;
  return g == Got::kAbsent || (g == Got::kOk && *out >= 0);
}

// The model info, content and metrics are newer than the entry layout: when
// they have another shape they are passed over rather than failing the task.
void readModelInfo(od::value& v, Entry* e) {
  od::object obj;
  if (fields::Object(v, &obj) != Got::kOk) return;
  od::value id;
  if (obj.find_field_unordered("modelId").get(id) != simdjson::SUCCESS) return;
  std::string_view s;
  if (fields::String(id, &s) == Got::kOk) e->model_id = s;
}

// A plain text, or the bytes of the text blocks of a list of blocks.
void readContent(od::value& v, Entry* e) {
  std::string_view text;
  if (fields::String(v, &text) == Got::kOk) {
    e->content_len = static_cast<std::int64_t>(text.size());
    return;
  }
  od::array blocks;
  if (v.get_array().get(blocks) != simdjson::SUCCESS) return;
  for (auto b : blocks) {
    od::object block;
    if (b.get_object().get(block) != simdjson::SUCCESS) return;
    std::string_view type, block_text;
    bool ok = fields::EachField(block, [&](std::string_view key, od::value& val) {
      if (key == "type") return fields::String(val, &type) == Got::kOk;
      if (key == "text") return fields::String(val, &block_text) == Got::kOk;
      return true;
    });
    if (ok && type == "text") e->content_len += static_cast<std::int64_t>(block_text.size());
  }
}

// "metrics": {"tokens": {"prompt", "completion", "cached"}}; any count that
// does not read leaves the entry without usage.
void readMetrics(od::value& v, Entry* e) {
  od::object obj;
  if (fields::Object(v, &obj) != Got::kOk) return;
  od::value tokens_value;
  if (obj.find_field_unordered("tokens").get(tokens_value) != simdjson::SUCCESS) return;
  od::object tokens;
  if (fields::Object(tokens_value, &tokens) != Got::kOk) return;
  TokenUsage u;
  bool ok = fields::EachField(tokens, [&](std::string_view key, od::value& val) {
    if (key == "prompt") return readCount(val, &u.InputTokens);
    if (key == "completion") return readCount(val, &u.OutputTokens);
    if (key == "cached") return readCount(val, &u.CacheReadInputTokens);
    return true;
  });
  if (ok) e->usage = u;
}

simdjson::error_code decodeEntry(od::value& v, Entry* e) {
  if (fields::IsNull(v)) return simdjson::SUCCESS;  // an empty entry
  od::object obj;
  if (fields::Object(v, &obj) != Got::kOk) return simdjson::INCORRECT_TYPE;
  fields::FieldWalk how;
  fields::EachField(obj, &how, [&](std::string_view key, od::value& val) {
    if (key == "ts") return okOrAbsent(fields::Int64(val, &e->ts));
    if (key == "type") return okOrAbsent(fields::String(val, &e->type));
    if (key == "say") return okOrAbsent(fields::String(val, &e->say));
    if (key == "text") return okOrAbsent(fields::String(val, &e->text));
    if (key == "ask") return okOrAbsent(fields::String(val, &e->ask));
    if (key == "partial") {
      bool unused = false;
      return okOrAbsent(fields::Bool(val, &unused));
    }
    if (key == "modelInfo") readModelInfo(val, e);
    if (key == "role") fields::String(val, &e->role);
    if (key == "content") readContent(val, e);
    if (key == "metrics") readMetrics(val, e);
    return true;
  });
  return how.code();
}

// "inputTokens", "outputTokens", "cacheReadTokens", "cacheWriteTokens" of
// the command-line Cline: the input beside the cache reads, not holding
// them, as the task records count it. False when a count does not read.
bool readTokenCounts(od::value& v, TokenUsage* out) {
  od::object obj;
  if (fields::Object(v, &obj) != Got::kOk) return false;
  TokenUsage u;
  bool ok = fields::EachField(obj, [&](std::string_view key, od::value& val) {
    if (key == "inputTokens") return readCount(val, &u.InputTokens);
    if (key == "outputTokens") return readCount(val, &u.OutputTokens);
    if (key == "cacheReadTokens") return readCount(val, &u.CacheReadInputTokens);
    if (key == "cacheWriteTokens") return readCount(val, &u.CacheCreationInputTokens);
    return true;
  });
  if (ok) *out = u;
  return ok;
}

// The string member `key` of an object value; empty when it has none.
std::string memberString(od::value& v, std::string_view key) {
  od::object obj;
  if (fields::Object(v, &obj) != Got::kOk) return {};
  od::value member;
  if (obj.find_field_unordered(key).get(member) != simdjson::SUCCESS) return {};
  std::string_view s;
  if (fields::String(member, &s) != Got::kOk) return {};
  return std::string(s);
}

// A command-line session's record, <folder>/<folder>.json.
struct SessionRecord {
  std::string model, cwd, started_at, title, version;
  std::optional<TokenUsage> usage;  // metadata.usage: the session's total
};

class TaskReader {
 public:
  Result<std::optional<Session>> parseTaskDir(const std::string& dir);
  // A session folder of the command-line Cline.
  Result<std::optional<Session>> parseSessionDir(const std::string& dir);

 private:
  bool decodeAPIReq(std::string_view text, APIReq* req);
  // The file into `buf_`, padded for the parser; nullopt (after a warning)
  // when it cannot be read.
  bool load(const std::string& file, const std::string& dir);
  Result<SessionRecord> readRecord();
  Status readMessages(const std::string& model, Session& s);

  od::parser parser_;
  od::parser req_parser_;  // the request texts, while the task file is open
  std::string scratch_, req_buf_, req_scratch_;
  std::string buf_;
  std::size_t size_ = 0;  // of the text in buf_
};

bool TaskReader::load(const std::string& file, const std::string& dir) {
  auto content = file::ReadAll(file);
  if (!content) {
    log::Warn("cline task parse error", {{"dir", dir}, {"error", Wrap("reading cline session", content.error())}});
    return false;
  }
  buf_ = std::move(*content);
  if (HasPrefix(buf_, "\xEF\xBB\xBF")) buf_.erase(0, 3);
  size_ = buf_.size();
  buf_.resize(size_ + simdjson::SIMDJSON_PADDING);
  return true;
}

Error sessionError(std::string_view what, simdjson::error_code err) {
  return Wrap("parsing cline " + std::string(what), Error(simdjson::error_message(err)));
}

Result<SessionRecord> TaskReader::readRecord() {
  od::document doc;
  od::object obj;
  if (auto err = fields::Iterate(parser_, buf_.data(), size_, buf_.size(), scratch_, &doc)) {
    return Fail(sessionError("session", err));
  }
  if (auto err = doc.get_object().get(obj)) return Fail(sessionError("session", err));
  SessionRecord r;
  fields::FieldWalk how;
  fields::EachField(obj, &how, [&](std::string_view key, od::value& v) {
    if (key == "model") return okOrAbsent(fields::String(v, &r.model));
    if (key == "cwd") return okOrAbsent(fields::String(v, &r.cwd));
    if (key == "started_at") return okOrAbsent(fields::String(v, &r.started_at));
    if (key == "metadata") {
      // Newer than the record's layout: a part of another shape is passed over.
      od::object meta;
      if (fields::Object(v, &meta) != Got::kOk) return true;
      return fields::EachField(meta, [&](std::string_view k, od::value& m) {
        if (k == "title") fields::String(m, &r.title);
        if (k == "sessionHistoryOrigin") r.version = memberString(m, "version");
        if (k == "usage") {
          TokenUsage u;
          if (readTokenCounts(m, &u)) r.usage = u;
        }
        return true;
      });
    }
    return true;
  });
  if (how.code() != simdjson::SUCCESS) return Fail(sessionError("session", how.code()));
  if (!fields::AtEnd(doc)) return Fail(sessionError("session", simdjson::TRAILING_CONTENT));
  return r;
}

// {"messages": [{"role", "content", "ts", "modelInfo": {"id"}, "metrics"}]}:
// a message each, an assistant's with its own model and tokens.
Status TaskReader::readMessages(const std::string& model, Session& s) {
  od::document doc;
  od::object obj;
  if (auto err = fields::Iterate(parser_, buf_.data(), size_, buf_.size(), scratch_, &doc)) {
    return Fail(sessionError("messages", err));
  }
  if (auto err = doc.get_object().get(obj)) return Fail(sessionError("messages", err));
  simdjson::error_code failed = simdjson::SUCCESS;
  fields::FieldWalk how;
  fields::EachField(obj, &how, [&](std::string_view key, od::value& v) {
    if (key != "messages") return true;
    od::array arr;
    if (fields::IsNull(v)) return true;
    if (auto err = v.get_array().get(arr)) {
      failed = err;
      return false;
    }
    for (auto el : arr) {
      od::value mv;
      od::object mo;
      if (auto err = el.get(mv)) {
        failed = err;
        return false;
      }
      if (fields::Object(mv, &mo) != Got::kOk) {
        failed = simdjson::INCORRECT_TYPE;
        return false;
      }
      Message m;
      Entry e;
      std::int64_t ts = 0;
      std::string_view role;
      std::string message_model;
      TokenUsage u;
      fields::FieldWalk mhow;
      fields::EachField(mo, &mhow, [&](std::string_view k, od::value& f) {
        if (k == "role") return okOrAbsent(fields::String(f, &role));
        if (k == "ts") return okOrAbsent(fields::Int64(f, &ts));
        if (k == "content") readContent(f, &e);
        if (k == "modelInfo") message_model = memberString(f, "id");
        if (k == "metrics" && !readTokenCounts(f, &u)) u = {};
        return true;
      });
      if (mhow.code() != simdjson::SUCCESS) {
        failed = mhow.code();
        return false;
      }
      m.Type = Interned(role);
      if (message_model.empty() && role == "assistant") message_model = model;
      m.Model = Interned(message_model);
      if (ts > 0) {
        m.Timestamp = Instant::FromUnixMilliLocal(ts);
        WidenSpan(m.Timestamp, s.StartTime, s.EndTime);
      }
      m.ContentLen = e.content_len;
      m.Usage = u;
      s.Usage += u;
      s.Messages.push_back(std::move(m));
    }
    return true;
  });
  if (failed != simdjson::SUCCESS) return Fail(sessionError("messages", failed));
  if (how.code() != simdjson::SUCCESS) return Fail(sessionError("messages", how.code()));
  if (!fields::AtEnd(doc)) return Fail(sessionError("messages", simdjson::TRAILING_CONTENT));
  return {};
}

// <folder>/<folder>.json and, when it is there, <folder>.messages.json
// beside it. A session with messages counts their tokens, one without them
// the record's total. Nothing else in the folder (or beside the sessions:
// the settings, the secrets) is opened.
Result<std::optional<Session>> TaskReader::parseSessionDir(const std::string& dir) {
  const std::string name = path::Base(dir);
  const std::string record_file = path::Join({dir, name + ".json"});
  if (missing(record_file)) return std::optional<Session>();
  if (!load(record_file, dir)) return std::optional<Session>();
  auto record = readRecord();
  if (!record) return Fail(record.error());

  Session s;
  s.ID = clineSessionID(name);
  s.Provider = "cline";
  s.Model = record->model.empty() ? std::string(kClineDefaultModel) : record->model;
  s.Version = record->version;
  if (!record->cwd.empty()) {
    s.Project = lastPathElement(record->cwd);
    s.ProjectPath = record->cwd;
  } else {
    s.Project = truncateString(record->title, kTitleLimit);
  }
  if (auto started = ParseRFC3339(record->started_at)) WidenSpan(*started, s.StartTime, s.EndTime);

  const std::string messages_file = path::Join({dir, name + ".messages.json"});
  if (missing(messages_file)) {
    if (record->usage) s.Usage = *record->usage;
  } else {
    if (!load(messages_file, dir)) return std::optional<Session>();
    if (auto st = readMessages(s.Model, s); !st) return Fail(st.error());
  }
  s.Duration = SpanOf(s.StartTime, s.EndTime);
  s.MessageCount = static_cast<std::int64_t>(s.Messages.size());
  return std::optional<Session>(std::move(s));
}

bool TaskReader::decodeAPIReq(std::string_view text, APIReq* req) {
  req_buf_.assign(text);
  req_buf_.resize(text.size() + simdjson::SIMDJSON_PADDING);
  od::document doc;
  if (fields::Iterate(req_parser_, req_buf_.data(), text.size(), req_buf_.size(), req_scratch_, &doc)) {
    return false;
  }
  od::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  bool ok = fields::EachField(obj, [&](std::string_view key, od::value& v) {
    if (key == "model") return okOrAbsent(fields::String(v, &req->model));
    if (key == "tokensIn") return readCount(v, &req->tokens_in);
    if (key == "tokensOut") return readCount(v, &req->tokens_out);
    if (key == "cacheReadTokens") return readCount(v, &req->cache_read, &req->has_cache_read_tokens);
    if (key == "cacheWriteTokens") {
      return readCount(v, &req->cache_write, &req->has_cache_write_tokens);
    }
    if (key == "cacheReads") return readCount(v, &req->cache_reads);
    if (key == "cacheWrites") return readCount(v, &req->cache_writes);
    if (key == "cost") {
      double unused = 0;
      return okOrAbsent(fields::Double(v, &unused));
    }
    return true;
  });
  return ok && fields::AtEnd(doc);
}

Result<std::optional<Session>> TaskReader::parseTaskDir(const std::string& dir) {
  // Current versions keep the say/ask entries in "ui_messages.json" and
  // role/content messages in "api_conversation_history.json".
  std::string history = path::Join({dir, "ui_messages.json"});
  if (missing(history)) {
    history = path::Join({dir, "api_conversation_history.json"});
    if (missing(history)) return std::optional<Session>();
  }
  auto content = file::ReadAll(history);
  if (!content) {
    // Out of descriptors or memory, the file is not at fault: the reading
    // fails.
    if (Is(content.error(), ErrorKind::kExhausted)) return Fail(content.error());
    // A file that cannot be read (a FIFO, a device, beyond the size cap) is
    // worth a warning; a file that does not parse is the tool's business.
    log::Warn("cline task parse error", {{"dir", dir}, {"error", Wrap("reading cline history", content.error())}});
    return std::optional<Session>();
  }
  std::string buf = std::move(*content);
  // Editors on Windows may write a byte-order mark; JSON has no room for it.
  if (HasPrefix(buf, "\xEF\xBB\xBF")) buf.erase(0, 3);
  std::size_t size = buf.size();
  buf.resize(size + simdjson::SIMDJSON_PADDING);

  auto parse_error = [](simdjson::error_code err) {
    return Fail(Wrap("parsing cline history", Error(simdjson::error_message(err))));
  };
  od::document doc;
  if (auto err = fields::Iterate(parser_, buf.data(), size, buf.size(), scratch_, &doc)) {
    return parse_error(err);
  }
  od::array arr;
  if (auto err = doc.get_array().get(arr)) return parse_error(err);

  Session s;
  s.ID = clineSessionID(path::Base(dir));
  s.Provider = "cline";
  std::string req_model;   // the last request that named a model
  std::string info_model;  // the last entry's model info
  bool has_title = false;
  bool has_finished = false;
  TokenUsage finished, started, conversation;
  std::int64_t first_ts = 0, last_ts = 0;
  std::size_t entries = 0;

  for (auto el : arr) {
    od::value v;
    if (auto err = el.get(v)) return parse_error(err);
    Entry e;
    if (auto err = decodeEntry(v, &e)) return parse_error(err);
    ++entries;
    if (e.ts > 0) {
      if (first_ts == 0 || e.ts < first_ts) first_ts = e.ts;
      if (e.ts > last_ts) last_ts = e.ts;
    }
    if (!e.model_id.empty()) info_model.assign(e.model_id);
    if (e.say == "api_req_started" || e.say == "api_req_finished") {
      APIReq req;
      if (decodeAPIReq(e.text, &req)) {
        TokenUsage u{req.tokens_in, req.tokens_out, req.cacheRead(), req.cacheWrite()};
        if (e.say == "api_req_started") {
          if (!req.model.empty()) req_model.assign(req.model);
          started += u;
        } else {
          has_finished = true;
          finished += u;
        }
      }
    } else if (e.say == "tool" || e.ask == "tool") {
      // Tool uses that ask for approval are "ask" entries, the others "say"
      // entries; one entry is one use either way.
      s.ToolCalls["tool"] += 1;
    }
    if (!has_title && e.type == "say" && e.say == "text" && !e.text.empty()) {
      s.Project = truncateString(e.text, kTitleLimit);
      has_title = true;
    }
    if (e.type.empty() && !e.role.empty()) {
      // The conversation history of tasks that have no say/ask file.
      Message m;
      m.Type = Interned(e.role);
      m.Model = Interned(e.model_id);
      if (e.ts > 0) m.Timestamp = Instant::FromUnixMilliLocal(e.ts);
      m.ContentLen = e.content_len;
      if (e.usage) {
        m.Usage = *e.usage;
        conversation += *e.usage;
      }
      s.Messages.push_back(std::move(m));
    } else if (e.type == "say" || e.type == "ask") {
      Message m;
      m.Type = Interned(e.type);
      m.Model = !req_model.empty() ? req_model : info_model;
      m.Timestamp = Instant::FromUnixMilliLocal(e.ts);
      m.ContentLen = static_cast<std::int64_t>(e.text.size());
      s.Messages.push_back(std::move(m));
    }
  }
  if (!fields::AtEnd(doc)) return parse_error(simdjson::TRAILING_CONTENT);
  if (entries == 0) return std::optional<Session>();

  // Current versions put the final counts on the request's start entry and
  // write no finish entry; where finish entries exist they alone count, so
  // that no request is counted twice.
  s.Usage = (has_finished ? finished : started) + conversation;
  if (first_ts > 0) {
    s.StartTime = Instant::FromUnixMilliLocal(first_ts);
    s.EndTime = Instant::FromUnixMilliLocal(last_ts);
    s.Duration = SpanOf(s.StartTime, s.EndTime);
  }
  s.Model = !req_model.empty() ? req_model : info_model;
  if (s.Model.empty()) s.Model = kClineDefaultModel;
  s.MessageCount = static_cast<std::int64_t>(s.Messages.size());
  return std::optional<Session>(std::move(s));
}

// The sub-folders of a folder, each an item of the given kind. A folder
// that cannot be listed for lack of descriptors or memory fails the reading.
Status addSubFolders(const std::string& root, bool session, std::vector<ReadItem>& items, std::vector<bool>& sessions) {
  if (missing(root)) return {};
  bool top = true;
  return path::Walk(root, [&](const path::WalkEntry& e) {
    if (top) {
      top = false;
      return path::WalkAction::kContinue;
    }
    if (!e.is_dir) return path::WalkAction::kContinue;
    items.push_back({e.path});
    sessions.push_back(session);
    return path::WalkAction::kSkipDir;
  });
}

// The editors' task folders, then the command-line Cline's task and
// session folders; `sessions` tells the session folders.
Result<std::vector<ReadItem>> findItems(const ClineFolders& folders, std::vector<bool>& sessions) {
  std::vector<ReadItem> items;
  for (const std::string& editor : folders.editors) {
    if (editor.empty()) continue;
    for (std::string_view ext : kClineExtensionIDs) {
      if (auto st = addSubFolders(path::Join({editor, "User", "globalStorage", ext, "tasks"}), false, items, sessions);
          !st) {
        return Fail(st.error());
      }
    }
  }
  if (!folders.cli.empty()) {
    if (auto st = addSubFolders(path::Join({folders.cli, "tasks"}), false, items, sessions); !st) {
      return Fail(st.error());
    }
    if (auto st = addSubFolders(path::Join({folders.cli, "sessions"}), true, items, sessions); !st) {
      return Fail(st.error());
    }
  }
  return items;
}

Result<std::vector<Session>> parseAll(const ClineFolders& folders, const Context& ctx) {
  std::vector<bool> is_session;
  auto found = findItems(folders, is_session);
  if (!found) return Fail(found.error());
  std::vector<ReadItem> dirs = std::move(*found);
  if (dirs.empty()) return std::vector<Session>{};
  log::Info("found cline task directories", {{"count", dirs.size()}});
  // A task that does not parse is the tool's business: a debug line.
  const ReadPass pass{
      .failure_message = "cline task parse error", .item_key = "dir", .failure_level = log::Level::kDebug};
  auto read = ReadItems<std::optional<Session>>(ctx, dirs, pass, [&is_session] {
    return [&is_session, reader = TaskReader()](const Context&, const ReadItem& item, std::size_t k) mutable {
      return is_session[k] ? reader.parseSessionDir(item.path) : reader.parseTaskDir(item.path);
    };
  });
  if (!read) return Fail(read.error());
  std::vector<Session> sessions;
  for (auto& s : *read) {
    if (s) sessions.push_back(std::move(*s));
  }
  log::Info("parsed cline sessions", {{"count", sessions.size()}});
  return sessions;
}

}  // namespace

std::string clineSessionID(std::string_view task_name) {
  std::string input = "cline:";
  input.append(task_name);
  return "cl-" + Sha256Hex(input).substr(0, 16);
}

std::string truncateString(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  if (limit < 3) return std::string(s.substr(0, limit));
  return std::string(s.substr(0, limit - 3)) + "...";
}

Result<std::vector<Session>> ClineParser::ParseAll(const Context& ctx) const { return parseAll(folders_, ctx); }

std::shared_ptr<ClineParser> NewClineParser(std::string data_dir) {
  return std::make_shared<ClineParser>(ClineFolders{.editors = {std::move(data_dir)}});
}

std::shared_ptr<ClineParser> NewClineParser(ClineFolders folders) {
  return std::make_shared<ClineParser>(std::move(folders));
}

}  // namespace pellomar::parser
