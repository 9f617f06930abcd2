/*
 * Lists recently written session transcripts under .claude/projects in the home directory and
 * returns the last messages of one of them. For the list, scanLiveSessions picks files by their
 * modification time and extractSessionMeta fills in the details from the first ten lines and the
 * last one. For the messages, handleSessionMessages validates the path, readSessionMessages keeps
 * a tail of raw lines, and decodeMessage turns them into messages from the end backwards. Lines
 * come from a reader whose buffer is reused, so a line needed later is copied into a KeptLine.
 * Files are read afresh for each request.
 */
#include "api/live_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <optional>

#include <simdjson.h>

#include "api/agents.h"
#include "api/local_api.h"
#include "common/file.h"
#include "common/json_writer.h"
#include "common/line_reader.h"
#include "common/path.h"
#include "common/strings.h"
#include "parser/ondemand_fields.h"

namespace pellomar::api {

namespace od = simdjson::ondemand;

namespace {

constexpr Duration kLiveWindow = std::chrono::minutes(30);
// Only these first lines are searched for metadata. Later ones are counted but not parsed, apart
// from the last.
constexpr int kMetaLines = 10;
constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 200;
constexpr std::size_t kInputCut = 200;
constexpr std::size_t kResultCut = 300;
constexpr std::size_t kMaxLine = std::size_t{2} << 20;
constexpr std::size_t kMetaBuffer = std::size_t{1} << 20;
constexpr std::size_t kMessageBuffer = std::size_t{512} << 10;

// A line kept past the reader's next call, with the padding simdjson reads
// beyond its end.
class KeptLine {
 public:
  KeptLine() = default;
  explicit KeptLine(std::string_view s) { Assign(s); }
  // Reuses the storage: the metadata reader copies every line it passes.
  void Assign(std::string_view s) {
    size_ = s.size();
    buf_.clear();
    // Room for text and padding is reserved together, so appending the padding never moves the
    // text.
    buf_.reserve(s.size() + LineReader::kPadding);
    buf_.append(s).append(LineReader::kPadding, ' ');
  }
  // The view leaves out the padding that lies behind it in the buffer. It is built on each call
  // because the text can change its address when a line is moved within the deque.
  std::string_view Text() const { return {buf_.data(), size_}; }

 private:
  std::string buf_;
  std::size_t size_ = 0;
};

// One reused parser; texts it hands out live until its next Parse.
class LineParser {
 public:
  // `line` is followed by at least LineReader::kPadding readable bytes.
  bool Parse(std::string_view line, od::document* doc) {
    // Success means only that reading can start. simdjson's on-demand parser looks at values as
    // they are reached, so a broken line may show itself only at a later access. The document
    // refers to the line and to this parser, and both must outlive it.
    return parser::fields::Iterate(parser_, line.data(), line.size(), line.size() + LineReader::kPadding, scratch_,
                                   doc) == simdjson::SUCCESS;
  }

 private:
  od::parser parser_;
  std::string scratch_;
};

// A string member's text; "" when absent or of another type.
template <typename Obj>
std::string_view stringField(Obj& obj, std::string_view key) {
  std::string_view s;
  // The unordered lookup finds the key wherever it stands in the line, so callers may ask for
  // fields in any order.
  if (obj.find_field_unordered(key).get_string().get(s) != simdjson::SUCCESS) return {};
  return s;
}

// A line such as 42 or [] is valid JSON but has no members to look up.
bool isObject(od::document& doc) {
  od::json_type t;
  return doc.type().get(t) == simdjson::SUCCESS && t == od::json_type::object;
}

// Gives nothing when the file cannot be read, for example because it was removed after the
// directory was listed. `size` is written only on success.
std::optional<Instant> modTime(const std::string& p, std::int64_t* size = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  if (size != nullptr) *size = st.st_size;
  return Instant::FromUnixLocal(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec));
}

// Byte cuts may split a character; the JSON writer shows the broken bytes as U+FFFD.
void appendCut(std::string& out, std::string_view s, std::size_t n) {
  // At n = 200 a text of 200 bytes passes whole, while one of 201 is cut to 200 and ends up 203
  // bytes long with the dots.
  if (s.size() <= n) {
    out.append(s);
    return;
  }
  out.append(s.substr(0, n)).append("...");
}

// A user or assistant line as a message; false for other lines, lines that
// do not parse, and messages with neither text nor tool calls.
bool decodeMessage(LineParser& p, std::string_view line, SessionMessage& m) {
  // Text and tool calls are appended, so `m` must come in empty. After a false result it may be
  // partly filled and is to be thrown away.
  od::document doc;
  if (!p.Parse(line, &doc) || !isObject(doc)) return false;
  const std::string_view type = stringField(doc, "type");
  if (type != "user" && type != "assistant") return false;
  od::object msg;
  if (doc.find_field_unordered("message").get_object().get(msg) != simdjson::SUCCESS) return false;
  const std::string_view role = stringField(msg, "role");
  // A message without a role takes the type of its line.
  m.Role = std::string(role.empty() ? type : role);
  od::value content;
  if (msg.find_field_unordered("content").get(content) != simdjson::SUCCESS) return false;
  od::json_type ct;
  if (content.type().get(ct) != simdjson::SUCCESS) return false;
  // The content is either a plain string or a list of blocks. Any other type leaves the message
  // empty, and the last line of the function rejects it.
  if (ct == od::json_type::string) {
    std::string_view s;
    if (content.get_string().get(s) != simdjson::SUCCESS) return false;
    m.Text = std::string(s);
  } else if (ct == od::json_type::array) {
    od::array blocks;
    if (content.get_array().get(blocks) != simdjson::SUCCESS) return false;
    for (auto el : blocks) {
      // A broken element means a broken line (one still being written).
      if (el.error() != simdjson::SUCCESS) return false;
      od::object b;
      if (el.get_object().get(b) != simdjson::SUCCESS) continue;
      const std::string_view btype = stringField(b, "type");
      if (btype == "text") {
        const std::string_view text = stringField(b, "text");
        // Skipping empty blocks here also keeps them from adding a blank line.
        if (text.empty()) continue;
        if (!m.Text.empty()) m.Text.push_back('\n');
        m.Text.append(text);
      } else if (btype == "tool_use") {
        SessionToolUse use{.Name = std::string(stringField(b, "name")), .Input = {}};
        od::value in;
        std::string_view raw;
        // Takes the input as the JSON text found in the line. Once cut, it may no longer parse, so
        // it serves for display only. Without an input the field stays empty.
        if (b.find_field_unordered("input").get(in) == simdjson::SUCCESS &&
            simdjson::to_json_string(in).get(raw) == simdjson::SUCCESS) {
          appendCut(use.Input, raw, kInputCut);
        }
        m.ToolUses.push_back(std::move(use));
      } else if (btype == "tool_result") {
        appendCut(m.Text, stringField(b, "content"), kResultCut);
      }
    }
  }
  return !m.Text.empty() || !m.ToolUses.empty();
}

// "limit" read from its start (sign and digits), clamped to 0..200; 50 when
// absent or unreadable.
int parseLimit(std::string_view q) {
  // Examples: "12abc" gives 12, "+7" gives 7, "-5" gives 0, "999" gives 200, and "", "-" and "abc"
  // give 50.
  std::size_t i = 0;
  const bool negative = !q.empty() && q[0] == '-';
  if (!q.empty() && (q[0] == '-' || q[0] == '+')) ++i;
  if (i == q.size() || q[i] < '0' || q[i] > '9') return kDefaultLimit;
  std::int64_t v = 0;
  // The cap is applied at each digit, so a number of any length cannot overflow and still ends far
  // above the limit of 200.
  for (; i < q.size() && q[i] >= '0' && q[i] <= '9'; ++i) v = std::min<std::int64_t>(v * 10 + (q[i] - '0'), 1 << 20);
  if (negative) return 0;
  return static_cast<int>(std::min<std::int64_t>(v, kMaxLimit));
}

// An empty list is encoded as null. Optional texts such as the model are left out when empty
// instead of being sent as "".
Result<std::string> encodeSessions(const std::vector<LiveSession>& sessions) {
  JsonWriter j;
  if (sessions.empty()) return j.Null().Finish();
  j.BeginArray();
  for (const auto& s : sessions) {
    j.BeginObject().Field("sessionId", s.SessionID).Field("project", s.Project).Field("projectPath", s.ProjectPath);
    if (!s.Model.empty()) j.Field("model", s.Model);
    if (!s.GitBranch.empty()) j.Field("gitBranch", s.GitBranch);
    j.Field("startTime", s.StartTime)
        .Field("lastActive", s.LastActive)
        .Field("messageCount", s.MessageCount)
        .Field("filePath", s.FilePath)
        .Field("fileSize", s.FileSize);
    if (!s.Version.empty()) j.Field("version", s.Version);
    j.EndObject();
  }
  return j.EndArray().Finish();
}

Result<std::string> encodeMessages(const std::vector<SessionMessage>& messages) {
  JsonWriter j;
  if (messages.empty()) return j.Null().Finish();
  j.BeginArray();
  for (const auto& m : messages) {
    j.BeginObject().Field("role", m.Role).Field("text", m.Text);
    if (!m.ToolUses.empty()) {
      j.Key("toolUses").BeginArray();
      for (const auto& u : m.ToolUses) j.BeginObject().Field("name", u.Name).Field("input", u.Input).EndObject();
      j.EndArray();
    }
    j.EndObject();
  }
  return j.EndArray().Finish();
}

}  // namespace

std::vector<LiveSession> scanLiveSessions(const std::string& projectsDir, const Instant& now) {
  // A file last written exactly 30 minutes ago still counts as live, since only older ones are
  // skipped.
  const Instant cutoff = now.Add(Duration(0) - kLiveWindow);
  std::vector<LiveSession> out;
  for (const auto& project : readDirSorted(projectsDir)) {
    if (!project.is_dir) continue;
    const std::string projectPath = decodeProjectDirName(project.name);
    const std::string projectName = path::Base(projectPath);
    for (const auto& f : readDirSorted(project.path)) {
      if (f.is_dir || !HasSuffix(f.name, ".jsonl")) continue;
      std::int64_t size = 0;
      const auto mtime = modTime(f.path, &size);
      // The time is tested before the file is opened, so old transcripts cost one stat call each
      // and are not read.
      if (!mtime || *mtime < cutoff) continue;
      LiveSession s;
      // Drops ".jsonl", six characters that the suffix test above has ensured. The file name
      // serves as the ID unless extractSessionMeta finds one in the lines.
      s.SessionID = f.name.substr(0, f.name.size() - 6);
      s.Project = projectName;
      s.ProjectPath = projectPath;
      s.LastActive = *mtime;
      s.FilePath = f.path;
      s.FileSize = size;
      extractSessionMeta(f.path, s);
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Reads to the end although it parses few lines, because the line count and the last line are
// needed. If the file cannot be opened, `s` keeps what the caller filled in and has no start time.
void extractSessionMeta(const std::string& p, LiveSession& s) {
  auto f = file::OpenRegular(p);
  if (!f) return;
  std::vector<char> buf;
  buf.reserve(kMetaBuffer);
  LineReader reader(std::move(*f), kMaxLine, buf);
  LineParser parser;
  std::int64_t count = 0;
  KeptLine last;
  std::optional<KeptLine> user;
  for (;;) {
    // A line over the limit ends the reading there.
    auto next = reader.Next();
    if (!next || !*next) break;
    const std::string_view line = **next;
    ++count;
    // The reader's next call may overwrite the line, so a copy is taken each time, as any line
    // could prove to be the last.
    last.Assign(line);
    od::document doc;
    // The count is tested first, which spares the parsing of later lines.
    if (count > kMetaLines || !parser.Parse(line, &doc) || !isObject(doc)) continue;
    // A later line among the first ten replaces the value of an earlier one, while the user line
    // below is kept from its first appearance.
    if (auto v = stringField(doc, "sessionId"); !v.empty()) s.SessionID = std::string(v);
    if (auto v = stringField(doc, "version"); !v.empty()) s.Version = std::string(v);
    if (auto v = stringField(doc, "gitBranch"); !v.empty()) s.GitBranch = std::string(v);
    if (!user && stringField(doc, "type") == "user") user.emplace(line);
  }
  // This is the number of lines read, whatever their type, including lines that do not parse.
  s.MessageCount = count;

  od::document doc;
  od::object msg;
  // Only the last line is asked for the model, so the field stays empty when that line carries
  // none. The text is copied before the next Parse makes it invalid.
  if (count > 0 && parser.Parse(last.Text(), &doc) && isObject(doc) &&
      doc.find_field_unordered("message").get_object().get(msg) == simdjson::SUCCESS) {
    if (auto model = stringField(msg, "model"); !model.empty()) s.Model = std::string(model);
  }
  if (user && parser.Parse(user->Text(), &doc) && isObject(doc)) {
    // A missing or unreadable timestamp falls through to the estimate: with 30 lines, one minute
    // before the last write.
    if (auto t = ParseRFC3339(stringField(doc, "timestamp"))) {
      s.StartTime = *t;
      return;
    }
  }
  // No dated user line early on: two seconds a line back from the last write.
  if (auto mtime = modTime(p)) s.StartTime = mtime->Add(Duration(-2 * count * kSecond.Nanoseconds()));
}

std::vector<SessionMessage> readSessionMessages(const std::string& p, int limit) {
  if (limit <= 0) return {};
  auto f = file::OpenRegular(p);
  if (!f) return {};
  std::vector<char> buf;
  buf.reserve(kMessageBuffer);
  LineReader reader(std::move(*f), kMaxLine, buf);
  const auto keep = static_cast<std::size_t>(limit);
  std::deque<KeptLine> tail;
  for (;;) {
    auto next = reader.Next();
    if (!next || !*next) break;
    tail.emplace_back(**next);
    if (tail.size() > 8 * keep) tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(4 * keep));
  }
  LineParser parser;
  std::vector<SessionMessage> out;
  // Goes from the newest line backwards and stops once enough messages are found, so older lines
  // are not parsed. Reversing the result afterwards restores the order of the file.
  for (auto it = tail.rbegin(); it != tail.rend() && out.size() < keep; ++it) {
    SessionMessage m;
    if (decodeMessage(parser, it->Text(), m)) out.push_back(std::move(m));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void handleLiveSessions(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest&) {
  AnalyticsStore& store = *deps.store;
  if (deps.home_dir.empty()) return WriteJSON(w, 200, JsonWriter().BeginArray().EndArray().Finish());
  const Instant now = store.Now();
  auto sessions = scanLiveSessions(path::Join({deps.home_dir, ".claude", "projects"}), now);
  // Most recent first. The stable sort keeps files with equal times in directory order, so the
  // list does not vary between requests.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const LiveSession& a, const LiveSession& b) { return a.LastActive > b.LastActive; });
  WriteJSON(w, 200, encodeSessions(sessions));
}

void handleSessionMessages(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r) {
  const std::string given = r.Query("file");
  if (given.empty()) return WriteError(w, 400, "file parameter required");
  // The answer is the same whether a path lies outside the root, has the wrong suffix or names no
  // file.
  const auto refuse = [&w] { WriteError(w, 400, "invalid file path"); };
  if (deps.home_dir.empty()) return refuse();
  // A cleaned path that starts below the root holds no ".." element.
  const std::string cleaned = path::Clean(given);
  const std::string root = path::Join({deps.home_dir, ".claude", "projects"});
  // The slash after the root matters: without it a sibling such as "projects-old" would match the
  // prefix too.
  if (!HasPrefix(cleaned, root + "/") || !HasSuffix(cleaned, ".jsonl")) return refuse();
  // Links resolved, the file must still be a transcript below the root.
  const std::string resolvedRoot = resolvePath(root);
  const std::string resolved = resolvePath(cleaned);
  // The suffix is tested again on the resolved path, because a link named a.jsonl can point to a
  // file of another kind.
  if (resolvedRoot.empty() || resolved == resolvedRoot || !isWithin(resolved, resolvedRoot) ||
      !HasSuffix(resolved, ".jsonl") || !path::IsRegularFile(resolved)) {
    return refuse();
  }
  const int limit = parseLimit(r.Query("limit"));
  // The tail rule keeps every line at 0, so 0 must not open the file.
  if (limit == 0) return WriteJSON(w, 200, JsonWriter().Null().Finish());
  // Opens the resolved path, the one the tests above were made on, not the one given in the
  // request.
  WriteJSON(w, 200, encodeMessages(readSessionMessages(resolved, limit)));
}

}  // namespace pellomar::api
