#include "parser/codex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>

#include "common/file.h"
#include "common/line_reader.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/path.h"
#include "common/strings.h"
#include "parser/driver.h"
#include "parser/file_parts.h"
#include "parser/ondemand_fields.h"
#include "parser/path_names.h"

namespace pellomar::parser {

namespace {

namespace od = simdjson::ondemand;
using fields::Got;

static_assert(LineReader::kPadding >= simdjson::SIMDJSON_PADDING, "lines are parsed in place");

enum class LineType { kOther, kSessionMeta, kResponseItem, kTurnContext, kEventMsg };

LineType classify(std::string_view t) {
  if (t == "response_item") return LineType::kResponseItem;
  if (t == "event_msg") return LineType::kEventMsg;
  if (t == "turn_context") return LineType::kTurnContext;
  if (t == "session_meta") return LineType::kSessionMeta;
  return LineType::kOther;
}

// Cumulative counts of a "token_count" snapshot. Input includes the cached
// tokens and output the reasoning ones.
struct Snapshot {
  std::int64_t input = 0;
  std::int64_t cached = 0;
  std::int64_t output = 0;
};

// What one line's payload said. Views point into the parser's buffer and are
// used before the next line is parsed.
struct Payload {
  bool ok = false;  // the payload decoded as the record of its line type
  // session_meta
  std::string_view id, cwd, version, branch;
  // A review ("guardian") rollout, a sub-agent's, and the ids of the
  // rollout it serves as its fields name it.
  bool review = false, subagent = false;
  std::string_view serves, forked_from, parent_thread, session_id;
  // response_item
  std::string_view role, model;
  // In: read the item's text for the id of the rollout a review reviews.
  bool want_text = false;
  std::string_view reviewed;
  bool has_usage = false;
  std::int64_t input = 0, output = 0;
  // turn_context: `model`; event_msg: a token_count snapshot when ok
  Snapshot snap;
};

struct Line {
  LineType type = LineType::kOther;
  std::optional<Instant> time;
  Payload payload;
};

bool okOrAbsent(Got g) { return g != Got::kWrongType; }

// A count of tokens, absent when null; a negative one is as unreadable as 1.5.
bool readCount(od::value& v, std::int64_t* out) {
  Got g = fields::Int64(v, out);
  return g == Got::kAbsent || (g == Got::kOk && *out >= 0);
}

// The sub-agent's "source": {"subagent": {"other": "guardian"}} for a
// review rollout, {"subagent": {"thread_spawn": {"parent_thread_id": ...}}}
// for one another rollout started. Any other form (a text such as "cli",
// {"subagent": "review"}) names neither; it never fails the line.
void readSource(od::value& v, Payload* p) {
  od::object source;
  if (fields::Object(v, &source) != Got::kOk) return;
  fields::EachField(source, [&](std::string_view key, od::value& sub) {
    if (key == "subagent" && !fields::IsNull(sub)) p->subagent = true;
    od::object agent;
    if (key != "subagent" || fields::Object(sub, &agent) != Got::kOk) return true;
    return fields::EachField(agent, [&](std::string_view kind, od::value& what) {
      std::string_view text;
      if (kind == "other" && fields::String(what, &text) == Got::kOk && text == "guardian") p->review = true;
      od::object spawn;
      if (kind == "thread_spawn" && fields::Object(what, &spawn) == Got::kOk) {
        fields::EachField(spawn, [&](std::string_view k, od::value& id) {
          std::string_view parent;
          if (k == "parent_thread_id" && fields::String(id, &parent) == Got::kOk && p->serves.empty()) {
            p->serves = parent;
          }
          return true;
        });
      }
      return true;
    });
  });
}

bool decodeMeta(od::value& v, Payload* p) {
  od::object obj;
  if (fields::Object(v, &obj) != Got::kOk) return false;
  return fields::EachField(obj, [&](std::string_view key, od::value& val) {
    if (key == "id") return okOrAbsent(fields::String(val, &p->id));
    if (key == "cwd") return okOrAbsent(fields::String(val, &p->cwd));
    if (key == "cli_version") return okOrAbsent(fields::String(val, &p->version));
    if (key == "model_provider") {
      std::string_view unused;
      return okOrAbsent(fields::String(val, &unused));
    }
    // "source" and "forked_from_id" are read for the link to the rollout a
    // sub-agent serves only: an unused form must not cost the session its id.
    if (key == "source") {
      readSource(val, p);
      return true;
    }
    if (key == "forked_from_id") {
      std::string_view parent;
      if (fields::String(val, &parent) == Got::kOk && !parent.empty()) p->forked_from = parent;
      return true;
    }
    // Newer versions name a review's parent at the top: its thread, its
    // session, and the review as a "guardian_review" thread.
    if (key == "parent_thread_id" || key == "session_id") {
      std::string_view parent;
      if (fields::String(val, &parent) == Got::kOk) (key == "session_id" ? p->session_id : p->parent_thread) = parent;
      return true;
    }
    if (key == "thread_source") {
      std::string_view text;
      if (fields::String(val, &text) == Got::kOk && text == "guardian_review") p->review = true;
      return true;
    }
    if (key == "git") {
      od::object git;
      Got g = fields::Object(val, &git);
      if (g != Got::kOk) return g == Got::kAbsent;
      return fields::EachField(git, [&](std::string_view k, od::value& gv) {
        return k != "branch" || okOrAbsent(fields::String(gv, &p->branch));
      });
    }
    return true;
  });
}

bool decodeUsage(od::value& v, Payload* p) {
  od::object obj;
  Got g = fields::Object(v, &obj);
  if (g != Got::kOk) return g == Got::kAbsent;
  p->has_usage = true;
  return fields::EachField(obj, [&](std::string_view key, od::value& val) {
    if (key == "input_tokens") return readCount(val, &p->input);
    if (key == "output_tokens") return readCount(val, &p->output);
    if (key == "total_tokens") {
      std::int64_t unused = 0;
      return readCount(val, &unused);
    }
    return true;
  });
}

// The id after "Reviewed Codex session id:" in a text, as a review's prompt
// names the rollout it reviews; empty when the text names none.
std::string_view reviewedIdIn(std::string_view text) {
  static constexpr std::string_view kMark = "Reviewed Codex session id:";
  const std::size_t at = text.find(kMark);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + kMark.size());
  const std::size_t start = std::min(rest.find_first_not_of(" \t`\"'"), rest.size());
  rest.remove_prefix(start);
  std::size_t n = 0;
  auto idChar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  };
  while (n < rest.size() && idChar(rest[n])) ++n;
  return rest.substr(0, n);
}

// The reviewed id a message's content names: a text, or a list of parts
// with texts. Any other form names none; it never fails the line.
void readReviewedId(od::value& v, Payload* p) {
  std::string_view text;
  if (fields::String(v, &text) == Got::kOk) {
    p->reviewed = reviewedIdIn(text);
    return;
  }
  od::json_type t;
  od::array parts;
  if (v.type().get(t) != simdjson::SUCCESS || t != od::json_type::array || v.get_array().get(parts)) return;
  for (auto el : parts) {
    od::value part;
    od::object obj;
    if (el.get(part) != simdjson::SUCCESS) return;
    if (fields::Object(part, &obj) != Got::kOk) continue;
    fields::EachField(obj, [&](std::string_view key, od::value& val) {
      if (key == "text" && fields::String(val, &text) == Got::kOk) p->reviewed = reviewedIdIn(text);
      return p->reviewed.empty();
    });
    if (!p->reviewed.empty()) return;
  }
}

bool decodeItemObject(od::object& obj, Payload* p) {
  return fields::EachField(obj, [&](std::string_view key, od::value& val) {
    if (key == "role") return okOrAbsent(fields::String(val, &p->role));
    if (key == "model") return okOrAbsent(fields::String(val, &p->model));
    if (key == "usage") return decodeUsage(val, p);
    if (key == "type" || key == "status") {
      std::string_view unused;
      return okOrAbsent(fields::String(val, &unused));
    }
    // "content" is any value; read only in a review not yet linked.
    if (key == "content" && p->want_text) readReviewedId(val, p);
    return true;
  });
}

bool decodeItem(od::value& v, Payload* p) {
  od::object obj;
  if (fields::Object(v, &obj) != Got::kOk) return false;
  return decodeItemObject(obj, p);
}

bool decodeTurnContext(od::value& v, Payload* p) {
  od::object obj;
  if (fields::Object(v, &obj) != Got::kOk) return false;
  return fields::EachField(obj, [&](std::string_view key, od::value& val) {
    return key != "model" || okOrAbsent(fields::String(val, &p->model));
  });
}

// Found by name rather than in order: the event's tag comes first in what the
// CLI writes, and most events are not token counts, so the rest is skipped.
bool findField(od::object& obj, std::string_view key, od::value* out, bool* found) {
  auto err = obj.find_field_unordered(key).get(*out);
  *found = err == simdjson::SUCCESS;
  return err == simdjson::SUCCESS || err == simdjson::NO_SUCH_FIELD;
}

bool decodeTokenCount(od::value& v, Payload* p) {
  od::object obj;
  if (fields::Object(v, &obj) != Got::kOk) return false;
  od::value val;
  bool found = false;
  if (!findField(obj, "type", &val, &found) || !found) return false;
  std::string_view type;
  if (fields::String(val, &type) != Got::kOk || type != "token_count") return false;
  if (!findField(obj, "info", &val, &found) || !found) return false;
  od::object info;
  if (fields::Object(val, &info) != Got::kOk) return false;  // null: no figures yet
  if (!findField(info, "total_token_usage", &val, &found) || !found) return false;
  od::object total;
  if (fields::Object(val, &total) != Got::kOk) return false;
  return fields::EachField(total, [&](std::string_view key, od::value& n) {
    if (key == "input_tokens") return readCount(n, &p->snap.input);
    if (key == "cached_input_tokens") return readCount(n, &p->snap.cached);
    if (key == "output_tokens") return readCount(n, &p->snap.output);
    if (key == "reasoning_output_tokens" || key == "total_tokens") {
      std::int64_t unused = 0;
      return readCount(n, &unused);
    }
    return true;
  });
}

void decodePayload(LineType type, od::value& v, Payload* p) {
  switch (type) {
    case LineType::kSessionMeta: p->ok = decodeMeta(v, p); break;
    case LineType::kResponseItem: p->ok = decodeItem(v, p); break;
    case LineType::kTurnContext: p->ok = decodeTurnContext(v, p); break;
    case LineType::kEventMsg: p->ok = decodeTokenCount(v, p); break;
    case LineType::kOther: break;
  }
}

// What links a rollout to another: a review rollout's, to the rollout whose
// work it reviews.
struct RolloutLink {
  bool review = false;
  bool subagent = false;             // started by another rollout
  std::vector<std::string> parents;  // the ids its fields name, in the order they are tried
  std::string named;                 // the first id its user messages name
  std::string cwd;                   // its working folder
  std::optional<Instant> first;      // its first line's time
};

// The state of one log while it is read.
struct FileState {
  Session s;
  RolloutLink link;
  std::string first_item_model;
  std::string first_turn_model;
  std::string turn_model;  // the latest turn_context's model
  TokenUsage item_total;
  bool has_snapshots = false;
  Snapshot prev;
  TokenUsage snap_total;
  std::vector<TokenUsage> snap_messages;  // per message, grown only as needed
};

void addSnapshot(FileState& st, const Snapshot& cur) {
  st.has_snapshots = true;
  // The totals only grow within one run of the CLI; a fall means the counts
  // started again from zero (a resumed session), so all of it is new.
  if (cur.input < st.prev.input || cur.cached < st.prev.cached || cur.output < st.prev.output) {
    st.prev = Snapshot{};
  }
  Snapshot d{cur.input - st.prev.input, cur.cached - st.prev.cached, cur.output - st.prev.output};
  st.prev = cur;
  if (d.input == 0 && d.cached == 0 && d.output == 0) return;  // a repeated snapshot
  TokenUsage add;
  add.InputTokens = std::max<std::int64_t>(0, d.input - d.cached);
  add.OutputTokens = d.output;
  add.CacheReadInputTokens = d.cached;
  st.snap_total += add;
  if (!st.s.Messages.empty()) {
    st.snap_messages.resize(st.s.Messages.size());
    st.snap_messages.back() += add;
  }
}

void commit(const Line& line, FileState& st) {
  const Payload& p = line.payload;
  if (p.ok) {
    switch (line.type) {
      case LineType::kSessionMeta: {
        st.link.review = p.review;
        st.link.subagent = p.subagent;
        // A fork names its parent, a newer review its thread, a spawned
        // thread its source's parent, a newer review its session.
        st.link.parents.clear();
        for (std::string_view id : {p.forked_from, p.parent_thread, p.serves, p.session_id}) {
          if (!id.empty() && id != p.id) st.link.parents.emplace_back(id);
        }
        std::string_view cwd = p.cwd;
        while (cwd.size() > 1 && cwd.back() == '/') cwd.remove_suffix(1);
        st.link.cwd.assign(cwd);
        st.s.ID.assign(p.id);
        st.s.Project = deriveCodexProject(p.cwd);
        st.s.GitBranch.assign(p.branch);
        st.s.Version.assign(p.version);
        break;
      }
      case LineType::kResponseItem: {
        Message m;
        m.Type = Interned(p.role);
        if (!p.model.empty()) {
          m.Model = Interned(p.model);
        } else {
          m.Model = st.turn_model;
        }
        if (line.time) m.Timestamp = *line.time;
        if (p.has_usage) {
          m.Usage = TokenUsage{.InputTokens = p.input, .OutputTokens = p.output};
          st.item_total += m.Usage;
        }
        if (st.first_item_model.empty() && !p.model.empty()) st.first_item_model.assign(p.model);
        if (p.role == "user" && st.link.named.empty()) st.link.named.assign(p.reviewed);
        st.s.Messages.push_back(std::move(m));
        break;
      }
      case LineType::kTurnContext:
        if (!p.model.empty()) {
          st.turn_model.assign(p.model);
          if (st.first_turn_model.empty()) st.first_turn_model = st.turn_model;
        }
        break;
      case LineType::kEventMsg: addSnapshot(st, p.snap); break;
      case LineType::kOther: break;
    }
  }
  if (line.time) {
    WidenSpan(*line.time, st.s.StartTime, st.s.EndTime);
    if (!st.link.first) st.link.first = line.time;
  }
}

// The line's "timestamp"; an unparsable text leaves it unset. False when it
// is not a text.
bool readLineTime(od::value& v, Line* line) {
  std::string_view ts;
  Got g = fields::String(v, &ts);
  if (g == Got::kWrongType) return false;
  line->time = g == Got::kOk ? ParseRFC3339(ts) : std::nullopt;
  return true;
}

// The older rollout layout, without envelopes: a first line {"id",
// "timestamp", "instructions", "git"}, then {"record_type": "state"} lines
// and the bare response items. It has no token counts.
bool decodeLegacyLine(od::object& obj, Line* line) {
  bool has_id = false, has_type = false, is_state = false;
  Payload& p = line->payload;
  bool ok = fields::EachField(obj, [&](std::string_view key, od::value& v) {
    if (key == "record_type") {
      is_state = true;
    } else if (key == "type") {
      has_type = true;
    } else if (key == "id") {
      Got g = fields::String(v, &p.id);
      has_id = g == Got::kOk;
      // An item's id may be null or of its own kind; only the header's counts.
      return true;
    } else if (key == "timestamp") {
      return readLineTime(v, line);
    } else if (key == "git") {
      od::object git;
      if (fields::Object(v, &git) == Got::kOk) {
        return fields::EachField(git, [&](std::string_view k, od::value& gv) {
          return k != "branch" || okOrAbsent(fields::String(gv, &p.branch));
        });
      }
    }
    return true;
  });
  if (!ok || is_state) return ok;
  if (has_type) {
    line->type = LineType::kResponseItem;
    obj.reset();
    p.id = {};
    p.ok = decodeItemObject(obj, &p);
  } else if (has_id) {
    line->type = LineType::kSessionMeta;
    p.ok = true;
  }
  return true;
}

// One parser and one line buffer serve every log of a call.
class Reader {
 public:
  Result<std::optional<Session>> parseCodexFile(const std::string& path, RolloutLink* link);

 private:
  bool parseLine(std::string_view text, Line* line, bool want_text);
  bool parseLegacyLine(std::string_view text, Line* line);
  bool startObject(std::string_view text, od::document* doc, od::object* obj);

  od::parser parser_;
  std::vector<char> buf_;
  std::string scratch_;
};

// Parses the line in place; false when it is not a JSON object.
bool Reader::startObject(std::string_view text, od::document* doc, od::object* obj) {
  if (fields::Iterate(parser_, text.data(), text.size(), text.size() + LineReader::kPadding, scratch_, doc) !=
      simdjson::SUCCESS) {
    return false;
  }
  return doc->get_object().get(*obj) == simdjson::SUCCESS;
}

// False when the line is not a JSON object with the line's keys and types.
// `want_text`: the items' texts are read for the id a review names.
bool Reader::parseLine(std::string_view text, Line* line, bool want_text) {
  od::document doc;
  od::object obj;
  if (!startObject(text, &doc, &obj)) return false;
  bool have_type = false;
  bool payload_later = false;  // the payload came before the type
  bool ok = fields::EachField(obj, [&](std::string_view key, od::value& v) {
    if (key == "timestamp") {
      if (!readLineTime(v, line)) return false;
    } else if (key == "type") {
      std::string_view t;
      Got g = fields::String(v, &t);
      if (g == Got::kWrongType) return false;
      line->type = g == Got::kOk ? classify(t) : LineType::kOther;
      have_type = true;
    } else if (key == "payload") {
      if (have_type) {
        line->payload = Payload{};
        line->payload.want_text = want_text;
        decodePayload(line->type, v, &line->payload);
      } else {
        payload_later = true;
      }
    }
    return true;
  });
  if (!ok || !fields::AtEnd(doc)) return false;
  if (payload_later && line->type != LineType::kOther) {
    // Rare: read the payload again now that the type is known.
    doc.rewind();
    od::value v;
    if (doc.find_field_unordered("payload").get(v) != simdjson::SUCCESS) return false;
    line->payload.want_text = want_text;
    decodePayload(line->type, v, &line->payload);
  }
  return true;
}

bool Reader::parseLegacyLine(std::string_view text, Line* line) {
  od::document doc;
  od::object obj;
  return startObject(text, &doc, &obj) && decodeLegacyLine(obj, line) && fields::AtEnd(doc);
}

// True when the first line of a log is the older layout's header: an "id"
// and no envelope "type".
bool isLegacyHeader(const Line& line) { return line.type == LineType::kSessionMeta && line.payload.ok; }

Result<std::optional<Session>> Reader::parseCodexFile(const std::string& path, RolloutLink* link) {
  auto f = file::OpenRegular(path);
  if (!f) return Fail(f.error());
  LineReader lines(std::move(*f), kMaxCodexLine, buf_);

  FileState st;
  st.s.Provider = "openai-codex";
  std::optional<Error> read_err;
  bool first = true, legacy = false;
  while (true) {
    auto next = lines.Next();
    if (!next) {
      read_err = next.error();
      break;
    }
    if (!*next) break;
    std::string_view text = **next;
    if (text.empty()) continue;
    Line line;
    if (first || legacy) {
      first = false;
      Line old;
      if (parseLegacyLine(text, &old) && (legacy || isLegacyHeader(old))) {
        legacy = true;
        commit(old, st);
        continue;
      }
      if (legacy) continue;
    }
    // Only a review's user messages are read for the id they name, up to
    // the first that names one.
    if (!parseLine(text, &line, st.link.review && st.link.named.empty())) continue;
    commit(line, st);
  }

  Session& s = st.s;
  if (s.ID.empty() || s.Messages.empty()) return std::optional<Session>();
  if (read_err) return Fail(*read_err);
  if (st.has_snapshots) {
    // The cumulative counts are what the CLI billed; the items' own usage
    // would count the same requests again.
    s.Usage.InputTokens = st.snap_total.InputTokens;
    s.Usage.OutputTokens = st.snap_total.OutputTokens;
    s.Usage.CacheReadInputTokens = st.snap_total.CacheReadInputTokens;
    st.snap_messages.resize(s.Messages.size());
    std::size_t i = 0;
    s.Messages.Update([&](Message& m) { m.Usage = st.snap_messages[i++]; });
  } else {
    s.Usage = st.item_total;
  }
  s.Model = !st.first_item_model.empty() ? st.first_item_model : st.first_turn_model;
  s.MessageCount = static_cast<std::int64_t>(s.Messages.size());
  s.Duration = SpanOf(s.StartTime, s.EndTime);
  *link = std::move(st.link);
  return std::optional<Session>(std::move(s));
}

// A rollout's part: its session, if it has one.
struct RolloutPart {
  std::optional<Session> session;
  bool archived = false;  // read from archived_sessions
  RolloutLink link;
};

// Codex moves older rollouts to archived_sessions, and Codex Desktop keeps
// its rollouts there; a rollout found in both folders is one session.
Status listRollouts(FolderCache* folders, const std::string& dir, Instant now, std::vector<ReadItem>& logs) {
  if (file::Missing(dir)) return {};
  return WalkFolders(folders, dir, now, [&](const path::WalkEntry& e) {
    if (!e.is_dir && HasSuffix(e.name, ".jsonl")) logs.push_back({e.path});
    return path::WalkAction::kContinue;
  });
}

// The parts' sessions in order, without the archived copies of sessions
// read before: of two copies the one with more messages is kept (a live
// rollout can have grown since it was archived), on a tie the first read.
std::vector<RolloutPart*> withoutArchivedCopies(FileParts<RolloutPart>& parts) {
  std::vector<RolloutPart*> out;
  std::unordered_map<std::string_view, std::size_t> by_id;
  parts.ForEach([&](RolloutPart& p) {
    if (!p.session) return;
    auto [it, fresh] = by_id.try_emplace(p.session->ID, out.size());
    if (fresh || !p.archived) {
      if (!fresh) it->second = out.size();
      out.push_back(&p);
      return;
    }
    RolloutPart*& kept = out[it->second];
    if (p.session->Messages.size() > kept->session->Messages.size()) kept = &p;
  });
  return out;
}

// A review rollout is priced as the model of the rollout it reviews, found
// in this order: a parent id its fields name, the first id its user
// messages name, else the main rollout of its working folder whose span holds its
// first line (of several, the one started last). Empty where none is found.
std::vector<std::string> reviewedModels(const std::vector<RolloutPart*>& kept) {
  std::vector<std::string> out(kept.size());
  std::unordered_map<std::string_view, std::size_t> by_id;
  for (std::size_t k = 0; k < kept.size(); ++k) by_id.emplace(kept[k]->session->ID, k);
  // Made at the first review that needs it.
  std::unordered_map<std::string_view, std::vector<std::size_t>> mains_in;
  bool mains_listed = false;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const RolloutLink& link = kept[k]->link;
    if (!link.review) continue;
    const std::string& own = kept[k]->session->ID;
    std::optional<std::size_t> to;
    auto find = [&](std::string_view id) {
      if (id.empty() || id == own) return false;
      auto it = by_id.find(id);
      if (it != by_id.end()) to = it->second;
      return to.has_value();
    };
    for (const std::string& id : link.parents) {
      if (find(id)) break;
    }
    if (!to) find(link.named);
    if (!to && !link.cwd.empty() && link.first) {
      if (!mains_listed) {
        mains_listed = true;
        for (std::size_t j = 0; j < kept.size(); ++j) {
          const RolloutLink& l = kept[j]->link;
          if (!l.review && !l.subagent && !l.cwd.empty()) mains_in[l.cwd].push_back(j);
        }
      }
      if (auto it = mains_in.find(link.cwd); it != mains_in.end()) {
        for (std::size_t j : it->second) {
          const Session& m = *kept[j]->session;
          if (m.StartTime.IsZero() || *link.first < m.StartTime || m.EndTime < *link.first) continue;
          if (!to || kept[*to]->session->StartTime < m.StartTime) to = j;
        }
      }
    }
    if (to) out[k] = kept[*to]->session->Model;
  }
  return out;
}

// A folder cache keeps the listings of one root, so each folder has its own.
struct RolloutFolders {
  FolderCache sessions;
  FolderCache archived;
};

// One reading over the kept parts; the rollouts whose parts are not settled
// are read. `keep` copies the sessions out of the parts, else they are moved
// (a full read keeps nothing); with `only_changed`, an unchanged reading
// gives no sessions.
Result<std::pair<bool, std::optional<std::vector<Session>>>> readRollouts(const Context& ctx,
                                                                          const std::string& data_dir,
                                                                          RolloutFolders* folders,
                                                                          FileParts<RolloutPart>& parts, Instant now,
                                                                          bool keep, bool only_changed) {
  // The archived folder's cache is examined in the same pass as the rest.
  if (folders != nullptr) ProbeKept(folders->sessions, folders->archived, parts);
  std::vector<ReadItem> logs;
  if (auto st = listRollouts(folders != nullptr ? &folders->sessions : nullptr, path::Join({data_dir, "sessions"}),
                             now, logs);
      !st) {
    return Fail(st.error());
  }
  if (auto st = listRollouts(folders != nullptr ? &folders->archived : nullptr,
                             path::Join({data_dir, "archived_sessions"}), now, logs);
      !st) {
    return Fail(st.error());
  }
  if (!logs.empty()) log::Info("found codex session files", {{"count", logs.size()}});

  auto changes = parts.Sync(
      ctx, logs, {"codex parse error", "file"}, now,
      [archived = path::Join({data_dir, "archived_sessions"}) + "/"] {
        return [reader = Reader(), archived](const Context&, const ReadItem& item) mutable -> Result<RolloutPart> {
          RolloutLink link;
          auto r = reader.parseCodexFile(item.path, &link);
          if (!r) return Fail(r.error());
          return RolloutPart{std::move(*r), HasPrefix(item.path, archived), std::move(link)};
        };
      },
      [](const std::string&, const RolloutPart&) { return false; });
  if (!changes) return Fail(changes.error());
  if (only_changed && !changes->any) return std::pair{false, std::optional<std::vector<Session>>()};

  const std::vector<RolloutPart*> kept = withoutArchivedCopies(parts);
  // The link is made anew at every reading, as either rollout may have changed.
  std::vector<std::string> reviewed = reviewedModels(kept);
  std::vector<Session> sessions;
  sessions.reserve(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    RolloutPart* p = kept[k];
    if (keep) {
      sessions.push_back(*p->session);
    } else {
      sessions.push_back(std::move(*p->session));
    }
    sessions.back().ReviewedModel = std::move(reviewed[k]);
  }
  if (!logs.empty()) log::Info("parsed codex sessions", {{"count", sessions.size()}});
  return std::pair{changes->any, std::optional<std::vector<Session>>(std::move(sessions))};
}

}  // namespace

struct CodexParser::Kept {
  Mutex mu;  // held for a whole reading: concurrent readings never tear
  RolloutFolders folders GUARDED_BY(mu);
  FileParts<RolloutPart> parts GUARDED_BY(mu);
  ResultVersion version GUARDED_BY(mu);
};

CodexParser::CodexParser(std::string data_dir, KeptReadOptions opts)
    : data_dir_(std::move(data_dir)), opts_(std::move(opts)), kept_(std::make_shared<Kept>()) {
  kept_->parts.SetBeforeRead(opts_.before_read);
}

CodexParser::~CodexParser() = default;

Result<std::vector<Session>> CodexParser::ParseAll(const Context& ctx) const {
  FileParts<RolloutPart> parts;
  auto r = readRollouts(ctx, data_dir_, nullptr, parts, opts_.clock->Now(), false, false);
  if (!r) return Fail(r.error());
  return std::move(*r->second);
}

Result<Provider::Reading> CodexParser::ReadSince(const Context& ctx, std::uint64_t since) const {
  MutexLock lock(kept_->mu);
  const bool known = since == kept_->version.Current();
  auto r = readRollouts(ctx, data_dir_, &kept_->folders, kept_->parts, opts_.clock->Now(), true, known);
  if (!r) return Fail(r.error());
  if (r->first) kept_->version.Changed();
  if (!r->second) return Reading{kept_->version.Current(), nullptr};
  return Reading{kept_->version.Current(), std::make_shared<const std::vector<Session>>(std::move(*r->second))};
}

std::string deriveCodexProject(std::string_view cwd) { return lastPathElement(cwd); }

std::shared_ptr<CodexParser> NewCodexParser(std::string data_dir) {
  return std::make_shared<CodexParser>(std::move(data_dir));
}

}  // namespace pellomar::parser
