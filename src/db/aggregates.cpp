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

// The days of the bounds as rows: day 0 is [bounds[0], bounds[1]).
constexpr const char* kDays =
    "(SELECT i - 1 AS day, b[i] AS lo, b[i + 1] AS hi FROM (SELECT $2::timestamptz[] AS b) x, "
    "generate_series(1, cardinality(b) - 1) i) d";

// The snapshots of member u on day d whose cost is a number.
constexpr const char* kMemberDay =
    "FROM metrics_snapshots ms WHERE ms.user_id = u.id AND ms.created_at >= d.lo AND ms.created_at < d.hi "
    "AND ms.estimated_cost_usd IS NOT NULL";

// $1 is the team or the user, chosen by `who`; $2 the bounds. Each member's
// day is a range of the (user, time, cost) index: its first and last entries
// by the index order, which puts the lowest cost first and the highest last
// among snapshots of one instant, and for kAll an aggregate over the range.
// Sorting the period's rows per group instead costs seconds over 90 days.
std::string dailyCostsSql(std::string_view who, DayFigures figures) {
  const std::string day = kMemberDay;
  const std::string first =
      "(SELECT ms.estimated_cost_usd " + day + " ORDER BY ms.created_at, ms.estimated_cost_usd LIMIT 1)";
  const std::string last =
      "SELECT ms.estimated_cost_usd " + day + " ORDER BY ms.created_at DESC, ms.estimated_cost_usd DESC LIMIT 1";
  const std::string from = "FROM users u " + std::string(who) + " CROSS JOIN " + kDays;
  if (figures == DayFigures::kEnds) {
    // A day without a last entry has none: the lateral read drops it.
    return "SELECT u.id, u.email, u.name, d.day, " + first + ", l.cost, 0::float8, 0::bigint " + from +
           " CROSS JOIN LATERAL (" + last + ") l(cost) ORDER BY u.id, d.day";
  }
  return "SELECT u.id, u.email, u.name, d.day, " + first + ", (" + last + "), g.top, g.n " + from +
         " CROSS JOIN LATERAL (SELECT max(ms.estimated_cost_usd) AS top, count(*) AS n " + day +
         ") g WHERE g.n > 0 ORDER BY u.id, d.day";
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
                                                         std::span<const Instant> bounds, DayFigures figures) const {
  if (bounds.size() < 2) return std::vector<MemberDayCost>{};
  auto sp = span(ctx, "GetTeamDailyCosts");
  return ManyRows(
      query(sp.ctx(), dailyCostsSql("JOIN team_members tm ON tm.user_id = u.id AND tm.team_id = $1", figures),
            pg::Params().Id(team).Text(timeArray(bounds))),
      scanDayCost, "getting team daily costs", "scanning team daily costs");
}

Result<std::vector<MemberDayCost>> DB::GetMemberDailyCosts(const Context& ctx, const UserID& user,
                                                           std::span<const Instant> bounds, DayFigures figures) const {
  if (bounds.size() < 2) return std::vector<MemberDayCost>{};
  auto sp = span(ctx, "GetMemberDailyCosts");
  return ManyRows(query(sp.ctx(), dailyCostsSql("JOIN (SELECT $1::uuid AS id) one ON one.id = u.id", figures),
                        pg::Params().Id(user).Text(timeArray(bounds))),
                  scanDayCost, "getting member daily costs", "scanning member daily costs");
}

Result<std::vector<MemberActivity>> DB::GetTeamMemberActivity(const Context& ctx, const TeamID& team,
                                                              std::span<const Instant> bounds) const {
  if (bounds.size() < 2) return std::vector<MemberActivity>{};
  auto sp = span(ctx, "GetTeamMemberActivity");
  // A day counts when its range holds an entry; one document per member is
  // read, the newest by the index order (the highest cost among ties).
  auto rows = query(sp.ctx(),
                    std::string("SELECT u.id, a.n, l.doc FROM team_members tm JOIN users u ON u.id = tm.user_id "
                                "CROSS JOIN LATERAL (SELECT count(*) AS n FROM ") +
                        kDays + " WHERE EXISTS (SELECT 1 " + kMemberDay +
                        ")) a "
                        "CROSS JOIN LATERAL (SELECT ms.snapshot::text AS doc FROM metrics_snapshots ms "
                        "WHERE ms.user_id = u.id AND ms.created_at >= $3 AND ms.created_at < $4 "
                        "AND ms.estimated_cost_usd IS NOT NULL "
                        "ORDER BY ms.created_at DESC, ms.estimated_cost_usd DESC LIMIT 1) l "
                        "WHERE tm.team_id = $1 ORDER BY u.id",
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
