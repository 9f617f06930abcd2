// The team store: the cloud service's PostgreSQL database behind one handle.
// Every operation runs under the caller's Context (a deadline or cancellation
// ends the running statement on the server), binds every value as a
// parameter, and returns its failure wrapped under a short phrase such as
// "creating user: <cause>". One-row reads that find nothing wrap the no-row
// error (ErrorKind::kNoRows, "no rows in result set").
// The handle may be used from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "db/batches.h"
#include "db/ids.h"
#include "db/pool.h"
#include "db/records.h"
#include "db/tracing.h"

namespace pellomar::db {

// A migration script carried by the executable.
struct MigrationFile {
  std::string_view name;  // "001_initial.sql"
  std::string_view text;
};

// The scripts of the migrations folder, in the order they were embedded.
std::span<const MigrationFile> EmbeddedMigrations();

// Deployment settings the scripts read. They reach the scripts as bound
// values on the migration's own transaction, never as SQL text, and are never
// logged. Without the seed hash nothing is seeded; without both monitoring
// settings no role is made.
struct MigrationSettings {
  std::optional<std::string> seed_password_hash;
  std::optional<std::string> monitor_role;
  std::optional<std::string> monitor_password;

  // PELLOMAR_SEED_PASSWORD_HASH, PELLOMAR_MONITOR_ROLE,
  // PELLOMAR_MONITOR_PASSWORD, looked up in `vars`; empty values count as
  // absent.
  static MigrationSettings FromVariables(const std::map<std::string, std::string, std::less<>>& vars);
};

// The most rate-limit buckets the store keeps, the bound the in-process
// limiter store has (api::shared::kMaxLimiterEntries).
inline constexpr std::int64_t kMaxRateLimitBuckets = 100000;

struct DBOptions {
  PoolSettings pool;
  std::shared_ptr<Tracer> tracer;      // null: spans are discarded
  std::shared_ptr<const Clock> clock;  // null: the system clock
  // The bound of rate_limit_buckets (TakeToken); smaller in tests.
  std::int64_t max_buckets = kMaxRateLimitBuckets;
};

// A new snapshot id made in SQL: random, but for the leading 48 bits, the
// milliseconds of `at` (an SQL timestamptz; the layout of a version 7 UUID),
// so that the primary key's index grows at its end instead of taking a random
// page of a large index at every insert.
std::string TimeOrderedIdSql(std::string_view at);

// Text of the error that IncrementInviteUses returns when the invite has no
// use left (ErrorKind::kConflict).
inline constexpr std::string_view kInviteUsedUp = "invite has no uses left";

class DB {
 public:
  // Reads the connection string ("parsing database URL: ..."), starts the
  // pool and pings it ("pinging database: ..."; the pool is closed again).
  static Result<std::unique_ptr<DB>> NewDB(const Context& ctx, std::string_view conn, DBOptions options = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Pool& GetPool() const { return *pool_; }

  // "SELECT 1"; the client's error is returned unwrapped.
  Status Ping(const Context& ctx) const;
  // The same without blocking the caller (Pool::ExecAsync): `done` runs once,
  // on a thread of the reactor or of the pool.
  void PingAsync(const Context& ctx, Reactor& reactor, std::function<void(Status)> done) const;
  // The first part of the schema the carried migrations make that the
  // database lacks ("schema_migrations (never migrated)", or the first
  // script not recorded, "026_rate_limit_buckets.sql"); empty when it has
  // them all. A newer schema of a later release has them too.
  Result<std::string> MissingSchema(const Context& ctx) const;
  // The same without blocking the caller, as PingAsync.
  void MissingSchemaAsync(const Context& ctx, Reactor& reactor, std::function<void(Result<std::string>)> done) const;

  // Applies every carried script not yet recorded in schema_migrations, in
  // file-name order. Each script and its record are one transaction, and the
  // run holds an advisory lock so that two processes do not race.
  Status RunMigrations(const Context& ctx, const MigrationSettings& settings = {}) const;
  // The same over a given list of scripts (sorted here by name).
  Status RunMigrations(const Context& ctx, std::span<const MigrationFile> files,
                       const MigrationSettings& settings) const;

  // Users and sync keys.
  Result<User> CreateUser(const Context& ctx, std::string_view email, std::string_view password_hash,
                          std::string_view name) const;
  Result<User> GetUserByEmail(const Context& ctx, std::string_view email) const;
  Result<User> GetUserByID(const Context& ctx, const UserID& id) const;
  // The users of `ids` that exist, in no set order, read in one statement
  // without blocking the caller (Pool::ExecAsync); `done` runs once, on a
  // thread of the reactor or of the pool.
  void GetUsersByIDsAsync(const Context& ctx, Reactor& reactor, std::span<const UserID> ids,
                          std::function<void(Result<std::vector<User>>)> done) const;
  Result<SyncKey> CreateSyncKey(const Context& ctx, const UserID& user, std::string_view key_hash,
                                std::string_view key_prefix, std::optional<Instant> expires_at) const;
  // Newest first; limit <= 0 means 50, a negative offset 0.
  Result<std::vector<SyncKey>> ListSyncKeys(const Context& ctx, const UserID& user, int limit, int offset) const;
  Status RevokeSyncKey(const Context& ctx, const SyncKeyID& key, const UserID& user) const;
  Result<SyncKey> GetSyncKeyByID(const Context& ctx, const SyncKeyID& key) const;
  Status RevokeSyncKeyByID(const Context& ctx, const SyncKeyID& key) const;
  // Only keys that have not expired by the database's clock.
  Result<SyncKey> GetSyncKeyByHash(const Context& ctx, std::string_view key_hash) const;
  Result<std::vector<TeamSyncKey>> ListSyncKeysByTeam(const Context& ctx, const TeamID& team) const;

  // Teams, members and invites.
  // The team and its owner's membership ('admin') are one transaction.
  Result<Team> CreateTeam(const Context& ctx, std::string_view name, const UserID& owner) const;
  Result<Team> GetTeam(const Context& ctx, const TeamID& team) const;
  Status AddTeamMember(const Context& ctx, std::string_view email, const TeamID& team) const;
  // A failure is the client's error itself, not wrapped.
  Result<bool> IsTeamMember(const Context& ctx, const TeamID& team, const UserID& user) const;
  Result<std::vector<Team>> ListUserTeams(const Context& ctx, const UserID& user, int limit, int offset) const;
  Result<TeamInvite> CreateTeamInvite(const Context& ctx, const TeamID& team, const UserID& created_by,
                                      std::string_view code, const std::optional<std::string>& email,
                                      std::int64_t max_uses, std::optional<Instant> expires_at) const;
  Result<TeamInvite> GetTeamInviteByCode(const Context& ctx, std::string_view code) const;
  // Takes one use, never past max_uses (0 or less: no limit): the check and
  // the increment are one statement. An invite with no use left fails with
  // kInviteUsedUp (kConflict); an unknown id changes nothing and is no error.
  Status IncrementInviteUses(const Context& ctx, const InviteID& invite) const;
  // Takes one use of the invite (as IncrementInviteUses) and adds the user
  // to the team as a member, in one transaction: both or neither.
  Status JoinTeamByInvite(const Context& ctx, const InviteID& invite, const TeamID& team, const UserID& user) const;
  Result<std::vector<TeamInvite>> ListTeamInvites(const Context& ctx, const TeamID& team) const;
  Status AddTeamMemberByUserID(const Context& ctx, const TeamID& team, const UserID& user) const;
  // The team's member user ids, in order of joining.
  Result<std::vector<UserID>> ListTeamMemberIDs(const Context& ctx, const TeamID& team) const;

  // Metrics snapshots. `snapshot_json` is the encoded document; its local
  // day's row of the day table (a cost of at least 0 only) is written in the
  // same statement.
  Status StoreMetricsSnapshot(const Context& ctx, const UserID& user, std::string_view device_id,
                              std::string_view snapshot_json) const;
  // The same without waiting: `done` hears the outcome on the thread that
  // writes the snapshot's batch, which may be this one before the return.
  void StoreMetricsSnapshotAsync(const Context& ctx, const UserID& user, std::string_view device_id,
                                 std::string_view snapshot_json, std::function<void(Status)> done) const;
  // The snapshot batches written so far by this handle (the benches).
  BatchCounts SnapshotBatches() const;
  // Also drops the day rows the cut empties and sums the row of the day it
  // runs through anew.
  Result<std::int64_t> CleanupOldSnapshots(const Context& ctx, int days) const;
  // The same as a fleet of copies over one store runs it: under an advisory
  // lock, so that one copy cleans while the others skip, and only when the
  // last run by any copy (its time kept in the store) is at least `every`
  // old by the database's clock. The snapshots deleted, or none when another
  // copy holds the lock or the last run is recent. A failed run is not
  // recorded as a run.
  Result<std::optional<std::int64_t>> CleanupOldSnapshotsIfDue(const Context& ctx, int days, Duration every) const;
  // Writes the day rows of the ranges [days[i], days[i + 1]) and the month
  // rows of the local months that hold them anew from the stored snapshots,
  // and brings the devices' newest snapshots up to those of the range, in
  // one transaction: for history stored by other means.
  Status RollUpSnapshotDays(const Context& ctx, std::span<const Instant> days) const;
  Result<std::string> GetLatestSnapshotForUser(const Context& ctx, const UserID& user) const;
  // Member e-mail to the newest document.
  Result<std::map<std::string, std::string>> GetTeamSnapshots(const Context& ctx, const TeamID& team) const;
  // Member e-mail to the newest snapshot of each of the member's devices,
  // newest first: each device pushes its own totals. Only the documents the
  // caller does not hold are read.
  Result<std::map<std::string, std::vector<DeviceDoc>>> GetTeamDeviceSnapshots(const Context& ctx, const TeamID& team,
                                                                               const HeldDoc& held = nullptr) const;
  // The newest snapshot of each of the user's devices, newest first; a user
  // without rows gets the no-row failure.
  Result<std::vector<DeviceDoc>> GetLatestDeviceSnapshotsForUser(const Context& ctx, const UserID& user,
                                                                 const HeldDoc& held = nullptr) const;
  // Both bounds included; oldest first; at most 10000 rows.
  Result<std::vector<SnapshotHistoryRow>> GetTeamSnapshotHistory(const Context& ctx, const TeamID& team,
                                                                 const Instant& start, const Instant& end) const;
  Result<std::vector<SnapshotHistoryRow>> GetMemberSnapshotHistory(const Context& ctx, const UserID& user,
                                                                   const Instant& start) const;
  Result<std::vector<MemberUsageDetailRow>> GetTeamMemberUsageDetails(const Context& ctx, const TeamID& team,
                                                                      int days) const;

  // Budgets, alert rules and the alert log. Amounts must be finite.
  Result<TeamBudget> GetTeamBudget(const Context& ctx, const TeamID& team) const;
  Result<TeamBudget> UpsertTeamBudget(const Context& ctx, const TeamID& team, std::optional<double> monthly,
                                      std::optional<double> per_member, const Thresholds& thresholds) const;
  Result<std::vector<TeamProjectBudget>> GetTeamProjectBudgets(const Context& ctx, const TeamID& team) const;
  Status UpsertTeamProjectBudget(const Context& ctx, const TeamID& team, std::string_view project,
                                 std::optional<double> monthly_cap, std::optional<double> daily_cap,
                                 std::optional<double> hourly_cap, const Thresholds& thresholds) const;
  Status DeleteTeamProjectBudget(const Context& ctx, const TeamID& team, std::string_view project) const;
  Result<std::vector<TeamAlert>> GetTeamAlerts(const Context& ctx, const TeamID& team) const;
  Result<TeamAlert> CreateTeamAlert(const Context& ctx, const TeamID& team, std::string_view alert_type,
                                    std::string_view channel, const AlertConfig& config, bool enabled) const;
  Status UpdateTeamAlert(const Context& ctx, const TeamID& team, const AlertID& alert, std::string_view alert_type,
                         std::string_view channel, const AlertConfig& config, bool enabled) const;
  Status DeleteTeamAlert(const Context& ctx, const TeamID& team, const AlertID& alert) const;
  Result<std::vector<TeamAlert>> GetEnabledTeamAlerts(const Context& ctx, const TeamID& team,
                                                      std::string_view alert_type) const;
  // Since 00:00 UTC on the first day of the current UTC month (application clock).
  Result<bool> HasAlertFiredThisMonth(const Context& ctx, const TeamID& team, const AlertID& alert,
                                      std::string_view alert_type, int threshold_pct) const;
  Status LogAlertFired(const Context& ctx, const TeamID& team, const AlertID& alert, std::string_view alert_type,
                       int threshold_pct, std::string_view message) const;

  // The right to deliver a pair's alert for the local month that begins at
  // `month_start`: true for the one caller that takes it, however many
  // copies of the service ask at once; false when it is taken, or when the
  // pair was logged since `month_start` (a delivery made before claims were
  // kept). A failed delivery gives its claim back; a claim older than
  // `abandoned_after` (by the store's clock) with no log entry is one whose
  // holder stopped mid-delivery, and is taken again.
  Result<bool> ClaimAlert(const Context& ctx, const TeamID& team, const AlertID& alert, std::string_view alert_type,
                          int threshold_pct, const Instant& month_start, Duration abandoned_after) const;
  Status ReleaseAlertClaim(const Context& ctx, const TeamID& team, const AlertID& alert, std::string_view alert_type,
                           int threshold_pct, const Instant& month_start) const;

  // A team's budget check, one at a time across every copy and at most one
  // start per gap, in one statement that holds no connection after it: the
  // check's turn is a lease in the team's gate row. `opened`: this call took
  // the turn and started a check now (its start the store's now(), the turn
  // held until `turn_until`, now() + lease, or EndCheckTurn). It opens when
  // no other holds the turn (none, run out, or one ahead of any lease the
  // store would grant now) and the latest check began at least `gap` before
  // (or its start lies ahead of the store's clock). Otherwise: the start of
  // the team's latest check (the store's time, as pg::ServerMicros counts
  // it; none before the first), how long until the gap after it ends, and
  // whether the turn is free.
  struct CheckGate {
    bool opened = false;
    std::optional<std::int64_t> checked_at;
    std::chrono::microseconds wait{0};
    bool turn_free = true;
    std::optional<Instant> turn_until;
  };
  Result<CheckGate> TryOpenCheck(const Context& ctx, const TeamID& team, std::chrono::microseconds gap,
                                 std::chrono::microseconds lease) const;
  // Gives the turn back; one whose lease ran out and was taken again is left.
  Status EndCheckTurn(const Context& ctx, const TeamID& team, const Instant& turn_until) const;

  // Per member device and day: bounds are the day starts plus the end of the
  // last day; rows before bounds[0] or at or after bounds.back() are left
  // out. A piece of a local day that holds all of its day row's snapshots is
  // read from the row, the rest (a range's first day cut short) from the
  // snapshots; a device with a row that names no local day of ours, and a
  // member with snapshots but no row in the range, from the snapshots alone.
  // A device's rows are its pushes' days. Only snapshots whose
  // cost is a number of at least 0 count. Ordered by member, then device,
  // then day. Of snapshots stored at one instant, the lowest cost is a day's
  // first and the highest its last.
  Result<DayCosts> GetTeamDailyCosts(const Context& ctx, const TeamID& team, std::span<const Instant> bounds,
                                     DayFigures figures = DayFigures::kAll) const;
  // Per member of the team and device with a snapshot in [from, to): one
  // cell (Day 0) whose First is the first cost and Max the largest, as
  // GetTeamDailyCosts's one bucket over the range gives them (Last and Count
  // are not read). A member whose snapshots have no day row in the range
  // comes as GetTeamDailyCosts gives it. Ordered as that read.
  Result<DayCosts> GetTeamPeriodFirstAndLargest(const Context& ctx, const TeamID& team, const Instant& from,
                                                const Instant& to) const;
  // The same for one user, team or not.
  Result<DayCosts> GetMemberDailyCosts(const Context& ctx, const UserID& user, std::span<const Instant> bounds,
                                       DayFigures figures = DayFigures::kAll) const;
  // Per member of the team with a snapshot in [bounds.front(), bounds.back()):
  // how many of the days (by the bounds) they were in the team for, from the
  // one that holds their joining on (all of them when they joined before the
  // range), on how many of those they pushed, and each device's newest
  // document in the range (of one instant's, the one with the highest cost).
  // Only snapshots whose cost is a number of at least 0 count.
  Result<std::vector<MemberActivity>> GetTeamMemberActivity(const Context& ctx, const TeamID& team,
                                                            std::span<const Instant> bounds,
                                                            const HeldDoc& held = nullptr) const;

  // Team dashboard.
  Result<TeamDashboard> GetTeamDashboard(const Context& ctx, const TeamID& team) const;
  Result<std::vector<TeamID>> GetUserTeamIDs(const Context& ctx, const UserID& user) const;

  // Rate limits that every copy of the service shares: a token bucket per
  // key ("class:client"), `rate` tokens a second up to `burst`, made full on
  // first use, on the database's clock. Whether a token was taken: refill and
  // take are one statement. A rate that is not above 0 or a burst below 1
  // fails with kInvalidInput. The buckets are bounded (DBOptions::max_buckets,
  // kept within a hundredth over by each copy): once a handle has made a
  // hundredth of the bound of new buckets, the buckets over it that are full
  // soonest go, as the in-process store drops its longest idle. Takes asked
  // at about the same time go to the store together, one statement for many
  // (a push takes one), each answered as its own statement would.
  Result<bool> TakeToken(const Context& ctx, std::string_view key, double rate, double burst) const;
  // Drops the buckets that have been full for more than `idle` (a missing
  // bucket is a full one); returns how many.
  Result<std::int64_t> SweepBuckets(const Context& ctx, Duration idle = std::chrono::minutes(10)) const;

 private:
  DB(std::unique_ptr<Pool> pool, DBOptions options);
  ScopedSpan span(const Context& ctx, std::string_view operation) const;
  Result<pg::Rows> query(const Context& ctx, std::string_view sql, const pg::Params& params = {}) const;
  // Reads the document of each of `wanted` by its id, in parts at once for
  // many; one whose snapshot went meanwhile stays without.
  Status readDocs(const Context& ctx, const std::vector<DeviceDoc*>& wanted, std::string_view phrase) const;
  // The day figures of each (member, device, piece) of the members
  // `members` selects with `who` as $1; piece i is [bounds[i], bounds[i+1])
  // within local day days[day[i] - 1] (0: several days) and the caller's
  // bucket bucket[i].
  // A large team is read in parts at once, each on a connection of its own;
  // with `team` (whose members `members` selects) each part reads its own
  // members by a range of ids.
  Result<DayCosts> dayCells(const Context& ctx, std::string_view members, const pg::Params& who,
                            std::span<const Instant> bounds, std::span<const int> day, std::span<const int> bucket,
                            std::span<const Instant> days, DayFigures figures, const TeamID* team = nullptr) const;
  // The buckets between `bounds` of the members `members` selects, from
  // their day rows: the range cut at local midnights, read, and merged.
  Result<DayCosts> dailyCosts(const Context& ctx, std::string_view members, const pg::Params& who,
                              std::span<const Instant> bounds, DayFigures figures,
                              const TeamID* team = nullptr) const;

  // One pushed snapshot waiting to be stored with those pushed at the same time.
  struct SnapshotWrite {
    UserID user;
    std::string device;
    std::string doc;
  };
  // The snapshots in one statement, with their day and device rows.
  Status storeSnapshots(const Context& ctx, std::span<const SnapshotWrite* const> writes) const;

  // One take of a token waiting to be written with those asked at the same
  // time; `took` hears whether it was allowed.
  struct TokenTake {
    std::string key;
    double rate = 0;
    double burst = 0;
    std::shared_ptr<bool> took;
  };
  // The takes in one statement, each as its own would be.
  Status takeTokens(const Context& ctx, std::span<const TokenTake* const> takes) const;

  std::unique_ptr<Pool> pool_;
  std::shared_ptr<Tracer> tracer_;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<Batches<SnapshotWrite>> snapshot_writes_;
  std::unique_ptr<Batches<TokenTake>> token_takes_;
  std::int64_t max_buckets_;
  // New buckets this handle made since it last trimmed them to the bound.
  mutable std::atomic<std::int64_t> buckets_made_ = 0;
};

}  // namespace pellomar::db
