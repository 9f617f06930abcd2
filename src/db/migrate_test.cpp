// Applying the migration scripts: on the suite's database (migrated from the
// template) and on empty databases made for one test.
#include <unistd.h>

#include <thread>
#include <tuple>

#include "common/log.h"
#include "common/strings.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_tz.h"
#include "db/testing/test_db.h"

namespace pellomar::db {
namespace {

using testing::StoreTest;

// The inherited db() is already migrated; tests that need an earlier schema, scripts of their own
// or settings start from fresh() instead.
class MigrateTest : public StoreTest {
 protected:
  // A handle on a new, empty database.
  std::unique_ptr<DB> fresh(std::string_view tag) {
    auto conn = database().CreateEmptyDatabase(tag);
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and null returned; callers stop on it with ASSERT_TRUE.
    EXPECT_OK(conn);
    if (!conn) return nullptr;
    DBOptions o;
    o.pool.min_conns = 0;
    auto d = DB::NewDB(ctx(), *conn, o);
    EXPECT_OK(d);
    return d ? std::move(*d) : nullptr;
  }

  // The first cell of the first row as text. An error, an empty result and a null each come back
  // as a marked string, so a failed comparison shows what happened; further rows are ignored.
  static std::string one(DB& d, std::string_view sql, const pg::Params& p = {}) {
    auto r = d.GetPool().Exec(ctx(), sql, p);
    if (!r) return "error: " + r.error().Message();
    if (r->Count() == 0) return "<no row>";
    return r->IsNull(0, 0) ? "<null>" : std::string(r->Text(0, 0));
  }

  static std::string tableExists(DB& d, std::string_view name) {
    // to_regclass gives null for an unknown name where a cast would raise an error, so a missing
    // table reads as "f".
    return one(d, "SELECT to_regclass($1) IS NOT NULL", pg::Params().Text(name));
  }

  // The scripts up to a point in the history, so that a test can store rows under the old schema
  // and then run the rest over them.
  static std::vector<MigrationFile> embeddedBefore(std::string_view name) {
    std::vector<MigrationFile> out;
    for (const auto& f : EmbeddedMigrations()) {
      // Names are compared as text, which works because the numbers are padded to three digits.
      // "023" itself sorts before "023_snapshot_days.sql", so embeddedBefore("023") ends with
      // 022_snapshot_device.sql.
      if (f.name < name) out.push_back(f);
    }
    return out;
  }
};

// RunMigrations sorts its input anyway, but the embedded list must already be in order here. The
// numbers have gaps (6 to 8, 15 and 17). A new script has to be added to this list and to the
// version string of the next test.
TEST_F(MigrateTest, CarriesTheNumberedScriptsInOrder) {
  std::vector<std::string> names;
  for (const auto& f : EmbeddedMigrations()) {
    names.emplace_back(f.name);
    EXPECT_FALSE(f.text.empty()) << f.name;
  }
  const std::vector<std::string> want = {"001_initial.sql",
                                         "002_teams.sql",
                                         "003_invites.sql",
                                         "004_seed_dev_users.sql",
                                         "005_team_budgets.sql",
                                         "009_team_project_budgets.sql",
                                         "010_team_alerts.sql",
                                         "011_pg_stat_statements.sql",
                                         "012_monitoring_user.sql",
                                         "013_team_alert_log.sql",
                                         "014_stats_snapshots.sql",
                                         "016_newsletter_subscribers.sql",
                                         "018_install_pings.sql",
                                         "019_email_courses.sql",
                                         "020_snapshot_cost.sql",
                                         "021_snapshot_cost_order.sql",
                                         "022_snapshot_device.sql",
                                         "023_snapshot_days.sql",
                                         "024_snapshot_devices.sql",
                                         "025_team_alert_claims.sql",
                                         "026_rate_limit_buckets.sql",
                                         "027_scheduled_runs.sql",
                                         "028_snapshot_months.sql",
                                         "029_team_check_turns.sql"};
  EXPECT_EQ(names, want);
}

TEST_F(MigrateTest, SchemaHoldsEveryTableAndVersion) {
  for (const char* t : {"users",
                        "sync_keys",
                        "teams",
                        "team_members",
                        "metrics_snapshots",
                        "team_invites",
                        "team_budgets",
                        "team_project_budgets",
                        "team_alerts",
                        "team_alert_log",
                        "stats_snapshots",
                        "newsletter_subscribers",
                        "install_pings",
                        "email_course_enrollments",
                        "metrics_snapshot_days",
                        "metrics_snapshot_devices",
                        "metrics_snapshot_months",
                        "team_alert_claims",
                        "team_alert_checks",
                        "rate_limit_buckets",
                        "scheduled_runs"}) {
    EXPECT_EQ(tableExists(db(), t), "t") << t;
  }
  // Versions are stored as integers: 001 is recorded as 1, and 9 sorts before 10, which it would
  // not as text.
  EXPECT_EQ(one(db(), "SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"),
            "1,2,3,4,5,9,10,11,12,13,14,16,18,19,20,21,22,23,24,25,26,27,28,29");
  // A new store counts as cleaned when it is made: the first clean-up
  // comes a day later.
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM scheduled_runs WHERE task = 'snapshot-cleanup'"), "1");
  // Without the deployment settings nothing was seeded.
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM users"), "0");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM teams"), "0");
  // The insert names only the email, so the 64 characters of the token come from the database
  // itself.
  EXPECT_EQ(one(db(),
                "INSERT INTO newsletter_subscribers (email) VALUES ('n@example.com') "
                "RETURNING length(unsubscribe_token)"),
            "64");
}

// Each script's version is found under the lock, so its transaction ends before the script is sent
// and one debug line is written per file. An "applied migration" entry here would mean that a
// script ran twice.
TEST_F(MigrateTest, SecondRunAppliesNothingAndSaysSoPerFile) {
  log::ScopedCapture logs;
  ASSERT_OK(db().RunMigrations(ctx()));
  EXPECT_EQ(logs.Handler().Find("migration already applied").size(), EmbeddedMigrations().size());
  EXPECT_TRUE(logs.Handler().Find("applied migration").empty());
  for (const auto& e : logs.Handler().Find("migration already applied")) {
    EXPECT_EQ(e.level, log::Level::kDebug);
    EXPECT_TRUE(e.Has("file") && e.Has("version"));
  }
}

// The files are given out of order. Sorted, 001 commits, 002 fails in its last statement and 003
// is never begun. Each script has its own transaction, so the failure takes table b with it but
// leaves table a and version 1 in place.
TEST_F(MigrateTest, FailingScriptLeavesNothingAndStopsTheRun) {
  auto d = fresh("failing");
  ASSERT_TRUE(d);
  log::ScopedCapture logs;
  const MigrationFile files[] = {
      {"003_c.sql", "CREATE TABLE c (x int);"},
      {"001_a.sql", "CREATE TABLE a (x int);"},
      {"002_b.sql", "CREATE TABLE b (x int); INSERT INTO b VALUES (1); SELECT 1/0;"},
  };
  auto st = d->RunMigrations(ctx(), files, {});
  ASSERT_FALSE(st.has_value());
  // The prefix tells which half failed: "executing" for the script, "recording" for the row that
  // marks it as applied.
  EXPECT_TRUE(HasPrefix(st.error().Message(), "executing migration 002_b.sql: ")) << st.error().Message();
  EXPECT_TRUE(Contains(st.error().Message(), "division by zero")) << st.error().Message();
  EXPECT_EQ(tableExists(*d, "a"), "t");
  EXPECT_EQ(tableExists(*d, "b"), "f");
  EXPECT_EQ(tableExists(*d, "c"), "f");
  EXPECT_EQ(one(*d, "SELECT string_agg(version::text, ',') FROM schema_migrations"), "1");
  auto applied = logs.Handler().Find("applied migration");
  // Fatal, because the next lines index the first entry.
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].Get("file"), "001_a.sql");
  EXPECT_EQ(applied[0].Get("version"), "1");
}

// A version is leading digits followed by an underscore. README.md has no digits, x_002.sql does
// not start with them, and in 0002.sql a dot follows them. Such a file is passed over and the run
// goes on; were the README's text sent to the server, the run would fail.
TEST_F(MigrateTest, NamesWithoutAVersionAreNeverRunAndWarnEachTime) {
  auto d = fresh("noversion");
  ASSERT_TRUE(d);
  const MigrationFile files[] = {
      {"README.md", "not sql at all"},
      {"001_a.sql", "CREATE TABLE a (x int);"},
      {"x_002.sql", "CREATE TABLE x (x int);"},
      {"0002.sql", "CREATE TABLE y (x int);"},
      {"005_gap.sql", "CREATE TABLE gap (x int);"},
  };
  // A skipped file leaves no row in schema_migrations, so the second run, which finds 1 and 5
  // already applied, warns about the same three files again.
  for (int run = 0; run < 2; ++run) {
    log::ScopedCapture logs;
    ASSERT_OK(d->RunMigrations(ctx(), files, {}));
    std::vector<std::string> skipped;
    for (const auto& e : logs.Handler().Find("skipping migration with no version prefix")) {
      EXPECT_EQ(e.level, log::Level::kWarn);
      skipped.push_back(e.Get("file"));
    }
    // The warnings come in the sorted order of the names, by bytes: '0' before 'R' before 'x'.
    EXPECT_EQ(skipped, (std::vector<std::string>{"0002.sql", "README.md", "x_002.sql"})) << "run " << run;
  }
  EXPECT_EQ(tableExists(*d, "x"), "f");
  EXPECT_EQ(tableExists(*d, "y"), "f");
  // Version 5 is applied right after 1: each version is looked up by itself, and a gap in the
  // numbers is no error.
  EXPECT_EQ(one(*d, "SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"), "1,5");
}

TEST_F(MigrateTest, ScriptAndItsRecordCommitTogether) {
  auto d = fresh("record");
  ASSERT_TRUE(d);
  // The script records its own version, so recording it fails afterwards.
  const MigrationFile bad[] = {
      {"001_x.sql", "CREATE TABLE x (i int); INSERT INTO schema_migrations (version) VALUES (1);"}};
  // The script's own insert of version 1 succeeds, so the runner's insert then breaks the primary
  // key and the whole transaction is rolled back.
  auto st = d->RunMigrations(ctx(), bad, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(HasPrefix(st.error().Message(), "recording migration 001_x.sql: ")) << st.error().Message();
  EXPECT_EQ(tableExists(*d, "x"), "f") << "the script stayed although its record failed";
  // The row that the script wrote for itself is gone too; otherwise the next run would take
  // version 1 as applied and never create the table.
  EXPECT_EQ(one(*d, "SELECT COUNT(*) FROM schema_migrations"), "0");
  // A plain CREATE can therefore run again at the next start.
  const MigrationFile good[] = {{"001_x.sql", "CREATE TABLE x (i int);"}};
  // Same name and version as the failed script, so this run passes only if the failure left
  // neither the table nor the record.
  ASSERT_OK(d->RunMigrations(ctx(), good, {}));
  EXPECT_EQ(tableExists(*d, "x"), "t");
}

// The two handles stand for two processes. Both runs take the same advisory lock at the start of
// each transaction, so one waits while the other applies a script, and looks up the version only
// once it holds the lock.
TEST_F(MigrateTest, TwoProcessesStartingTogetherBothSucceed) {
  auto d1 = fresh("race");
  ASSERT_TRUE(d1);
  DBOptions o;
  o.pool.min_conns = 0;
  // The second handle must reach the very database that fresh() made, so its name is asked of the
  // first.
  auto d2 = DB::NewDB(
      ctx(), testing::ConnStringFor(*testing::AdminConnString(), one(*d1, "SELECT current_database()")).value(), o);
  ASSERT_OK(d2);
  // Each thread writes its own status, and both are read only after the joins. The assertions stay
  // outside the threads because a fatal one would leave only the lambda, not the test.
  Status s1, s2;
  std::thread t1([&] { s1 = d1->RunMigrations(ctx()); });
  std::thread t2([&] { s2 = (*d2)->RunMigrations(ctx()); });
  t1.join();
  t2.join();
  ASSERT_OK(s1);
  ASSERT_OK(s2);
  EXPECT_EQ(one(*d1, "SELECT COUNT(*) FROM schema_migrations"), std::to_string(EmbeddedMigrations().size()));
}

// The day table starts out holding the stored history, one row per member,
// device and local day of the application's zone, not the session's UTC; the
// device table each device's newest snapshot, whatever its cost.
TEST_F(MigrateTest, DayAndDeviceRowsAreBackfilledFromTheSnapshots) {
  // In this notation the sign is reversed: "JST-9" is nine hours ahead of UTC, without summer
  // time. A local day therefore starts at 15:00 UTC on the day before.
  const pellomar::testing::ScopedTZ tz("JST-9");
  auto d = fresh("days");
  ASSERT_TRUE(d);
  // Stops short of script 023, so that the snapshots below are already stored when the day and
  // device tables are made.
  ASSERT_OK(d->RunMigrations(ctx(), embeddedBefore("023"), {}));
  auto u = d->CreateUser(ctx(), "days@x.example", "h", "");
  ASSERT_OK(u);
  for (const auto& [device, cost, at] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a", "4", "2026-01-05T10:00:00Z"},
           {"a", "9", "2026-01-05T12:00:00Z"},
           {"a", "7", "2026-01-05T12:00:00Z"},  // one instant: 7 first, 9 last
           {"a", "8", "2026-01-05T13:00:00Z"},
           {"a", "\"x\"", "2026-01-05T13:30:00Z"},  // no number: not counted
           {"a", "2", "2026-01-06T12:00:00Z"},
           {"a", "3", "2026-01-06T12:00:00Z"},  // one instant: 3 is the newest
           {"b", "1", "2026-01-06T12:00:00Z"},
           {"b", "\"y\"", "2026-01-06T12:30:00Z"}}) {
    // The cost is cast to jsonb, so 4 is stored as a number and "x", with its quotes, as a string.
    // Rows are written directly to fix created_at and to put in costs that are not numbers.
    ASSERT_EQ(one(*d,
                  "INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
                  "VALUES ($1, $2, jsonb_build_object('estimatedCostUsd', $3::jsonb), $4) RETURNING 1",
                  pg::Params().Id(u->ID).Text(device).Text(cost).Text(at)),
              "1");
  }
  ASSERT_OK(d->RunMigrations(ctx(), EmbeddedMigrations(), {}));
  // Device a on 5 January has 4, then 7 and 9 at one instant, then 8: first 4, last 8, highest 9,
  // four snapshots. The 9 was stored before the 7, so a tie is expected to go by cost and not by
  // the order of storing. The last field checks that the day is exactly 24 hours long.
  EXPECT_EQ(one(*d,
                "SELECT string_agg(concat_ws(' ', device_id, first_cost, last_cost, max_cost, snapshots, "
                "day_end - day_start = interval '1 day'), '; ' ORDER BY device_id, day_start) "
                "FROM metrics_snapshot_days"),
            "a 4 8 9 4 t; a 2 3 3 2 t; b 1 1 1 1 t");
  // Local midnight of 5 January. Days cut by the session's UTC would start at 2026-01-05 00:00:00
  // instead.
  EXPECT_EQ(one(*d, "SELECT min(day_start)::text FROM metrics_snapshot_days"), "2026-01-04 15:00:00+00");
  // The join drops a device whose newest_id and newest_at do not both match one stored snapshot.
  // Device b's newest snapshot is the one whose cost is no number: newest_cost is null, which
  // concat_ws leaves out, and dash_cost is 0.
  EXPECT_EQ(
      one(*d,
          "SELECT string_agg(concat_ws(' ', x.device_id, x.newest_cost, x.newest_at, x.dash_cost, x.dash_sessions), "
          "'; ' ORDER BY x.device_id) "
          "FROM metrics_snapshot_devices x JOIN metrics_snapshots s ON s.id = x.newest_id "
          "AND s.created_at = x.newest_at"),
      "a 3 2026-01-06 12:00:00+00 3 0; b 2026-01-06 12:30:00+00 0 0");
}

// The month rows come from the day rows, by our local months; a month with a
// day row that names no day names no month.
TEST_F(MigrateTest, MonthRowsAreBackfilledFromTheDayRows) {
  // January runs here from 2025-12-31 15:00 to 2026-01-31 15:00 UTC, so device a's snapshots at
  // 14:59 and 15:00 on the 31st fall in different months.
  const pellomar::testing::ScopedTZ tz("JST-9");
  auto d = fresh("months");
  ASSERT_TRUE(d);
  ASSERT_OK(d->RunMigrations(ctx(), embeddedBefore("023"), {}));
  auto u = d->CreateUser(ctx(), "months@x.example", "h", "");
  ASSERT_OK(u);
  for (const auto& [device, cost, at] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a", "4", "2026-01-05T10:00:00Z"},
           {"a", "3", "2026-01-05T10:00:00Z"},  // one instant: 3 first
           {"a", "9", "2026-01-20T12:00:00Z"},
           {"a", "5", "2026-01-31T14:59:00Z"},  // the last minute of January there
           {"a", "6", "2026-01-31T15:00:00Z"},  // 1 February there
           {"a", "\"x\"", "2026-01-31T16:00:00Z"},
           {"b", "1", "2026-01-06T12:00:00Z"},
           {"c", "2", "2026-03-10T12:00:00Z"}}) {
    ASSERT_EQ(one(*d,
                  "INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
                  "VALUES ($1, $2, jsonb_build_object('estimatedCostUsd', $3::jsonb), $4) RETURNING 1",
                  pg::Params().Id(u->ID).Text(device).Text(cost).Text(at)),
              "1");
  }
  // The day rows exist after this step and the month table does not yet, which leaves room to
  // change a day row before the months are built from it.
  ASSERT_OK(d->RunMigrations(ctx(), embeddedBefore("028"), {}));
  // Device c's row, as a push far from our clock leaves it.
  ASSERT_EQ(one(*d, "UPDATE metrics_snapshot_days SET day_end = day_start WHERE device_id = 'c' RETURNING 1"), "1");
  ASSERT_OK(d->RunMigrations(ctx(), EmbeddedMigrations(), {}));
  // Device a in January has 3 and 4 at one instant, then 9, then 5: first 3, last 5, highest 9,
  // four snapshots. In February only the 6 counts. Device c's day was made empty, so its month is
  // empty as well (f), yet it still starts with local March and keeps its costs.
  EXPECT_EQ(one(*d,
                "SELECT string_agg(concat_ws(' ', device_id, month_start, month_end > month_start, first_cost, "
                "last_cost, max_cost, snapshots), '; ' ORDER BY device_id, month_start) "
                "FROM metrics_snapshot_months"),
            "a 2025-12-31 15:00:00+00 t 3 5 9 4; a 2026-01-31 15:00:00+00 t 6 6 6 1; "
            "b 2025-12-31 15:00:00+00 t 1 1 1 1; c 2026-02-28 15:00:00+00 f 2 2 2 1");
}

// The run stops before script 004, so the account is there first and the seeding has to cope with
// an address already taken.
TEST_F(MigrateTest, SeedUsesTheConfiguredHashAndNeverOverwritesAnAccount) {
  auto d = fresh("seed");
  ASSERT_TRUE(d);
  ASSERT_OK(d->RunMigrations(ctx(), embeddedBefore("004"), {}));
  // An account that already holds the test address keeps its password.
  ASSERT_OK(d->CreateUser(ctx(), "test@pellomar.example", "original-hash", "Real Person"));

  const std::string hash = "$2a$10$seedhashseedhashseedhu";
  MigrationSettings s;
  s.seed_password_hash = hash;
  log::ScopedCapture logs;
  ASSERT_OK(d->RunMigrations(ctx(), EmbeddedMigrations(), s));

  // convert_to yields bytea, so the hash is compared as bytes. Two accounts carry it; the one
  // created above is not among them, as the next checks show.
  EXPECT_EQ(one(*d, "SELECT COUNT(*) FROM users WHERE password_hash = convert_to($1, 'UTF8')", pg::Params().Text(hash)),
            "2");
  auto test_user = d->GetUserByEmail(ctx(), "test@pellomar.example");
  ASSERT_OK(test_user);
  EXPECT_EQ(test_user->PasswordHash, "original-hash");
  EXPECT_EQ(test_user->Name, "Real Person");
  // The seeded rows have fixed ids, so the test can name the team and its owner without searching
  // for them.
  auto team = TeamID::Parse("b0000000-0000-0000-0000-000000000001");
  auto dash = d->GetTeamDashboard(ctx(), *team);
  ASSERT_OK(dash);
  EXPECT_EQ(dash->Team.Name, "Acme Engineering");
  EXPECT_EQ(dash->Team.OwnerID.String(), "a0000000-0000-0000-0000-000000000002");
  // The member list is optional and must be present before its size is read.
  ASSERT_TRUE(dash->Members.has_value());
  EXPECT_EQ(dash->Members->size(), 3u);
  EXPECT_EQ(one(*d, "SELECT role FROM team_members WHERE user_id = 'a0000000-0000-0000-0000-000000000002'"), "owner");
  // The setting lived only in the migration's transaction and was never logged.
  EXPECT_EQ(one(*d, "SELECT COALESCE(current_setting('pellomar.seed_password_hash', true), '')"), "");
  // Looks through the message and each attribute of all captured entries, so a hash passed to the
  // log as a value is found too.
  for (const auto& e : logs.Handler().Entries()) {
    EXPECT_FALSE(Contains(e.message, hash));
    for (const auto& a : e.attrs) EXPECT_FALSE(Contains(log::ValueText(a.value), hash));
  }
}

// Names must match in full: PELLOMAR_MONITOR_PASSWORD_X begins with a known name but does not set
// the password. An empty value gives nullopt, the same as a variable that is not there.
TEST(MigrationSettingsTest, FromVariablesCountsEmptyAsAbsent) {
  const MigrationSettings s = MigrationSettings::FromVariables({
      {"PELLOMAR_SEED_PASSWORD_HASH", "$2a$10$hash"},
      {"PELLOMAR_MONITOR_ROLE", ""},
      {"PELLOMAR_MONITOR_PASSWORD_X", "other"},
  });
  EXPECT_EQ(s.seed_password_hash, "$2a$10$hash");
  EXPECT_EQ(s.monitor_role, std::nullopt);
  EXPECT_EQ(s.monitor_password, std::nullopt);
  // Each setting is read on its own: the two monitor values are taken although the seed hash is
  // absent.
  const MigrationSettings both =
      MigrationSettings::FromVariables({{"PELLOMAR_MONITOR_ROLE", "mon"}, {"PELLOMAR_MONITOR_PASSWORD", "pw"}});
  EXPECT_EQ(both.seed_password_hash, std::nullopt);
  EXPECT_EQ(both.monitor_role, "mon");
  EXPECT_EQ(both.monitor_password, "pw");
}

TEST_F(MigrateTest, MonitoringRoleOnlyWithBothSettingsAndQuotedSafely) {
  auto d = fresh("monitor");
  ASSERT_TRUE(d);
  // A name that would break out of naive SQL text.
  const std::string role = "pm_mon\"; DROP TABLE users; --" + std::to_string(::getpid());
  // Roles are shared by all databases of a server, so the process id at the end of the name keeps
  // parallel test runs apart. This run goes through script 012 with a role but no password, and
  // must create nothing.
  MigrationSettings half;
  half.monitor_role = role;
  ASSERT_OK(d->RunMigrations(ctx(), embeddedBefore("013"), half));
  EXPECT_EQ(one(*d, "SELECT COUNT(*) FROM pg_roles WHERE rolname = $1", pg::Params().Text(role)), "0");

  // A second database is needed because the first has version 12 recorded: giving it the password
  // now would not run that script again.
  auto d2 = fresh("monitor2");
  ASSERT_TRUE(d2);
  MigrationSettings both = half;
  // The quote and the backslash test the password's quoting as a literal, as the role name tests
  // quoting as an identifier.
  both.monitor_password = "mon'pass\\word";
  ASSERT_OK(d2->RunMigrations(ctx(), EmbeddedMigrations(), both));
  // Also shows that the role exists under exactly this name; otherwise the result would be "<no
  // row>".
  EXPECT_EQ(one(*d2, "SELECT rolcanlogin FROM pg_roles WHERE rolname = $1", pg::Params().Text(role)), "t");
  EXPECT_EQ(one(*d2, "SELECT pg_has_role($1, 'pg_monitor', 'MEMBER')", pg::Params().Text(role)), "t");
  EXPECT_EQ(one(*d2, "SELECT has_table_privilege($1, 'pg_stat_database', 'SELECT')", pg::Params().Text(role)), "t");
  // The DROP TABLE inside the role's name was taken as part of the name and not run.
  EXPECT_EQ(tableExists(*d2, "users"), "t");
  // Roles belong to the whole server: remove it again.
  auto lease = d2->GetPool().Acquire(ctx());
  ASSERT_OK(lease);
  // A DO block takes no parameters, so the name reaches it through a setting. The false makes the
  // setting last for the session, beyond this statement, which is why both statements use the same
  // leased connection.
  ASSERT_OK(
      pg::Exec(ctx(), lease->get(), "SELECT set_config('pellomar.role', $1, false)", pg::Params().Text(role)).rows);
  ASSERT_OK(pg::Exec(ctx(), lease->get(),
                     "DO $$ BEGIN "
                     "EXECUTE format('REVOKE SELECT ON pg_stat_database FROM %I', current_setting('pellomar.role')); "
                     "EXECUTE format('DROP ROLE %I', current_setting('pellomar.role')); END $$",
                     {})
                .rows);
}

}  // namespace
}  // namespace pellomar::db
