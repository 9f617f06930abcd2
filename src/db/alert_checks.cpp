// What several copies of the service share about a team's budget check:
// the delivery claims, the check's turn and the gap between checks.
#include "db/db.h"

namespace pellomar::db {

namespace {

pg::Params claimKey(const TeamID& team, const AlertID& alert, std::string_view alert_type, int threshold_pct,
                    const Instant& month_start) {
  return pg::Params().Id(team).Id(alert).Text(alert_type).Int(threshold_pct).Time(month_start);
}

// One row of (opened, checked_at, wait in microseconds, turn free, lease),
// or none.
Result<DB::CheckGate> scanGate(const Result<pg::Rows>& rows, std::string_view phrase) {
  if (!rows) return Fail(Wrap(phrase, rows.error()));
  DB::CheckGate g;
  if (rows->Count() == 0) return g;
  auto opened = rows->Bool(0, 0);
  auto at = rows->Micros(0, 1);
  auto wait = rows->Int(0, 2);
  auto free = rows->Bool(0, 3);
  if (!opened) return Fail(Wrap(phrase, opened.error()));
  if (!at) return Fail(Wrap(phrase, at.error()));
  if (!wait) return Fail(Wrap(phrase, wait.error()));
  if (!free) return Fail(Wrap(phrase, free.error()));
  g.opened = *opened;
  g.checked_at = *at;
  g.wait = std::chrono::microseconds(std::max<std::int64_t>(0, *wait));
  g.turn_free = *free;
  if (g.opened) {
    auto lease = rows->Time(0, 4);
    if (!lease) return Fail(Wrap(phrase, lease.error()));
    g.turn_until = *lease;
  }
  return g;
}

// The time from now() to the gap's end after a start, in microseconds.
constexpr std::string_view kGapWait =
    "GREATEST(0, floor(extract(epoch FROM checked_at + $2::bigint * interval '1 microsecond' - now()) * 1000000))"
    "::bigint";
// Whether a row's turn is free: none held, run out, or ahead of any lease
// the store would grant now (its clock went back).
constexpr std::string_view kTurnFree =
    "(turn_until IS NULL OR turn_until <= now() OR turn_until > now() + $3::bigint * interval '1 microsecond')";

}  // namespace

Result<bool> DB::ClaimAlert(const Context& ctx, const TeamID& team, const AlertID& alert, std::string_view alert_type,
                            int threshold_pct, const Instant& month_start, Duration abandoned_after) const {
  // A claim older than `abandoned_after` with no log entry is one whose
  // holder stopped: taken again, its time renewed, by one caller.
  auto rows = query(ctx,
                    "INSERT INTO team_alert_claims AS c (team_id, alert_id, alert_type, threshold_pct, month_start) "
                    "SELECT $1::uuid, $2::uuid, $3::text, $4::int, $5::timestamptz "
                    "WHERE NOT EXISTS (SELECT 1 FROM team_alert_log WHERE team_id = $1::uuid AND alert_id = $2::uuid "
                    "AND alert_type = $3::text AND threshold_pct = $4::int AND created_at >= $5::timestamptz) "
                    "ON CONFLICT (team_id, alert_id, alert_type, threshold_pct, month_start) "
                    "DO UPDATE SET claimed_at = now() "
                    "WHERE c.claimed_at <= now() - $6::bigint * interval '1 microsecond' RETURNING true",
                    claimKey(team, alert, alert_type, threshold_pct, month_start)
                        .Int(abandoned_after.Nanoseconds() / 1000));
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

Result<DB::CheckGate> DB::TryOpenCheck(const Context& ctx, const TeamID& team, std::chrono::microseconds gap,
                                      std::chrono::microseconds lease) const {
  // The statement's own row when it opened; else the row as it stands.
  static const std::string sql =
      "WITH opened AS (INSERT INTO team_alert_checks AS g (team_id, checked_at, turn_until) "
      "VALUES ($1, now(), now() + $3::bigint * interval '1 microsecond') "
      "ON CONFLICT (team_id) DO UPDATE SET checked_at = now(), turn_until = EXCLUDED.turn_until "
      "WHERE (g.checked_at <= now() - $2::bigint * interval '1 microsecond' OR g.checked_at > now()) "
      "AND (g.turn_until IS NULL OR g.turn_until <= now() OR g.turn_until > EXCLUDED.turn_until) "
      "RETURNING g.checked_at, g.turn_until) "
      "SELECT true, checked_at, 0::bigint, true, turn_until FROM opened "
      "UNION ALL SELECT false, checked_at, " +
      std::string(kGapWait) + ", " + std::string(kTurnFree) +
      ", NULL::timestamptz FROM team_alert_checks WHERE team_id = $1 AND NOT EXISTS (SELECT 1 FROM opened)";
  return scanGate(query(ctx, sql, pg::Params().Id(team).Int(gap.count()).Int(lease.count())), "opening team check");
}

Status DB::EndCheckTurn(const Context& ctx, const TeamID& team, const Instant& turn_until) const {
  auto rows = query(ctx, "UPDATE team_alert_checks SET turn_until = NULL WHERE team_id = $1 AND turn_until = $2",
                    pg::Params().Id(team).Time(turn_until));
  if (!rows) return Fail(Wrap("ending team check turn", rows.error()));
  return {};
}

}  // namespace pellomar::db
