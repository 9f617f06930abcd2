#include "parser/cursor.h"

#include <set>
#include <unordered_map>

#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/strings.h"
#include "parser/driver.h"
#include "parser/sqlite_util.h"

namespace pellomar::parser {

namespace {

// Counting and grouping stay inside the database: one row per group, not
// one per hash. The three columns are given as expressions: older versions
// of the table lack some of them (no "model" at first), read as NULL.
std::string GroupQuery(std::string_view conv, std::string_view source, std::string_view model) {
  return sprintf(
      "\n\t\tSELECT\n\t\t\tCOALESCE(%s, 'unknown-' || CAST(createdAt / 3600000 AS "
      "TEXT)) as convId,\n\t\t\t%s,\n\t\t\t%s,\n\t\t\tCOUNT(*) as hashCount,\n\t\t\t"
      "MIN(createdAt) as firstSeen,\n\t\t\tMAX(createdAt) as lastSeen\n\t\tFROM ai_code_hashes\n"
      "\t\tGROUP BY convId, source, model\n\t\tORDER BY firstSeen DESC\n\t",
      std::string(conv), std::string(source), std::string(model));
}

// The group query over the columns the table has (PRAGMA table_info). A
// table that does not exist has none; the query itself then reports it.
Result<std::string> GroupQueryFor(const sqlite::Db& db) {
  auto stmt = db.Query("SELECT name FROM pragma_table_info(?)", {"ai_code_hashes"});
  if (!stmt) return Fail(stmt.error());
  std::set<std::string, std::less<>> columns;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (auto name = stmt->Text(0)) columns.emplace(*name);
  }
  auto column = [&](std::string_view name, std::string_view absent) {
    return columns.empty() || columns.contains(name) ? name : absent;
  };
  return GroupQuery(column("conversationId", "NULL"), column("source", "NULL as source"),
                    column("model", "NULL as model"));
}

constexpr std::string_view kTitleQuery = "\n\t\tSELECT conversationId, title FROM conversation_summaries\n\t";

struct GroupRow {
  std::string convId;
  std::string source;
  std::string model;
  std::int64_t hashCount = 0;
  std::int64_t firstSeen = 0;
  std::int64_t lastSeen = 0;
};

std::optional<GroupRow> ReadGroupRow(const sqlite::Stmt& stmt) {
  auto conv = stmt.Text(0);
  auto source = stmt.Text(1);
  auto model = stmt.Text(2);
  auto count = stmt.Int64(3);
  auto first = stmt.Int64(4);
  auto last = stmt.Int64(5);
  if (!conv || !source || !count || !first || !last) return std::nullopt;
  // Most rows of older databases name no model: they count all the same.
  return GroupRow{std::string(*conv), std::string(*source), std::string(model.value_or("")), *count, *first, *last};
}

void WarnReadFailure(const std::string& db_path, std::string_view what, const Error& err) {
  log::Warn("cursor read error", {{"path", db_path}, {"error", Wrap(sprintf("reading %s", std::string(what)), err)}});
}

}  // namespace

std::string normalizeCursorModel(std::string_view model) {
  if (model.empty() || model == "default") return "cursor-default";
  if (model == "claude-4.5-sonnet-thinking") return "claude-sonnet-4-5";
  if (model == "claude-4.5-opus-high-thinking") return "claude-opus-4-5";
  if (model == "claude-4.6-opus-high-thinking") return "claude-opus-4-6";
  return std::string(model);
}

namespace {

// The one database; its errors name the file.
Result<std::vector<Session>> readDb(const Context& ctx, const std::string& db_path) {
  auto db = sqlite::Db::OpenReadOnly(db_path, ctx);
  if (!db) return Fail(Wrap("opening cursor db " + db_path, db.error()));

  std::vector<Session> sessions;
  std::unordered_map<std::string, std::size_t> by_key;
  {
    auto query = GroupQueryFor(*db);
    if (!query) return Fail(Wrap("querying cursor db " + db_path, query.error()));
    auto stmt = db->Query(*query);
    if (!stmt) return Fail(Wrap("querying cursor db " + db_path, stmt.error()));
    for (;;) {
      auto more = stmt->Step();
      if (!more) {
        // Out of descriptors or memory, the rest is not known to be missing.
        if (Is(more.error(), ErrorKind::kExhausted)) return Fail(Wrap("querying cursor db " + db_path, more.error()));
        // What was read stands; the early end must not pass unnoticed.
        WarnReadFailure(db_path, "cursor code hashes", more.error());
        break;
      }
      if (!*more) break;
      std::optional<GroupRow> row = ReadGroupRow(*stmt);
      if (!row) continue;
      Instant first = Instant::FromUnixMilliLocal(row->firstSeen);
      Instant last = Instant::FromUnixMilliLocal(row->lastSeen);
      auto [it, added] = by_key.try_emplace(row->convId, sessions.size());
      if (added) {
        Session s;
        s.ID = row->convId;
        s.Provider = "cursor";
        s.Model = normalizeCursorModel(row->model);
        s.StartTime = first;
        s.EndTime = last;
        s.Duration = last.Sub(first);
        s.ToolCalls[row->source] = row->hashCount;
        s.MessageCount = row->hashCount;
        sessions.push_back(std::move(s));
        continue;
      }
      Session& s = sessions[it->second];
      if (first < s.StartTime) s.StartTime = first;
      if (last > s.EndTime) s.EndTime = last;
      s.Duration = s.EndTime.Sub(s.StartTime);
      s.ToolCalls[row->source] = SatAdd(s.ToolCalls[row->source], row->hashCount);
      s.MessageCount = SatAdd(s.MessageCount, row->hashCount);
    }
  }

  // Titles are a nicety: without the table the sessions stand untitled.
  if (auto stmt = db->Query(kTitleQuery)) {
    for (;;) {
      auto more = stmt->Step();
      if (!more) {
        WarnReadFailure(db_path, "cursor conversation titles", more.error());
        break;
      }
      if (!*more) break;
      auto conv = stmt->Text(0);
      auto title = stmt->Text(1);
      if (!conv || !title) continue;
      if (auto it = by_key.find(std::string(*conv)); it != by_key.end()) {
        sessions[it->second].Project = std::string(*title);
      }
    }
  }

  log::Info("parsed cursor sessions", {{"count", sessions.size()}});
  return sessions;
}

}  // namespace

Result<std::vector<Session>> CursorParser::ParseAll(const Context& ctx) const {
  std::string db_path = path::Join({data_dir_, "ai-tracking", "ai-code-tracking.db"});
  if (file::Missing(db_path)) return std::vector<Session>();
  // The database is all the reader has: its failure is the reader's, which
  // the caller logs.
  const ReadPass pass{.failure_message = "cursor read error", .item_key = "path", .item_failure_fails_read = true};
  auto read = ReadItems<std::vector<Session>>(ctx, {{db_path}}, pass, [] {
    return [](const Context& c, const ReadItem& item, std::size_t) { return readDb(c, item.path); };
  });
  if (!read) return Fail(read.error());
  if (read->empty()) return std::vector<Session>();
  return std::move(read->front());
}

std::shared_ptr<CursorParser> NewCursorParser(std::string data_dir) {
  return std::make_shared<CursorParser>(std::move(data_dir));
}

}  // namespace pellomar::parser
