// What several copies of the service share about a team's budget check:
// the delivery claims, the check's turn and the gap between checks.
#include "db/db.h"
#include "db/tx.h"

namespace pellomar::db {

namespace {

// The first key of the turn's two-key advisory lock; the second is the
// team's hash. Two-key locks never meet the migrations' one-key lock, and two
// teams whose hashes meet only share turns.
constexpr std::int64_t kCheckTurnLockClass = 0x70656c6c;  // "pell"

pg::Params claimKey(const TeamID& team, const AlertID& alert, std::string_view alert_type, int threshold_pct,
                    const Instant& month_start) {
  return pg::Params().Id(team).Id(alert).Text(alert_type).Int(threshold_pct).Time(month_start);
}

// One row of (opened, checked_at, wait in microseconds), or none.
Result<DB::CheckGate> scanGate(const Result<pg::Rows>& rows, std::string_view phrase) {
  if (!rows) return Fail(Wrap(phrase, rows.error()));
  DB::CheckGate g;
  if (rows->Count() == 0) return g;
  auto opened = rows->Bool(0, 0);
  auto at = rows->Micros(0, 1);
  auto wait = rows->Int(0, 2);
  if (!opened) return Fail(Wrap(phrase, opened.error()));
  if (!at) return Fail(Wrap(phrase, at.error()));
  if (!wait) return Fail(Wrap(phrase, wait.error()));
  g.opened = *opened;
  g.checked_at = *at;
  g.wait = std::chrono::microseconds(std::max<std::int64_t>(0, *wait));
  return g;
}

// The time from now() to the gap's end after a start, in microseconds.
constexpr std::string_view kGapWait =
    "GREATEST(0, floor(extract(epoch FROM checked_at + $2::bigint * interval '1 microsecond' - now()) * 1000000))"
    "::bigint";

}  // namespace

Result<bool> DB::ClaimAlert(const Context& ctx, const TeamID& team, const AlertID& alert, std::string_view alert_type,
                            int threshold_pct, const Instant& month_start) const {
  auto rows = query(ctx,
                    "INSERT INTO team_alert_claims (team_id, alert_id, alert_type, threshold_pct, month_start) "
                    "SELECT $1::uuid, $2::uuid, $3::text, $4::int, $5::timestamptz "
                    "WHERE NOT EXISTS (SELECT 1 FROM team_alert_log WHERE team_id = $1::uuid AND alert_id = $2::uuid "
                    "AND alert_type = $3::text AND threshold_pct = $4::int AND created_at >= $5::timestamptz) "
                    "ON CONFLICT DO NOTHING RETURNING true",
                    claimKey(team, alert, alert_type, threshold_pct, month_start));
  if (!rows) return Fail(Wrap("claiming alert", rows.error()));
  return rows->Count() == 1;
}

Status DB::ReleaseAlertClaim(const Context& ctx, const TeamID& team, const AlertID& alert, std::string_view alert_type,
                             int threshold_pct, const Instant& month_start) const {
  auto rows = query(ctx,
                    "DELETE FROM team_alert_claims WHERE team_id = $1 AND alert_id = $2 AND alert_type = $3 "
                    "AND threshold_pct = $4 AND month_start = $5",
                    claimKey(team, alert, alert_type, threshold_pct, month_start));
  if (!rows) return Fail(Wrap("releasing alert claim", rows.error()));
  return {};
}

DB::CheckTurn::~CheckTurn() {
  if (lease_.get() != nullptr) Cleanup(lease_, "ROLLBACK");
}

Result<std::optional<DB::CheckTurn>> DB::TryTakeCheckTurn(const Context& ctx, const TeamID& team) const {
  constexpr std::string_view kPhrase = "taking team check turn";
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Fail(Wrap(kPhrase, lease.error()));
  if (auto b = OnLease(ctx, *lease, "BEGIN"); !b) return Fail(Wrap(kPhrase, b.error()));
  // From here the turn's destructor rolls the transaction back.
  CheckTurn turn(std::move(*lease));
  auto got = OnLease(ctx, turn.lease_, "SELECT pg_try_advisory_xact_lock($1::int, hashtext($2::text))",
                     pg::Params().Int(kCheckTurnLockClass).Id(team));
  if (!got) return Fail(Wrap(kPhrase, got.error()));
  if (got->Count() != 1) return Fail(Wrap(kPhrase, NoRowsError()));
  auto taken = got->Bool(0, 0);
  if (!taken) return Fail(Wrap(kPhrase, taken.error()));
  if (!*taken) return std::optional<CheckTurn>();
  return std::optional<CheckTurn>(std::move(turn));
}

Result<DB::CheckGate> DB::OpenCheckGate(const Context& ctx, const TeamID& team, std::chrono::microseconds gap) const {
  // The statement's own row when it opened; else the row as it stands (the
  // turn keeps other openers away, so it is the latest).
  static const std::string sql =
      "WITH opened AS (INSERT INTO team_alert_checks AS g (team_id, checked_at) VALUES ($1, now()) "
      "ON CONFLICT (team_id) DO UPDATE SET checked_at = now() "
      "WHERE g.checked_at <= now() - $2::bigint * interval '1 microsecond' OR g.checked_at > now() "
      "RETURNING g.checked_at) "
      "SELECT true, checked_at, 0::bigint FROM opened "
      "UNION ALL SELECT false, checked_at, " +
      std::string(kGapWait) + " FROM team_alert_checks WHERE team_id = $1 AND NOT EXISTS (SELECT 1 FROM opened)";
  return scanGate(query(ctx, sql, pg::Params().Id(team).Int(gap.count())), "opening team check gate");
}

Result<DB::CheckGate> DB::ReadCheckGate(const Context& ctx, const TeamID& team, std::chrono::microseconds gap) const {
  static const std::string sql =
      "SELECT false, checked_at, " + std::string(kGapWait) + " FROM team_alert_checks WHERE team_id = $1";
  return scanGate(query(ctx, sql, pg::Params().Id(team).Int(gap.count())), "reading team check gate");
}

}  // namespace pellomar::db
