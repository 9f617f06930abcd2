/*
 * Gives each test suite a database cloned from a migrated template, and the fixture that tests use
 * to reach it. Create takes an advisory lock, builds the template if its name is not there yet,
 * and clones it under a name unique to the process and call. StoreTest keeps the database, the
 * store handle and the fake clock in statics shared by the suite's tests. SetUpTestSuite only
 * records a failure, and SetUp then reports it for each test.
 */
#include "db/testing/test_db.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/sha256.h"
#include "common/strings.h"
#include "common/testing/fake_clock.h"

namespace pellomar::db::testing {

namespace {

// Every process that builds or clones the template must use this same key, or the lock excludes
// nobody.
constexpr std::int64_t kTemplateLockKey = 0x706c6d7274706c;

// Database names are made here from [a-z0-9_] only, never from input.
std::string safeName(std::string_view s) {
  // "My-Suite" becomes "my_suite". Different inputs can give the same result, so Create adds the
  // process id and a counter to keep names apart.
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? c : '_';
  }
  return out;
}

std::string templateName() {
  std::string all;
  // The NUL after each name and text marks where it ends, so moving a character from one to the
  // next changes the hash. A changed migration thus gives a new template name, and the next Create
  // builds it.
  for (const auto& f : EmbeddedMigrations()) {
    all.append(f.name);
    all.push_back('\0');
    all.append(f.text);
    all.push_back('\0');
  }
  return "pellomar_tmpl_" + Sha256Hex(all).substr(0, 16);
}

Result<std::unique_ptr<DB>> openSmall(std::string_view conn) {
  DBOptions o;
  // Create needs two at once: its lease holds the lock while adminStatement takes another
  // connection from the same pool.
  o.pool.max_conns = 2;
  o.pool.min_conns = 0;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto db = DB::NewDB(ctx, conn, o);
  cancel();
  return db;
}

// CREATE/ALTER/DROP DATABASE fail while a just-closed session is still
// ending on the server, so they are tried again; a busy machine can take
// seconds to end one.
Status adminStatement(DB& admin, const std::string& sql) {
  Error last;
  // 600 tries with 100 ms between them wait about a minute. Any other error ends the loop at once.
  for (int attempt = 0; attempt < 600; ++attempt) {
    auto r = admin.GetPool().Exec(Context::Background(), sql);
    if (r) return {};
    last = r.error();
    if (!Contains(last.Message(), "being accessed by other users")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Fail(last);
}

// The caller must hold the template lock on `lease`; the check and the build below are not atomic
// by themselves.
Status ensureTemplate(DB& admin, Pool::Lease& lease, const std::string& admin_conn) {
  const std::string tmpl = templateName();
  auto exists = pg::Exec(Context::Background(), lease.get(), "SELECT 1 FROM pg_database WHERE datname = $1",
                         pg::Params().Text(tmpl));
  if (!exists.rows) return Fail(Wrap("looking for the template", exists.rows.error()));
  if (exists.rows->Count() == 1) return {};
  // Built under a working name and renamed last, so the final name appears only on a fully
  // migrated database. A run that dies halfway leaves just the working copy, which the next build
  // drops.
  const std::string wip = tmpl + "_wip";
  if (auto st = adminStatement(admin, "DROP DATABASE IF EXISTS \"" + wip + "\" WITH (FORCE)"); !st) return st;
  if (auto st = adminStatement(admin, "CREATE DATABASE \"" + wip + "\""); !st) return st;
  {
    auto conn = ConnStringFor(admin_conn, wip);
    if (!conn) return Fail(conn.error());
    // Lives only in this block: its sessions must close before the rename, which PostgreSQL
    // refuses while anyone is connected.
    auto db = openSmall(*conn);
    if (!db) return Fail(Wrap("opening the template", db.error()));
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto st = (*db)->RunMigrations(ctx);
    cancel();
    if (!st) return Fail(Wrap("migrating the template", st.error()));
  }
  return adminStatement(admin, "ALTER DATABASE \"" + wip + "\" RENAME TO \"" + tmpl + "\"");
}

}  // namespace

std::optional<std::string> AdminConnString() {
  const char* v = std::getenv("PELLOMAR_TEST_DATABASE_URL");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool InCI() {
  const char* v = std::getenv("CI");
  return v != nullptr && std::string_view(v) == "true";
}

Result<std::string> ConnStringFor(std::string_view admin, std::string_view dbname) {
  return pg::ConnStringWithDatabase(admin, dbname);
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(std::string_view suite) {
  auto admin_conn = AdminConnString();
  if (!admin_conn) return Fail("PELLOMAR_TEST_DATABASE_URL is not set");
  auto admin = openSmall(*admin_conn);
  if (!admin) return Fail(Wrap("connecting to the test server", admin.error()));

  static std::atomic<int> counter{0};
  std::unique_ptr<TestDatabase> t(new TestDatabase());
  t->admin_conn_ = *admin_conn;
  // Suite "StoreTest" in process 4321 gets "pt_storetest_4321_0" on the first call and a final 1
  // on the second.
  t->name_ = "pt_" + safeName(suite.substr(0, 30)) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);

  // One process at a time builds the template or clones it.
  auto lease = (*admin)->GetPool().Acquire(Context::Background());
  if (!lease) return Fail(lease.error());
  // The lock belongs to the session, so the unlock has to go through this same lease.
  auto lock =
      pg::Exec(Context::Background(), lease->get(), "SELECT pg_advisory_lock($1)", pg::Params().Int(kTemplateLockKey));
  if (!lock.rows) return Fail(Wrap("locking the template", lock.rows.error()));
  Status made = ensureTemplate(**admin, *lease, *admin_conn);
  if (made) {
    made = adminStatement(**admin, "CREATE DATABASE \"" + t->name_ + "\" TEMPLATE \"" + templateName() + "\"");
  }
  // Best effort: the lock also ends with the admin session, dropped below.
  (void)pg::Exec(Context::Background(), lease->get(), "SELECT pg_advisory_unlock($1)",
                 pg::Params().Int(kTemplateLockKey));
  if (!made) return Fail(Wrap("creating the suite's database", made.error()));
  auto conn = ConnStringFor(*admin_conn, t->name_);
  if (!conn) return Fail(conn.error());
  t->conn_ = *conn;
  return t;
}

Result<std::string> TestDatabase::CreateEmptyDatabase(std::string_view tag) {
  auto admin = openSmall(admin_conn_);
  if (!admin) return Fail(admin.error());
  // Tags that agree in their first 20 characters after safeName give the same name, and the second
  // CREATE fails.
  std::string name = name_ + "_" + safeName(tag.substr(0, 20));
  if (auto st = adminStatement(**admin, "CREATE DATABASE \"" + name + "\""); !st) return Fail(st.error());
  extra_.push_back(name);
  return ConnStringFor(admin_conn_, name);
}

TestDatabase::~TestDatabase() {
  auto admin = openSmall(admin_conn_);
  if (!admin) return;
  // Best effort: a database left behind dies with the throw-away server.
  for (const auto& n : extra_) (void)adminStatement(**admin, "DROP DATABASE IF EXISTS \"" + n + "\" WITH (FORCE)");
  (void)adminStatement(**admin, "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
}

std::unique_ptr<TestDatabase> StoreTest::tdb_;
std::unique_ptr<DB> StoreTest::db_;
std::shared_ptr<FakeClock> StoreTest::clock_;
std::string StoreTest::setup_error_;

void StoreTest::SetUpTestSuite() {
  setup_error_.clear();
  if (!AdminConnString()) return;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_suite();
  auto t = TestDatabase::Create(info ? info->name() : "suite");
  if (!t) {
    setup_error_ = t.error().Message();
    return;
  }
  tdb_ = std::move(*t);
  // The store is opened with this placeholder time; the clock is set to the server's time once db_
  // exists to ask for it.
  clock_ = std::make_shared<FakeClock>(Instant());
  DBOptions o;
  o.clock = clock_;
  auto db = DB::NewDB(Context::Background(), tdb_->ConnString(), o);
  if (!db) {
    setup_error_ = db.error().Message();
    return;
  }
  db_ = std::move(*db);
  clock_->Set(DbNow());
}

void StoreTest::TearDownTestSuite() {
  // The store goes first, so its connections close before the database is dropped.
  db_.reset();
  tdb_.reset();
  clock_.reset();
}

void StoreTest::SetUp() {
  if (!AdminConnString()) {
    // Checked before db_, so that a null db_ further down means a failed set-up and not a missing
    // variable.
    if (InCI()) FAIL() << "PELLOMAR_TEST_DATABASE_URL is not set; under CI the store's tests must run";
    GTEST_SKIP() << "PELLOMAR_TEST_DATABASE_URL is not set; run the tests under scripts/with-postgres";
  }
  ASSERT_TRUE(db_ != nullptr) << "no test database: " << setup_error_;
}

void StoreTest::Sql(std::string_view sql, const pg::Params& params) {
  auto r = db_->GetPool().Exec(Context::Background(), sql, params);
  ASSERT_OK(r);
}

Instant StoreTest::DbNow() {
  auto r = db_->GetPool().Exec(Context::Background(), "SELECT now()");
  // A failed query gives a default Instant and no test failure.
  if (!r || r->Count() != 1) return Instant();
  auto t = r->Time(0, 0);
  return t ? *t : Instant();
}

std::unique_ptr<DB> StoreTest::FixedNowDB(const Instant& t, std::int64_t max_buckets) {
  // The table holds one row that each call replaces, so a later call also moves now() for handles
  // returned earlier.
  for (const char* sql :
       {"CREATE SCHEMA IF NOT EXISTS pellomar_clock", "CREATE TABLE IF NOT EXISTS pellomar_clock.fixed (t timestamptz)",
        "CREATE OR REPLACE FUNCTION pellomar_clock.now() RETURNS timestamptz LANGUAGE sql STABLE "
        "AS 'SELECT t FROM pellomar_clock.fixed LIMIT 1'",
        "DELETE FROM pellomar_clock.fixed"}) {
    auto r = db_->GetPool().Exec(Context::Background(), sql);
    EXPECT_OK(r);
  }
  auto r =
      db_->GetPool().Exec(Context::Background(), "INSERT INTO pellomar_clock.fixed VALUES ($1)", pg::Params().Time(t));
  EXPECT_OK(r);
  DBOptions o;
  o.pool.min_conns = 0;
  o.clock = clock_;
  o.max_buckets = max_buckets;
  // PostgreSQL searches pg_catalog first unless the path names it; listing it second lets the
  // schema's now() win for unqualified calls. The option is part of this connection string only,
  // so db_ keeps the real time.
  auto d = DB::NewDB(Context::Background(),
                     tdb_->ConnString() + " options='-c search_path=pellomar_clock,pg_catalog,public'", o);
  EXPECT_OK(d);
  return d ? std::move(*d) : nullptr;
}

// On failure the test is marked failed but goes on, with a default id.
UserID StoreTest::NewUser(std::string_view email, std::string_view name) {
  auto u = db_->CreateUser(Context::Background(), email, "$2a$10$hash", name);
  EXPECT_OK(u);
  return u ? u->ID : UserID();
}

void StoreTest::StoreAt(const UserID& user, std::string_view device, std::string_view doc, const Instant& at) {
  Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) VALUES ($1, $2, $3::jsonb, $4)",
      pg::Params().Id(user).Text(device).Text(doc).Time(at));
  const Instant day = StartOfLocalDay(at);
  // For a snapshot on the 10th these are the 9th to the 12th, in local days.
  const Instant days[] = {AddLocalDays(day, -1), day, AddLocalDays(day, 1), AddLocalDays(day, 2)};
  EXPECT_OK(db_->RollUpSnapshotDays(Context::Background(), days));
}

TeamID StoreTest::NewTeam(const UserID& owner, std::string_view name) {
  auto t = db_->CreateTeam(Context::Background(), name, owner);
  EXPECT_OK(t);
  return t ? t->ID : TeamID();
}

}  // namespace pellomar::db::testing
