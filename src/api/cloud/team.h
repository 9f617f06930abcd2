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

 private:
  void run(std::stop_token stop);

  std::string task_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
  std::vector<std::jthread> threads_;
};

// One mutex per key, made on first use and kept: a team's checks queue on it.
class KeyedLocks {
 public:
  std::shared_ptr<std::timed_mutex> For(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::timed_mutex>> locks_;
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

struct TeamDeps {
  const db::DB* db = nullptr;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const CloudSettings> settings;
  std::shared_ptr<const notify::TeamAlertDispatcher> dispatcher;
  // Whether the dispatcher holds a mail sender.
  bool mail = false;
  // The test route's own posts (the production address guard by default).
  notify::SafeWebhookClient webhooks;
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
  // Tests hold checks here to fill the workers; runs before each check.
  void SetCheckHook(std::function<void()> hook) { check_hook_ = std::move(hook); }

 private:
  Result<std::string> newInvite(const Context& ctx, const db::TeamID& team, const db::UserID& by,
                                const std::optional<std::string>& email, std::int64_t max_uses,
                                std::optional<Instant> expires, std::string* code) const;
  void checkTeam(const Context& ctx, const db::TeamID& team) const;

  TeamDeps d_;
  std::unique_ptr<KeyedLocks> team_locks_;
  std::unique_ptr<KeyedSlots> test_deliveries_;
  mutable std::atomic<std::int64_t> checks_run_{0};
  mutable std::atomic<std::int64_t> checks_skipped_{0};
  std::function<void()> check_hook_;
  // Last, so that its running checks end before what they use goes.
  std::unique_ptr<BoundedWorkers> budget_workers_;
};

// 16 characters of [a-zA-Z0-9] from the secure random source.
Result<std::string> GenerateInviteCode();

}  // namespace pellomar::api::cloud
