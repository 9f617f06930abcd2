// The team routes: teams, invites and team keys; the metrics push with its
// budget check. Invites are the only way into a team besides creating it, so
// that nobody's figures are shared without their consent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/cloud/middleware.h"
#include "common/mutex.h"
#include "common/parallel.h"
#include "common/time.h"
#include "db/db.h"
#include "notify/webhook.h"
#include "server/request.h"
#include "team/snapshot_memo.h"

namespace pellomar::api::cloud {

// The push's body limit: 8 times the snapshot that the real logs in
// testdata/realdata give (1,667 bytes) is far below it, so the floor of
// 256 KiB holds, with room for a heavy user's many projects and models.
inline constexpr std::size_t kMaxSnapshotBytes = 256 << 10;

// A team's budget checks start at most once a second, across every copy.
inline constexpr std::chrono::milliseconds kCheckGap{1000};

// The most thresholds a team budget holds: each one reached is a delivery
// per alert rule.
inline constexpr std::size_t kMaxAlertThresholds = 20;

// What a stop leaves the budget checks and their deliveries.
inline constexpr std::chrono::seconds kCheckStopBound{5};

struct TeamDeps {
  const db::DB* db = nullptr;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const CloudSettings> settings;
  std::shared_ptr<const notify::TeamAlertDispatcher> dispatcher;
  // Whether the dispatcher holds a mail sender.
  bool mail = false;
  // The test route's own posts (the production address guard by default).
  notify::SafeWebhookClient webhooks;
  // The store of the push quota's buckets, shared by every copy; none: `db`.
  const db::DB* buckets = nullptr;
  // The least time from the start of a team's budget check to the start of
  // the next, by any copy.
  std::chrono::milliseconds check_gap = kCheckGap;
};

// What a budget-check ask does after each look at its team's gate (the
// store's `TryOpenCheck`, which takes the turn and opens the gate in one
// statement), decided apart from the store so that a table can drive it.
enum class AskStep {
  kCheck,   // this look took the turn: the ask checks, then is done
  kServed,  // a check began since the ask's first look: it read the ask's snapshot
  kLeave,   // the handler goes and the turn is another's: nothing to wait for
  kWait,    // the gap's end, or the other's check: look again then
};

// One look at the gate, as the ask saw it.
struct GateLook {
  bool opened = false;     // this look took the turn
  bool closing = false;    // the handler goes
  bool asked = false;      // asks came to this copy's slot since the last look
  std::optional<std::int64_t> checked_at;  // the latest check's start, none before the first
};

// The course of one ask over its looks: the latest start it first saw,
// moved on when it sees a check begin.
class AskCourse {
 public:
  AskStep After(const GateLook& look);

 private:
  bool looked_ = false;
  std::optional<std::int64_t> seen_;
};

class TeamHandler {
 public:
  explicit TeamHandler(TeamDeps deps);
  // Stops as Stop does, within kCheckStopBound.
  ~TeamHandler();
  TeamHandler(const TeamHandler&) = delete;
  TeamHandler& operator=(const TeamHandler&) = delete;

  // Teams and invites.
  void CreateTeam(server::ResponseWriter& w, server::ServerRequest& r) const;
  void ListTeams(server::ResponseWriter& w, server::ServerRequest& r) const;
  void InviteMember(server::ResponseWriter& w, server::ServerRequest& r) const;
  void CreateInviteLink(server::ResponseWriter& w, server::ServerRequest& r) const;
  void ListInvites(server::ResponseWriter& w, server::ServerRequest& r) const;
  void AcceptInvite(server::ResponseWriter& w, server::ServerRequest& r) const;
  void GetInviteInfo(server::ResponseWriter& w, server::ServerRequest& r) const;
  void ListTeamKeys(server::ResponseWriter& w, server::ServerRequest& r) const;
  void RevokeTeamKey(server::ResponseWriter& w, server::ServerRequest& r) const;

  // Views over each member's newest snapshot.
  void Dashboard(server::ResponseWriter& w, server::ServerRequest& r) const;
  void TeamOptimizations(server::ResponseWriter& w, server::ServerRequest& r) const;
  void TeamAnalytics(server::ResponseWriter& w, server::ServerRequest& r) const;
  void DigestPreview(server::ResponseWriter& w, server::ServerRequest& r) const;

  // Seats paid for and hardly used, from the last 30 days.
  void TeamWaste(server::ResponseWriter& w, server::ServerRequest& r) const;

  // The team's daily cost series over 7, 30 or 90 days; one member's detail.
  void TeamCosts(server::ResponseWriter& w, server::ServerRequest& r) const;
  void MemberDetail(server::ResponseWriter& w, server::ServerRequest& r) const;

  // The monthly budget with the month's spend; setting it (owner only).
  void GetBudget(server::ResponseWriter& w, server::ServerRequest& r) const;
  void SetBudget(server::ResponseWriter& w, server::ServerRequest& r) const;
  // The executive report, JSON or (format=csv) a CSV file.
  void TeamReport(server::ResponseWriter& w, server::ServerRequest& r) const;

  // Project budgets and alert rules.
  void GetProjectBudgets(server::ResponseWriter& w, server::ServerRequest& r) const;
  void UpsertProjectBudget(server::ResponseWriter& w, server::ServerRequest& r) const;
  void DeleteProjectBudget(server::ResponseWriter& w, server::ServerRequest& r) const;
  void GetAlerts(server::ResponseWriter& w, server::ServerRequest& r) const;
  void CreateAlert(server::ResponseWriter& w, server::ServerRequest& r) const;
  void UpdateAlert(server::ResponseWriter& w, server::ServerRequest& r) const;
  void DeleteAlert(server::ResponseWriter& w, server::ServerRequest& r) const;
  void TestAlert(server::ResponseWriter& w, server::ServerRequest& r) const;

  // The push; its budget check runs on the handler's own workers.
  void ReceiveMetrics(server::ResponseWriter& w, server::ServerRequest& r) const;
  // The check itself, for one pushing account: each of its teams is
  // checked when its turn and gap allow (30 seconds at most), and what a
  // check finds to send goes to the team's delivery, on workers of its own.
  void CheckBudgetAlerts(const db::UserID& user) const;
  // The graceful stop: checks that wait run at once, checks and deliveries
  // under way get until a second before `deadline` to end, and then those
  // still under way are cancelled (a delivery gives its claim back) and
  // what waits is dropped, all by `deadline`. Later checks find nothing to
  // wait for. Whether all of it ended without a cut.
  bool Stop(std::chrono::steady_clock::time_point deadline) const;
  // Until no check or delivery runs or waits (tests), or `max` passed.
  bool WaitIdle(std::chrono::nanoseconds max = std::chrono::seconds(60)) const;

  std::int64_t ChecksRun() const { return checks_run_.load(); }
  std::int64_t ChecksSkipped() const { return checks_skipped_.load(); }
  // Tests watch and hold checks here: `before` runs before each check of a
  // team, `deferred` when a push leaves its team to this copy's check that
  // runs or waits, and `wait`, when set, in place of each wait for a team's
  // gap to end or its turn to be free (the time the store named).
  struct CheckHooks {
    std::function<void(const db::TeamID&)> before;
    std::function<void(const db::TeamID&)> deferred;
    std::function<void(const db::TeamID&, std::chrono::microseconds)> wait;
  };
  void SetCheckHooks(CheckHooks hooks) { hooks_ = std::move(hooks); }
  // Until at least n of the check workers are idle and no check waits for
  // one (a minute at most).
  bool WaitIdleCheckWorkers(int n) const;

 private:
  Result<std::string> newInvite(const Context& ctx, const db::TeamID& team, const db::UserID& by,
                                const std::optional<std::string>& email, std::int64_t max_uses,
                                std::optional<Instant> expires, std::string* code) const;
  // One alert a check found to send: its rule, threshold and text.
  struct Delivery {
    db::TeamAlert rule;
    int threshold = 0;
    std::string message;
  };
  void checkTeam(const Context& ctx, const db::TeamID& team) const;
  void runTeamCheck(const Context& ctx, const db::TeamID& team) const;
  // Claims each of the batch in turn and sends it; a failed one is left for
  // a later check, its claim given back, and so are the other thresholds of
  // a rule whose delivery timed out.
  void deliver(const db::TeamID& team, const Instant& month_start, const std::vector<Delivery>& batch) const;
  // A context for what a delivery leaves in the store: its own bound, cut
  // to the stop's deadline once a stop has one.
  WithCancelResult recordContext() const;
  // Sees that a check of the team begins, in this copy or another, after
  // the call: runs it when the store's turn and gap allow, else waits for
  // them or for another's. Asks that come meanwhile and that a check seen
  // to begin may have missed keep it going. `slot` is this copy's one
  // worker for the team, which folds the asks.
  void checkWhenDue(KeyedLocks::Turn& slot, const db::TeamID& team) const;
  bool closing() const;
  // After a push's snapshot is stored or fails: the log line or the check.
  void stored(const db::UserID& user, const Status& st) const;
  static void writeStored(server::ResponseWriter& w, const Status& st);
  // Waits until `until`, or less when the handler goes.
  void waitGap(std::chrono::steady_clock::time_point until) const;

  TeamDeps d_;
  // The teams whose budget check runs or waits in this copy, each marked
  // when another push asked for one meanwhile. It only saves work: the
  // store's turn, gate and claims keep the copies right.
  std::unique_ptr<KeyedLocks> team_checks_;
  std::unique_ptr<KeyedSlots> test_deliveries_;
  mutable std::atomic<std::int64_t> checks_run_{0};
  mutable std::atomic<std::int64_t> checks_skipped_{0};
  mutable Mutex closing_mu_;
  mutable std::condition_variable closing_cv_;
  mutable bool closing_ GUARDED_BY(closing_mu_) = false;
  mutable std::optional<std::chrono::steady_clock::time_point> stop_deadline_ GUARDED_BY(closing_mu_);
  // The parent of every check's and delivery's context: cancelled when a
  // stop runs out of time.
  WithCancelResult stopping_ = WithCancel(Context::Background());
  CheckHooks hooks_;
  // The views' decoded documents, each device's newest, by snapshot id.
  std::unique_ptr<team::SnapshotMemo> docs_;
  // The teams' deliveries, one team's at a time (its next batch waits for
  // it), so that a team whose webhook hangs holds one worker of these and
  // none of the checks'.
  std::unique_ptr<KeyedWorkers> delivery_workers_;
  // The checks, in line when every worker is busy; last, so that its
  // running checks end before the deliveries they hand on and what they
  // use go.
  std::unique_ptr<KeyedWorkers> budget_workers_;
};

// 16 characters of [a-zA-Z0-9] from the secure random source.
Result<std::string> GenerateInviteCode();

}  // namespace pellomar::api::cloud
