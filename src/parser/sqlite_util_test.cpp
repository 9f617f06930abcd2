/*
 * Runs the read-only connection against databases that FixtureDb builds in a temporary folder for
 * each test. Most fixtures close before the reader opens the file, while the lock test keeps its
 * writer open on purpose. The tests go through Db::OpenReadOnly, Query, Step and then Text or
 * Int64, and check at which of these stages a failure shows. What is pinned down is parameter
 * binding, odd file names, column conversions, waiting for locks and the end of a statement by its
 * context.
 */
#include "parser/sqlite_util.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/status.h"
#include "parser/testing/files.h"
#include "parser/testing/sqlite.h"

namespace pellomar::parser::sqlite {
namespace {

using testing::FixtureDb;
using testing::SqlValue;
using testing::TempDir;

// Gathers bare names into a set, so two listings compare equal whatever order the directory
// iterator yields.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

TEST(SqliteUtil, ReadsWithBoundParametersAndLeavesNoFileBehind) {
  TempDir dir;
  std::string path = dir.Path() + "/data.db";
  {
    FixtureDb db(path);
    db.Exec("CREATE TABLE t (k TEXT, v TEXT)");
    // The key is itself SQL: pasted into the query text it would close the literal and drop the
    // table. Getting "x" back below shows that it travelled as a value.
    db.Run("INSERT INTO t VALUES (?, ?)", {std::string("a'; DROP TABLE t; --"), std::string("x")});
    db.Run("INSERT INTO t VALUES (?, ?)", {std::string("b"), std::string("y")});
  }
  // Taken after the fixture has closed and before the reader opens, so a later difference can only
  // come from the reader.
  auto before = Listing(dir.Path());
  auto ctx = Context::Background();
  auto db = Db::OpenReadOnly(path, ctx);
  ASSERT_OK(db);
  auto st = db->Query("SELECT v FROM t WHERE k = ?", {"a'; DROP TABLE t; --"});
  ASSERT_OK(st);
  auto row = st->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->Text(0).value_or("?"), "x");
  // The end of the rows is a successful result that holds false, not an error, hence the two
  // separate checks.
  row = st->Step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
  // Read-only means read-only: no journal, no stray "?mode=ro" file.
  EXPECT_EQ(Listing(dir.Path()), before);
  // SQLite prepares a DELETE on a read-only connection without complaint and refuses it when it
  // runs, so the failure is expected from Step and not from Query.
  auto write = db->Query("DELETE FROM t");
  ASSERT_TRUE(write);
  auto w = write->Step();
  EXPECT_FALSE(w);
}

TEST(SqliteUtil, RelativeNameStartingWithFileIsAPlainPath) {
  TempDir dir;
  {
    // The folder comes first in this path, so only the reader below is given a name that begins
    // with "file:".
    FixtureDb db(dir.Path() + "/file:state.db");
    db.Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7)");
  }
  std::string old = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  auto ctx = Context::Background();
  auto db = Db::OpenReadOnly("file:state.db", ctx);
  // Restored before the first assertion, because ASSERT_OK returns on failure and would leave the
  // process in a folder that is about to be removed.
  std::filesystem::current_path(old);
  ASSERT_OK(db);
  auto st = db->Query("SELECT v FROM t");
  ASSERT_OK(st);
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->Int64(0), 7);
}

TEST(SqliteUtil, OpenFailures) {
  TempDir dir;
  dir.Mkdir("folder.db");
  auto ctx = Context::Background();
  EXPECT_FALSE(Db::OpenReadOnly(dir.Path() + "/missing.db", ctx));
  EXPECT_FALSE(Db::OpenReadOnly(dir.Path() + "/folder.db", ctx));
  // Opening read-only never creates the missing file.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/missing.db"));
}

TEST(SqliteUtil, ColumnConversions) {
  TempDir dir;
  std::string path = dir.Path() + "/c.db";
  {
    FixtureDb db(path);
    // Column v has no declared type, so SQLite keeps each value in the form it was bound in. An
    // INTEGER column would turn the text "123" into a number and row 4 would no longer test text.
    db.Exec("CREATE TABLE t (i INTEGER, v)");
    struct Row {
      std::int64_t i;
      SqlValue v;
    };
    // Row 2 is a real without a fraction and converts; row 8 is whole too but far beyond 64 bits.
    // Row 9 is the smallest 64-bit integer, whose digits overflow if they are read as a positive
    // number first.
    std::vector<Row> rows = {
        {1, std::int64_t{-42}},
        {2, 1700000000000.0},
        {3, 1.5},
        {4, std::string("123")},
        {5, std::string("12x")},
        {6, nullptr},
        {7, std::string("")},
        {8, 1e300},
        {9, std::string("-9223372036854775808")},
    };
    for (const auto& r : rows) db.Run("INSERT INTO t VALUES (?, ?)", {r.i, r.v});
  }
  std::map<std::int64_t, std::optional<std::int64_t>> want = {
      {1, -42},          {2, 1700000000000}, {3, std::nullopt}, {4, 123},       {5, std::nullopt},
      {6, std::nullopt}, {7, std::nullopt},  {8, std::nullopt}, {9, INT64_MIN},
  };
  auto ctx = Context::Background();
  auto db = Db::OpenReadOnly(path, ctx);
  ASSERT_TRUE(db);
  auto st = db->Query("SELECT i, v FROM t ORDER BY i");
  ASSERT_TRUE(st);
  int seen = 0;
  while (st->Step().value_or(false)) {
    std::int64_t i = *st->Int64(0);
    EXPECT_EQ(st->Int64(1), want[i]) << "row " << i;
    // Only the NULL in row 6 has no text; the empty string in row 7 must still come back as a
    // value.
    EXPECT_EQ(st->Text(1).has_value(), i != 6) << "row " << i;
    ++seen;
  }
  // value_or(false) ends the loop on an error as well as at the last row, so the count proves that
  // all nine rows were compared.
  EXPECT_EQ(seen, 9);
}

TEST(SqliteUtil, ContextEndsStatements) {
  TempDir dir;
  std::string path = dir.Path() + "/c.db";
  {
    FixtureDb db(path);
    db.Exec("CREATE TABLE t (v)");
  }

  // Already cancelled: nothing runs.
  auto [cctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Opening succeeds even with a cancelled context; it is Query that refuses.
  auto db = Db::OpenReadOnly(path, cctx);
  ASSERT_TRUE(db);
  auto st = db->Query("SELECT 1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrorKind::kCancelled)) << st.error().Message();

  // A deadline that passes while a statement runs stops it through the
  // progress handler; without it this query would count for many seconds.
  auto [tctx, tcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto db2 = Db::OpenReadOnly(path, tctx);
  ASSERT_TRUE(db2);
  auto slow = db2->Query(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000) "
      "SELECT count(*) FROM n");
  // Query only prepares the statement, so the counting, and with it the deadline, falls into Step.
  ASSERT_OK(slow);
  auto row = slow->Step();
  tcancel();
  ASSERT_FALSE(row);
  EXPECT_TRUE(Is(row.error(), ErrorKind::kDeadlineExceeded)) << row.error().Message();
}

// A writer holding its lock (the editor while it runs) makes a reader wait,
// not fail at once; the wait ends with the lock, the timeout or the context.
TEST(SqliteUtil, WaitsForALockedDatabase) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::optional<milliseconds> release_after;  // the writer lets go
    std::optional<milliseconds> cancel_after;   // the reader's context ends
    std::optional<ErrorKind> want_error;        // nullopt: the row is read
    const char* want_message = "";
  };
  // 500 ms is well below kBusyTimeout (2000 ms), so the first read gets through. The second waits
  // out the whole timeout, and the third ends after about 100 ms.
  const Case cases[] = {
      {"released after half a second", milliseconds(500), std::nullopt, std::nullopt},
      {"never released", std::nullopt, std::nullopt, ErrorKind::kUnknown, "database is locked"},
      {"context cancelled while waiting", std::nullopt, milliseconds(100), ErrorKind::kCancelled, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Path() + "/locked.db";
    FixtureDb writer(path);
    writer.Exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('x')");
    // An exclusive lock shuts out readers too; with a plain BEGIN the SELECT would succeed at
    // once.
    writer.Exec("BEGIN EXCLUSIVE");
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Declared after writer, so when an assertion returns early the thread is joined before the
    // connection it uses is closed.
    std::jthread other([&c, &writer, cancel = cancel] {
      if (c.release_after) {
        std::this_thread::sleep_for(*c.release_after);
        writer.Exec("ROLLBACK");
      }
      if (c.cancel_after) {
        std::this_thread::sleep_for(*c.cancel_after);
        cancel();
      }
    });
    auto db = Db::OpenReadOnly(path, ctx);
    ASSERT_OK(db);
    // The lock can be met while preparing or while stepping, so an error from either ends up in
    // row and is judged in one place.
    Result<bool> row = Fail("not run");
    if (auto st = db->Query("SELECT v FROM t")) {
      row = st->Step();
      if (row && *row) {
        EXPECT_EQ(st->Text(0).value_or(""), "x");
      }
    } else {
      row = Fail(st.error());
    }
    other.join();
    // Runs only after the join, so the two threads do not use writer at once. Where the thread has
    // already rolled back, a second ROLLBACK would find no transaction and make Exec throw.
    if (!c.release_after) writer.Exec("ROLLBACK");
    if (!c.want_error) {
      ASSERT_OK(row);
      EXPECT_TRUE(*row);
      continue;
    }
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().Message(), c.want_message);
    if (*c.want_error != ErrorKind::kUnknown) {
      EXPECT_TRUE(Is(row.error(), *c.want_error));
    }
  }
}

}  // namespace
}  // namespace pellomar::parser::sqlite
