// The delivery claims, the check's turn and gate that copies of the service
// share through the store.
#include <atomic>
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
    auto r = db().ClaimAlert(ctx(), team_, rule_, type, pct, month);
    EXPECT_OK(r);
    return r && *r;
  }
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
      auto r = db().ClaimAlert(ctx(), team_, rule_, "budget_threshold", 100, month_);
      if (!r) ++failed;
      if (r && *r) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(failed.load(), 0);
}

// One turn per team at a time; it goes with its holder.
TEST_F(AlertChecksTest, OneCheckTurnPerTeam) {
  const TeamID other = NewTeam(owner_, "other");
  {
    auto first = db().TryTakeCheckTurn(ctx(), team_);
    ASSERT_OK(first);
    ASSERT_TRUE(first->has_value());
    auto second = db().TryTakeCheckTurn(ctx(), team_);
    ASSERT_OK(second);
    EXPECT_FALSE(second->has_value()) << "two turns at once";
    auto theirs = db().TryTakeCheckTurn(ctx(), other);
    ASSERT_OK(theirs);
    EXPECT_TRUE(theirs->has_value()) << "another team's turn is free";
  }
  auto again = db().TryTakeCheckTurn(ctx(), team_);
  ASSERT_OK(again);
  EXPECT_TRUE(again->has_value()) << "the turn stayed after its holder went";
}

TEST_F(AlertChecksTest, TheGateOpensOncePerGap) {
  constexpr std::chrono::microseconds kHour = std::chrono::hours(1);
  auto none = db().ReadCheckGate(ctx(), team_, kHour);
  ASSERT_OK(none);
  EXPECT_FALSE(none->checked_at.has_value()) << "no check yet";

  auto first = db().OpenCheckGate(ctx(), team_, kHour);
  ASSERT_OK(first);
  EXPECT_TRUE(first->opened) << "the first check needs no gap";
  ASSERT_TRUE(first->checked_at.has_value());

  auto shut = db().OpenCheckGate(ctx(), team_, kHour);
  ASSERT_OK(shut);
  EXPECT_FALSE(shut->opened);
  EXPECT_EQ(shut->checked_at, first->checked_at);
  EXPECT_GT(shut->wait, kHour - std::chrono::minutes(10));
  EXPECT_LE(shut->wait, kHour);
  auto read = db().ReadCheckGate(ctx(), team_, kHour);
  ASSERT_OK(read);
  EXPECT_FALSE(read->opened);
  EXPECT_EQ(read->checked_at, first->checked_at);

  // The gap past, it opens once more.
  Sql("UPDATE team_alert_checks SET checked_at = checked_at - interval '1 hour' WHERE team_id = $1",
      pg::Params().Id(team_));
  auto next = db().OpenCheckGate(ctx(), team_, kHour);
  ASSERT_OK(next);
  EXPECT_TRUE(next->opened);
  EXPECT_GE(*next->checked_at, *first->checked_at);
  EXPECT_FALSE(db().OpenCheckGate(ctx(), team_, kHour)->opened);

  // A start ahead of the store's clock (its clock went back) holds nothing.
  Sql("UPDATE team_alert_checks SET checked_at = now() + interval '1 day' WHERE team_id = $1", pg::Params().Id(team_));
  EXPECT_TRUE(db().OpenCheckGate(ctx(), team_, kHour)->opened);
}

}  // namespace
}  // namespace pellomar::db
