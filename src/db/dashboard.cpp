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
  // Each device pushes its own totals: a member's figures are the sums over
  // each device's newest snapshot (costs added in device order), the
  // session count stopping at the column's limit, and the last sync is the
  // newest of them. Members of equal cost come by e-mail address: the plan
  // alone would order them, and differently with or without the device rows.
  static const std::string sql =
      NewestPerDeviceCte(kTeamMembers) +
      ", per AS (SELECT id, sum(cost ORDER BY device) AS cost, "
      "least(sum(sessions), 9223372036854775807)::bigint AS sessions, "
      "max(at) AS created_at FROM newest GROUP BY id) "
      "SELECT u.id, u.email, u.name, COALESCE(per.cost, 0) AS cost, COALESCE(per.sessions, 0), "
      "COALESCE(per.created_at, tm.joined_at) AS last_sync "
      "FROM team_members tm "
      "JOIN users u ON u.id = tm.user_id "
      "LEFT JOIN per ON per.id = tm.user_id "
      "WHERE tm.team_id = $1 "
      "ORDER BY cost DESC, u.email";
  auto rows = query(sp.ctx(), sql, pg::Params().Id(team));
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
