// Test helpers: every test suite works in a database of its own, cloned from
// a migrated template on the server that PELLOMAR_TEST_DATABASE_URL names
// (scripts/with-postgres starts one). Without that variable the store's tests
// skip with a message, except under CI=true, where they fail.
// Tests reach past the store's headers (libpq's calls, whole JSON values),
// so this header brings both.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/testing/fake_clock.h"
#include "common/testing/status.h"
#include "common/time.h"
#include "db/db.h"

namespace pellomar::db::testing {

// The clone of the template for one suite; dropped when destroyed.
class TestDatabase {
 public:
  static Result<std::unique_ptr<TestDatabase>> Create(std::string_view suite);
  ~TestDatabase();

  // Connection string of the clone (key/value form).
  const std::string& ConnString() const { return conn_; }
  // The clone's database name; an empty database of CreateEmptyDatabase is
  // named `Name() + "_" + tag`.
  const std::string& Name() const { return name_; }
  // Connection string of another, empty database made for one test.
  Result<std::string> CreateEmptyDatabase(std::string_view tag);

 private:
  TestDatabase() = default;
  std::string admin_conn_;
  std::string name_;
  std::string conn_;
  std::vector<std::string> extra_;
};

// The admin connection string, or nullopt when none is configured.
std::optional<std::string> AdminConnString();
bool InCI();
// A key/value connection string for `dbname` on the admin server.
Result<std::string> ConnStringFor(std::string_view admin, std::string_view dbname);

class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static DB& db() { return *db_; }
  static FakeClock& clock() { return *clock_; }
  static TestDatabase& database() { return *tdb_; }
  static Context ctx() { return Context::Background(); }

  // Raw SQL for fixtures (moving a row's time, for instance).
  static void Sql(std::string_view sql, const pg::Params& params = {});
  // The database's current time.
  static Instant DbNow();

  // A second handle on the suite's database whose statements see now() as
  // `t` (a function in a schema searched before pg_catalog), for the edges
  // that the database's own clock decides.
  // `max_buckets` bounds its rate-limit buckets (DBOptions::max_buckets).
  static std::unique_ptr<DB> FixedNowDB(const Instant& t, std::int64_t max_buckets = kMaxRateLimitBuckets);

  static UserID NewUser(std::string_view email, std::string_view name = "");
  static TeamID NewTeam(const UserID& owner, std::string_view name = "team");
  // A snapshot stored at `at` with its day and device rows, as a push then
  // would have stored it.
  static void StoreAt(const UserID& user, std::string_view device, std::string_view doc, const Instant& at);

  static std::unique_ptr<TestDatabase> tdb_;
  static std::unique_ptr<DB> db_;
  static std::shared_ptr<FakeClock> clock_;
  static std::string setup_error_;
};

}  // namespace pellomar::db::testing
