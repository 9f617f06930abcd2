/*
 * Tests how the Codex and Cursor checkers count local activity. Each test builds a folder of
 * rollout files or a small SQLite database, runs Check, and compares the counts for today and for
 * the week, or the exact error text. The fake clock stands at kNow and Bounds derives its starts
 * from the same instant, so the boundary cases sit right on the limits the checkers should use.
 * The remaining cases cover damaged folders, unusable databases and a cancelled context.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/fake_clock.h"
#include "common/testing/status.h"
#include "limits/limits.h"
#include "limits/testing/fixtures.h"
#include "parser/testing/sqlite.h"

namespace pellomar::limits {
namespace {

using parser::testing::FixtureDb;
using testing::SetMtime;
using testing::TempDir;
using testing::WriteText;

// Wednesday afternoon, local time of the machine running the test.
const Instant kNow = Instant::FromUnixLocal(Instant::FromCivil(2026, 5, 6, 15, 0, 0, 0, 0).Unix());

// Both starts are local midnights, week seven days before today. On a machine set to UTC they are
// 6 May and 29 April 2026, 00:00.
struct Bounds {
  Instant today = StartOfLocalDay(kNow);
  Instant week = AddLocalDays(StartOfLocalDay(kNow), -7);
};

Result<ProviderLimits> checkCodex(const std::string& dir) {
  return NewCodexChecker(dir, "max", std::make_shared<FakeClock>(kNow))->Check(Context::Background());
}

Result<ProviderLimits> checkCursor(const std::string& dir) {
  return NewCursorChecker(dir, "max", std::make_shared<FakeClock>(kNow))->Check(Context::Background());
}

// Both comparisons are strictly after; only names ending in ".jsonl" count.
TEST(CodexCheckerTest, CountsRolloutsChangedAfterEachStart) {
  TempDir tmp;
  const Bounds b;
  struct File {
    std::string rel;
    Instant mtime;
  };
  // The modification time decides, not the dated folder: rollout-a and rollout-b share a folder,
  // yet only the second, one second past the start, counts for today.
  const File files[] = {
      {"2026/05/06/rollout-a.jsonl", b.today},                             // week only
      {"2026/05/06/rollout-b.jsonl", b.today.Add(kSecond)},                // both
      {"2026/05/05/rollout-c.jsonl", b.today.Add(Duration(-1000000000))},  // week only
      {"2026/04/29/rollout-d.jsonl", b.week},                              // neither
      {"2026/04/29/rollout-e.jsonl", b.week.Add(kSecond)},                 // week only
      {"2026/04/28/rollout-f.jsonl", b.week.Add(Duration(-1000000000))},   // neither
      {"2026/05/06/rollout-g.JSONL", b.today.Add(kSecond)},                // wrong case
      {"2026/05/06/rollout-h.jsonl.bak", b.today.Add(kSecond)},            // further extension
  };
  for (const File& f : files) {
    std::string p = tmp.Join("sessions/" + f.rel);
    WriteText(p, "");
    // Set after the write, which stamps the file with the real clock.
    ASSERT_TRUE(SetMtime(p, f.mtime)) << p;
  }
  auto got = checkCodex(tmp.Path());
  ASSERT_OK(got);
  EXPECT_EQ(got->Provider, "codex");
  EXPECT_EQ(got->Plan, "max");
  // Local files yield no usage windows, so the result is not Available although its Activity is
  // filled in.
  EXPECT_FALSE(got->Available);
  EXPECT_TRUE(got->Windows.empty());
  ASSERT_TRUE(got->Activity);
  // Only b lies after today's start; a, b, c and e lie after the week's, which gives 1 and 4.
  EXPECT_EQ(got->Activity->SessionsToday, 1);
  EXPECT_EQ(got->Activity->SessionsWeek, 4);
  // As long as no count is negative, a zero sum means that all four are zero.
  EXPECT_EQ(got->Activity->RequestsToday + got->Activity->RequestsWeek + got->Activity->TokensToday +
                got->Activity->TokensWeek,
            0);
  EXPECT_EQ(got->FetchedAt, kNow);
}

TEST(CodexCheckerTest, BadTrees) {
  const Bounds b;
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> make;
    bool skip_as_root;
    std::string want_error;  // "{dir}" stands for the data folder
    std::int64_t want_week;
  };
  // One second past today's start puts a file in both counts, which is why want_week is compared
  // with SessionsToday as well.
  auto rollout = [&](const TempDir& t, const std::string& rel) {
    WriteText(t.Join("sessions/" + rel), "");
    SetMtime(t.Join("sessions/" + rel), b.today.Add(kSecond));
  };
  const Case cases[] = {
      {"missing", [](const TempDir&) {}, false, "Codex sessions directory not found at {dir}/sessions", 0},
      {"empty", [](const TempDir& t) { std::filesystem::create_directories(t.Join("sessions")); }, false, "", 0},
      {"a file in its place", [](const TempDir& t) { WriteText(t.Join("sessions"), "x"); }, false, "", 0},
      {"unreadable subfolder",
       [&](const TempDir& t) {
         // The closed folder b is passed over and x.jsonl still counts, hence 1. Its mode is
         // restored after the checks so that the temporary folder can be removed.
         rollout(t, "a/x.jsonl");
         rollout(t, "b/y.jsonl");
         ::chmod(t.Join("sessions/b").c_str(), 0);
       },
       true, "", 1},
      {"FIFO named like a rollout",
       [&](const TempDir& t) {
         // The FIFO is the second session of the expected 2. Opening one to read normally blocks
         // until a writer comes, so a walk that opened the files could hang here.
         rollout(t, "a/x.jsonl");
         ::mkfifo(t.Join("sessions/a/y.jsonl").c_str(), 0600);
         SetMtime(t.Join("sessions/a/y.jsonl"), b.today.Add(kSecond));
       },
       false, "", 2},
      {"symlink loop",
       [&](const TempDir& t) {
         // Both links lead back to sessions, so following them would reach x.jsonl again, or never
         // end; the expected 1 shows they are not followed.
         rollout(t, "a/x.jsonl");
         std::filesystem::create_directory_symlink("..", t.Join("sessions/a/loop"));
         std::filesystem::create_directory_symlink(t.Join("sessions"), t.Join("sessions/up"));
       },
       false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.skip_as_root && testing::RunningAsRoot()) continue;  // root reads every folder
    TempDir tmp;
    c.make(tmp);
    auto got = checkCodex(tmp.Path());
    // Cases with an error text are checked for that text alone and skip the counts.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      std::string want = c.want_error;
      // 5 is the length of "{dir}". An error text without that mark would make replace throw.
      want.replace(want.find("{dir}"), 5, tmp.Path());
      EXPECT_EQ(got.error().Message(), want);
      continue;
    }
    ASSERT_OK(got);
    ASSERT_TRUE(got->Activity);
    EXPECT_EQ(got->Activity->SessionsWeek, c.want_week);
    EXPECT_EQ(got->Activity->SessionsToday, c.want_week);
    ::chmod(tmp.Join("sessions/b").c_str(), 0700);
  }
}

TEST(CodexCheckerTest, CancelledWalkFails) {
  TempDir tmp;
  WriteText(tmp.Join("sessions/2026/05/06/x.jsonl"), "");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the walk begins, so the outcome does not depend on timing.
  cancel();
  auto got = NewCodexChecker(tmp.Path(), "max", std::make_shared<FakeClock>(kNow))->Check(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "walking codex sessions: context canceled");
}

std::string cursorDb(const TempDir& t) { return t.Join("ai-tracking/ai-code-tracking.db"); }

// Makes one row per value, with hashes h0, h1 and so on to keep the primary key unique, so created
// may repeat a value. A nullptr stands for a row without a creation time.
void makeCursorDb(const std::string& path, const std::vector<parser::testing::SqlValue>& created) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FixtureDb db(path);
  db.Exec(
      "CREATE TABLE ai_code_hashes (hash TEXT PRIMARY KEY, source TEXT, fileExtension TEXT, fileName TEXT, "
      "requestId TEXT, conversationId TEXT, timestamp INTEGER, createdAt INTEGER, model TEXT)");
  int i = 0;
  for (const auto& v : created) {
    db.Run("INSERT INTO ai_code_hashes (hash, source, createdAt) VALUES (?, 'composer', ?)",
           {std::string("h") + std::to_string(i++), v});
  }
}

// Both comparisons are at or after, in epoch milliseconds.
TEST(CursorCheckerTest, CountsRowsCreatedSinceEachStart) {
  TempDir tmp;
  const Bounds b;
  const std::int64_t t = b.today.UnixMilli(), w = b.week.UnixMilli();
  // t and t + 1 count for today; with t - 1, w and w + 1 the week has 5. w - 1 is too old, and a
  // NULL time satisfies no comparison.
  makeCursorDb(cursorDb(tmp), {t, t + 1, t - 1, w, w + 1, w - 1, nullptr});
  auto got = checkCursor(tmp.Path());
  ASSERT_OK(got);
  EXPECT_EQ(got->Provider, "cursor");
  EXPECT_FALSE(got->Available);
  ASSERT_TRUE(got->Activity);
  EXPECT_EQ(got->Activity->RequestsToday, 2);
  EXPECT_EQ(got->Activity->RequestsWeek, 5);
  EXPECT_EQ(got->Activity->SessionsToday + got->Activity->SessionsWeek, 0);
  // Read-only: nothing was made beside the database.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Join("ai-tracking")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(CursorCheckerTest, BadDatabases) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;  // "{db}" stands for the database's path
  };
  // Declared outside the cases so that the lock outlives make and is still held while Check runs.
  // The reset at the end of each round closes it before the temporary folder goes.
  std::unique_ptr<FixtureDb> writer;
  // SQLite reads a file only when it needs to, so a bad header, a missing table and a lock all
  // surface at the first query, the one for today.
  const Case cases[] = {
      {"missing", [](const std::string&) {}, "Cursor tracking database not found at {db}"},
      {"not a database", [](const std::string& p) { WriteText(p, std::string(4096, 'x')); },
       "querying today's requests: file is not a database"},
      {"no table",
       [](const std::string& p) {
         std::filesystem::create_directories(std::filesystem::path(p).parent_path());
         FixtureDb(p).Exec("CREATE TABLE other (x INTEGER)");
       },
       "querying today's requests: no such table: ai_code_hashes"},
      {"locked by a writer",
       [&](const std::string& p) {
         // The table is made first, so that the lock, and not a missing table, is what the checker
         // meets.
         makeCursorDb(p, {std::int64_t{1}});
         writer = std::make_unique<FixtureDb>(p);
         // The transaction stays open, and its exclusive lock keeps the checker's read out.
         writer->Exec("BEGIN EXCLUSIVE; INSERT INTO ai_code_hashes (hash, createdAt) VALUES ('w', 2)");
       },
       "querying today's requests: database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.make(cursorDb(tmp));
    auto got = checkCursor(tmp.Path());
    ASSERT_FALSE(got);
    std::string want = c.want;
    // Only the first case names the path; the other texts are compared as they stand.
    if (auto at = want.find("{db}"); at != std::string::npos) want.replace(at, 4, cursorDb(tmp));
    EXPECT_EQ(got.error().Message(), want);
    writer.reset();
  }
}

}  // namespace
}  // namespace pellomar::limits
