#include "parser/aider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "common/file.h"
#include "common/line_reader.h"
#include "common/log.h"
#include "common/path.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "parser/driver.h"
#include "parser/ondemand_fields.h"
#include "parser/path_names.h"

namespace pellomar::parser {

namespace {

namespace od = simdjson::ondemand;
using fields::Got;

constexpr std::string_view kChatHistoryName = ".aider.chat.history.md";

static_assert(LineReader::kPadding >= simdjson::SIMDJSON_PADDING, "lines are parsed in place");

// One analytics line, in either layout. Views point into the parser's buffer.
struct Event {
  std::string_view event;
  // The layout with session ids.
  std::string_view session_id, model, edit_model, project, timestamp;
  bool has_session_id = false, has_timestamp = false;
  bool has_usage = false;
  std::int64_t input = 0, output = 0;
  // The layout aider writes with --analytics-log.
  bool has_own_key = false;  // "properties", "user_id" or "time", not null
  bool has_time = false;
  std::string_view main_model, user_id;
  bool has_prompt = false, has_completion = false;
  std::int64_t prompt = 0, completion = 0;
  std::int64_t time_sec = 0;
  std::int32_t time_nsec = 0;
  // A wrongly typed key of that layout: it fails the line only when the line
  // is in that layout, for in the other one these keys are unknown.
  std::optional<std::string> own_error;

  bool ownLayout() const { return has_own_key && !has_session_id && !has_timestamp; }
};

// A failed decode: the key whose type was wrong, or the parser's own error.
struct DecodeError {
  std::string text;
  bool wrong_type = false;  // else the text is not JSON
};

std::optional<DecodeError> decodeError(const fields::FieldWalk& w) {
  if (w.refused) return DecodeError{sprintf("invalid type for key %s", w.key), true};
  if (w.error != simdjson::SUCCESS) return DecodeError{simdjson::error_message(w.error)};
  return std::nullopt;
}

bool okOrAbsent(Got g) { return g != Got::kWrongType; }

// Reads a string key, noting whether it was there.
bool readString(od::value& v, std::string_view* out, bool* present = nullptr) {
  Got g = fields::String(v, out);
  if (present != nullptr) *present = g == Got::kOk;
  return okOrAbsent(g);
}

// A count of tokens, absent when null; a negative one is as unreadable as 1.5.
bool readCount(od::value& v, std::int64_t* out, bool* present = nullptr) {
  Got g = fields::Int64(v, out);
  if (present != nullptr) *present = g == Got::kOk;
  return g == Got::kAbsent || (g == Got::kOk && *out >= 0);
}

bool readNumber(od::value& v) {
  double unused = 0;
  return okOrAbsent(fields::Double(v, &unused));
}

// Beyond this many seconds from 1970 (some 30,000 years) a time is taken as
// unreadable: it is no instant the tool can have written.
constexpr double kMaxUnixSeconds = 1e12;

// Unix seconds, whole or with a fraction. A number out of range leaves the
// event without a time, as an unreadable text time does; false only for a
// value that is not a number.
bool readUnixTime(od::value& v, Event* e) {
  std::int64_t sec = 0;
  Got g = fields::Int64(v, &sec);
  if (g == Got::kAbsent) return true;
  if (g == Got::kOk) {
    const auto s = static_cast<double>(sec);  // exact up to 2^53, far past the bound
    if (s < -kMaxUnixSeconds || s > kMaxUnixSeconds) return true;
    e->has_time = true;
    e->time_sec = sec;
    return true;
  }
  double d = 0;
  if (fields::Double(v, &d) != Got::kOk) return false;
  if (!std::isfinite(d) || std::fabs(d) > kMaxUnixSeconds) return true;
  double whole = std::floor(d);
  e->has_time = true;
  e->time_sec = static_cast<std::int64_t>(whole);
  e->time_nsec = static_cast<std::int32_t>(std::min(999999999.0, std::round((d - whole) * 1e9)));
  return true;
}

std::optional<DecodeError> decodeUsage(od::value& v, Event* e) {
  od::object obj;
  Got g = fields::Object(v, &obj);
  if (g == Got::kAbsent) return std::nullopt;
  if (g != Got::kOk) return DecodeError{"invalid type for key usage"};
  e->has_usage = true;
  fields::FieldWalk how;
  fields::EachField(obj, &how, [&](std::string_view key, od::value& val) {
    if (key == "input_tokens") return readCount(val, &e->input);
    if (key == "output_tokens") return readCount(val, &e->output);
    if (key == "total_cost") return readNumber(val);
    return true;
  });
  return decodeError(how);
}

std::optional<DecodeError> decodeProperties(od::value& v, Event* e) {
  od::object obj;
  Got g = fields::Object(v, &obj);
  if (g == Got::kAbsent) return std::nullopt;
  e->has_own_key = true;
  if (g != Got::kOk) return DecodeError{"invalid type for key properties", true};
  fields::FieldWalk how;
  fields::EachField(obj, &how, [&](std::string_view key, od::value& val) {
    if (key == "main_model") return readString(val, &e->main_model);
    if (key == "prompt_tokens") return readCount(val, &e->prompt, &e->has_prompt);
    if (key == "completion_tokens") return readCount(val, &e->completion, &e->has_completion);
    // The other properties (costs, totals, versions) are not read: aider
    // writes whatever it was given there, and they must not cost the tokens.
    return true;
  });
  return decodeError(how);
}

// The date-time form without fraction or zone, "2006-01-02T15:04:05", as UTC;
// with `sep` ' ', the form of the chat headers, "2006-01-02 15:04:05".
std::optional<Instant> parseNaiveTime(std::string_view s, char sep = 'T') {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != sep || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n, int* out) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) || !num(14, 2, &mi) || !num(17, 2, &sec)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int days = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d < 1 || d > days) return std::nullopt;
  return Instant::FromCivil(y, mo, d, h, mi, sec, 0, 0);
}

std::optional<Instant> parseEventTime(std::string_view s) {
  if (auto t = ParseRFC3339(s)) return t;
  return parseNaiveTime(s);
}

class AnalyticsReader {
 public:
  Result<std::vector<Session>> read(const Context& ctx, const std::string& path);

 private:
  std::optional<DecodeError> decode(std::string_view line, Event* e);
  void add(const Event& e, std::size_t line_no);
  Session& open(std::string key, std::string_view project);

  od::parser parser_;
  std::string scratch_;
  std::vector<Session> sessions_;  // in the order they were opened
  std::unordered_map<std::string, std::size_t> by_key_;
  std::unordered_map<std::string, std::string> current_by_user_;  // user id to session key
};

std::optional<DecodeError> AnalyticsReader::decode(std::string_view line, Event* e) {
  od::document doc;
  if (auto err =
          fields::Iterate(parser_, line.data(), line.size(), line.size() + LineReader::kPadding, scratch_, &doc)) {
    return DecodeError{simdjson::error_message(err)};
  }
  od::object obj;
  if (auto err = doc.get_object().get(obj)) return DecodeError{simdjson::error_message(err)};
  std::optional<DecodeError> nested;
  // Notes the first wrongly typed key of aider's own layout and reads on.
  auto own = [&](bool ok, std::string_view key) {
    if (!ok && !e->own_error) e->own_error = sprintf("invalid type for key %s", key);
    return true;
  };
  fields::FieldWalk how;
  fields::EachField(obj, &how, [&](std::string_view key, od::value& v) {
    if (key == "event") return readString(v, &e->event);
    if (key == "session_id") return readString(v, &e->session_id, &e->has_session_id);
    if (key == "model") return readString(v, &e->model);
    if (key == "edit_model") return readString(v, &e->edit_model);
    if (key == "project") return readString(v, &e->project);
    if (key == "timestamp") return readString(v, &e->timestamp, &e->has_timestamp);
    if (key == "usage") {
      nested = decodeUsage(v, e);
      return !nested.has_value();
    }
    if (key == "properties") {
      auto err = decodeProperties(v, e);
      if (err && !err->wrong_type) {
        nested = std::move(err);
        return false;
      }
      if (err && !e->own_error) e->own_error = std::move(err->text);
      return true;
    }
    if (key == "user_id" || key == "time") {
      if (fields::IsNull(v)) return true;
      e->has_own_key = true;
      return own(key == "time" ? readUnixTime(v, e) : readString(v, &e->user_id), key);
    }
    return true;
  });
  if (nested) return nested;
  if (auto bad = decodeError(how)) return bad;
  if (!fields::AtEnd(doc)) return DecodeError{"trailing data after the object"};
  if (e->ownLayout() && e->own_error) return DecodeError{*e->own_error};
  return std::nullopt;
}

Session& AnalyticsReader::open(std::string key, std::string_view project) {
  auto [it, inserted] = by_key_.try_emplace(std::move(key), sessions_.size());
  if (inserted) {
    Session s;
    s.ID = aiderSessionID(it->first);
    s.Provider = "aider";
    s.Project = deriveAiderProject(project);
    sessions_.push_back(std::move(s));
  }
  return sessions_[it->second];
}

void AnalyticsReader::add(const Event& e, std::size_t line_no) {
  Message m;
  m.Type = Interned(e.event);
  std::optional<Instant> time;
  Session* s = nullptr;
  if (e.ownLayout()) {
    // aider's own log has no session id: a session is what one user did from
    // one launch to the next.
    std::string user(e.user_id);
    auto cur = current_by_user_.find(user);
    if (e.event == "launched" || cur == current_by_user_.end()) {
      std::string key = sprintf("launch:%s:%d", user, line_no);
      current_by_user_[user] = key;
      s = &open(std::move(key), "");
    } else {
      s = &open(cur->second, "");
    }
    m.Model = Interned(e.main_model);
    if (e.has_time) time = Instant::FromUnixLocal(e.time_sec, e.time_nsec);
    if (e.has_prompt || e.has_completion) {
      m.Usage = TokenUsage{.InputTokens = e.prompt, .OutputTokens = e.completion};
    }
  } else {
    std::string key(e.session_id);
    if (key.empty()) key = aiderSessionID(std::string(e.timestamp) + ":" + std::string(e.project));
    s = &open(std::move(key), e.project);
    m.Model = Interned(!e.model.empty() ? e.model : e.edit_model);
    time = parseEventTime(e.timestamp);
    if (e.has_usage) {
      m.Usage = TokenUsage{.InputTokens = e.input, .OutputTokens = e.output};
    }
  }
  if (time) m.Timestamp = *time;
  if (s->Model.empty() && !m.Model.empty()) s->Model = m.Model;
  s->Usage += m.Usage;
  s->ToolCalls[m.Type.str()] += 1;
  if (time) WidenSpan(*time, s->StartTime, s->EndTime);
  s->Messages.push_back(std::move(m));
}

Result<std::vector<Session>> AnalyticsReader::read(const Context& ctx, const std::string& path) {
  auto f = file::OpenRegular(path);
  if (!f) return Fail(f.error());
  std::vector<char> buf;
  LineReader lines(std::move(*f), kMaxAiderLine, buf);
  while (true) {
    if (ctx.Done()) return Fail(*ctx.Err());
    auto next = lines.Next();
    if (!next) return Fail(Wrap("scanning aider analytics", next.error()));
    if (!*next) break;
    std::string_view text = **next;
    if (text.empty()) continue;
    Event e;
    if (auto bad = decode(text, &e)) {
      log::Debug("skipping malformed aider analytics line", {{"error", bad->text}});
      continue;
    }
    add(e, lines.LineNumber());
  }
  for (Session& s : sessions_) {
    s.MessageCount = static_cast<std::int64_t>(s.Messages.size());
    s.Duration = SpanOf(s.StartTime, s.EndTime);
  }
  return std::move(sessions_);
}

bool isMarkerLine(std::string_view line) {
  line = TrimSpace(line);
  return HasPrefix(line, "#### ") || HasPrefix(line, "> ");
}

// "2.4k", "1.2M", "104" or "9,762" as a count; nullopt for anything else.
// Beyond the 64-bit range it stops at the limit.
std::optional<std::int64_t> parseTokenFigure(std::string_view s, std::string& digits) {
  // aider 0.50-0.52 groups thousands with ","; the line is split only at a
  // "," that is not between digits, so any left here is a separator.
  if (s.find(',') != std::string_view::npos) {
    digits.assign(s);
    std::erase(digits, ',');
    s = digits;
  }
  double scale = 1;
  if (HasSuffix(s, "k")) {
    scale = 1e3;
  } else if (HasSuffix(s, "M")) {
    scale = 1e6;
  }
  if (scale != 1) s.remove_suffix(1);
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  v = std::round(v * scale);
  // 2^63 is the first double outside the range.
  if (!std::isfinite(v) || v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

// One reply's "> Tokens: 2.4k sent, 1.5k cache hit, 104 received. Cost: ..."
// line; nullopt for any other line, or one whose figures do not read.
// "sent" includes the cache hits and writes.
std::optional<TokenUsage> parseTokensLine(std::string_view line) {
  line = TrimSpace(line);
  if (!HasPrefix(line, ">")) return std::nullopt;
  line = TrimSpace(line.substr(1));
  if (!HasPrefix(line, "Tokens:")) return std::nullopt;
  line.remove_prefix(7);
  if (std::size_t cost = line.find(". Cost:"); cost != std::string_view::npos) line = line.substr(0, cost);
  std::int64_t sent = 0, received = 0, hit = 0, write = 0;
  bool any = false;
  std::string digits;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t start = 0; start <= line.size();) {
    // The items end at a "," that is not a thousands separator.
    std::size_t end = start;
    while (end < line.size() && !(line[end] == ',' && !(end > start && isDigit(line[end - 1]) &&
                                                        end + 1 < line.size() && isDigit(line[end + 1])))) {
      ++end;
    }
    std::string_view item = TrimSpace(line.substr(start, end - start));
    start = end + 1;
    if (HasSuffix(item, ".")) item.remove_suffix(1);
    std::size_t space = item.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto n = parseTokenFigure(item.substr(0, space), digits);
    if (!n) return std::nullopt;
    std::string_view label = TrimSpace(item.substr(space + 1));
    if (label == "sent") {
      sent = *n;
    } else if (label == "received") {
      received = *n;
    } else if (label == "cache hit") {
      hit = *n;
    } else if (label == "cache write") {
      write = *n;
    } else {
      return std::nullopt;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  TokenUsage u;
  u.InputTokens = std::max<std::int64_t>(0, SatSub(SatSub(sent, hit), write));
  u.OutputTokens = received;
  u.CacheReadInputTokens = hit;
  u.CacheCreationInputTokens = write;
  return u;
}

// "gpt-4o-mini with diff edit format, weak model x, prompt cache" names the
// model "gpt-4o-mini": the rest are the chat's settings.
std::string_view withoutChatSettings(std::string_view model) {
  std::size_t end = model.size();
  for (std::string_view tail : {", weak model", ", prompt cache"}) end = std::min(end, model.find(tail));
  for (std::size_t with = model.find(" with "); with < end; with = model.find(" with ", with + 1)) {
    std::string_view rest = model.substr(with, end - with);
    std::size_t comma = rest.find(',');
    if (HasSuffix(TrimSpace(rest.substr(0, comma)), " edit format")) {
      end = with;
      break;
    }
  }
  return TrimSpace(model.substr(0, end));
}

bool isReSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The model the line at `p` (a '>' that starts a line) names; none when it
// names none. "> Main model: gpt-4o with diff edit format" is the line of
// aider 0.84 on and "> Models: gpt-4o with diff edit format, weak model x"
// that of aider 0.50, both read within their line; "> Model: ..." the other
// versions' one, read as ^>\s*Model:\s*(.+)$ reads it.
std::optional<std::string> modelAt(std::string_view t, std::size_t p) {
  std::size_t q = p + 1;
  std::size_t r = q;
  while (r < t.size() && (t[r] == ' ' || t[r] == '\t')) ++r;
  std::size_t label = 0;
  for (std::string_view l : {std::string_view("Main model:"), std::string_view("Models:")}) {
    if (t.substr(r, l.size()) == l) label = l.size();
  }
  if (label != 0) {
    r += label;
    std::size_t e = t.find('\n', r);
    if (e == std::string_view::npos) e = t.size();
    std::string_view name = TrimSpace(t.substr(r, e - r));
    name = withoutChatSettings(name.substr(0, name.find(" with ")));
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  while (q < t.size() && isReSpace(t[q])) ++q;
  if (t.substr(q, 6) != "Model:") return std::nullopt;
  std::size_t a = q + 6;
  r = a;
  while (r < t.size() && isReSpace(t[r])) ++r;
  // The white space before the group is greedy: the group starts at the
  // last position from which it can still hold a character of its line.
  for (std::size_t s = r + 1; s-- > a;) {
    if (s < t.size() && t[s] != '\n') {
      std::size_t e = t.find('\n', s);
      if (e == std::string_view::npos) e = t.size();
      return std::string(withoutChatSettings(TrimSpace(t.substr(s, e - s))));
    }
  }
  return std::nullopt;
}

// "# aider chat started at 2026-05-02 13:55:39": aider starts each run's
// part of the file so. The time has no zone and reads as the analytics
// log's zone-less times do.
std::optional<Instant> chatStart(std::string_view line) {
  line = TrimSpace(line);
  constexpr std::string_view kHeader = "# aider chat started at ";
  if (!HasPrefix(line, kHeader)) return std::nullopt;
  return parseNaiveTime(TrimSpace(line.substr(kHeader.size())), ' ');
}

// One run of a chat priced at one model: the bytes from `begin`, and the
// "Tokens:" lines read while that model was in force.
struct ChatPart {
  std::string model;
  std::size_t begin = 0;
  TokenUsage usage;
};

// One chat of a history file: from its header (or the file's start) to the
// next header.
struct Chat {
  std::optional<Instant> start;
  std::size_t begin = 0;
  std::int64_t markers = 0;
  std::vector<ChatPart> parts;
};

Result<std::vector<Session>> parseChatHistory(const std::string& path) {
  auto text = file::ReadAll(path);
  if (!text) return Fail(text.error());
  // Editors on Windows may start the file with a byte-order mark.
  if (HasPrefix(*text, "\xEF\xBB\xBF")) text->erase(0, 3);
  std::vector<Session> sessions;
  if (text->empty()) return sessions;
  const std::string_view all = *text;

  // Each model line puts its model in force from there on; before the first
  // one no model is, for a later chat's model is not this one's.
  std::string model;
  std::vector<Chat> chats(1);
  chats.back().parts.push_back({model, 0, {}});
  for (std::string_view line : Split(all, "\n")) {
    const auto at = static_cast<std::size_t>(line.data() - all.data());
    if (auto start = chatStart(line)) {
      // Text before the first header is part of the first chat.
      if (chats.size() > 1 || chats.back().start) chats.push_back({std::nullopt, at, 0, {{model, at, {}}}});
      chats.back().start = start;
      continue;
    }
    Chat& chat = chats.back();
    if (isMarkerLine(line)) ++chat.markers;
    if (line.starts_with('>')) {
      if (auto named = modelAt(all, at); named && !named->empty() && *named != model) {
        model = std::move(*named);
        // A part without tokens yet takes the new model as it is.
        if (chat.parts.back().usage.IsZero()) {
          chat.parts.back().model = model;
        } else {
          chat.parts.push_back({model, at, {}});
        }
      }
    }
    if (auto u = parseTokensLine(line)) chat.parts.back().usage += *u;
  }

  std::optional<Instant> modified;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    modified = Instant::FromUnixLocal(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec));
  }
  for (std::size_t c = 0; c < chats.size(); ++c) {
    const Chat& chat = chats[c];
    if (chat.markers == 0) continue;
    const std::size_t end = c + 1 < chats.size() ? chats[c + 1].begin : all.size();
    Session s;
    // The first chat keeps the file's own id, so a file's chats keep theirs
    // as aider appends to it.
    s.ID = aiderSessionID(c == 0 ? path : sprintf("%s#%d", path, c + 1));
    s.Provider = "aider";
    s.Project = path::Base(path::Dir(path));
    s.Model = chat.parts.front().model;
    for (std::size_t k = 0; k < chat.parts.size(); ++k) {
      const ChatPart& part = chat.parts[k];
      Message m;
      m.Type = "assistant";
      m.Model = part.model;
      m.ContentLen =
          static_cast<std::int64_t>((k + 1 < chat.parts.size() ? chat.parts[k + 1].begin : end) - part.begin);
      m.Usage = part.usage;
      s.Usage += part.usage;
      s.Messages.push_back(std::move(m));
    }
    s.MessageCount = chat.markers;
    // The file keeps no times of replies: a minute per marker line, from the
    // chat's header, else up to the file's last change.
    const Duration span(SatMul(chat.markers, kMinute.Nanoseconds()));
    if (chat.start) {
      s.StartTime = *chat.start;
      s.EndTime = s.StartTime.Add(span);
      s.Duration = span;
    } else if (modified) {
      s.EndTime = *modified;
      s.StartTime = s.EndTime.Add(Duration(SatMul(-chat.markers, kMinute.Nanoseconds())));
      s.Duration = span;
    }
    sessions.push_back(std::move(s));
  }
  return sessions;
}

Result<std::vector<Session>> parseChatHistoryFiles(const Context& ctx, const std::string& data_dir) {
  std::vector<ReadItem> found;
  bool cancelled = false;
  auto walked = path::Walk(data_dir, [&](const path::WalkEntry& e) {
    if (ctx.Done()) {
      cancelled = true;
      return path::WalkAction::kStop;
    }
    auto rel = path::Rel(data_dir, e.path);
    std::string_view r = rel ? std::string_view(*rel) : std::string_view(e.path);
    auto seps = std::count(r.begin(), r.end(), '/');
    if (seps >= 4) return e.is_dir ? path::WalkAction::kSkipDir : path::WalkAction::kContinue;
    if (!e.is_dir && e.name == kChatHistoryName) found.push_back({path::Clean(e.path)});
    return path::WalkAction::kContinue;
  });
  if (cancelled) return Fail(*ctx.Err());
  if (!walked) return Fail(walked.error());

  auto read = ReadItems<std::vector<Session>>(ctx, found, {"aider chat history parse error", "file"}, [] {
    return [](const Context&, const ReadItem& item, std::size_t) { return parseChatHistory(item.path); };
  });
  if (!read) return Fail(read.error());
  std::vector<Session> sessions;
  for (auto& file : *read) {
    for (Session& s : file) sessions.push_back(std::move(s));
  }
  return sessions;
}

Result<std::vector<Session>> parseAll(const std::string& data_dir, const Context& ctx) {
  std::string analytics = path::Join({data_dir, "analytics.jsonl"});
  struct stat st {};
  if (::stat(analytics.c_str(), &st) == 0) {
    auto read = ReadItems<std::vector<Session>>(ctx, {{analytics}}, {"aider analytics parse error", ""}, [] {
      return [](const Context& c, const ReadItem& item, std::size_t) { return AnalyticsReader().read(c, item.path); };
    });
    if (!read) return Fail(read.error());
    if (!read->empty() && !read->front().empty()) {
      log::Info("parsed aider sessions from analytics", {{"count", read->front().size()}});
      return std::move(read->front());
    }
  }
  auto r = parseChatHistoryFiles(ctx, data_dir);
  if (!r) return Fail(r.error());
  if (r->empty()) return std::vector<Session>{};
  log::Info("parsed aider sessions from chat history", {{"count", r->size()}});
  return r;
}

}  // namespace

std::string aiderSessionID(std::string_view key) {
  std::string input = "aider:";
  input.append(key);
  return "aider-" + Sha256Hex(input).substr(0, 16);
}

std::string deriveAiderProject(std::string_view p) { return lastPathElement(p); }

std::string aiderChatModel(std::string_view t) {
  for (std::size_t p = 0; p < t.size(); ++p) {
    if (t[p] != '>' || (p > 0 && t[p - 1] != '\n')) continue;
    if (auto model = modelAt(t, p)) return std::move(*model);
  }
  return "";
}

Result<std::vector<Session>> AiderParser::ParseAll(const Context& ctx) const { return parseAll(data_dir_, ctx); }

std::shared_ptr<AiderParser> NewAiderParser(std::string data_dir) {
  return std::make_shared<AiderParser>(std::move(data_dir));
}

}  // namespace pellomar::parser
