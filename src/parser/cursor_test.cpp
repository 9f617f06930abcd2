/*
 * Builds small SQLite databases in temporary folders, runs the Cursor reader on them and compares
 * the sessions, errors and log entries that come back. CursorFixture writes the rows, and its
 * Parse goes through the public ParseAll, so path building, column detection, grouping, folding
 * and titles are exercised together. The tables vary by Layout, since the reader has to cope with
 * several schemas. Each write opens its own connection and closes it before the reader opens the
 * same file. A log capture starts after the rows are written and before the parse whose entries it
 * checks.
 */
#include "parser/cursor.h"

#include <filesystem>
#include <functional>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/strings.h"
#include "common/testing/log_capture.h"
#include "common/testing/status.h"
#include "parser/testing/files.h"
#include "parser/testing/sqlite.h"

namespace pellomar::parser {
namespace {

using testing::FixtureDb;
using testing::SqlValue;
using testing::TempDir;

// Falls on a whole hour: 1709251200000 / 3600000 = 474792. Rows written at hour h of this day
// therefore land in the reader's hour bucket 474792 + h.
constexpr std::int64_t kDay = 1709251200000;  // 2024-03-01 00:00 UTC, Unix milliseconds
constexpr std::int64_t kHourMs = 3600000;
constexpr std::int64_t kMinuteMs = 60000;

// Counts in UTC, as the stored times do, so the expected buckets don't depend on the zone of the
// machine running the tests.
std::int64_t At(int hour, int minute) { return kDay + hour * kHourMs + minute * kMinuteMs; }

// The layout this reader was written against, and the one Cursor writes
// today (more columns, primary keys, NOT NULL).
struct Layout {
  const char* name;
  const char* hashes;
  const char* summaries;
  const char* insert_hash;     // ?1 conversationId ?2 source ?3 model ?4 createdAt ?5 row number
  const char* insert_summary;  // ?1 conversationId ?2 title
};
// Tests pick entries by index as well as looping over them. Entry 0 has no constraints and so
// accepts NULL or text in any column; entry 1 has the primary keys and NOT NULL columns.
const Layout kLayouts[] = {
    {"minimal", "CREATE TABLE ai_code_hashes (conversationId TEXT, source TEXT, model TEXT, createdAt INTEGER)",
     "CREATE TABLE conversation_summaries (conversationId TEXT, title TEXT)",
     "INSERT INTO ai_code_hashes VALUES (?1, ?2, ?3, ?4)", "INSERT INTO conversation_summaries VALUES (?1, ?2)"},
    {"cursor",
     "CREATE TABLE ai_code_hashes (hash TEXT PRIMARY KEY, source TEXT NOT NULL, fileExtension TEXT, "
     "fileName TEXT, requestId TEXT, conversationId TEXT, timestamp INTEGER, createdAt INTEGER NOT "
     "NULL, model TEXT)",
     "CREATE TABLE conversation_summaries (conversationId TEXT PRIMARY KEY, title TEXT, tldr TEXT, "
     "overview TEXT, summaryBullets TEXT, model TEXT, mode TEXT, updatedAt INTEGER NOT NULL)",
     "INSERT INTO ai_code_hashes (hash, source, fileExtension, fileName, requestId, conversationId, "
     "timestamp, createdAt, model) VALUES ('h' || ?5, ?2, 'ts', 'a.ts', 'r1', ?1, ?4, ?4, ?3)",
     "INSERT OR REPLACE INTO conversation_summaries (conversationId, title, tldr, updatedAt) "
     "VALUES (?1, ?2, 'short', 0)"},
};

// One row to insert. The conversation and model are SqlValue so that a test can pass nullptr for
// NULL; a NULL source or time has to be written with plain SQL instead.
struct Hash {
  SqlValue conv;
  std::string source;
  SqlValue model;
  std::int64_t createdAt;
};

// Owns a temporary data folder holding one database. The folder goes away with the fixture, so
// paths from DataDir and DbPath are of use only while it lives.
class CursorFixture {
 public:
  // Passing false for `summaries` leaves the titles table out, either to test its absence or to
  // create it later, behind the hash rows in the file.
  explicit CursorFixture(const Layout& layout, bool summaries = true) : layout_(layout) {
    db_path_ = dir_.Mkdir(".cursor/ai-tracking") + "/ai-code-tracking.db";
    FixtureDb db(db_path_);
    db.Exec(layout.hashes);
    if (summaries) db.Exec(layout.summaries);
  }
  void Add(const std::vector<Hash>& hashes) {
    FixtureDb db(db_path_);
    db.Exec("BEGIN");
    for (const Hash& h : hashes) {
      // The row number keeps counting across calls, so 'h1', 'h2' and so on stay unique where the
      // hash is a primary key, even when a test adds several groups.
      db.Run(layout_.insert_hash, {h.conv, h.source, h.model, h.createdAt, ++rows_});
    }
    db.Exec("COMMIT");
  }
  // `n` hashes spread evenly from `first` to `last`.
  void AddGroup(const SqlValue& conv, const std::string& source, const SqlValue& model, std::int64_t first,
                std::int64_t last, int n) {
    std::vector<Hash> hashes;
    hashes.reserve(n);
    for (int i = 0; i < n; ++i) {
      // A single hash takes `first`, which avoids dividing by n - 1 = 0. Multiplying before
      // dividing makes the last hash land exactly on `last`: 10 hashes over 30 minutes step by
      // 1800000 / 9 = 200000 ms.
      hashes.push_back({conv, source, model, n == 1 ? first : first + (last - first) * i / (n - 1)});
    }
    Add(hashes);
  }
  // Giving one conversation a second title adds a row in the minimal layout but replaces the old
  // row where conversationId is a primary key.
  void Title(SqlValue conv, SqlValue title) {
    FixtureDb db(db_path_);
    db.Run(layout_.insert_summary, {std::move(conv), std::move(title)});
  }
  std::string DataDir() const { return dir_.Path() + "/.cursor"; }
  const std::string& DbPath() const { return db_path_; }
  // Makes a new parser on each call, so nothing carries over between two parses except the
  // database file.
  Result<std::vector<Session>> Parse(const Context& ctx = Context::Background()) const {
    return NewCursorParser(DataDir())->ParseAll(ctx);
  }

 private:
  TempDir dir_;
  // Held by reference: a layout declared inside a test must come before the fixture and outlive
  // it.
  const Layout& layout_;
  std::string db_path_;
  std::int64_t rows_ = 0;
};

// Lets tests look sessions up by ID without relying on the reader's order, which follows the time
// a group was first seen and leaves ties open. Should an ID repeat, the first session is kept.
std::map<std::string, Session> ByID(const std::vector<Session>& sessions) {
  std::map<std::string, Session> out;
  for (const Session& s : sessions) out.emplace(s.ID, s);
  return out;
}

// Two groups differing in source and model must become one session. The query returns the tab
// group first, as it starts at 10:00 and the order is descending; the composer group then moves
// the start back to 9:00 while the end stays at 10:15.
TEST(Cursor, FoldsGroupsOfOneConversation) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    CursorFixture f(layout);
    f.AddGroup(std::string("conv-1"), "composer", std::string("default"), At(9, 0), At(9, 30), 10);
    f.AddGroup(std::string("conv-1"), "tab", std::string("claude-4.5-sonnet-thinking"), At(10, 0), At(10, 15), 5);
    f.Title(std::string("conv-1"), std::string("Add login page"));
    log::ScopedCapture cap;
    auto got = f.Parse();
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), 1u);
    const Session& s = (*got)[0];
    EXPECT_EQ(s.ID, "conv-1");
    EXPECT_EQ(s.Provider, "cursor");
    EXPECT_EQ(s.Project, "Add login page");
    EXPECT_EQ(s.Model, "claude-sonnet-4-5");  // the group seen last comes first
    EXPECT_EQ(s.StartTime, Instant::FromUnixMilliLocal(At(9, 0)));
    EXPECT_EQ(s.EndTime, Instant::FromUnixMilliLocal(At(10, 15)));
    // The times must carry the local offset in force at that instant, not merely name the same
    // moment. LocalOffsetAt is given seconds, hence the division by 1000.
    EXPECT_EQ(s.StartTime.Offset(), LocalOffsetAt(At(9, 0) / 1000));
    // From 9:00 to 10:15 is 75 minutes: the span of the whole session, including the gap between
    // the groups, not the sum of 30 and 15.
    EXPECT_EQ(s.Duration.Nanoseconds(), 75LL * 60 * 1000000000LL);
    EXPECT_EQ(s.ToolCalls, (ToolCounts{{"composer", 10}, {"tab", 5}}));
    EXPECT_EQ(s.MessageCount, 15);
    EXPECT_TRUE(s.Messages.empty());
    EXPECT_EQ(
        s.Usage.InputTokens + s.Usage.OutputTokens + s.Usage.CacheReadInputTokens + s.Usage.CacheCreationInputTokens,
        0);
    auto info = cap.Handler().Find("parsed cursor sessions");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].Get("count"), "1");
    EXPECT_TRUE(cap.Handler().Find("cursor read error").empty());
  }
}

// Older versions wrote the table without "model" (and no summaries): every
// group is read, named by no model, instead of failing the whole reader.
TEST(Cursor, TableWithoutModelColumn) {
  // Without the column, the reader selects "NULL as model". The alias matters because GROUP BY
  // still refers to model by name.
  const Layout old_layout{"without model",
                          "CREATE TABLE ai_code_hashes (hash TEXT PRIMARY KEY, source TEXT, conversationId TEXT, "
                          "createdAt INTEGER)",
                          "CREATE TABLE conversation_summaries (conversationId TEXT, title TEXT)",
                          "INSERT INTO ai_code_hashes VALUES ('h' || ?5, ?2, ?1, ?4)",  // ?3, the model, unused
                          "INSERT INTO conversation_summaries VALUES (?1, ?2)"};
  CursorFixture f(old_layout);
  f.AddGroup(std::string("conv-1"), "composer", std::string("ignored"), At(9, 0), At(9, 30), 3);
  f.AddGroup(std::string("conv-1"), "tab", nullptr, At(10, 0), At(10, 0), 1);
  // With neither conversation nor model, both hashes fall under the hour of 11:00, giving the ID
  // "unknown-474803".
  f.AddGroup(nullptr, "tab", nullptr, At(11, 0), At(11, 0), 2);
  log::ScopedCapture cap;
  auto got = f.Parse();
  ASSERT_OK(got);
  auto by_id = ByID(*got);
  ASSERT_EQ(by_id.size(), 2u);
  const Session& s = by_id.at("conv-1");
  EXPECT_EQ(s.Model, "cursor-default");
  EXPECT_EQ(s.ToolCalls, (ToolCounts{{"composer", 3}, {"tab", 1}}));
  EXPECT_EQ(s.MessageCount, 4);
  EXPECT_EQ(by_id.at("unknown-" + std::to_string(At(11, 0) / kHourMs)).MessageCount, 2);
  EXPECT_TRUE(cap.Handler().Find("cursor read error").empty());
}

TEST(Cursor, RowsWithoutConversationShareTheirHour) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    CursorFixture f(layout);
    f.Add({{nullptr, "tab", std::string("gpt-5"), At(10, 10)},
           {nullptr, "tab", std::string("gpt-5"), At(10, 50)},
           {nullptr, "composer", std::string("gpt-5"), At(11, 5)}});
    auto got = f.Parse();
    ASSERT_OK(got);
    auto by_id = ByID(*got);
    std::int64_t hour10 = At(10, 0) / kHourMs;
    ASSERT_EQ(by_id.size(), 2u);
    const Session& ten = by_id.at("unknown-" + std::to_string(hour10));
    EXPECT_EQ(ten.MessageCount, 2);
    EXPECT_EQ(ten.Duration.Nanoseconds(), 40LL * 60 * 1000000000LL);
    EXPECT_EQ(by_id.at("unknown-" + std::to_string(hour10 + 1)).MessageCount, 1);
    EXPECT_EQ(ten.Model, "gpt-5");  // outside the table: unchanged
  }
}

// Matching is exact and case-sensitive, so "Default" passes through while "default" is mapped. A
// name that is already a mapped id comes back as it is.
TEST(Cursor, ModelNames) {
  const std::pair<const char*, const char*> table[] = {
      {"", "cursor-default"},
      {"default", "cursor-default"},
      {"claude-4.5-sonnet-thinking", "claude-sonnet-4-5"},
      {"claude-4.5-opus-high-thinking", "claude-opus-4-5"},
      {"claude-4.6-opus-high-thinking", "claude-opus-4-6"},
      {"claude-sonnet-4-5", "claude-sonnet-4-5"},
      {"Default", "Default"},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(normalizeCursorModel(in), want) << in;
}

// Groups that cannot be read into the six columns are skipped with their
// hashes; a NULL model is no reason to skip.
TEST(Cursor, UnreadableGroupsAreSkipped) {
  // The minimal layout is needed here: the other one would refuse the NULL source and NULL time on
  // insert.
  CursorFixture f(kLayouts[0]);
  {
    FixtureDb db(f.DbPath());
    // A NULL time with no conversation makes the ID itself NULL, since joining text to NULL gives
    // NULL. 'soon' stays text in an INTEGER column and can't be read as a time. Zero is a real
    // time, though, and yields "unknown-0".
    db.Exec(R"(INSERT INTO ai_code_hashes VALUES
      ('null-model', 'tab', NULL, 1000),
      ('empty-model', 'tab', '', 1000),
      ('mixed', 'tab', 'm', 1000),
      ('mixed', NULL, 'm', 2000),
      (NULL, 'tab', 'm', NULL),
      ('text-time', 'tab', 'm', 'soon'),
      (NULL, 'tab', 'm', 0))");
  }
  auto got = f.Parse();
  ASSERT_OK(got);
  auto by_id = ByID(*got);
  std::vector<std::string> ids;
  ids.reserve(by_id.size());
  for (const auto& [id, s] : by_id) ids.push_back(id);
  // The map sorts by ID, so the list can be compared whole; that also shows that 'text-time' and
  // the row without any time left no session behind.
  EXPECT_EQ(ids, (std::vector<std::string>{"empty-model", "mixed", "null-model", "unknown-0"}));
  EXPECT_EQ(by_id.at("empty-model").Model, "cursor-default");
  // Most rows of older databases name no model; they count as unnamed.
  EXPECT_EQ(by_id.at("null-model").Model, "cursor-default");
  EXPECT_EQ(by_id.at("null-model").MessageCount, 1);
  // The group without a source is dropped with its hash and its time.
  EXPECT_EQ(by_id.at("mixed").ToolCalls, (ToolCounts{{"tab", 1}}));
  EXPECT_EQ(by_id.at("mixed").MessageCount, 1);
  // The dropped row was at 2000, so an end of 1000 shows that it didn't stretch the session.
  EXPECT_EQ(by_id.at("mixed").EndTime, Instant::FromUnixMilliLocal(1000));
}

TEST(Cursor, Titles) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    CursorFixture f(layout);
    f.AddGroup(std::string("a"), "tab", std::string("m"), At(9, 0), At(9, 0), 1);
    f.AddGroup(std::string("b"), "tab", std::string("m"), At(9, 0), At(9, 0), 1);
    f.Title(std::string("a"), std::string("First"));
    // Both layouts must end with the later title: in one the second row overwrites the first as
    // the reader goes through them, in the other only the second row is left.
    f.Title(std::string("a"), std::string("Renamed"));
    f.Title(std::string("b"), nullptr);
    // A title whose conversation has no hashes must not create a session.
    f.Title(std::string("ghost"), std::string("No hashes"));
    auto got = f.Parse();
    ASSERT_OK(got);
    auto by_id = ByID(*got);
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_EQ(by_id.at("a").Project, "Renamed");
    EXPECT_EQ(by_id.at("b").Project, "");
  }
  // Without the summaries table the sessions stand untitled.
  CursorFixture untitled(kLayouts[1], /*summaries=*/false);
  untitled.AddGroup(std::string("a"), "tab", std::string("m"), At(9, 0), At(9, 0), 1);
  log::ScopedCapture cap;
  auto got = untitled.Parse();
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Project, "");
  EXPECT_TRUE(cap.Handler().Find("cursor read error").empty());
}

TEST(Cursor, DatabaseFailures) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> make;
    std::string want_error;  // "" for success with no sessions; %s is the path
    ErrorKind want_kind = ErrorKind::kUnknown;
  };
  // The prefix tells where each failure surfaces. Garbage bytes still open and fail at the first
  // query, hence "querying". With no ai_code_hashes the column list comes back empty, so the
  // reader asks for the full set of columns and the group query reports the missing table. A
  // folder already fails on opening.
  const Case cases[] = {
      {"missing file", [](const std::string&) {}, ""},
      {"garbage bytes", [](const std::string& p) { testing::WriteBytes(p, std::string(5000, '\x7f')); },
       "querying cursor db %s: file is not a database"},
      {"no ai_code_hashes", [](const std::string& p) { FixtureDb(p).Exec(kLayouts[0].summaries); },
       "querying cursor db %s: no such table: ai_code_hashes"},
      {"a folder where the database should be", [](const std::string& p) { std::filesystem::create_directories(p); },
       "opening cursor db %s: open %s: not a regular file"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.Mkdir(".cursor/ai-tracking") + "/ai-code-tracking.db";
    c.make(path);
    log::ScopedCapture cap;
    auto got = NewCursorParser(dir.Path() + "/.cursor")->ParseAll(Context::Background());
    if (c.want_error.empty()) {
      ASSERT_OK(got) << c.name;
      EXPECT_TRUE(got->empty()) << c.name;
      // A missing file returns before the database is opened, so not even the "parsed cursor
      // sessions" entry is logged.
      EXPECT_TRUE(cap.Handler().Entries().empty()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), ReplaceAll(c.want_error, "%s", path)) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(path + "-journal")) << c.name;
  }
}

TEST(Cursor, LockedOrCancelledQueryFails) {
  CursorFixture f(kLayouts[1]);
  f.AddGroup(std::string("a"), "tab", std::string("m"), At(9, 0), At(9, 5), 3);
  {
    FixtureDb locker(f.DbPath());
    // An exclusive transaction keeps other connections from reading, so the reader opens the file
    // but fails on its first query. The lock lasts until the ROLLBACK below.
    locker.Exec("BEGIN EXCLUSIVE");
    auto got = f.Parse();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "querying cursor db " + f.DbPath() + ": database is locked");
    locker.Exec("ROLLBACK");
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto got = f.Parse(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "context canceled");
  EXPECT_TRUE(Is(got.error(), ErrorKind::kCancelled));
  // The same database parses once the lock is gone and the context is live, so both failures came
  // from those conditions and not from the data.
  ASSERT_TRUE(f.Parse());
}

// A damaged page met while stepping through rows ends the reading early:
// what was read stands, and the early end is logged.
TEST(Cursor, FailureWhileSteppingIsLoggedAndKeepsWhatWasRead) {
  {
    // Titles: the first rows read, the last page damaged.
    CursorFixture f(kLayouts[0], /*summaries=*/false);
    {
      FixtureDb db(f.DbPath());
      // A new page size takes effect on an existing database only when VACUUM rebuilds it. Small
      // pages spread the rows over many pages, so damaging one leaves the others readable.
      db.Exec("PRAGMA page_size = 1024; VACUUM");
    }
    f.AddGroup(std::string("early"), "tab", std::string("m"), At(9, 0), At(9, 0), 1);
    f.AddGroup(std::string("late"), "tab", std::string("m"), At(9, 0), At(9, 0), 1);
    {
      FixtureDb db(f.DbPath());
      // Created after the hashes are stored, so that the pages added for the titles come last in
      // the file and the damage misses the hash rows.
      db.Exec(kLayouts[0].summaries);
      db.Exec("BEGIN");
      db.Run(kLayouts[0].insert_summary, {std::string("early"), std::string("Kept")});
      // The filler, 400 titles of 80 characters, far exceeds one 1024-byte page and so puts
      // "early" and "late" on different pages.
      for (int i = 0; i < 400; ++i) {
        db.Run(kLayouts[0].insert_summary, {"filler-" + std::to_string(i), std::string(80, 't')});
      }
      db.Run(kLayouts[0].insert_summary, {std::string("late"), std::string("Lost")});
      db.Exec("COMMIT");
    }
    testing::CorruptLastPage(f.DbPath(), 1024);
    log::ScopedCapture cap;
    auto got = f.Parse();
    ASSERT_OK(got);
    auto by_id = ByID(*got);
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_EQ(by_id.at("early").Project, "Kept");
    // The session itself survives, because sessions are complete before titles are read; it only
    // lacks its title.
    EXPECT_EQ(by_id.at("late").Project, "");
    auto warnings = cap.Handler().Find("cursor read error");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::kWarn);
    EXPECT_EQ(warnings[0].Get("path"), f.DbPath());
    EXPECT_TRUE(warnings[0].Get("error").starts_with("reading cursor conversation titles: "))
        << warnings[0].Get("error");
  }
  {
    // Code hashes: the damaged page is met while the groups are formed.
    CursorFixture f(kLayouts[0], /*summaries=*/false);
    {
      FixtureDb db(f.DbPath());
      db.Exec("PRAGMA page_size = 1024; VACUUM");
    }
    std::vector<Hash> hashes;
    hashes.reserve(3000);
    // The 50 conversations take turns, so each has rows all through the table. SQLite has to read
    // the whole table to form the groups, which means the bad page is met before the first group
    // comes out.
    for (int i = 0; i < 3000; ++i) {
      hashes.push_back({"conv-" + std::to_string(i % 50), "tab", std::string("m"), At(9, i % 60)});
    }
    f.Add(hashes);
    testing::CorruptLastPage(f.DbPath(), 1024);
    log::ScopedCapture cap;
    auto got = f.Parse();
    ASSERT_OK(got);
    auto warnings = cap.Handler().Find("cursor read error");
    // One warning and no second: the titles table doesn't exist here, and its absence is passed
    // over silently.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].Get("error").starts_with("reading cursor code hashes: ")) << warnings[0].Get("error");
  }
}

// IDs come from the stored conversation, not from the parse, so reading again gives the same ones.
TEST(Cursor, SameConversationSameID) {
  CursorFixture f(kLayouts[0]);
  f.AddGroup(std::string("conv-x"), "tab", std::string("m"), At(9, 0), At(9, 0), 1);
  auto first = f.Parse();
  auto second = f.Parse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[0].ID, "conv-x");
  EXPECT_EQ((*second)[0].ID, "conv-x");
  // An empty folder is fine here, as the constructor only stores the path.
  EXPECT_EQ(NewCursorParser("")->Name(), "cursor");
}

}  // namespace
}  // namespace pellomar::parser
