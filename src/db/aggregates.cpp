// Snapshot aggregates for the team views: per member and local day, so that
// a long range is complete without reading every document.
#include "db/db.h"
#include "db/devices.h"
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

// The snapshots of device dev on day d whose cost is a number (negative
// costs are no figure a dashboard pushes).
constexpr const char* kDeviceDay =
    "FROM metrics_snapshots ms WHERE ms.user_id = dev.id AND ms.device_id = dev.device "
    "AND ms.created_at >= d.lo AND ms.created_at < d.hi AND ms.estimated_cost_usd >= 0";

// `members` selects the team's members or the one user ($1); $2 is the
// bounds. Each device's day is a range of the (user, device, time, cost)
// index: its first and last entries by the index order, which puts the
// lowest cost first and the highest last among snapshots of one instant, and
// for kAll an aggregate over the range. Sorting the period's rows per group
// instead costs seconds over 90 days.
std::string dailyCostsSql(std::string_view members, DayFigures figures) {
  const std::string day = kDeviceDay;
  const std::string first =
      "(SELECT ms.estimated_cost_usd " + day + " ORDER BY ms.created_at, ms.estimated_cost_usd LIMIT 1)";
  const std::string last =
      "SELECT ms.estimated_cost_usd " + day + " ORDER BY ms.created_at DESC, ms.estimated_cost_usd DESC LIMIT 1";
  const std::string select = DevicesCte(members) + "SELECT u.id, u.email, u.name, dev.device, d.day, " + first;
  const std::string from = " FROM dev JOIN users u ON u.id = dev.id CROSS JOIN " + std::string(kDays);
  const std::string order = " ORDER BY u.id, dev.device, d.day";
  if (figures == DayFigures::kEnds) {
    // A day without a last entry has none: the lateral read drops it.
    return select + ", l.cost, 0::float8, 0::bigint" + from + " CROSS JOIN LATERAL (" + last +
           ") l(cost) WHERE dev.device IS NOT NULL" + order;
  }
  return select + ", (" + last + "), g.top, g.n" + from +
         " CROSS JOIN LATERAL (SELECT max(ms.estimated_cost_usd) AS top, count(*) AS n " + day +
         ") g WHERE dev.device IS NOT NULL AND g.n > 0" + order;
}

Result<MemberDayCost> scanDayCost(const pg::Rows& r, int i) {
  MemberDayCost v;
  std::int64_t day = 0;
  auto st = RowReader(r, i)
                .Id(&v.UserID)
                .Text(&v.Email)
                .Text(&v.Name)
                .Text(&v.Device)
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
  return ManyRows(query(sp.ctx(), dailyCostsSql(kTeamMembers, figures), pg::Params().Id(team).Text(timeArray(bounds))),
                  scanDayCost, "getting team daily costs", "scanning team daily costs");
}

Result<std::vector<MemberDayCost>> DB::GetMemberDailyCosts(const Context& ctx, const UserID& user,
                                                           std::span<const Instant> bounds, DayFigures figures) const {
  if (bounds.size() < 2) return std::vector<MemberDayCost>{};
  auto sp = span(ctx, "GetMemberDailyCosts");
  return ManyRows(query(sp.ctx(), dailyCostsSql(kOneUser, figures), pg::Params().Id(user).Text(timeArray(bounds))),
                  scanDayCost, "getting member daily costs", "scanning member daily costs");
}

Result<std::vector<MemberActivity>> DB::GetTeamMemberActivity(const Context& ctx, const TeamID& team,
                                                              std::span<const Instant> bounds) const {
  if (bounds.size() < 2) return std::vector<MemberActivity>{};
  auto sp = span(ctx, "GetTeamMemberActivity");
  // A day counts when its range holds an entry of any device; each device's
  // newest document is read, by the index order (the highest cost among
  // ties).
  auto rows = query(
      sp.ctx(),
      DevicesCte(kTeamMembers) +
          ", docs AS (SELECT dev.id, l.doc, l.at FROM dev CROSS JOIN LATERAL (SELECT ms.snapshot::text AS doc, "
          "ms.created_at AS at FROM metrics_snapshots ms WHERE ms.user_id = dev.id AND ms.device_id = dev.device "
          "AND ms.created_at >= $3 AND ms.created_at < $4 AND ms.estimated_cost_usd >= 0 "
          "ORDER BY ms.created_at DESC, ms.estimated_cost_usd DESC LIMIT 1) l WHERE dev.device IS NOT NULL), "
          "days AS (SELECT m.id, (SELECT count(*) FROM " +
          kDays +
          " WHERE EXISTS (SELECT 1 FROM metrics_snapshots ms WHERE ms.user_id = m.id AND ms.created_at >= d.lo "
          "AND ms.created_at < d.hi AND ms.estimated_cost_usd >= 0)) AS n FROM (SELECT DISTINCT id FROM docs) m) "
          "SELECT docs.id, days.n, docs.doc FROM docs JOIN days ON days.id = docs.id ORDER BY docs.id, docs.at DESC",
      pg::Params().Id(team).Text(timeArray(bounds)).Time(bounds.front()).Time(bounds.back()));
  struct Row {
    UserID id;
    std::int64_t days = 0;
    std::string doc;
  };
  auto devices = ManyRows(
      std::move(rows),
      [](const pg::Rows& r, int i) -> Result<Row> {
        Row v;
        auto st = RowReader(r, i).Id(&v.id).Int(&v.days).Text(&v.doc).Done();
        if (!st) return Fail(st.error());
        return v;
      },
      "getting team member activity", "scanning team member activity");
  if (!devices) return Fail(devices.error());
  std::vector<MemberActivity> out;
  for (auto& d : *devices) {
    // Rows come grouped by member, newest device first.
    if (out.empty() || out.back().UserID != d.id) out.push_back({d.id, d.days, {}});
    out.back().Latest.push_back(std::move(d.doc));
  }
  return out;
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
