// The delivery claims, the check's turn and gate that copies of the service
// share through the store.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "db/testing/test_db.h"

namespace pellomar::db {
namespace {

using testing::StoreTest;

class AlertChecksTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = NewUser("claims-" + std::to_string(counter_++) + "@example.com");
    team_ = NewTeam(owner_);
    auto rule = db().CreateTeamAlert(ctx(), team_, "budget_threshold", "webhook", {}, true);
    ASSERT_OK(rule);
    rule_ = rule->ID;
    // Any instant names a month here; the log counts from it.
    month_ = DbNow().Add(-std::chrono::hours(1));
    next_ = month_.Add(std::chrono::hours(24 * 31));
  }
  bool claim(int pct, const Instant& month, std::string_view type = "budget_threshold") const {
    auto r = db().ClaimAlert(ctx(), team_, rule_, type, pct, month, kAbandoned);
    EXPECT_OK(r);
    return r && *r;
  }
  static constexpr std::chrono::minutes kAbandoned{1};
  UserID owner_;
  TeamID team_;
  AlertID rule_;
  Instant month_, next_;
  static inline int counter_ = 0;
};

TEST_F(AlertChecksTest, AClaimIsTakenOnceUntilGivenBack) {
  EXPECT_TRUE(claim(25, month_));
  EXPECT_FALSE(claim(25, month_)) << "claimed twice";
  // Each threshold, month and type is a claim of its own.
  EXPECT_TRUE(claim(50, month_));
  EXPECT_TRUE(claim(25, next_));
  EXPECT_TRUE(claim(25, month_, "other"));

  ASSERT_OK(db().ReleaseAlertClaim(ctx(), team_, rule_, "budget_threshold", 25, month_));
  EXPECT_FALSE(claim(50, month_)) << "another claim went with it";
  EXPECT_TRUE(claim(25, month_)) << "a claim given back is taken again";
  EXPECT_FALSE(claim(25, month_));
}

// A delivery logged before claims were kept (an older copy's) holds its
// pair for its month.
TEST_F(AlertChecksTest, APairLoggedThisMonthIsNotClaimed) {
  ASSERT_OK(db().LogAlertFired(ctx(), team_, rule_, "budget_threshold", 75, "m"));
  EXPECT_FALSE(claim(75, month_));
  EXPECT_TRUE(claim(75, next_)) << "next month's is free";
  EXPECT_TRUE(claim(90, month_));
}

TEST_F(AlertChecksTest, OfManyAtOnceOneClaims) {
  constexpr int kThreads = 8;
  std::atomic<int> won{0}, failed{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto r = db().ClaimAlert(ctx(), team_, rule_, "budget_threshold", 100, month_, kAbandoned);
      if (!r) ++failed;
      if (r && *r) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(failed.load(), 0);
}

// A claim whose holder stopped mid-delivery (no log entry, older than the
// delivery can take) is taken again, by one caller of many; a delivered one
// never.
TEST_F(AlertChecksTest, AnAbandonedClaimIsTakenAgainOnce) {
  const auto age = [&](int pct, std::string_view interval) {
    Sql("UPDATE team_alert_claims SET claimed_at = now() - $2::interval WHERE team_id = $1 AND threshold_pct = $3",
        pg::Params().Id(team_).Text(interval).Int(pct));
  };
  ASSERT_TRUE(claim(25, month_));
  age(25, "50 seconds");
  EXPECT_FALSE(claim(25, month_)) << "a claim younger than the bound was taken";
  age(25, "1 hour");
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = db().ClaimAlert(ctx(), team_, rule_, "budget_threshold", 25, month_, kAbandoned);
      if (r && *r) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1) << "an abandoned claim is taken once";
  EXPECT_FALSE(claim(25, month_)) << "the claim taken again is fresh";

  ASSERT_TRUE(claim(50, month_));
  ASSERT_OK(db().LogAlertFired(ctx(), team_, rule_, "budget_threshold", 50, "m"));
  age(50, "1 hour");
  EXPECT_FALSE(claim(50, month_)) << "a delivered claim was taken again";
}

// One check of a team at a time and one start per gap, through one
// statement that keeps no connection: the turn is a lease in the gate row.
TEST_F(AlertChecksTest, OneCheckTurnPerTeamAndOneStartPerGap) {
  constexpr std::chrono::microseconds kHour = std::chrono::hours(1);
  constexpr std::chrono::microseconds kNone{0};
  constexpr std::chrono::microseconds kLease = std::chrono::seconds(15);
  const TeamID other = NewTeam(owner_, "other");
  const auto open = [&](const TeamID& t, std::chrono::microseconds gap) {
    auto g = db().TryOpenCheck(ctx(), t, gap, kLease);
    EXPECT_OK(g);
    return g ? *g : DB::CheckGate{};
  };
  auto first = open(team_, kHour);
  EXPECT_TRUE(first.opened) << "the first check needs no gap";
  ASSERT_TRUE(first.checked_at.has_value());
  ASSERT_TRUE(first.turn_until.has_value());

  auto held = open(team_, kNone);
  EXPECT_FALSE(held.opened) << "two turns at once";
  EXPECT_FALSE(held.turn_free);
  EXPECT_EQ(held.checked_at, first.checked_at);
  EXPECT_TRUE(open(other, kHour).opened) << "another team's turn is free";

  ASSERT_OK(db().EndCheckTurn(ctx(), team_, *first.turn_until));
  auto shut = open(team_, kHour);
  EXPECT_FALSE(shut.opened) << "a second start within the gap";
  EXPECT_TRUE(shut.turn_free);
  EXPECT_GT(shut.wait, kHour - std::chrono::minutes(10));
  EXPECT_LE(shut.wait, kHour);
  auto next = open(team_, kNone);
  ASSERT_TRUE(next.opened) << "the turn given back and the gap past";
  EXPECT_GE(*next.checked_at, *first.checked_at);

  // A turn not given back (its copy stopped) holds until its lease runs out.
  EXPECT_FALSE(open(team_, kNone).opened);
  Sql("UPDATE team_alert_checks SET turn_until = now() - interval '1 second' WHERE team_id = $1",
      pg::Params().Id(team_));
  auto after = open(team_, kNone);
  ASSERT_TRUE(after.opened) << "a lease run out still held the turn";
  // Its old holder's end leaves the new turn alone.
  ASSERT_OK(db().EndCheckTurn(ctx(), team_, *next.turn_until));
  EXPECT_FALSE(open(team_, kNone).opened);

  // A start or a lease ahead of the store's clock (its clock went back)
  // holds nothing.
  Sql("UPDATE team_alert_checks SET checked_at = now() + interval '1 day', turn_until = now() + interval '1 day' "
      "WHERE team_id = $1",
      pg::Params().Id(team_));
  EXPECT_TRUE(open(team_, kHour).opened);
}

}  // namespace
}  // namespace pellomar::db
