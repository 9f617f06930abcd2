// Snapshot aggregates for the team views: per member and local day, so that
// a long range is complete without reading every document.
#include <algorithm>

#include "db/db.h"
#include "db/devices.h"
#include "db/scan.h"
#include "db/tx.h"

namespace pellomar::db {

namespace {

// The caller's ranges cut at each local midnight inside them, so that each
// whole local day is a piece that a day row can answer; bucket[i] is the
// range piece i belongs to and whole[i] whether it is a whole local day.
// days are the local days that hold any of it. A range of years is cut no
// further than two.
struct Pieces {
  std::vector<Instant> bounds;
  std::vector<int> bucket;
  std::vector<bool> whole;
  std::vector<Instant> days;
};

Pieces cutAtLocalDays(std::span<const Instant> bounds) {
  constexpr int kMaxCuts = 2 * 366;
  Pieces p;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    p.bounds.push_back(bounds[i]);
    p.bucket.push_back(static_cast<int>(i));
    const Instant first = StartOfLocalDay(bounds[i]);
    for (int k = 1; k <= kMaxCuts; ++k) {
      const Instant next = AddLocalDays(first, k);
      if (next >= bounds[i + 1]) break;
      if (next <= bounds[i]) continue;
      p.bounds.push_back(next);
      p.bucket.push_back(static_cast<int>(i));
    }
  }
  p.bounds.push_back(bounds.back());
  for (std::size_t i = 0; i + 1 < p.bounds.size(); ++i) {
    const Instant day = StartOfLocalDay(p.bounds[i]);
    p.whole.push_back(day == p.bounds[i] && AddLocalDays(day, 1) == p.bounds[i + 1]);
  }
  const Instant first = StartOfLocalDay(bounds.front());
  for (int k = 0; k <= 2 * kMaxCuts + 1; ++k) {
    p.days.push_back(AddLocalDays(first, k));
    if (p.days.back() >= bounds.back()) break;
  }
  return p;
}

// `cells` per device of the members `members` selects and piece of $2 (day
// indexes the pieces) that holds a snapshot whose cost is a number of at
// least 0 (negative costs are no figure a dashboard pushes): its first, last
// and largest cost and how many. $3 and $4 are the first and last bound, $5
// which pieces are whole local days and $6 the local days of the range.
//
// Every push writes a row for its snapshot, so a device's whole days are
// read from its rows alone and only the partial pieces from the snapshots,
// as one range of the (user, device, time, cost) index: its first and last
// entries by the index order, which puts the lowest cost first and the
// highest last among snapshots of one instant. A device is read from its
// snapshots alone when a row of the range names no local day of ours
// (another zone, or a snapshot stored far from our clock), or when it has
// snapshots in the range but no row (history stored by other means).
std::string cellsCte(std::string_view members) {
  const std::string day =
      "FROM metrics_snapshots ms WHERE ms.user_id = t.id AND ms.device_id = t.device "
      "AND ms.created_at >= t.lo AND ms.created_at < t.hi AND ms.estimated_cost_usd >= 0";
  const std::string rows =
      "FROM metrics_snapshot_days x WHERE x.user_id = dev.id AND x.device_id = dev.device "
      "AND x.day_start >= $3::timestamptz - interval '2 days' AND x.day_start < $4 AND x.last_at >= $3 "
      "AND x.first_at < $4";
  return DevicesCte(members) +
         ", d AS (SELECT i - 1 AS day, b[i] AS lo, b[i + 1] AS hi, w[i] AS whole "
         "FROM (SELECT $2::timestamptz[] AS b, $5::bool[] AS w) x, generate_series(1, cardinality(b) - 1) i), "
         "dv AS MATERIALIZED (SELECT dev.id, dev.device, (EXISTS (SELECT 1 " +
         rows +
         " AND (($6::timestamptz[])[width_bucket(x.day_start, $6::timestamptz[])] IS DISTINCT FROM x.day_start "
         "OR ($6::timestamptz[])[width_bucket(x.day_start, $6::timestamptz[]) + 1] IS DISTINCT FROM x.day_end)) "
         "OR (NOT EXISTS (SELECT 1 " +
         rows +
         ") AND EXISTS (SELECT 1 FROM metrics_snapshots ms WHERE ms.user_id = dev.id AND ms.device_id = dev.device "
         "AND ms.created_at >= $3 AND ms.created_at < $4 AND ms.estimated_cost_usd >= 0))) AS odd "
         "FROM dev WHERE dev.device IS NOT NULL), "
         "rc AS (SELECT dv.id, dv.device, d.day, x.first_cost AS first, x.last_cost AS last, x.max_cost AS top, "
         "x.snapshots AS n FROM dv JOIN metrics_snapshot_days x ON x.user_id = dv.id AND x.device_id = dv.device "
         "JOIN d ON x.day_start = d.lo AND x.day_end = d.hi AND d.whole "
         "WHERE NOT dv.odd AND x.day_start >= $3 AND x.day_start < $4), "
         "raw AS (SELECT t.id, t.device, t.day, (SELECT ms.estimated_cost_usd " +
         day + " ORDER BY ms.created_at, ms.estimated_cost_usd LIMIT 1) AS first, (SELECT ms.estimated_cost_usd " +
         day +
         " ORDER BY ms.created_at DESC, ms.estimated_cost_usd DESC LIMIT 1) AS last, s.top, s.n "
         "FROM (SELECT dv.id, dv.device, d.day, d.lo, d.hi FROM dv CROSS JOIN d WHERE dv.odd OR NOT d.whole) t "
         "CROSS JOIN LATERAL (SELECT max(ms.estimated_cost_usd) AS top, count(*) AS n " +
         day +
         ") s WHERE s.n > 0), "
         "cells AS (SELECT * FROM rc UNION ALL SELECT * FROM raw) ";
}

std::string dailyCostsSql(std::string_view members) {
  return cellsCte(members) +
         "SELECT u.id, u.email, u.name, c.device, c.day, c.first, c.last, c.top, c.n FROM cells c "
         "JOIN users u ON u.id = c.id ORDER BY u.id, c.device, c.day";
}

pg::Params cellParams(pg::Params p, const Pieces& pieces) {
  std::string whole = "{";
  for (std::size_t i = 0; i < pieces.whole.size(); ++i) {
    if (i > 0) whole.push_back(',');
    whole.push_back(pieces.whole[i] ? 't' : 'f');
  }
  whole.push_back('}');
  p.Text(TimeArray(pieces.bounds))
      .Time(pieces.bounds.front())
      .Time(pieces.bounds.back())
      .Text(whole)
      .Text(TimeArray(pieces.days));
  return p;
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

// The pieces of one series and range as one day of the caller's bounds:
// pieces are disjoint and in time order.
std::vector<MemberDayCost> mergePieces(std::vector<MemberDayCost> rows, const Pieces& pieces, DayFigures figures) {
  std::vector<MemberDayCost> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    const int bucket = pieces.bucket[static_cast<std::size_t>(row.Day)];
    if (!out.empty() && out.back().Day == bucket && out.back().UserID == row.UserID &&
        out.back().Device == row.Device) {
      MemberDayCost& day = out.back();
      day.Last = row.Last;
      day.Max = std::max(day.Max, row.Max);
      day.Count += row.Count;
      continue;
    }
    row.Day = bucket;
    out.push_back(std::move(row));
  }
  if (figures == DayFigures::kEnds) {
    for (auto& day : out) day.Max = 0, day.Count = 0;
  }
  return out;
}

}  // namespace

Result<std::vector<MemberDayCost>> DB::GetTeamDailyCosts(const Context& ctx, const TeamID& team,
                                                         std::span<const Instant> bounds, DayFigures figures) const {
  if (bounds.size() < 2) return std::vector<MemberDayCost>{};
  auto sp = span(ctx, "GetTeamDailyCosts");
  const Pieces pieces = cutAtLocalDays(bounds);
  auto rows = ManyRows(query(sp.ctx(), dailyCostsSql(kTeamMembers), cellParams(pg::Params().Id(team), pieces)),
                       scanDayCost, "getting team daily costs", "scanning team daily costs");
  if (!rows) return Fail(rows.error());
  return mergePieces(std::move(*rows), pieces, figures);
}

Result<std::vector<MemberDayCost>> DB::GetMemberDailyCosts(const Context& ctx, const UserID& user,
                                                           std::span<const Instant> bounds, DayFigures figures) const {
  if (bounds.size() < 2) return std::vector<MemberDayCost>{};
  auto sp = span(ctx, "GetMemberDailyCosts");
  const Pieces pieces = cutAtLocalDays(bounds);
  auto rows = ManyRows(query(sp.ctx(), dailyCostsSql(kOneUser), cellParams(pg::Params().Id(user), pieces)), scanDayCost,
                       "getting member daily costs", "scanning member daily costs");
  if (!rows) return Fail(rows.error());
  return mergePieces(std::move(*rows), pieces, figures);
}

Result<std::vector<MemberActivity>> DB::GetTeamMemberActivity(const Context& ctx, const TeamID& team,
                                                              std::span<const Instant> bounds) const {
  if (bounds.size() < 2) return std::vector<MemberActivity>{};
  auto sp = span(ctx, "GetTeamMemberActivity");
  // A day counts when one of its pieces holds an entry of any device; each
  // device's newest document is read, by the index order (the highest cost
  // among ties).
  const Pieces pieces = cutAtLocalDays(bounds);
  std::string buckets = "{";
  for (std::size_t i = 0; i < pieces.bucket.size(); ++i) {
    if (i > 0) buckets.push_back(',');
    buckets += std::to_string(pieces.bucket[i]);
  }
  buckets.push_back('}');
  auto rows = query(
      sp.ctx(),
      cellsCte(kTeamMembers) +
          ", docs AS (SELECT dev.id, l.doc, l.at FROM dev CROSS JOIN LATERAL (SELECT ms.snapshot::text AS doc, "
          "ms.created_at AS at FROM metrics_snapshots ms WHERE ms.user_id = dev.id AND ms.device_id = dev.device "
          "AND ms.created_at >= $3 AND ms.created_at < $4 AND ms.estimated_cost_usd >= 0 "
          "ORDER BY ms.created_at DESC, ms.estimated_cost_usd DESC LIMIT 1) l WHERE dev.device IS NOT NULL), "
          "days AS (SELECT c.id, count(DISTINCT ($7::int[])[c.day + 1]) AS n FROM cells c GROUP BY c.id) "
          "SELECT docs.id, days.n, docs.doc FROM docs JOIN days ON days.id = docs.id ORDER BY docs.id, docs.at DESC",
      cellParams(pg::Params().Id(team), pieces).Text(buckets));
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

Status DB::RollUpSnapshotDays(const Context& ctx, std::span<const Instant> days) const {
  if (days.size() < 2) return {};
  constexpr std::string_view phrase = "rolling up snapshot days";
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Fail(Wrap(phrase, lease.error()));
  return InTransaction(ctx, *lease, phrase, phrase, [&]() -> Status {
    auto gone = OnLease(ctx, *lease, "DELETE FROM metrics_snapshot_days WHERE day_start >= $1 AND day_start < $2",
                        pg::Params().Time(days.front()).Time(days.back()));
    if (!gone) return Fail(Wrap(phrase, gone.error()));
    // width_bucket finds each snapshot's range by a binary search of $1.
    auto made =
        OnLease(ctx, *lease,
                "INSERT INTO metrics_snapshot_days SELECT user_id, device_id, ($1::timestamptz[])[k], "
                "($1::timestamptz[])[k + 1], min(created_at), (array_agg(cost ORDER BY created_at, cost))[1], "
                "max(created_at), (array_agg(cost ORDER BY created_at DESC, cost DESC))[1], max(cost), count(*) "
                "FROM (SELECT ms.user_id, ms.device_id, ms.created_at, ms.estimated_cost_usd AS cost, "
                "width_bucket(ms.created_at, $1::timestamptz[]) AS k FROM metrics_snapshots ms "
                "WHERE ms.estimated_cost_usd >= 0 AND ms.created_at >= $2 AND ms.created_at < $3) s "
                "GROUP BY user_id, device_id, k",
                pg::Params().Text(TimeArray(days)).Time(days.front()).Time(days.back()));
    if (!made) return Fail(Wrap(phrase, made.error()));
    return {};
  });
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
