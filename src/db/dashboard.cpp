// The team dashboard, computed inside the database from each member's
// devices' newest snapshots.
#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

#include "common/saturate.h"
#include "db/db.h"
#include "db/devices.h"
#include "db/parts.h"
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

// Runs one statement of a read.
using ReadRows = std::function<Result<pg::Rows>(std::string_view sql, const pg::Params& params)>;

// Each device pushes its own totals: a member's figures are the sums over
// each device's newest snapshot (costs added in device order), the session
// count stopping at the column's limit, and the last sync is the newest of
// them. `members` is the team's members as the rows' tm.
std::string dashboardSql(std::string_view members, std::string_view where) {
  return NewestPerDeviceCte("(SELECT tm.user_id AS id FROM " + std::string(members) + " WHERE " + std::string(where) +
                            ") m") +
         ", per AS (SELECT id, sum(cost ORDER BY device) AS cost, "
         "least(sum(sessions), 9223372036854775807)::bigint AS sessions, "
         "max(at) AS created_at FROM newest GROUP BY id) "
         "SELECT u.id, u.email, u.name, COALESCE(per.cost, 0) AS cost, COALESCE(per.sessions, 0), "
         "COALESCE(per.created_at, tm.joined_at) AS last_sync "
         "FROM " +
         std::string(members) +
         " JOIN users u ON u.id = tm.user_id "
         "LEFT JOIN per ON per.id = tm.user_id "
         "WHERE " +
         std::string(where);
}

// The members of a team of more than a part's, read in parts at once by
// ranges of ids ($2, $3), and ordered here as the one statement orders them:
// by cost, highest first, then by e-mail address in the database's order
// (its rank, read alongside).
Result<std::vector<TeamMemberSummary>> membersInParts(const ReadRows& query, const TeamID& team, std::size_t parts) {
  static const std::string part_sql =
      dashboardSql("team_members tm", "tm.team_id = $1 AND tm.user_id >= $2 AND ($3::uuid IS NULL OR tm.user_id < $3)");
  std::vector<std::optional<Result<std::vector<TeamMemberSummary>>>> got(parts);
  std::unordered_map<UserID, std::size_t> rank;
  Status ranked;
  const auto job = [&](std::size_t k) {
    if (k == parts) {
      auto r = query(
          "SELECT u.id FROM team_members tm JOIN users u ON u.id = tm.user_id WHERE tm.team_id = $1 "
          "ORDER BY u.email",
          pg::Params().Id(team).BinaryResults());
      if (!r) {
        ranked = Fail(r.error());
        return;
      }
      rank.reserve(static_cast<std::size_t>(r->Count()));
      for (int i = 0; i < r->Count(); ++i) {
        auto id = r->Id<UserTag>(i, 0);
        if (!id) {
          ranked = Fail(id.error());
          return;
        }
        rank.emplace(std::move(*id), static_cast<std::size_t>(i));
      }
      return;
    }
    pg::Params p;
    p.Id(team);
    AddPartRange(p, k, parts);
    // A row that cannot be read is returned unwrapped.
    got[k].emplace(ManyRows(query(part_sql, p), scanMember, "getting team members", ""));
  };
  ParallelOptions o;
  o.max_workers = static_cast<unsigned>(parts + 1);
  if (auto st = ParallelForEach(parts + 1, o, job); !st) return Fail(st.error());
  if (!ranked) return Fail(Wrap("getting team members", ranked.error()));
  std::vector<std::pair<std::size_t, TeamMemberSummary>> all;
  for (auto& g : got) {
    if (!g) return Fail("a part of the read did not run");
    if (!*g) return Fail(g->error());
    for (TeamMemberSummary& m : **g) {
      // One who joined between the two reads comes after those ranked.
      const auto it = rank.find(m.UserID);
      all.emplace_back(it == rank.end() ? rank.size() : it->second, std::move(m));
    }
  }
  std::ranges::sort(all, [](const auto& a, const auto& b) {
    if (a.second.TotalCost != b.second.TotalCost) return a.second.TotalCost > b.second.TotalCost;
    return a.first < b.first;
  });
  std::vector<TeamMemberSummary> out;
  out.reserve(all.size());
  for (auto& [r, m] : all) out.push_back(std::move(m));
  return out;
}

}  // namespace

Result<TeamDashboard> DB::GetTeamDashboard(const Context& ctx, const TeamID& team) const {
  auto sp = span(ctx, "GetTeamDashboard");
  auto t = GetTeam(sp.ctx(), team);
  if (!t) return Fail(t.error());
  // Members of equal cost come by e-mail address: the plan alone would order
  // them, and differently with or without the device rows.
  static const std::string sql = dashboardSql("team_members tm", "tm.team_id = $1") + " ORDER BY cost DESC, u.email";
  auto size = query(sp.ctx(), "SELECT count(*) FROM team_members WHERE team_id = $1", pg::Params().Id(team));
  if (!size) return Fail(Wrap("getting team members", size.error()));
  auto n = size->Count() == 1 ? size->Int(0, 0) : Result<std::int64_t>(0);
  if (!n) return Fail(Wrap("getting team members", n.error()));
  const std::size_t parts = PartCount(static_cast<std::size_t>(std::max<std::int64_t>(*n, 0)));
  const ReadRows run = [&](std::string_view q, const pg::Params& p) { return query(sp.ctx(), q, p); };
  auto members = parts > 1
                     ? membersInParts(run, team, parts)
                     : ManyRows(query(sp.ctx(), sql, pg::Params().Id(team)), scanMember, "getting team members", "");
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
