// Snapshot aggregates for the team views: per member and local day, so that
// a long range is complete without reading every document.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "db/db.h"
#include "db/devices.h"
#include "db/scan.h"
#include "db/tx.h"

namespace pellomar::db {

namespace {

// The caller's ranges cut at each local midnight inside them, so that a
// piece lies within one local day and a day row can answer it; bucket[i] is
// the range piece i belongs to and day[i] the 1-based index in `days` of the
// local day that holds it (0 when it spans several: a range of years is cut
// no further than two). days are the local days that hold any of it.
struct Pieces {
  std::vector<Instant> bounds;
  std::vector<int> bucket;
  std::vector<int> day;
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
  const Instant first = StartOfLocalDay(bounds.front());
  for (int k = 0; k <= 2 * kMaxCuts + 1; ++k) {
    p.days.push_back(AddLocalDays(first, k));
    if (p.days.back() >= bounds.back()) break;
  }
  for (std::size_t i = 0; i + 1 < p.bounds.size(); ++i) {
    const Instant day = StartOfLocalDay(p.bounds[i]);
    const auto at = std::lower_bound(p.days.begin(), p.days.end(), day);
    const bool one_day =
        at != p.days.end() && *at == day && std::next(at) != p.days.end() && p.bounds[i + 1] <= *std::next(at);
    p.day.push_back(one_day ? static_cast<int>(at - p.days.begin()) + 1 : 0);
  }
  return p;
}

// The day rows of the members `members` selects ($1) that touch [$2, $3),
// with a row of NULLs for a member without any. A day row's day begins at
// most 25 hours before its first snapshot.
std::string dayRowsSql(std::string_view members) {
  // day: the row's 1-based index in the local days $5, 0 when it names none
  // of them; pf and pl: the pieces of $4 (1-based) of its first and last
  // snapshot. Times stay in the database: reading them costs more than the
  // rest of the row.
  return "SELECT m.id, u.email, u.name, x.device_id, CASE WHEN d[x.k] = x.day_start AND d[x.k + 1] = x.day_end "
         "THEN x.k ELSE 0 END, width_bucket(x.first_at, p), width_bucket(x.last_at, p), x.first_cost, x.last_cost, "
         "x.max_cost, x.snapshots FROM " +
         std::string(members) +
         " JOIN users u ON u.id = m.id CROSS JOIN (SELECT $4::timestamptz[] AS p, $5::timestamptz[] AS d) b "
         "LEFT JOIN LATERAL (SELECT x.*, width_bucket(x.day_start, b.d) AS k FROM metrics_snapshot_days x "
         "WHERE x.user_id = m.id AND x.day_start >= $2::timestamptz - interval '2 days' AND x.day_start < $3 "
         "AND x.last_at >= $2 AND x.first_at < $3) x ON true ORDER BY m.id, x.device_id, x.day_start";
}

// Per asked (member, device, piece) the piece's figures from the snapshots,
// as one range of the (user, device, time, cost) index: its first and last
// entries by the index order, which puts the lowest cost first and the
// highest last among snapshots of one instant. The members of $6 have their
// devices listed by descents of that index, each with every piece of $7 and
// $8 (day indexes from 0). Ordered by member, device and piece.
const std::string& rawCellsSql() {
  static const std::string sql =
      DevicesCte("(SELECT unnest($6::uuid[]) AS id) m") +
      ", t AS (SELECT * FROM unnest($1::uuid[], $2::text[], $3::int[], $4::timestamptz[], $5::timestamptz[]) "
      "AS r(id, device, day, lo, hi) UNION ALL SELECT dev.id, dev.device, p.day - 1, p.lo, p.hi FROM dev "
      "CROSS JOIN unnest($7::timestamptz[], $8::timestamptz[]) WITH ORDINALITY AS p(lo, hi, day) "
      "WHERE dev.device IS NOT NULL) "
      "SELECT t.id, t.device, t.day, (SELECT ms.estimated_cost_usd FROM metrics_snapshots ms WHERE ms.user_id = t.id "
      "AND ms.device_id = t.device AND ms.created_at >= t.lo AND ms.created_at < t.hi AND ms.estimated_cost_usd >= 0 "
      "ORDER BY ms.created_at, ms.estimated_cost_usd LIMIT 1), (SELECT ms.estimated_cost_usd FROM metrics_snapshots "
      "ms WHERE ms.user_id = t.id AND ms.device_id = t.device AND ms.created_at >= t.lo AND ms.created_at < t.hi "
      "AND ms.estimated_cost_usd >= 0 ORDER BY ms.created_at DESC, ms.estimated_cost_usd DESC LIMIT 1), s.top, s.n "
      "FROM t CROSS JOIN LATERAL (SELECT max(ms.estimated_cost_usd) AS top, count(*) AS n FROM metrics_snapshots ms "
      "WHERE ms.user_id = t.id AND ms.device_id = t.device AND ms.created_at >= t.lo AND ms.created_at < t.hi "
      "AND ms.estimated_cost_usd >= 0) s WHERE s.n > 0 ORDER BY t.id, t.device, t.day";
  return sql;
}

// A uuid[] literal.
std::string idArray(std::span<const UserID> ids) {
  return ArrayLiteral(ids, [](std::string& out, const UserID& id) { out += id.String(); });
}

// One day row as read, viewing the result's text: a member without any row
// has no device.
struct DayRow {
  std::string_view id, email, name, device;
  bool has_device = false;
  std::int64_t day = 0, pf = 0, pl = 0;
  double first = 0, last = 0, top = 0;
  std::int64_t n = 0;
};

Result<DayRow> readDayRow(const pg::Rows& r, int i) {
  DayRow v;
  v.id = r.Text(i, 0);
  v.email = r.Text(i, 1);
  v.name = r.Text(i, 2);
  v.has_device = !r.IsNull(i, 3);
  if (!v.has_device) return v;
  v.device = r.Text(i, 3);
  std::int64_t* ints[] = {&v.day, &v.pf, &v.pl};
  for (int c = 0; c < 3; ++c) {
    auto x = r.Int(i, 4 + c);
    if (!x) return Fail(x.error());
    *ints[c] = *x;
  }
  double* reals[] = {&v.first, &v.last, &v.top};
  for (int c = 0; c < 3; ++c) {
    auto x = r.Double(i, 7 + c);
    if (!x) return Fail(x.error());
    *reals[c] = *x;
  }
  auto n = r.Int(i, 10);
  if (!n) return Fail(n.error());
  v.n = *n;
  return v;
}

}  // namespace

// Every push writes its day's row, so a member's devices and days come from
// the rows: a piece whose row's snapshots all lie inside it is answered by
// that row, and only a piece that cuts into a row's day (the first of a
// range that starts within a day) is read from the snapshots. A device whose
// rows of the range name a day that is not one of ours (another zone, or a
// snapshot stored far from our clock) is read from its snapshots alone, and
// so is a member with no row in the range (history stored by other means).
// Cells come per member, device and piece, Day being the piece.
Result<std::vector<MemberDayCost>> DB::dayCells(const Context& ctx, std::string_view members, const pg::Params& who,
                                                std::span<const Instant> piece_bounds, std::span<const int> piece_day,
                                                std::span<const Instant> days) const {
  const std::size_t n_pieces = piece_day.size();
  pg::Params p1 = who;
  p1.Time(piece_bounds.front()).Time(piece_bounds.back()).Text(TimeArray(piece_bounds)).Text(TimeArray(days));
  auto result = query(ctx, dayRowsSql(members), p1);
  if (!result) return Fail(Wrap("getting team daily costs", result.error()));
  const int count = result->Count();
  std::vector<DayRow> rs;
  rs.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto r = readDayRow(*result, i);
    if (!r) return Fail(Wrap("scanning team daily costs", r.error()));
    rs.push_back(*r);
  }
  // The pieces of each local day, by its 1-based index in days.
  std::vector<std::vector<int>> of_day(days.size() + 1);
  std::vector<int> spanning;
  for (std::size_t i = 0; i < n_pieces; ++i) {
    if (piece_day[i] == 0) {
      spanning.push_back(static_cast<int>(i));
    } else {
      of_day[static_cast<std::size_t>(piece_day[i])].push_back(static_cast<int>(i));
    }
  }
  std::vector<MemberDayCost> cells;
  cells.reserve(rs.size());
  struct Ask {
    std::size_t at;  // the cell it goes before, in cells
    std::string device;
    int piece;
  };
  std::vector<std::pair<UserID, Ask>> asks;
  // Members without a row, by where they stood among the cells.
  std::map<UserID, std::size_t> bare;
  std::map<UserID, std::pair<std::string, std::string>> names;
  UserID id;
  for (std::size_t i = 0; i < rs.size();) {
    if (i == 0 || rs[i].id != rs[i - 1].id) {
      auto parsed = UserID::Parse(rs[i].id);
      if (!parsed) return Fail(Wrap("scanning team daily costs", parsed.error()));
      id = *parsed;
      names.try_emplace(id, std::string(rs[i].email), std::string(rs[i].name));
    }
    if (!rs[i].has_device) {
      bare.emplace(id, cells.size());
      ++i;
      continue;
    }
    std::size_t j = i;
    bool odd = false;
    while (j < rs.size() && rs[j].id == rs[i].id && rs[j].has_device && rs[j].device == rs[i].device) {
      if (rs[j].day <= 0 || rs[j].day >= static_cast<std::int64_t>(days.size())) odd = true;
      ++j;
    }
    const std::string device(rs[i].device);
    const auto ask = [&](int piece) { asks.push_back({id, {cells.size(), device, piece}}); };
    if (odd) {
      for (std::size_t k = 0; k < n_pieces; ++k) ask(static_cast<int>(k));
    } else {
      // Pieces come in time order, so asks and cells interleave in order.
      std::size_t next_spanning = 0;
      const auto spanningBefore = [&](int piece) {
        while (next_spanning < spanning.size() && spanning[next_spanning] < piece) ask(spanning[next_spanning++]);
      };
      for (std::size_t k = i; k < j; ++k) {
        const DayRow& r = rs[k];
        for (int piece : of_day[static_cast<std::size_t>(r.day)]) {
          spanningBefore(piece);
          // Pieces count from 1 in the database's buckets.
          const std::int64_t b = piece + 1;
          if (r.pf == b && r.pl == b) {
            MemberDayCost& c = cells.emplace_back();
            c.UserID = id;
            c.Email = r.email;
            c.Name = r.name;
            c.Device = device;
            c.Day = piece;
            c.First = r.first;
            c.Last = r.last;
            c.Max = r.top;
            c.Count = r.n;
          } else if (r.pf <= b && r.pl >= b) {
            ask(piece);
          }
        }
      }
      spanningBefore(static_cast<int>(n_pieces));
    }
    i = j;
  }
  if (asks.empty() && bare.empty()) return cells;
  std::vector<UserID> ask_ids, bare_ids;
  std::vector<std::string> ask_devices;
  std::vector<int> ask_pieces;
  std::vector<Instant> ask_lo, ask_hi;
  for (std::size_t k = 0; k < asks.size(); ++k) {
    ask_ids.push_back(asks[k].first);
    ask_devices.push_back(asks[k].second.device);
    ask_pieces.push_back(asks[k].second.piece);
    ask_lo.push_back(piece_bounds[static_cast<std::size_t>(asks[k].second.piece)]);
    ask_hi.push_back(piece_bounds[static_cast<std::size_t>(asks[k].second.piece) + 1]);
  }
  for (const auto& [b, at] : bare) bare_ids.push_back(b);
  auto raw = query(ctx, rawCellsSql(),
                   pg::Params()
                       .Text(idArray(ask_ids))
                       .Text(TextArray(ask_devices))
                       .Text(IntArray(ask_pieces))
                       .Text(TimeArray(ask_lo))
                       .Text(TimeArray(ask_hi))
                       .Text(idArray(bare_ids))
                       .Text(TimeArray(piece_bounds.first(n_pieces)))
                       .Text(TimeArray(piece_bounds.subspan(1))));
  if (!raw) return Fail(Wrap("getting team daily costs", raw.error()));
  // Each raw cell goes where its ask stood; a bare member's where the member
  // stood among the rows.
  std::map<std::tuple<UserID, std::string, int>, std::size_t> ask_at;
  for (const auto& [id, q] : asks) ask_at.emplace(std::tuple(id, q.device, q.piece), q.at);
  struct Placed {
    std::size_t at;
    MemberDayCost cell;
  };
  std::vector<Placed> placed;
  for (int i = 0; i < raw->Count(); ++i) {
    MemberDayCost c;
    std::int64_t piece = 0;
    auto st = RowReader(*raw, i)
                  .Id(&c.UserID)
                  .Text(&c.Device)
                  .Int(&piece)
                  .Double(&c.First)
                  .Double(&c.Last)
                  .Double(&c.Max)
                  .Int(&c.Count)
                  .Done();
    if (!st) return Fail(Wrap("scanning team daily costs", st.error()));
    c.Day = static_cast<int>(piece);
    const auto& nm = names[c.UserID];
    c.Email = nm.first;
    c.Name = nm.second;
    auto it = ask_at.find(std::tuple(c.UserID, c.Device, c.Day));
    const std::size_t at = it != ask_at.end() ? it->second : bare[c.UserID];
    placed.push_back({at, std::move(c)});
  }
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& x, const Placed& y) { return x.at < y.at; });
  std::vector<MemberDayCost> out;
  out.reserve(cells.size() + placed.size());
  std::size_t q = 0;
  for (std::size_t k = 0; k <= cells.size(); ++k) {
    while (q < placed.size() && placed[q].at == k) out.push_back(std::move(placed[q++].cell));
    if (k < cells.size()) out.push_back(std::move(cells[k]));
  }
  return out;
}

namespace {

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
  auto cells = dayCells(sp.ctx(), kTeamMembers, pg::Params().Id(team), pieces.bounds, pieces.day, pieces.days);
  if (!cells) return Fail(cells.error());
  return mergePieces(std::move(*cells), pieces, figures);
}

Result<std::vector<MemberDayCost>> DB::GetMemberDailyCosts(const Context& ctx, const UserID& user,
                                                           std::span<const Instant> bounds, DayFigures figures) const {
  if (bounds.size() < 2) return std::vector<MemberDayCost>{};
  auto sp = span(ctx, "GetMemberDailyCosts");
  const Pieces pieces = cutAtLocalDays(bounds);
  auto cells = dayCells(sp.ctx(), kOneUser, pg::Params().Id(user), pieces.bounds, pieces.day, pieces.days);
  if (!cells) return Fail(Wrap("getting member daily costs", cells.error()));
  return mergePieces(std::move(*cells), pieces, figures);
}

Result<std::vector<MemberActivity>> DB::GetTeamMemberActivity(const Context& ctx, const TeamID& team,
                                                              std::span<const Instant> bounds) const {
  if (bounds.size() < 2) return std::vector<MemberActivity>{};
  auto sp = span(ctx, "GetTeamMemberActivity");
  // A day counts when one of its pieces holds an entry of any device; each
  // device's newest document is read, by the index order (the highest cost
  // among ties).
  const Pieces pieces = cutAtLocalDays(bounds);
  auto cells = dayCells(sp.ctx(), kTeamMembers, pg::Params().Id(team), pieces.bounds, pieces.day, pieces.days);
  if (!cells) return Fail(Wrap("getting team member activity", cells.error()));
  std::map<UserID, std::set<int>> days;
  std::vector<UserID> ids;
  std::vector<std::string> devices;
  const MemberDayCost* prev = nullptr;
  for (const auto& c : *cells) {
    days[c.UserID].insert(pieces.bucket[static_cast<std::size_t>(c.Day)]);
    const bool same = prev != nullptr && prev->UserID == c.UserID && prev->Device == c.Device;
    prev = &c;
    if (same) continue;
    ids.push_back(c.UserID);
    devices.push_back(c.Device);
  }
  if (devices.empty()) return std::vector<MemberActivity>{};
  auto rows =
      query(sp.ctx(),
            "SELECT t.id, l.doc FROM unnest($1::uuid[], $2::text[]) AS t(id, device) CROSS JOIN LATERAL "
            "(SELECT ms.snapshot::text AS doc, ms.created_at AS at FROM metrics_snapshots ms "
            "WHERE ms.user_id = t.id AND ms.device_id = t.device AND ms.created_at >= $3 AND ms.created_at < $4 "
            "AND ms.estimated_cost_usd >= 0 ORDER BY ms.created_at DESC, ms.estimated_cost_usd DESC LIMIT 1) l "
            "ORDER BY t.id, l.at DESC",
            pg::Params().Text(idArray(ids)).Text(TextArray(devices)).Time(bounds.front()).Time(bounds.back()));
  struct Row {
    UserID id;
    std::string doc;
  };
  auto docs = ManyRows(
      std::move(rows),
      [](const pg::Rows& r, int i) -> Result<Row> {
        Row v;
        auto st = RowReader(r, i).Id(&v.id).Text(&v.doc).Done();
        if (!st) return Fail(st.error());
        return v;
      },
      "getting team member activity", "scanning team member activity");
  if (!docs) return Fail(docs.error());
  std::vector<MemberActivity> out;
  for (auto& d : *docs) {
    // Rows come grouped by member, newest device first.
    if (out.empty() || out.back().UserID != d.id) {
      out.push_back({d.id, static_cast<std::int64_t>(days[d.id].size()), {}});
    }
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
