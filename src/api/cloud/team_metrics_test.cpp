// The metrics push and its budget checks (team_metrics.cpp), through the
// real route table on the real PostgreSQL store.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/cloud/testing/team.h"
#include "common/scope_guard.h"
#include "common/testing/loopback.h"

namespace pellomar::api::cloud {
namespace {

using nlohmann::json;
using testing::BudgetTest;
using testing::TeamTest;

// A JSON text grown to `size` bytes with trailing blanks.
std::string padded(std::string json, std::size_t size) {
  // Blanks after a JSON value are still valid JSON, so the length alone decides whether a padded
  // body is taken. A size below the text's own length would cut the text instead.
  json.resize(size, ' ');
  return json;
}

TEST_F(TeamTest, PushPayloads) {
  auto ann = signUp("push6@t.example");
  const std::string key = syncKey(ann);
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // The 400 rows fail before anything reaches the store. The 65-character device is well-formed
  // JSON of the right types, so it passes decoding and is refused only when it is stored, which is
  // why it answers 500. The two padded rows differ by one byte and pin the body limit as
  // inclusive.
  const std::vector<Case> cases = {
      {"not JSON", "{", 400, "invalid metrics payload"},
      {"text for totalSessions", R"({"totalSessions":"3"})", 400, "invalid metrics payload"},
      {"fraction for an integer", R"({"totalInput":1.5})", 400, "invalid metrics payload"},
      {"bad timestamp", R"({"timestamp":"2026-13-01"})", 400, "invalid metrics payload"},
      {"negative count", R"({"totalSessions":-1})", 400, "invalid metrics payload"},
      {"negative tokens", R"({"totalCache":-9223372036854775808})", 400, "invalid metrics payload"},
      {"negative cost", R"({"estimatedCostUsd":-0.01})", 400, "invalid metrics payload"},
      {"negative projection", R"({"projectedMonthlyUsd":-5})", 400, "invalid metrics payload"},
      {"negative entry cost", R"({"modelUsage":[{"model":"m","cost":-1}]})", 400, "invalid metrics payload"},
      {"negative entry count", R"({"toolUsage":[{"tool":"Read","count":-3}]})", 400, "invalid metrics payload"},
      {"cost past a double", R"({"estimatedCostUsd":1e400})", 400, "invalid metrics payload"},
      {"65-character device", json{{"deviceId", std::string(65, 'd')}}.dump(), 500, "failed to store metrics"},
      {"extra key, no timestamp", R"({"deviceId":"d1","estimatedCostUsd":2.5,"secret":"x"})", 201, ""},
      {"null lists", R"({"deviceId":"d2","projectCosts":null,"toolUsage":null})", 201, ""},
      {"at the body limit", padded(R"({"deviceId":"d3"})", kMaxSnapshotBytes), 201, ""},
      {"over the body limit", padded(R"({"deviceId":"d4"})", kMaxSnapshotBytes + 1), 400, "invalid metrics payload"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/team/metrics", c.body, key);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.Error(), c.error) << c.name;
    // Only an accepted push has this exact body, newline included; the refused ones are compared
    // by their error text above.
    if (c.status == 201) {
      EXPECT_EQ(a.body, "{\"status\":\"synced\"}\n");
    }
  }
  // Reads back what was really written for d1: the handler stores its own encoding of the decoded
  // record, not the body it got. The unknown key is therefore gone, the absent timestamp has
  // become the zero time of year 1, and the cost also stands in a column of its own.
  auto stored = db().GetPool().Exec(
      ctx(), "SELECT snapshot::text, estimated_cost_usd FROM metrics_snapshots WHERE device_id = 'd1'", {});
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->Count(), 1);
  auto doc = json::parse(stored->Text(0, 0));
  EXPECT_FALSE(doc.contains("secret"));
  EXPECT_EQ(doc["timestamp"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(doc["projectCosts"].is_null());
  EXPECT_EQ(*stored->Double(0, 1), 2.5);
  // The refused body must leave no row behind, not merely answer 400.
  auto over = db().GetPool().Exec(ctx(), "SELECT 1 FROM metrics_snapshots WHERE device_id = 'd4'", {});
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->Count(), 0);
}

TEST_F(TeamTest, PushQuotaPerAccount) {
  auto settings = testing::UnlimitedSettings("https://team.example");
  // Everything else stays unlimited, so a 429 in this test can come only from the push quota.
  settings->push = CloudSettings().push;
  // The quota's buckets on a database clock that moves with the test's.
  auto buckets = FixedNowDB(clock_->Now());
  ASSERT_TRUE(buckets);
  // Both clocks must move together: the buckets reckon on the database's clock, and without the
  // update they would see no time pass however far the test's clock went.
  const auto advance = [&](Duration d) {
    clock_->Advance(d);
    Sql("UPDATE pellomar_clock.fixed SET t = $1", db::pg::Params().Time(clock_->Now()));
  };
  serveWith(settings, kCheckGap, buckets.get());
  auto ann = signUp("quota@t.example");
  const std::string key = syncKey(ann);
  const std::string second = syncKey(ann);
  const std::string bobs = syncKey(signUp("quota-bob@t.example"));
  const auto push = [&](const std::string& k) { return call("POST", "/api/team/metrics", R"({"deviceId":"q"})", k); };
  const auto stored = [&] {
    auto n = db().GetPool().Exec(ctx(), "SELECT count(*) FROM metrics_snapshots WHERE user_id = $1",
                                 db::pg::Params().Id(*db::UserID::Parse(ann.id)));
    // A failed query gives -1, which equals none of the counts expected below.
    return n ? *n->Int(0, 0) : -1;
  };
  // The burst is five, so these empty the account's bucket and the sixth push is refused. No time
  // passes by itself on the fixed clock, so a slow run cannot refill the bucket between two
  // pushes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(push(key).status, 201) << "push " << i + 1 << " of the burst";
  auto refused = push(key);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"too many pushes, please try again later\"}\n");
  EXPECT_EQ(stored(), 5) << "a refused push is not stored";
  EXPECT_EQ(push(second).status, 429) << "the account's keys share one quota";
  EXPECT_EQ(push(bobs).status, 201) << "each account has its own";
  // At one push per 10 seconds, 9 seconds are not enough for another. The refusal must cost
  // nothing, or the tenth second would not complete a push. That one is spent through the second
  // key, so the first key is refused again at once and the stored count goes from 5 to 6.
  advance(std::chrono::seconds(9));
  EXPECT_EQ(push(key).status, 429);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(push(second).status, 201) << "one more every 10 seconds";
  EXPECT_EQ(push(key).status, 429);
  EXPECT_EQ(stored(), 6);
}

TEST_F(BudgetTest, ThresholdsFireOncePerMonthInOrder) {
  budgetTeam("a");
  // A member's spend is the rise from the first to the last snapshot of the month: 50 - 10 = 40
  // for the owner and 35.5 - 0 = 35.5 for the mate, 75.50 together. Of a budget of 100 that is
  // 75.5 percent, cut to 75, so the 75 threshold is reached and 90 is not. The 999 from an hour
  // before the month began must not enter the sum.
  storeSnapshot(owner_, 10, month_.Add(std::chrono::hours(1)));
  storeSnapshot(owner_, 50, month_.Add(std::chrono::hours(30)));
  storeSnapshot(mate_, 0, month_.Add(std::chrono::hours(2)));
  storeSnapshot(mate_, 35.5, month_.Add(std::chrono::hours(40)));
  storeSnapshot(owner_, 999, month_.Add(std::chrono::hours(-1)));  // last month
  // One answer is queued for each delivery the next check is expected to make.
  webhook_->Push({200, {}, "ok"});
  check();
  const std::string at75 =
      "Budget Alert: Core has reached 75% of its $100 monthly budget ($75.50 spent). Threshold: 75%.";
  EXPECT_EQ(delivered(), std::vector<std::string>{at75});
  // The spend still passes 75, so the check builds the same alert again; its claim for this month
  // is already taken, and that alone stops the second delivery.
  check();
  EXPECT_EQ(delivered().size(), 1u) << "fired twice in one month";

  // 95 percent: 90 fires, 75 not again.
  storeSnapshot(mate_, 55, month_.Add(std::chrono::hours(50)));
  webhook_->Push({200, {}, "ok"});
  check();
  ASSERT_EQ(delivered().size(), 2u);
  EXPECT_EQ(delivered()[1],
            "Budget Alert: Core has reached 95% of its $100 monthly budget ($95.00 spent). Threshold: 90%.");
}

TEST_F(BudgetTest, FirstCheckAtNinetyFiveSendsBothAndFailuresRetry) {
  budgetTeam("b");
  storeSnapshot(owner_, 0, month_.Add(std::chrono::hours(1)));
  storeSnapshot(owner_, 95, month_.Add(std::chrono::hours(3)));
  // Deliveries follow the order of the thresholds, so the first queued answer meets 75 and the
  // second 90. A webhook that answers with an error has not timed out, so the same rule's next
  // threshold is still tried in this batch.
  webhook_->Push({500, {}, "down"});  // the 75 delivery fails
  webhook_->Push({200, {}, "ok"});    // 90 goes out
  check();
  // Tries are counted here, the failed one included: two now, and a third once 75 is sent again.
  ASSERT_EQ(delivered().size(), 2u);
  webhook_->Push({200, {}, "ok"});
  // The failure gave the claim of 75 back, so this check can take it; the claim of 90 was kept and
  // its alert is passed over.
  check();  // only the failed one again
  ASSERT_EQ(delivered().size(), 3u);
  EXPECT_NE(delivered()[2].find("Threshold: 75%."), std::string::npos);
  check();
  EXPECT_EQ(delivered().size(), 3u);
}

TEST_F(BudgetTest, NothingBelowTheFirstThresholdOrWithOneSnapshot) {
  budgetTeam("c");
  storeSnapshot(owner_, 0, month_.Add(std::chrono::hours(1)));
  // The percentage is cut, not rounded: 74.99 gives 74, which is below 75. Rounding would make it
  // 75 and fire. The mate's single snapshot is both first and last, so it adds 80 - 80 = 0;
  // counted in full, it would bring the spend to 154.99.
  storeSnapshot(owner_, 74.99, month_.Add(std::chrono::hours(3)));
  storeSnapshot(mate_, 80, month_.Add(std::chrono::hours(3)));  // one snapshot adds nothing
  check();
  EXPECT_TRUE(delivered().empty());
}

// Test hooks that hold the checks of the teams in `held` until release and
// count what each team saw.
struct CheckGate {
  // Guards the fields below once checks run. The tests fill held and hold_all before their first
  // push, when no hook can be running yet.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> held;
  bool hold_all = false;
  // Stays set after Release, so checks that begin later pass without a stop.
  bool released = false;
  // Per team id: entered counts the checks that opened their gate and began, deferred the asks
  // that found the team's check already running or waiting in this handler.
  std::map<std::string, int> entered, deferred;

  TeamHandler::CheckHooks Hooks() {
    // The hooks are given by position, first the one run before a check, then the one for a
    // deferred ask. The wait hook is left empty, so the handler really waits out its gaps. Both
    // keep this, so the gate must outlive the checks that call them.
    return {[this](const db::TeamID& t) {
              std::unique_lock lock(mu);
              ++entered[t.String()];
              // Told before the check is held, so that a test can see it enter while it stands
              // still. The wait gives mu up, which lets other teams' hooks in meanwhile.
              cv.notify_all();
              if (hold_all || held.contains(t.String())) cv.wait(lock, [&] { return released; });
            },
            [this](const db::TeamID& t) {
              std::lock_guard lock(mu);
              ++deferred[t.String()];
              cv.notify_all();
            }};
  }
  // Waits (a minute at most) until the counts say so.
  bool Until(const std::function<bool()>& done) {
    // The condition is run with mu held, so the tests' lambdas read the counts without a lock of
    // their own and must not take mu.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), done);
  }
  void Release() {
    {
      // Set under mu, so that a hook between its look at released and its sleep cannot miss the
      // wake-up.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// Five checks at once; a sixth asked meanwhile waits its turn and runs
// when a worker is free, none dropped.
TEST_F(BudgetTest, AtMostFiveChecksAtOnceTheNextWaitsItsTurn) {
  CheckGate gate;
  gate.hold_all = true;
  team_->SetCheckHooks(gate.Hooks());
  std::vector<std::string> keys;
  // Each account owns a team of its own, so no two of the six checks fold into one. The teams need
  // no budget: the hook that holds a check runs before the budget is read.
  for (int i = 0; i < 6; ++i) {
    const Account a = signUp("bound" + std::to_string(i) + "@t.example");
    makeTeam(a);
    keys.push_back(syncKey(a));
  }
  for (int i = 0; i < 5; ++i) ASSERT_EQ(call("POST", "/api/team/metrics", "{}", keys[i]).status, 201);
  // All five workers now stand in the hook, so the sixth check can only wait in line. Without this
  // wait a worker might still be free for it.
  ASSERT_TRUE(gate.Until([&] { return gate.entered.size() == 5; }));
  EXPECT_EQ(call("POST", "/api/team/metrics", "{}", keys[5]).status, 201) << "the push waits for no check";
  // The count rises when a worker takes up an ask, not when the ask is queued, so the sixth is not
  // in it yet.
  EXPECT_EQ(team_->ChecksRun(), 5) << "a sixth check ran beside five";
  gate.Release();
  ASSERT_TRUE(gate.Until([&] { return gate.entered.size() == 6; })) << "the waiting check never ran";
  ASSERT_TRUE(team_->WaitIdle());
  // An ask counts as skipped only when the line refuses it; one that waits for a worker does not.
  EXPECT_EQ(team_->ChecksSkipped(), 0);
  EXPECT_EQ(team_->ChecksRun(), 6);
}

// A team whose check hangs on its webhook holds one worker: its later pushes
// leave one more check behind it and end, and another team's check runs.
TEST_F(BudgetTest, ASlowTeamHoldsOneWorkerAndItsPushesFoldIntoOneMoreCheck) {
  const std::string slow = budgetTeam("d");
  // Copied now, because the next budgetTeam puts another account in owner_.
  const Account slow_owner = owner_;
  storeSnapshot(owner_, 0, month_.Add(std::chrono::hours(1)));
  storeSnapshot(owner_, 80, month_.Add(std::chrono::hours(3)));
  const std::string quick = budgetTeam("e");
  storeSnapshot(owner_, 0, month_.Add(std::chrono::hours(1)));
  storeSnapshot(owner_, 76, month_.Add(std::chrono::hours(3)));
  CheckGate gate;
  gate.held = {slow};
  team_->SetCheckHooks(gate.Hooks());
  webhook_->Push({200, {}, "ok"});
  webhook_->Push({200, {}, "ok"});

  const std::string slow_key = syncKey(slow_owner);
  ASSERT_EQ(call("POST", "/api/team/metrics", "{}", slow_key).status, 201);
  ASSERT_TRUE(gate.Until([&] { return gate.entered[slow] == 1; }));
  // The first check is held, so each of these asks finds the team's turn taken, marks it as asked
  // once more and ends. Four marks are still one mark, hence one more check after Release.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(call("POST", "/api/team/metrics", "{}", slow_key).status, 201);
  ASSERT_TRUE(gate.Until([&] { return gate.deferred[slow] == 4; })) << "a push waited for the team's check";
  // Four of the five workers must be idle: the held check keeps one, and the deferred asks have
  // given theirs back.
  team_->WaitIdleCheckWorkers(4);
  ASSERT_EQ(call("POST", "/api/team/metrics", "{}", syncKey(owner_)).status, 201);
  ASSERT_TRUE(gate.Until([&] { return gate.entered[quick] == 1; })) << "the other team's check did not run";
  // This can only be the quick team's alert: the slow team's check is held before it reads any
  // costs, so it has sent nothing.
  ASSERT_TRUE(webhook_->WaitForRequests(1, std::chrono::seconds(60)));
  EXPECT_EQ(webhook_->Requests().size(), 1u);
  EXPECT_EQ(team_->ChecksSkipped(), 0);

  gate.Release();
  stopServing();
  // Taking the handler down lets the folded check finish first. A handler that is closing asks for
  // the turn with a gap of zero, so that check need not wait out the usual time, and the counts
  // below are final.
  team_.reset();
  EXPECT_EQ(gate.entered[slow], 2) << "four waiting pushes make one more check";
  EXPECT_EQ(gate.entered[quick], 1);
  EXPECT_EQ(delivered().size(), 2u) << "the second check of the slow team found its alert sent";
}

// The one more check that pushes during a team's check ask for starts no
// sooner than the gap after the one before began. The gap is kept on the
// database's clock, so each start is read from the team's gate row there.
TEST_F(BudgetTest, AFoldedCheckWaitsOutTheGap) {
  constexpr auto kGap = std::chrono::milliseconds(300);
  // The gap is set much shorter than the deadline of an ask, so the second check can wait it out
  // and still run.
  serveWith(testing::UnlimitedSettings("https://team.example"), kGap);
  const std::string team = budgetTeam("gap");
  CheckGate gate;
  gate.held = {team};
  std::mutex mu;
  std::vector<std::chrono::microseconds> starts;
  auto hooks = gate.Hooks();
  // This hook runs after the gate has opened and before the turn is given back, so checked_at is
  // the start of the very check that calls it. It is read before the gate's own hook, which may
  // block until Release. The time is fetched as whole microseconds in text, so no floating-point
  // rounding touches the difference.
  team_->SetCheckHooks({[&, before = hooks.before](const db::TeamID& t) {
                          auto at =
                              db().GetPool().Exec(ctx(),
                                                  "SELECT (extract(epoch FROM checked_at) * 1000000)::bigint::text "
                                                  "FROM team_alert_checks WHERE team_id = $1",
                                                  db::pg::Params().Id(t));
                          {
                            // Held only for the append: the hook called next can stand still for
                            // as long as the test likes.
                            std::lock_guard lock(mu);
                            if (at && at->Count() == 1) {
                              starts.emplace_back(std::stoll(std::string(at->Text(0, 0))));
                            }
                          }
                          before(t);
                        },
                        hooks.deferred});
  const std::string key = syncKey(owner_);
  ASSERT_EQ(call("POST", "/api/team/metrics", "{}", key).status, 201);
  ASSERT_TRUE(gate.Until([&] { return gate.entered[team] == 1; }));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(call("POST", "/api/team/metrics", "{}", key).status, 201);
  // All three asks must be folded before the release. One that came after the first check had
  // ended would start a check of its own, and the count of two would say nothing about folding.
  ASSERT_TRUE(gate.Until([&] { return gate.deferred[team] == 3; }));
  gate.Release();
  ASSERT_TRUE(gate.Until([&] { return gate.entered[team] == 2; }));
  // With all five workers idle no check is left that could add a third start.
  team_->WaitIdleCheckWorkers(5);
  std::lock_guard lock(mu);
  ASSERT_EQ(starts.size(), 2u) << "three pushes during a check make one more";
  // Both starts come from the database's clock, so the difference can be held to the full 300
  // milliseconds with no allowance for the test's own clock.
  EXPECT_GE(starts[1] - starts[0], kGap);
}

// A claim whose copy was stopped mid-delivery (kill -9: a claim and no log
// entry) is taken again by a later check once older than any delivery can
// take; a fresh one, another copy's delivery under way, is left to it.
TEST_F(BudgetTest, AnHourOldClaimWithNoLogEntryIsTakenAgain) {
  const std::string team = budgetTeam("claim", {75, 90});
  // The spend of 95 passes both thresholds, so only the state of the two claims decides what is
  // sent.
  storeSnapshot(owner_, 0, month_.Add(std::chrono::hours(1)));
  storeSnapshot(owner_, 95, month_.Add(std::chrono::hours(3)));
  const auto claim = [&](int pct, std::string_view age) {
    // Writes the row a copy leaves when it has claimed an alert and not yet logged it. The month
    // start must be the one the check itself uses, or the check would find no claim and send both.
    // The age is taken off the database's now().
    Sql("INSERT INTO team_alert_claims (team_id, alert_id, alert_type, threshold_pct, month_start, claimed_at) "
        "SELECT team_id, id, 'budget_threshold', $2, $3, now() - $4::interval FROM team_alerts WHERE team_id = $1",
        db::pg::Params().Id(*db::TeamID::Parse(team)).Int(pct).Time(month_).Text(age));
  };
  // A claim is abandoned after one minute. The one of an hour is past that and is taken over; the
  // one of a second is not, so 90 stays with its supposed holder.
  claim(75, "1 hour");
  claim(90, "1 second");
  webhook_->Push({200, {}, "ok"});
  check();
  ASSERT_EQ(delivered().size(), 1u) << "the abandoned claim was not taken again";
  EXPECT_NE(delivered()[0].find("Threshold: 75%."), std::string::npos) << delivered()[0];
  // The log entry shows that the takeover ran to its end: a delivery alone would leave the claim
  // looking abandoned again later.
  auto logged = db().GetPool().Exec(ctx(), "SELECT threshold_pct FROM team_alert_log WHERE team_id = $1",
                                    db::pg::Params().Id(*db::TeamID::Parse(team)));
  ASSERT_OK(logged);
  ASSERT_EQ(logged->Count(), 1);
  EXPECT_EQ(*logged->Int(0, 0), 75);
  check();
  EXPECT_EQ(delivered().size(), 1u) << "delivered twice";
}

// Teams whose webhooks accept and never answer hold a delivery worker each,
// for the delivery's time-out, and no check worker: another team's alert
// goes out at once.
TEST_F(BudgetTest, SixHangingWebhooksLeaveASeventhTeamsAlertFree) {
  int port = 0;
  // Nothing ever reads from or writes to the connections made to this socket, so a delivery to it
  // can end only by its own time-out.
  const int silent = pellomar::testing::ListenOnLoopback(16, &port);
  ASSERT_GE(silent, 0);
  const ScopeGuard close_silent([&] { ::close(silent); });
  const std::string hanging = "https://127.0.0.1:" + std::to_string(port) + "/hook";
  const auto team = [&](const std::string& tag, const std::string& url) {
    const Account a = signUp("hang-" + tag + "@t.example");
    const auto id = *db::TeamID::Parse(makeTeam(a));
    // At a spend of 100 all four thresholds are due. When the first delivery of a rule times out,
    // the rest of that rule's thresholds are left for a later check, so a hanging team costs one
    // time-out of 5 seconds, not four of them, 20 seconds.
    EXPECT_OK(db().UpsertTeamBudget(ctx(), id, 100.0, std::nullopt, std::vector<int>{25, 50, 75, 100}));
    EXPECT_OK(db().CreateTeamAlert(ctx(), id, "budget_threshold", "webhook", {{"url", url}}, true));
    storeSnapshot(a, 0, month_.Add(std::chrono::hours(1)));
    storeSnapshot(a, 100, month_.Add(std::chrono::hours(3)));
    return syncKey(a);
  };
  std::vector<std::string> slow;
  for (int i = 0; i < 6; ++i) slow.push_back(team(std::to_string(i), hanging));
  const std::string quick = team("quick", webhook_->BaseURL() + "/hook");
  const std::string over = json{{"estimatedCostUsd", 100}}.dump();
  for (const auto& key : slow) ASSERT_EQ(call("POST", "/api/team/metrics", over, key).status, 201);
  // Every hanging team's first delivery has its connection.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The poll gives up after 100 milliseconds, so that the bound of 20 seconds is looked at even
  // when no connection comes. The accepted ones stay open: closing one would end its delivery with
  // an error instead of leaving it to hang.
  for (int accepted = 0; accepted < 6 && std::chrono::steady_clock::now() < until;) {
    pollfd p{silent, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      const int c = ::accept(silent, nullptr, nullptr);
      if (c >= 0) ++accepted;  // held open: left to the process's end
    }
  }
  // All five check workers are idle although six deliveries hang: a check hands its batch over and
  // ends, and no longer waits for the webhook.
  EXPECT_TRUE(team_->WaitIdleCheckWorkers(5)) << "a hanging delivery holds a check worker";
  webhook_->Push({200, {}, "ok"});
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(call("POST", "/api/team/metrics", over, quick).status, 201);
  EXPECT_TRUE(webhook_->WaitForRequests(1, std::chrono::seconds(8))) << "the seventh team's alert was not tried";
  const auto tried = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(tried, std::chrono::seconds(8));
  RecordProperty("seventh_tried_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(tried).count()));
  EXPECT_EQ(team_->ChecksSkipped(), 0);
  // The hanging ones end at their time-out, their claims given back.
  ASSERT_TRUE(team_->WaitIdle(std::chrono::seconds(30)));
  auto claims = db().GetPool().Exec(ctx(), "SELECT count(*) FROM team_alert_claims c JOIN team_alerts a ON "
                                           "a.id = c.alert_id WHERE a.config->>'url' = $1",
                                    db::pg::Params().Text(hanging));
  ASSERT_OK(claims);
  EXPECT_EQ(*claims->Int(0, 0), 0) << "a failed delivery kept its claim";
}

// The graceful stop: a delivery that ends within the stop's time is logged;
// one that does not is cut, and its claim given back, by the deadline.
TEST_F(BudgetTest, AGracefulStopEndsDeliveriesOrGivesTheirClaimsBack) {
  const std::string team = budgetTeam("stop", {75, 90});
  const auto id = *db::TeamID::Parse(team);
  storeSnapshot(owner_, 0, month_.Add(std::chrono::hours(1)));
  storeSnapshot(owner_, 95, month_.Add(std::chrono::hours(3)));
  // Table names cannot be bound as parameters, so the name is joined into the text; the calls
  // below pass literals. A failed query counts as -1.
  const auto count = [&](std::string_view table) {
    auto n = db().GetPool().Exec(ctx(), "SELECT count(*) FROM " + std::string(table) + " WHERE team_id = $1",
                                 db::pg::Params().Id(id));
    return n ? *n->Int(0, 0) : -1;
  };
  // 75 answers within the stop's time; 90 never.
  webhook_->Push({.status = 200, .delay = std::chrono::milliseconds(1500)});
  webhook_->Push({.never = true});
  const std::string key = syncKey(owner_);
  ASSERT_EQ(call("POST", "/api/team/metrics", json{{"estimatedCostUsd", 95}}.dump(), key).status, 201);
  // The stop must begin while the delivery of 75 is under way. Earlier, and there might be nothing
  // to cut or to finish.
  ASSERT_TRUE(webhook_->WaitForRequests(1, std::chrono::seconds(20)));
  const auto start = std::chrono::steady_clock::now();
  // The delivery of 75 ends after about 1.5 seconds, within the 3 allowed, and then 90 begins.
  // Left alone, 90 would run into its own time-out only at about 6.5 seconds, so the stop has to
  // cut it and answers false.
  const bool uncut = team_->Stop(start + std::chrono::seconds(3));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(uncut) << "the hanging delivery ended by itself";
  EXPECT_LT(took, std::chrono::milliseconds(3500)) << "the stop outlived its deadline";
  EXPECT_EQ(webhook_->Requests().size(), 2u);
  EXPECT_EQ(count("team_alert_log"), 1) << "the delivery that ended in time was not logged";
  // The one claim left is that of 75, which was sent and keeps its claim for the month. That of 90
  // was given back when its delivery was cut.
  EXPECT_EQ(count("team_alert_claims"), 1) << "the cut delivery kept its claim, or the sent one lost its";
  // A later copy sends what the stop cut, and only that.
  serveWith(testing::UnlimitedSettings("https://team.example"));
  webhook_->Push({200, {}, "ok"});
  // Three tries in all: 75, the cut 90, and now 90 again. The claim of 75 holds across handlers,
  // because it lies in the database.
  check();
  ASSERT_EQ(delivered().size(), 3u);
  EXPECT_NE(delivered()[2].find("Threshold: 90%."), std::string::npos) << delivered()[2];
  EXPECT_EQ(count("team_alert_log"), 2);
}

// The service over a pool of its own, dropped after the handler.
class SmallPoolTest : public BudgetTest {
 protected:
  void TearDown() override {
    // The order matters: the handler works through a plain pointer to small_, so the pool may go
    // only after the server has stopped and the handler, with its checks and deliveries, is gone.
    stopServing();
    team_.reset();
    small_.reset();
    BudgetTest::TearDown();
  }
  std::unique_ptr<db::DB> small_;
};

// A pool of two under forty teams' pushes and checks: no check holds one
// connection while it asks the pool for another, so the checks never lock
// the pushes out.
TEST_F(SmallPoolTest, APoolOfTwoServesFortyTeamsPushesAndChecks) {
  constexpr int kTeams = 40;
  constexpr int kPushes = 18;
  std::vector<std::string> keys;
  for (int i = 0; i < kTeams; ++i) {
    const Account a = signUp("pool" + std::to_string(i) + "@t.example");
    const auto id = *db::TeamID::Parse(makeTeam(a));
    ASSERT_OK(db().UpsertTeamBudget(ctx(), id, 100.0, std::nullopt, std::vector<int>{50}));
    ASSERT_OK(
        db().CreateTeamAlert(ctx(), id, "budget_threshold", "webhook", {{"url", webhook_->BaseURL() + "/hook"}}, true));
    // A spend of 60 passes the single threshold of 50, so each team has exactly one alert to send
    // however many checks run.
    storeSnapshot(a, 0, month_.Add(std::chrono::hours(1)));
    storeSnapshot(a, 60, month_.Add(std::chrono::hours(3)));
    keys.push_back(syncKey(a));
  }
  for (int i = 0; i < kTeams; ++i) webhook_->Push({200, {}, "ok"});
  db::PoolSettings pool;
  // With two connections, two checks that each held one while asking for a second would block each
  // other and every push after them. The set-up above and the reads of the fixture use another
  // pool, so they do not help the handler along.
  pool.max_conns = 2;
  pool.min_conns = 1;
  auto small = db::DB::NewDB(ctx(), database().ConnString(), {.pool = pool});
  ASSERT_OK(small);
  small_ = std::move(*small);
  serveWith(testing::UnlimitedSettings("https://team.example"), kCheckGap, nullptr, small_.get());

  // Guards statuses and slowest while the pushers run; after the joins they are read without it.
  std::mutex mu;
  std::map<int, int> statuses;
  std::chrono::steady_clock::duration slowest{0};
  std::vector<std::thread> pushers;
  const auto began = std::chrono::steady_clock::now();
  for (int t = 0; t < kTeams; ++t) {
    // The team's number is copied because the loop goes on changing it; the rest is taken by
    // reference and lives past the joins.
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kPushes; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int status = call("POST", "/api/team/metrics", json{{"estimatedCostUsd", 60}}.dump(), keys[t]).status;
        const auto took = std::chrono::steady_clock::now() - start;
        std::lock_guard lock(mu);
        ++statuses[status];
        slowest = std::max(slowest, took);
        // A copy locked up answers no more: one failure per team is enough.
        if (status != 201 || took >= std::chrono::seconds(5)) break;
      }
    });
  }
  for (auto& p : pushers) p.join();
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  RecordProperty("pushes_ms", ms(std::chrono::steady_clock::now() - began));
  RecordProperty("slowest_push_ms", ms(slowest));
  // The whole map is compared, so a single other status fails the test, and so does a pusher that
  // stopped early: 40 teams of 18 pushes must give 720 answers of 201.
  EXPECT_EQ(statuses, (std::map<int, int>{{201, kTeams * kPushes}}));
  EXPECT_LT(slowest, std::chrono::seconds(5));
  // Every team's check ran and its one alert went out.
  ASSERT_TRUE(team_->WaitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(team_->ChecksSkipped(), 0);
  EXPECT_EQ(webhook_->Requests().size(), static_cast<std::size_t>(kTeams));
}

}  // namespace
}  // namespace pellomar::api::cloud

namespace pellomar::api::cloud {
namespace {

// An ask's course over its looks at the gate, without a store: each row is
// the looks one ask makes in turn and the step each must give.
TEST(AskCourseTest, EachLookDecidesCheckServedLeaveOrWait) {
  using S = AskStep;
  struct Look {
    GateLook look;
    AskStep want;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  // An opened gate decides before anything else is looked at, so the other fields can stay at
  // their defaults.
  const GateLook open{.opened = true};
  // In the row of asks that came meanwhile, the first look notes 100. The second sees 200, a check
  // begun since, but asks newer than it may be waiting, so 200 becomes the mark and the course
  // waits. The third sees 200 again, which is not later, and the fourth sees 300 and is served.
  const Case cases[] = {
      {"the first look opens the gate", {{open, S::kCheck}}},
      {"shut, then open", {{{.checked_at = 100}, S::kWait}, {open, S::kCheck}}},
      {"a check began since the first look", {{{.checked_at = 100}, S::kWait}, {{.checked_at = 200}, S::kServed}}},
      {"the first check of all began since",
       {{{.checked_at = std::nullopt}, S::kWait}, {{.checked_at = 50}, S::kServed}}},
      {"the same start again is no new check",
       {{{.checked_at = 100}, S::kWait}, {{.checked_at = 100}, S::kWait}, {open, S::kCheck}}},
      {"asks that came meanwhile wait for the check after the one seen",
       {{{.checked_at = 100}, S::kWait},
        {{.asked = true, .checked_at = 200}, S::kWait},
        {{.checked_at = 200}, S::kWait},
        {{.checked_at = 300}, S::kServed}}},
      {"a going handler leaves a turn another holds", {{{.closing = true, .checked_at = 100}, S::kLeave}}},
      {"a going handler still checks when the turn is free", {{{.opened = true, .closing = true}, S::kCheck}}},
      {"the first look cannot be served by what it sees", {{{.asked = false, .checked_at = 900}, S::kWait}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new course for each row: it remembers whether it has looked and which start it saw, and
    // what one row left there would change the first step of the next.
    AskCourse course;
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      EXPECT_EQ(course.After(c.looks[i].look), c.looks[i].want) << "look " << i;
    }
  }
}

}  // namespace
}  // namespace pellomar::api::cloud
