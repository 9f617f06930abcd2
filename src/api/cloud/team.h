// The team routes: teams, invites and team keys; the metrics push with its
// budget check. Invites are the only way into a team besides creating it, so
// that nobody's figures are shared without their consent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/cloud/middleware.h"
#include "common/time.h"
#include "db/db.h"
#include "http/request.h"
#include "notify/webhook.h"

namespace pellomar::api::cloud {

// A fixed set of workers with a submit that never waits: when every worker is
// busy the job is dropped. Each job runs under RunGuarded(task).
class BoundedWorkers {
 public:
  BoundedWorkers(int workers, std::string task);
  ~BoundedWorkers();
  BoundedWorkers(const BoundedWorkers&) = delete;
  BoundedWorkers& operator=(const BoundedWorkers&) = delete;

  // False (and the job dropped) when no worker is idle.
  bool TrySubmit(std::function<void()> job);
  // Blocks until at least n workers are idle (tests).
  void WaitIdle(int n);

 private:
  void run(std::stop_token stop);

  std::string task_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
  std::vector<std::jthread> threads_;
};

// The teams whose budget check runs, each marked when another push asked for
// one meanwhile. Nobody waits for a team: a push that finds its team's check
// running marks it, and the running one goes once more when it ends (once,
// however many asked: each check reads the figures afresh).
class TeamChecks {
 public:
  // A team's turn; an empty one when the team's check was running already.
  class Turn {
   public:
    Turn(Turn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), team_(std::move(o.team_)) {}
    Turn& operator=(Turn&&) = delete;
    // Frees the team, also when its check threw.
    ~Turn();
    explicit operator bool() const { return owner_ != nullptr; }
    // After a check: true when another was asked for (the turn is kept);
    // false when the team is free.
    bool Again();

   private:
    friend class TeamChecks;
    Turn(TeamChecks* owner, std::string team) : owner_(owner), team_(std::move(team)) {}
    TeamChecks* owner_;
    std::string team_;
  };

  Turn TryBegin(const std::string& team);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, bool> asked_again_;  // running teams only
};

// A few slots per key; a slot goes back when its holder is dropped. A key
// with no slot taken holds no memory.
class KeyedSlots {
 public:
  explicit KeyedSlots(int per_key) : per_key_(per_key) {}

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->give(key_);
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class KeyedSlots;
    Slot(KeyedSlots* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedSlots* owner_ = nullptr;
    std::string key_;
  };

  // A slot of the key; an empty one when all are taken.
  Slot TryTake(const std::string& key);

 private:
  void give(const std::string& key);

  int per_key_;
  std::mutex mu_;
  std::unordered_map<std::string, int> taken_;
};

// The push's body limit: 8 times the snapshot that the real logs in
// testdata/realdata give (1,667 bytes) is far below it, so the floor of
// 256 KiB holds, with room for a heavy user's many projects and models.
inline constexpr std::size_t kMaxSnapshotBytes = 256 << 10;

struct TeamDeps {
  const db::DB* db = nullptr;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const CloudSettings> settings;
  std::shared_ptr<const notify::TeamAlertDispatcher> dispatcher;
  // Whether the dispatcher holds a mail sender.
  bool mail = false;
  // The test route's own posts (the production address guard by default).
  notify::SafeWebhookClient webhooks;
  // The push quota's buckets; none: the handler's own, on `clock`.
  std::shared_ptr<shared::RateLimiterStore> limiters;
};

class TeamHandler {
 public:
  explicit TeamHandler(TeamDeps deps);

  // Teams and invites.
  void CreateTeam(http::ResponseWriter& w, http::ServerRequest& r) const;
  void ListTeams(http::ResponseWriter& w, http::ServerRequest& r) const;
  void InviteMember(http::ResponseWriter& w, http::ServerRequest& r) const;
  void CreateInviteLink(http::ResponseWriter& w, http::ServerRequest& r) const;
  void ListInvites(http::ResponseWriter& w, http::ServerRequest& r) const;
  void AcceptInvite(http::ResponseWriter& w, http::ServerRequest& r) const;
  void GetInviteInfo(http::ResponseWriter& w, http::ServerRequest& r) const;
  void ListTeamKeys(http::ResponseWriter& w, http::ServerRequest& r) const;
  void RevokeTeamKey(http::ResponseWriter& w, http::ServerRequest& r) const;

  // Views over each member's newest snapshot.
  void Dashboard(http::ResponseWriter& w, http::ServerRequest& r) const;
  void TeamOptimizations(http::ResponseWriter& w, http::ServerRequest& r) const;
  void TeamAnalytics(http::ResponseWriter& w, http::ServerRequest& r) const;
  void DigestPreview(http::ResponseWriter& w, http::ServerRequest& r) const;

  // Seats paid for and hardly used, from the last 30 days.
  void TeamWaste(http::ResponseWriter& w, http::ServerRequest& r) const;

  // The team's daily cost series over 7, 30 or 90 days; one member's detail.
  void TeamCosts(http::ResponseWriter& w, http::ServerRequest& r) const;
  void MemberDetail(http::ResponseWriter& w, http::ServerRequest& r) const;

  // The monthly budget with the month's spend; setting it (owner only).
  void GetBudget(http::ResponseWriter& w, http::ServerRequest& r) const;
  void SetBudget(http::ResponseWriter& w, http::ServerRequest& r) const;
  // The executive report, JSON or (format=csv) a CSV file.
  void TeamReport(http::ResponseWriter& w, http::ServerRequest& r) const;

  // Project budgets and alert rules.
  void GetProjectBudgets(http::ResponseWriter& w, http::ServerRequest& r) const;
  void UpsertProjectBudget(http::ResponseWriter& w, http::ServerRequest& r) const;
  void DeleteProjectBudget(http::ResponseWriter& w, http::ServerRequest& r) const;
  void GetAlerts(http::ResponseWriter& w, http::ServerRequest& r) const;
  void CreateAlert(http::ResponseWriter& w, http::ServerRequest& r) const;
  void UpdateAlert(http::ResponseWriter& w, http::ServerRequest& r) const;
  void DeleteAlert(http::ResponseWriter& w, http::ServerRequest& r) const;
  void TestAlert(http::ResponseWriter& w, http::ServerRequest& r) const;

  // The push; its budget check runs on the handler's own workers.
  void ReceiveMetrics(http::ResponseWriter& w, http::ServerRequest& r) const;
  // The check itself, for one pushing account (30-second deadline).
  void CheckBudgetAlerts(const db::UserID& user) const;

  std::int64_t ChecksRun() const { return checks_run_.load(); }
  std::int64_t ChecksSkipped() const { return checks_skipped_.load(); }
  // Tests watch and hold checks here: `before` runs before each check of a
  // team, `deferred` when a push leaves its team to the check running.
  struct CheckHooks {
    std::function<void(const db::TeamID&)> before;
    std::function<void(const db::TeamID&)> deferred;
  };
  void SetCheckHooks(CheckHooks hooks) { hooks_ = std::move(hooks); }
  void WaitIdleCheckWorkers(int n) const { budget_workers_->WaitIdle(n); }

 private:
  Result<std::string> newInvite(const Context& ctx, const db::TeamID& team, const db::UserID& by,
                                const std::optional<std::string>& email, std::int64_t max_uses,
                                std::optional<Instant> expires, std::string* code) const;
  void checkTeam(const Context& ctx, const db::TeamID& team) const;
  void runTeamCheck(const Context& ctx, const db::TeamID& team) const;

  TeamDeps d_;
  std::unique_ptr<TeamChecks> team_checks_;
  std::unique_ptr<KeyedSlots> test_deliveries_;
  std::shared_ptr<shared::RateLimiterStore> limiters_;
  mutable std::atomic<std::int64_t> checks_run_{0};
  mutable std::atomic<std::int64_t> checks_skipped_{0};
  CheckHooks hooks_;
  // Last, so that its running checks end before what they use goes.
  std::unique_ptr<BoundedWorkers> budget_workers_;
};

// 16 characters of [a-zA-Z0-9] from the secure random source.
Result<std::string> GenerateInviteCode();

}  // namespace pellomar::api::cloud
