// Several copies of the service over one database, each with a store handle
// of its own (its own pool and push batches): what they write together must
// neither deadlock nor repeat what one copy does for all.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/log_capture.h"
#include "common/testing/wait_until.h"
#include "common/testing/waitable_count.h"
#include "db/testing/test_db.h"
#include "db/tx.h"

namespace pellomar::db {
namespace {

using testing::StoreTest;

class SeveralCopiesTest : public StoreTest {
 protected:
  // Another copy's handle on the suite's database.
  static std::unique_ptr<DB> copy() {
    DBOptions o;
    o.clock = clock_;
    auto d = DB::NewDB(Context::Background(), database().ConnString(), o);
    EXPECT_OK(d);
    return d ? std::move(*d) : nullptr;
  }

  // Push statements of this database that wait for a row lock.
  static std::int64_t waitingPushes() {
    auto r =
        db().GetPool().Exec(ctx(),
                            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                            "AND wait_event_type = 'Lock' AND query LIKE 'WITH s AS (INSERT INTO metrics_snapshots%'");
    EXPECT_OK(r);
    return r ? r->Int(0, 0).value_or(-1) : -1;
  }
  // Until `n` push statements wait: the server decides when, so no time
  // is guessed, only a bound that a failure names.
  static void awaitWaitingPushes(std::int64_t n) {
    pellomar::testing::WaitUntil([&] { return waitingPushes() == n; }, pellomar::testing::kWaitBound,
                                 std::to_string(n) + " push statements waiting on a row lock");
  }

  // A transaction on a connection of its own that holds the day rows of
  // `users`' device "dev" until it ends.
  struct RowHold {
    Pool::Lease lease;
    void Hold(const std::vector<UserID>& users) {
      auto l = db().GetPool().Acquire(ctx());
      ASSERT_OK(l);
      lease = std::move(*l);
      ASSERT_OK(OnLease(ctx(), lease, "BEGIN"));
      for (const UserID& u : users) {
        auto r = OnLease(ctx(), lease,
                         "SELECT 1 FROM metrics_snapshot_days WHERE user_id = $1 AND device_id = 'dev' FOR UPDATE",
                         pg::Params().Id(u));
        ASSERT_OK(r);
        ASSERT_EQ(r->Count(), 1);
      }
    }
    void Release() {
      ASSERT_OK(OnLease(ctx(), lease, "COMMIT"));
      lease = Pool::Lease();
    }
  };
};

// Two copies write a batch of the same two devices, one in each order: each
// batch locks the rows in one order whatever the order its pushes came in,
// so neither waits on a row the other holds while it holds one the other
// waits on. Each copy's four lanes are first held by a push waiting on a
// held row, so that the two pushes after them wait together and go as one
// batch, and the copies' batches are let go in turn: the first takes the
// first device's row before the second asks for it.
TEST_F(SeveralCopiesTest, BatchesInOppositeOrdersDoNotDeadlock) {
  clock().Set(DbNow());
  auto a = copy(), b = copy();
  ASSERT_TRUE(a && b);
  const UserID u1 = NewUser("order-1@example.com"), u2 = NewUser("order-2@example.com");
  std::vector<UserID> lanes_a, lanes_b;
  for (int i = 0; i < 4; ++i) {
    lanes_a.push_back(NewUser("lane-a" + std::to_string(i) + "@example.com"));
    lanes_b.push_back(NewUser("lane-b" + std::to_string(i) + "@example.com"));
  }
  for (const auto& group : {std::vector<UserID>{u1, u2}, lanes_a, lanes_b}) {
    for (const UserID& u : group) ASSERT_OK(db().StoreMetricsSnapshot(ctx(), u, "dev", R"({"estimatedCostUsd": 1})"));
  }

  log::ScopedCapture logs(log::Level::kWarn);
  RowHold hold_a, hold_b, hold_first;
  hold_a.Hold(lanes_a);
  hold_b.Hold(lanes_b);
  hold_first.Hold({u1});
  std::vector<std::thread> lanes;
  const auto fill = [&](DB& d, const std::vector<UserID>& users, std::int64_t before) {
    for (std::size_t i = 0; i < users.size(); ++i) {
      lanes.emplace_back(
          [&d, u = users[i]] { EXPECT_OK(d.StoreMetricsSnapshot(ctx(), u, "dev", R"({"estimatedCostUsd": 1})")); });
      awaitWaitingPushes(before + static_cast<std::int64_t>(i) + 1);
    }
  };
  pellomar::testing::WaitableCount told;
  std::vector<Status> outcomes(4);
  const auto push = [&](DB& d, const UserID& u, int slot) {
    d.StoreMetricsSnapshotAsync(ctx(), u, "dev", R"({"estimatedCostUsd": 2})", [&, slot](Status st) {
      outcomes[slot] = std::move(st);
      told.Add();
    });
  };
  fill(*a, lanes_a, 0);
  push(*a, u1, 0);
  push(*a, u2, 1);
  fill(*b, lanes_b, 4);
  push(*b, u2, 2);
  push(*b, u1, 3);
  ASSERT_EQ(told.Get(), 0);  // all four wait for a lane

  // Once a copy's four held batches are through, its batch of both is the
  // one more that waits.
  const auto awaitBatch = [](DB& d, std::int64_t waiting) {
    while (d.SnapshotBatches().batches < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    awaitWaitingPushes(waiting);
  };
  hold_a.Release();
  awaitBatch(*a, 5);  // a's, at the held row, beside b's four
  hold_b.Release();
  awaitBatch(*b, 2);  // and b's
  hold_first.Release();
  told.WaitFor(4);
  for (auto& t : lanes) t.join();
  for (const Status& st : outcomes) EXPECT_OK(st);
  EXPECT_TRUE(logs.Handler().Find("batch failed; writing its items one at a time").empty())
      << logs.Handler().Find("batch failed; writing its items one at a time").front().Get("error");
  EXPECT_EQ(a->SnapshotBatches().failed + b->SnapshotBatches().failed, 0);
  auto rows = db().GetPool().Exec(ctx(),
                                  "SELECT string_agg(snapshots::text, ',' ORDER BY user_id) FROM "
                                  "metrics_snapshot_days WHERE user_id IN ($1, $2)",
                                  pg::Params().Id(u1).Id(u2));
  ASSERT_OK(rows);
  EXPECT_EQ(rows->Text(0, 0), "3,3");
}

// The clean-up as each copy looks for it: it runs when the last run by any
// copy is 24 hours old or more (or was never recorded), and a run records
// itself, so that the next look, by this copy or another, skips.
TEST_F(SeveralCopiesTest, TheCleanupRunsWhenTheLastRunByAnyCopyIsADayOld) {
  auto a = copy(), b = copy();
  ASSERT_TRUE(a && b);
  const UserID user = NewUser("clean-when-due@example.com");
  const auto old = [&] { StoreAt(user, "dev", "{}", DbNow().AddDate(0, 0, -91)); };
  const auto left = [&] {
    auto r =
        db().GetPool().Exec(ctx(), "SELECT count(*) FROM metrics_snapshots WHERE user_id = $1", pg::Params().Id(user));
    EXPECT_OK(r);
    return r ? r->Int(0, 0).value_or(-1) : -1;
  };
  const Duration day = Duration(24 * kHour.Nanoseconds());
  struct Case {
    const char* name;
    const char* before;  // SQL on scheduled_runs; empty: as the store is
    bool runs;
  };
  const Case cases[] = {
      {"a minute ago", "UPDATE scheduled_runs SET last_run_at = now() - interval '1 minute'", false},
      {"23 hours ago", "UPDATE scheduled_runs SET last_run_at = now() - interval '23 hours'", false},
      {"25 hours ago", "UPDATE scheduled_runs SET last_run_at = now() - interval '25 hours'", true},
      {"just now, by the run before", "", false},
      {"never recorded", "DELETE FROM scheduled_runs", true},
      {"in the future (a clock set back)", "UPDATE scheduled_runs SET last_run_at = now() + interval '1 hour'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    old();
    if (*c.before != '\0') Sql(c.before);
    auto ran = a->CleanupOldSnapshotsIfDue(ctx(), 90, day);
    ASSERT_OK(ran);
    EXPECT_EQ(ran->has_value(), c.runs);
    EXPECT_EQ(left(), c.runs ? 0 : 1);
    if (c.runs) {
      EXPECT_GE(**ran, 1);
      // The other copy's look right after finds the run recorded.
      old();
      auto other = b->CleanupOldSnapshotsIfDue(ctx(), 90, day);
      ASSERT_OK(other);
      EXPECT_FALSE(other->has_value());
      EXPECT_EQ(left(), 1);
    }
    Sql("DELETE FROM metrics_snapshots WHERE user_id = $1", pg::Params().Id(user));
    Sql("DELETE FROM metrics_snapshot_days WHERE user_id = $1", pg::Params().Id(user));
    Sql("DELETE FROM metrics_snapshot_devices WHERE user_id = $1", pg::Params().Id(user));
  }
}

// While one copy cleans, another that looks skips at once instead of
// cleaning too or waiting: the first holds the clean-up's lock. The first's
// delete is held on a row, so that the second looks while it runs.
TEST_F(SeveralCopiesTest, OneCopyCleansWhileTheOthersSkip) {
  auto a = copy(), b = copy();
  ASSERT_TRUE(a && b);
  const UserID user = NewUser("clean-once@example.com");
  StoreAt(user, "dev", "{}", DbNow().AddDate(0, 0, -91));
  Sql("UPDATE scheduled_runs SET last_run_at = now() - interval '25 hours'");
  const Duration day = Duration(24 * kHour.Nanoseconds());

  auto l = db().GetPool().Acquire(ctx());
  ASSERT_OK(l);
  Pool::Lease hold = std::move(*l);
  ASSERT_OK(OnLease(ctx(), hold, "BEGIN"));
  ASSERT_OK(
      OnLease(ctx(), hold, "SELECT 1 FROM metrics_snapshots WHERE user_id = $1 FOR UPDATE", pg::Params().Id(user)));
  Result<std::optional<std::int64_t>> first = std::optional<std::int64_t>();
  std::thread cleaning([&] { first = a->CleanupOldSnapshotsIfDue(ctx(), 90, day); });
  ASSERT_TRUE(pellomar::testing::WaitUntil(
      [&] {
        auto r = db().GetPool().Exec(ctx(),
                                     "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                     "AND wait_event_type = 'Lock' AND query LIKE 'WITH cut AS%'");
        return r && r->Int(0, 0).value_or(0) == 1;
      },
      pellomar::testing::kWaitBound, "the first copy's clean-up to wait on the held row"));
  auto second = b->CleanupOldSnapshotsIfDue(ctx(), 90, day);
  ASSERT_OK(OnLease(ctx(), hold, "COMMIT"));
  cleaning.join();
  ASSERT_OK(second);
  EXPECT_FALSE(second->has_value());
  ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, 1);
  // The lock went with the run: the next look can take it, and finds the
  // run recorded.
  auto third = b->CleanupOldSnapshotsIfDue(ctx(), 90, day);
  ASSERT_OK(third);
  EXPECT_FALSE(third->has_value());
  Sql("UPDATE scheduled_runs SET last_run_at = now() - interval '25 hours'");
  auto fourth = b->CleanupOldSnapshotsIfDue(ctx(), 90, day);
  ASSERT_OK(fourth);
  EXPECT_TRUE(fourth->has_value());
}

}  // namespace
}  // namespace pellomar::db
