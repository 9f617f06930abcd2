// The team dashboard, computed inside the database from each member's
// devices' newest snapshots.
#include "common/saturate.h"
#include "db/db.h"
#include "db/devices.h"
#include "db/scan.h"

namespace pellomar::db {

namespace {

Result<TeamMemberSummary> scanMember(const pg::Rows& r, int i) {
  TeamMemberSummary m;
  auto st = RowReader(r, i)
                .Id(&m.UserID)
                .Text(&m.Email)
                .Text(&m.Name)
                .Double(&m.TotalCost)
                .Int(&m.TotalSessions)
                .Time(&m.LastSync)
                .Done();
  if (!st) return Fail(st.error());
  return m;
}

}  // namespace

Result<TeamDashboard> DB::GetTeamDashboard(const Context& ctx, const TeamID& team) const {
  auto sp = span(ctx, "GetTeamDashboard");
  auto t = GetTeam(sp.ctx(), team);
  if (!t) return Fail(t.error());
  // Members push these documents themselves, so one member's odd figure (a
  // string, an array, a fraction, a number beyond the column type) counts as
  // 0 for that member instead of failing the whole team's read. CASE arms
  // run in order, so a value is cast only once its JSON type is known; AND
  // gives no such order. Costs are capped so that no sum reaches infinity.
  // Each device pushes its own totals: a member's figures are the sums over
  // each device's newest snapshot (costs added in device order), the
  // session count stopping at the column's limit, and the last sync is the
  // newest of them.
  auto rows = query(sp.ctx(),
                    NewestPerDeviceCte(kTeamMembers) +
                        ", figures AS (SELECT n.id, n.device, "
                        "CASE WHEN jsonb_typeof(s.cost) IS DISTINCT FROM 'number' THEN 0 "
                        "WHEN s.cost::numeric BETWEEN 0 AND 1e15 THEN s.cost::numeric::float8 ELSE 0 END AS cost, "
                        "CASE WHEN jsonb_typeof(s.sessions) IS DISTINCT FROM 'number' THEN 0 "
                        "WHEN s.sessions::numeric BETWEEN 0 AND 9223372036854775807 "
                        "AND s.sessions::numeric = trunc(s.sessions::numeric) THEN s.sessions::numeric "
                        "ELSE 0 END AS sessions, n.at AS created_at "
                        "FROM newest n CROSS JOIN LATERAL (SELECT ms.snapshot->'estimatedCostUsd' AS cost, "
                        "ms.snapshot->'totalSessions' AS sessions FROM metrics_snapshots ms "
                        "WHERE ms.id = n.sid) s), "
                        "per AS (SELECT id, sum(cost ORDER BY device) AS cost, "
                        "least(sum(sessions), 9223372036854775807)::bigint AS sessions, "
                        "max(created_at) AS created_at FROM figures GROUP BY id) "
                        "SELECT u.id, u.email, u.name, COALESCE(per.cost, 0) AS cost, COALESCE(per.sessions, 0), "
                        "COALESCE(per.created_at, tm.joined_at) AS last_sync "
                        "FROM team_members tm "
                        "JOIN users u ON u.id = tm.user_id "
                        "LEFT JOIN per ON per.id = tm.user_id "
                        "WHERE tm.team_id = $1 "
                        "ORDER BY cost DESC",
                    pg::Params().Id(team));
  // A row that cannot be read is returned unwrapped.
  auto members = ManyRows(std::move(rows), scanMember, "getting team members", "");
  if (!members) return Fail(members.error());
  TeamDashboard d;
  d.Team = std::move(*t);
  for (const auto& m : *members) {
    d.TotalCost += m.TotalCost;
    // Members push their own counts: a huge one must not wrap the team's total.
    d.TotalSessions = SatAdd(d.TotalSessions, m.TotalSessions);
  }
  if (!members->empty()) d.Members = std::move(*members);
  return d;
}

Result<std::vector<TeamID>> DB::GetUserTeamIDs(const Context& ctx, const UserID& user) const {
  auto rows = query(ctx, "SELECT team_id FROM team_members WHERE user_id = $1", pg::Params().Id(user));
  return ManyRows(
      std::move(rows), [](const pg::Rows& r, int i) { return r.Id<TeamTag>(i, 0); }, "getting user team IDs",
      "scanning team ID");
}

}  // namespace pellomar::db
