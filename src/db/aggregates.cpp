// Snapshot aggregates for the team views: per member and local day, so that
// a long range is complete without reading every document.
#include "db/db.h"
#include "db/scan.h"

namespace pellomar::db {

namespace {

// A timestamptz[] literal of the bounds.
std::string timeArray(std::span<const Instant> bounds) {
  std::string out = "{";
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendRFC3339(out, bounds[i]);
  }
  out.push_back('}');
  return out;
}

// $1 is the team or the user, chosen by `who`; $2 the bounds, $3 and $4 the
// first and the last. width_bucket numbers the days from 1 for rows at or
// after bounds[0].
std::string dailyCostsSql(std::string_view who) {
  return std::string(
             "SELECT ms.user_id, u.email, u.name, width_bucket(ms.created_at, $2::timestamptz[]) - 1 AS day, "
             "(array_agg(ms.estimated_cost_usd ORDER BY ms.created_at ASC))[1], "
             "(array_agg(ms.estimated_cost_usd ORDER BY ms.created_at DESC))[1], "
             "max(ms.estimated_cost_usd), count(*) FROM users u ") +
         std::string(who) +
         " JOIN metrics_snapshots ms ON ms.user_id = u.id "
         "AND ms.created_at >= $3 AND ms.created_at < $4 AND ms.estimated_cost_usd IS NOT NULL "
         "GROUP BY ms.user_id, u.email, u.name, day ORDER BY ms.user_id, day";
}

Result<MemberDayCost> scanDayCost(const pg::Rows& r, int i) {
  MemberDayCost v;
  std::int64_t day = 0;
  auto st = RowReader(r, i)
                .Id(&v.UserID)
                .Text(&v.Email)
                .Text(&v.Name)
                .Int(&day)
                .Double(&v.First)
                .Double(&v.Last)
                .Double(&v.Max)
                .Int(&v.Count)
                .Done();
  if (!st) return Fail(st.error());
  v.Day = static_cast<int>(day);
  return v;
}

}  // namespace

Result<std::vector<MemberDayCost>> DB::GetTeamDailyCosts(const Context& ctx, const TeamID& team,
                                                         std::span<const Instant> bounds) const {
  if (bounds.size() < 2) return std::vector<MemberDayCost>{};
  auto sp = span(ctx, "GetTeamDailyCosts");
  return ManyRows(query(sp.ctx(), dailyCostsSql("JOIN team_members tm ON tm.user_id = u.id AND tm.team_id = $1"),
                        pg::Params().Id(team).Text(timeArray(bounds)).Time(bounds.front()).Time(bounds.back())),
                  scanDayCost, "getting team daily costs", "scanning team daily costs");
}

Result<std::vector<MemberDayCost>> DB::GetMemberDailyCosts(const Context& ctx, const UserID& user,
                                                           std::span<const Instant> bounds) const {
  if (bounds.size() < 2) return std::vector<MemberDayCost>{};
  auto sp = span(ctx, "GetMemberDailyCosts");
  return ManyRows(query(sp.ctx(), dailyCostsSql("JOIN (SELECT $1::uuid AS id) one ON one.id = u.id"),
                        pg::Params().Id(user).Text(timeArray(bounds)).Time(bounds.front()).Time(bounds.back())),
                  scanDayCost, "getting member daily costs", "scanning member daily costs");
}

Result<std::vector<MemberActivity>> DB::GetTeamMemberActivity(const Context& ctx, const TeamID& team,
                                                              std::span<const Instant> bounds) const {
  if (bounds.size() < 2) return std::vector<MemberActivity>{};
  auto sp = span(ctx, "GetTeamMemberActivity");
  // The days come from the covering index; only one document per member is read.
  auto rows = query(sp.ctx(),
                    "WITH m AS (SELECT user_id FROM team_members WHERE team_id = $1), "
                    "days AS (SELECT ms.user_id, count(DISTINCT width_bucket(ms.created_at, $2::timestamptz[])) AS n "
                    "FROM metrics_snapshots ms JOIN m ON m.user_id = ms.user_id "
                    "WHERE ms.created_at >= $3 AND ms.created_at < $4 AND ms.estimated_cost_usd IS NOT NULL "
                    "GROUP BY ms.user_id), "
                    "latest AS (SELECT DISTINCT ON (ms.user_id) ms.user_id, ms.snapshot::text AS doc "
                    "FROM metrics_snapshots ms JOIN m ON m.user_id = ms.user_id "
                    "WHERE ms.created_at >= $3 AND ms.created_at < $4 AND ms.estimated_cost_usd IS NOT NULL "
                    "ORDER BY ms.user_id, ms.created_at DESC) "
                    "SELECT days.user_id, days.n, latest.doc FROM days JOIN latest ON latest.user_id = days.user_id "
                    "ORDER BY days.user_id",
                    pg::Params().Id(team).Text(timeArray(bounds)).Time(bounds.front()).Time(bounds.back()));
  return ManyRows(
      std::move(rows),
      [](const pg::Rows& r, int i) -> Result<MemberActivity> {
        MemberActivity v;
        auto st = RowReader(r, i).Id(&v.UserID).Int(&v.ActiveDays).Text(&v.Latest).Done();
        if (!st) return Fail(st.error());
        return v;
      },
      "getting team member activity", "scanning team member activity");
}

Result<bool> DB::HasAlertFiredSince(const Context& ctx, const TeamID& team, const AlertID& alert,
                                    std::string_view alert_type, int threshold_pct, const Instant& since) const {
  auto rows = query(ctx,
                    "SELECT EXISTS(SELECT 1 FROM team_alert_log WHERE team_id = $1 AND alert_id = $2 "
                    "AND alert_type = $3 AND threshold_pct = $4 AND created_at >= $5)",
                    pg::Params().Id(team).Id(alert).Text(alert_type).Int(threshold_pct).Time(since));
  if (!rows) return Fail(Wrap("checking alert log", rows.error()));
  if (rows->Count() != 1) return Fail(Wrap("checking alert log", NoRowsError()));
  return rows->Text(0, 0) == "t";
}

}  // namespace pellomar::db
