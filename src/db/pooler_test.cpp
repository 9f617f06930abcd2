// Copies of the service that reach the store through a real PgBouncer in
// transaction mode: each transaction (or statement outside one) may run on
// any of the pooler's few server connections, which every copy shares. No
// lock of a session and no statement prepared by name may outlive its
// transaction there.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/testing/pooler.h"
#include "db/testing/test_db.h"
#include "db/tx.h"

namespace pellomar::db {
namespace {

using testing::StoreTest;
using testing::TransactionPooler;

class PoolerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    if (!TransactionPooler::Program()) {
      if (testing::InCI()) FAIL() << "pgbouncer is not installed (scripts/install-deps test installs it)";
      GTEST_SKIP() << "pgbouncer is not installed";
    }
    // Two server connections for all the copies' clients: each client's
    // transactions land on either, in turn with the others'.
    auto p = TransactionPooler::Start(*testing::AdminConnString(), 2);
    ASSERT_OK(p);
    pooler_ = std::move(*p);
  }

  // A copy's handle on `dbname` through the pooler.
  std::unique_ptr<DB> copy(std::string_view dbname) const {
    DBOptions o;
    o.clock = clock_;
    o.pool.min_conns = 0;
    o.pool.max_conns = 4;
    o.pool.transaction_pooler = true;
    auto d = DB::NewDB(Context::Background(), pooler_->ConnStringFor(dbname), o);
    EXPECT_OK(d);
    return d ? std::move(*d) : nullptr;
  }

  std::unique_ptr<TransactionPooler> pooler_;
};

// Two copies start together on an empty database: both finish, and every
// script ran once. A lock of the session would stay on the server
// connection that took it, and the other copy's lock would wait forever.
TEST_F(PoolerTest, TwoCopiesMigrateAnEmptyDatabaseTogether) {
  auto conn = database().CreateEmptyDatabase("pooled");
  ASSERT_OK(conn);
  const std::string name = database().Name() + "_pooled";
  auto a = copy(name), b = copy(name);
  ASSERT_TRUE(a && b);
  Status sa, sb;
  std::thread ta([&] { sa = a->RunMigrations(ctx()); });
  std::thread tb([&] { sb = b->RunMigrations(ctx()); });
  ta.join();
  tb.join();
  ASSERT_OK(sa);
  ASSERT_OK(sb);
  auto n = a->GetPool().Exec(ctx(), "SELECT count(*) FROM schema_migrations");
  ASSERT_OK(n);
  EXPECT_EQ(n->Int(0, 0).value_or(-1), static_cast<std::int64_t>(EmbeddedMigrations().size()));
  // A third start finds nothing to do and takes the lock at once.
  ASSERT_OK(b->RunMigrations(ctx()));
}

// Pushes, reads and the clean-up of two copies, each statement run many
// times so that a statement prepared by name would be: on the server
// connection of another copy it is missing, or is another text with the
// same name.
TEST_F(PoolerTest, TwoCopiesPushReadAndCleanThroughThePooler) {
  auto a = copy(database().Name()), b = copy(database().Name());
  ASSERT_TRUE(a && b);
  const UserID user = NewUser("pooled@example.com");
  constexpr int kPushes = 40;
  std::atomic<int> failed{0};
  std::string first_error;
  std::mutex mu;
  auto push = [&](DB& d, std::string_view device) {
    for (int i = 0; i < kPushes; ++i) {
      auto st = d.StoreMetricsSnapshot(ctx(), user, device, R"({"totalCost":1})");
      if (!st) {
        std::lock_guard lock(mu);
        if (failed++ == 0) first_error = st.error().Message();
      }
      auto got = d.GetLatestSnapshotForUser(ctx(), user);
      if (!got) {
        std::lock_guard lock(mu);
        if (failed++ == 0) first_error = got.error().Message();
      }
    }
  };
  std::thread ta([&] { push(*a, "dev-a"); });
  std::thread tb([&] { push(*b, "dev-b"); });
  ta.join();
  tb.join();
  EXPECT_EQ(failed.load(), 0) << first_error;
  auto n = db().GetPool().Exec(ctx(), "SELECT count(*) FROM metrics_snapshots WHERE user_id = $1",
                               pg::Params().Id(user));
  ASSERT_OK(n);
  EXPECT_EQ(n->Int(0, 0).value_or(-1), 2 * kPushes);

  // The clean-up's lock ends with its run: each copy in turn takes it.
  Sql("DELETE FROM scheduled_runs");
  const Duration day = Duration(24 * kHour.Nanoseconds());
  for (DB* d : {a.get(), b.get()}) {
    Sql("UPDATE scheduled_runs SET last_run_at = now() - interval '25 hours'");
    auto ran = d->CleanupOldSnapshotsIfDue(ctx(), 90, day);
    ASSERT_OK(ran);
    EXPECT_TRUE(ran->has_value());
  }
}

}  // namespace
}  // namespace pellomar::db
