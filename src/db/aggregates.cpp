// Snapshot aggregates for the team views: per member and local day, so that
// a long range is complete without reading every document.
#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "db/db.h"
#include "db/devices.h"
#include "db/months.h"
#include "db/parts.h"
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

// Runs one statement of a read.
using ReadRows = std::function<Result<pg::Rows>(std::string_view sql, const pg::Params& params)>;

// A member of a read, with the id as the database writes it, so that its
// rows are matched without parsing each one's id.
struct Member {
  UserID id;
  std::string text;
  std::string raw;  // the id's 16 bytes, as a binary result gives them
  std::string email, name;
};

// The members `members` selects ($1 is `who`), in id order, as the rows.
Result<std::vector<Member>> readMembers(const pg::Rows& r) {
  std::vector<Member> out;
  out.reserve(static_cast<std::size_t>(r.Count()));
  for (int i = 0; i < r.Count(); ++i) {
    Member m;
    auto st = RowReader(r, i).Id(&m.id).Text(&m.text).Text(&m.email).Text(&m.name).Done();
    if (!st) return Fail(st.error());
    m.raw = pg::UUIDBytes(m.text);
    out.push_back(std::move(m));
  }
  return out;
}

std::string membersSql(std::string_view members) {
  return "SELECT u.id, u.id::text, u.email, u.name FROM " + std::string(members) +
         " JOIN users u ON u.id = m.id ORDER BY u.id";
}

// The day rows of the members $1 that touch [$2, $3), in no set order: the
// caller sorts them (a sort in the database cost more than the read). A day
// row's day begins at most 25 hours before its first snapshot. The ends
// alone leave out the largest cost and the count. The row's day and its
// first and last snapshot come as times, binary: finding their days and
// pieces here costs far less than the database's width_bucket over arrays.
//
// When the caller's buckets span several days (a month's total), sending
// every day's row costs most of the read: the rows that lie inside a piece
// of their day are summed per member, device and bucket into one row. That
// form finds days and pieces in the database: k is the row's 1-based index
// in the local days $5, 0 when it names none of them, pf and pl the pieces
// of $4 (1-based) of its first and last snapshot; $6 names each piece's day
// and $7 each piece's bucket. A summed row has k = -1, pf and pl its first
// and last piece; the others come one by one.
const std::string& dayRowsSql(DayFigures figures, bool grouped) {
  static const auto make = [](bool all, bool grouped) {
    const std::string touching =
        " AND x.day_start >= $2::timestamptz - interval '2 days' AND x.day_start < $3 AND x.last_at >= $2 "
        "AND x.first_at < $3";
    const std::string where = " WHERE x.user_id = ANY($1::uuid[])" + touching;
    if (!grouped) {
      // A row per member and device, the day rows' figures as arrays: a
      // row per day cost most of the read on both sides. With the ends
      // alone, a device whose row starts before $2 also brings the first
      // snapshot of the first piece (up to $4), which its ask would read.
      const std::string head = all ? ""
                                   : ", CASE WHEN a.cut THEN (SELECT ms.estimated_cost_usd FROM metrics_snapshots ms "
                                     "WHERE ms.user_id = m.id AND ms.device_id = a.device_id AND ms.created_at >= $2 "
                                     "AND ms.created_at < $4 AND ms.estimated_cost_usd >= 0 "
                                     "ORDER BY ms.created_at, ms.estimated_cost_usd LIMIT 1) END";
      return "SELECT m.n, a.device_id, a.ds, a.de, a.fa, a.la, a.fc, a.lc" + std::string(all ? ", a.mc, a.sn" : "") +
             head +
             " FROM unnest($1::uuid[]) WITH ORDINALITY AS m(id, n) CROSS JOIN LATERAL (SELECT x.device_id, "
             "array_agg(x.day_start) AS ds, array_agg(x.day_end) AS de, array_agg(x.first_at) AS fa, "
             "array_agg(x.last_at) AS la, array_agg(x.first_cost) AS fc, array_agg(x.last_cost) AS lc" +
             std::string(all ? ", array_agg(x.max_cost) AS mc, array_agg(x.snapshots) AS sn" : "") +
             ", bool_or(x.first_at < $2) AS cut FROM metrics_snapshot_days x WHERE x.user_id = m.id" + touching +
             " GROUP BY x.device_id) a";
    }
    const std::string from =
        " FROM metrics_snapshot_days x CROSS JOIN (SELECT $4::timestamptz[] AS p, $5::timestamptz[] AS d) b "
        "CROSS JOIN LATERAL (SELECT width_bucket(x.day_start, b.d) AS k) w" +
        where;
    const std::string k = "CASE WHEN b.d[w.k] = x.day_start AND b.d[w.k + 1] = x.day_end THEN w.k ELSE 0 END";
    const std::string extra = all ? ", max_cost, snapshots" : "";
    return "WITH r AS (SELECT x.user_id, x.device_id, x.day_start, x.first_cost, x.last_cost, x.max_cost, "
           "x.snapshots, " +
           k + " AS k, width_bucket(x.first_at, b.p) AS pf, width_bucket(x.last_at, b.p) AS pl" + from +
           "), i AS (SELECT r.*, r.k > 0 AND r.pf = r.pl AND r.pf BETWEEN 1 AND cardinality($6::int[]) "
           "AND ($6::int[])[r.pf] = r.k AS inside FROM r) "
           "SELECT user_id, device_id, k, pf, pl, first_cost, last_cost" +
           extra +
           " FROM i WHERE NOT inside UNION ALL SELECT user_id, device_id, -1, min(pf), max(pf), "
           "(array_agg(first_cost ORDER BY day_start))[1], (array_agg(last_cost ORDER BY day_start DESC))[1]" +
           std::string(all ? ", max(max_cost), sum(snapshots)::int8" : "") +
           " FROM i WHERE inside GROUP BY user_id, device_id, ($7::int[])[pf]";
  };
  static const std::string ends = make(false, false), all = make(true, false), ends_grouped = make(false, true),
                           all_grouped = make(true, true);
  if (grouped) return figures == DayFigures::kEnds ? ends_grouped : all_grouped;
  return figures == DayFigures::kEnds ? ends : all;
}

// Per asked (member, device, piece), and per piece of each device of the
// members $9 (listed by descents of the (user, device, time, cost) index)
// that has a snapshot in the whole range (one probe of the index, so that an
// idle member's device costs one instead of one per piece),
// the piece's figures from the snapshots, as one range of that index: its
// first and last entries by the index order, which puts the lowest cost
// first and the highest last among snapshots of one instant. An ask names
// the end it needs (the other is its day row's); the ends alone read no
// largest cost or count, and a piece whose first was asked and that holds
// no snapshot gives no cell. Asks are numbered ($1), the members' pieces -1.
// Ordered by member, device and piece.
const std::string& rawCellsSql(DayFigures figures) {
  static const auto make = [](bool all) {
    const std::string range =
        "FROM metrics_snapshots ms WHERE ms.user_id = t.id AND ms.device_id = t.device AND ms.created_at >= t.lo "
        "AND ms.created_at < t.hi AND ms.estimated_cost_usd >= 0";
    const std::string first = "CASE WHEN t.nf THEN (SELECT ms.estimated_cost_usd " + range +
                              " ORDER BY ms.created_at, ms.estimated_cost_usd LIMIT 1) END";
    const std::string last = "CASE WHEN t.nl THEN (SELECT ms.estimated_cost_usd " + range +
                             " ORDER BY ms.created_at DESC, ms.estimated_cost_usd DESC LIMIT 1) END";
    // A member with no snapshot at all in the range (a previous period
    // before the team's history) costs one probe of the (user, time) index
    // rather than its devices' descents and a probe of each.
    std::string sql = DevicesCte(
                          "(SELECT b.id FROM unnest($9::uuid[]) AS b(id) WHERE EXISTS (SELECT 1 "
                          "FROM metrics_snapshots ms WHERE ms.user_id = b.id "
                          "AND ms.created_at >= ($10::timestamptz[])[1] "
                          "AND ms.created_at < ($11::timestamptz[])[cardinality($11::timestamptz[])])) m") +
                      ", t AS (SELECT * FROM unnest($1::int[], $2::uuid[], $3::text[], $4::int[], $5::timestamptz[], "
                      "$6::timestamptz[], $7::bool[], $8::bool[]) AS r(ask, id, device, day, lo, hi, nf, nl) "
                      "UNION ALL SELECT -1, dev.id, dev.device, p.day - 1, p.lo, p.hi, true, true FROM dev "
                      "CROSS JOIN unnest($10::timestamptz[], $11::timestamptz[]) WITH ORDINALITY AS p(lo, hi, day) "
                      "WHERE dev.device IS NOT NULL AND EXISTS (SELECT 1 FROM metrics_snapshots ms "
                      "WHERE ms.user_id = dev.id AND ms.device_id = dev.device "
                      "AND ms.created_at >= ($10::timestamptz[])[1] "
                      "AND ms.created_at < ($11::timestamptz[])[cardinality($11::timestamptz[])] "
                      "AND ms.estimated_cost_usd >= 0)) ";
    if (all) {
      return sql + "SELECT t.ask, t.id, t.device, t.day, " + first + ", " + last +
             ", s.top, s.n FROM t CROSS JOIN LATERAL (SELECT max(ms.estimated_cost_usd) AS top, count(*) AS n " +
             range + ") s WHERE s.n > 0 ORDER BY t.id, t.device, t.day";
    }
    // OFFSET 0 keeps the subquery whole: flattened, the filter on f would
    // read each first from the index a second time.
    return sql + "SELECT q.ask, q.id, q.device, q.day, q.f, q.l, 0, 0 FROM (SELECT t.*, " + first + " AS f, " + last +
           " AS l FROM t OFFSET 0) q WHERE NOT q.nf OR q.f IS NOT NULL ORDER BY q.id, q.device, q.day";
  };
  static const std::string ends = make(false), all = make(true);
  return figures == DayFigures::kEnds ? ends : all;
}

// A uuid[] literal.
std::string idArray(std::span<const UserID> ids) {
  return ArrayLiteral(ids, [](std::string& out, const UserID& id) { out += id.String(); });
}
std::string idArray(std::span<const Member> members) {
  return ArrayLiteral(members, [](std::string& out, const Member& m) { out += m.text; });
}

// A bool[] literal.
std::string boolArray(const std::vector<bool>& v) {
  std::string out = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back(v[i] ? 't' : 'f');
  }
  out.push_back('}');
  return out;
}

// One day row as read, viewing the result's cells (binary: the member's id
// is its 16 bytes).
struct DayRow {
  std::string_view id, device;
  std::size_t member = 0;  // the member's place in the part
  std::int64_t day = 0, pf = 0, pl = 0;
  double first = 0, last = 0, top = 0;
  std::int64_t n = 0;
  // With the ends alone, for a device with a row before the range's start:
  // the first snapshot of the first piece, when there is one.
  bool headed = false;
  std::optional<double> head;
};

// The piece bounds and local days as the database holds them, for finding
// a row's pieces and day as its width_bucket would.
struct Thresholds {
  std::vector<std::int64_t> pieces, days;
};

Thresholds serverThresholds(std::span<const Instant> piece_bounds, std::span<const Instant> days) {
  Thresholds t;
  t.pieces.reserve(piece_bounds.size());
  t.days.reserve(days.size());
  for (const Instant& b : piece_bounds) t.pieces.push_back(pg::ServerMicros(b));
  for (const Instant& d : days) t.days.push_back(pg::ServerMicros(d));
  return t;
}

// width_bucket over sorted thresholds: how many lie at or before v.
std::int64_t bucketOf(std::span<const std::int64_t> thresholds, std::int64_t v) {
  return std::upper_bound(thresholds.begin(), thresholds.end(), v) - thresholds.begin();
}

// A row's day (its 1-based index in the days, 0 when it names none of
// them) and the pieces of its first and last snapshot, from its day's start
// and end and those snapshots' times.
void placeRow(DayRow& v, const Thresholds& t, std::int64_t day_start, std::int64_t day_end, std::int64_t first_at,
              std::int64_t last_at) {
  const std::int64_t k = bucketOf(t.days, day_start);
  const auto n = static_cast<std::int64_t>(t.days.size());
  v.day = k >= 1 && k < n && t.days[static_cast<std::size_t>(k - 1)] == day_start &&
                  t.days[static_cast<std::size_t>(k)] == day_end
              ? k
              : 0;
  v.pf = bucketOf(t.pieces, first_at);
  v.pl = bucketOf(t.pieces, last_at);
}

// A summed form's row: its day and pieces come found.
Result<DayRow> readDayRow(const pg::Rows& r, int i, DayFigures figures) {
  DayRow v;
  v.id = r.Text(i, 0);
  v.device = r.Text(i, 1);
  int col = 2;
  {
    std::int64_t* ints[] = {&v.day, &v.pf, &v.pl};
    for (std::int64_t* x : ints) {
      auto n = r.Int(i, col++);
      if (!n) return Fail(n.error());
      *x = *n;
    }
  }
  const int reals = figures == DayFigures::kAll ? 3 : 2;
  double* out[] = {&v.first, &v.last, &v.top};
  for (int c = 0; c < reals; ++c) {
    auto x = r.Double(i, col++);
    if (!x) return Fail(x.error());
    *out[c] = *x;
  }
  if (figures == DayFigures::kAll) {
    auto n = r.Int(i, col);
    if (!n) return Fail(n.error());
    v.n = *n;
  }
  return v;
}

// Where the pieces stand: those of each local day by its 1-based index in
// days, and those that span several days.
struct PieceIndex {
  std::vector<std::vector<int>> of_day;
  std::vector<int> spanning;
};

PieceIndex indexPieces(std::span<const int> piece_day, std::size_t days) {
  PieceIndex x;
  x.of_day.resize(days + 1);
  for (std::size_t i = 0; i < piece_day.size(); ++i) {
    if (piece_day[i] == 0) {
      x.spanning.push_back(static_cast<int>(i));
    } else {
      x.of_day[static_cast<std::size_t>(piece_day[i])].push_back(static_cast<int>(i));
    }
  }
  return x;
}

// What every part's rows statement takes besides its members.
struct RowsQuery {
  bool grouped = false;
  // When grouped: the timestamptz[] literals of the piece bounds and days,
  // and the int[] literals of each piece's day and bucket.
  std::string bounds, days, piece_days, piece_buckets;
  Thresholds thresholds;  // when not
};

// A cell before its device has an index: the device names view the
// part's results and asks.
struct Pending {
  std::size_t member;
  std::string_view device;
  int piece;
  double first = 0, last = 0, top = 0;
  std::int64_t n = 0;
};

// The part's members with the cells in order, each run of one member's
// device one device.
DayCosts assemble(std::span<const Member> members, std::vector<Pending>& cells) {
  DayCosts out;
  out.Members.reserve(members.size());
  for (const Member& m : members) out.Members.push_back({m.id, m.email, m.name});
  out.Cells.reserve(cells.size());
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const Pending& c = cells[k];
    if (k == 0 || c.member != cells[k - 1].member || c.device != cells[k - 1].device) {
      out.Devices.push_back({static_cast<std::uint32_t>(c.member), std::string(c.device)});
    }
    out.Cells.push_back({static_cast<std::uint32_t>(out.Devices.size() - 1), c.piece, c.first, c.last, c.top, c.n});
  }
  return out;
}

// The part's day rows as they come, unsorted; they view `result`, which the
// read keeps to its end.
struct DayRowsRead {
  pg::Rows result;
  std::vector<DayRow> rows;
  bool placed = false;  // each row knows its member
};

// The arrays of one row of the array form, kept from row to row.
struct DeviceArrays {
  std::vector<std::int64_t> times[4];  // day starts and ends, first and last snapshots
  std::vector<double> reals[3];        // first, last and largest costs
  std::vector<std::int64_t> counts;
};

// One member's device of the array form: its day rows, one per element of
// the arrays, each with its member already placed.
Status readDeviceRow(const pg::Rows& r, int i, std::span<const Member> members, const Thresholds& t, DayFigures figures,
                     DeviceArrays& arrays, std::vector<DayRow>& out) {
  auto place = r.Int(i, 0);
  if (!place) return Fail(place.error());
  if (*place < 1 || static_cast<std::size_t>(*place) > members.size()) return Fail("a row of no member asked");
  const auto member = static_cast<std::size_t>(*place - 1);
  const bool all = figures == DayFigures::kAll;
  auto& [times, reals, counts] = arrays;
  for (auto& v : times) v.clear();
  for (auto& v : reals) v.clear();
  counts.clear();
  for (int k = 0; k < 4; ++k) {
    if (auto st = r.Int64Array(i, 2 + k, &times[k]); !st) return st;
  }
  for (int k = 0; k < (all ? 3 : 2); ++k) {
    if (auto st = r.DoubleArray(i, 6 + k, &reals[k]); !st) return st;
  }
  if (all) {
    if (auto st = r.Int64Array(i, 9, &counts); !st) return st;
  }
  const std::size_t n = times[0].size();
  for (const auto& v : times) {
    if (v.size() != n) return Fail("a device's day arrays differ in length");
  }
  for (int k = 0; k < (all ? 3 : 2); ++k) {
    if (reals[k].size() != n) return Fail("a device's day arrays differ in length");
  }
  if (all && counts.size() != n) return Fail("a device's day arrays differ in length");
  DayRow base;
  base.id = members[member].raw;
  base.device = r.Text(i, 1);
  base.member = member;
  if (!all) {
    base.headed = true;
    if (!r.IsNull(i, 8)) {
      auto head = r.Double(i, 8);
      if (!head) return Fail(head.error());
      base.head = *head;
    }
  }
  for (std::size_t d = 0; d < n; ++d) {
    DayRow& v = out.emplace_back(base);
    placeRow(v, t, times[0][d], times[1][d], times[2][d], times[3][d]);
    v.first = reals[0][d];
    v.last = reals[1][d];
    if (all) v.top = reals[2][d], v.n = counts[d];
  }
  return {};
}

Result<DayRowsRead> readDayRows(const ReadRows& query, std::span<const Member> members,
                                std::span<const Instant> piece_bounds, const RowsQuery& rq, DayFigures figures) {
  pg::Params params;
  params.Text(idArray(members)).Time(piece_bounds.front()).Time(piece_bounds.back());
  if (rq.grouped) {
    params.Text(rq.bounds).Text(rq.days).Text(rq.piece_days).Text(rq.piece_buckets);
  } else if (figures == DayFigures::kEnds) {
    params.Time(piece_bounds[1]);  // the first piece's end
  }
  params.BinaryResults();
  auto result = query(dayRowsSql(figures, rq.grouped), params);
  if (!result) return Fail(Wrap("getting team daily costs", result.error()));
  DayRowsRead read{std::move(*result), {}, !rq.grouped};
  const int count = read.result.Count();
  if (!rq.grouped) {
    // A device has a row at most per day of the range.
    read.rows.reserve(std::min<std::size_t>(static_cast<std::size_t>(count) * rq.thresholds.days.size(), 1 << 20));
    DeviceArrays arrays;
    for (int i = 0; i < count; ++i) {
      if (auto st = readDeviceRow(read.result, i, members, rq.thresholds, figures, arrays, read.rows); !st) {
        return Fail(Wrap("scanning team daily costs", st.error()));
      }
    }
    return read;
  }
  read.rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto r = readDayRow(read.result, i, figures);
    if (!r) return Fail(Wrap("scanning team daily costs", r.error()));
    read.rows.push_back(*r);
  }
  return read;
}

// The rows by member (in the part's order), device, first piece and day: a
// device's rows lie on distinct days, so their first pieces follow the days;
// the day settles a tie. The members by their place in the part, each one's
// rows then sorted alone: comparing ids across the whole part was most of
// the sort.
// `placed`: the rows know their members already.
Result<std::vector<DayRow>> sortByMember(std::vector<DayRow> rs, std::span<const Member> members, bool placed) {
  std::vector<std::size_t> start(members.size() + 1, 0);
  if (placed) {
    for (const DayRow& r : rs) ++start[r.member + 1];
  } else {
    std::unordered_map<std::string_view, std::size_t> place;
    place.reserve(members.size());
    for (std::size_t m = 0; m < members.size(); ++m) place.emplace(members[m].raw, m);
    for (DayRow& r : rs) {
      const auto it = place.find(r.id);
      if (it == place.end()) return Fail("a row of no member asked");
      r.member = it->second;
      ++start[r.member + 1];
    }
  }
  for (std::size_t m = 0; m < members.size(); ++m) start[m + 1] += start[m];
  std::vector<DayRow> out(rs.size());
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (const DayRow& r : rs) out[next[r.member]++] = r;
  for (std::size_t m = 0; m < members.size(); ++m) {
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(start[m]),
              out.begin() + static_cast<std::ptrdiff_t>(start[m + 1]), [](const DayRow& a, const DayRow& b) {
                // The rows of one array row view one device name.
                if (a.device.data() != b.device.data() && a.device != b.device) return a.device < b.device;
                return std::tie(a.pf, a.day) < std::tie(b.pf, b.day);
              });
  }
  return out;
}

// A piece read from the snapshots: the cell it goes before, and the end its
// day row gives (nf and nl: the ends still to read).
struct Ask {
  std::size_t at;
  std::size_t member;
  std::string_view device;
  int piece;
  bool nf = true, nl = true;
  double first = 0, last = 0;
};

// What the day rows answer, and what they leave to the snapshots: the asks,
// and the members without a row with where they stood among the cells.
struct RowCells {
  std::vector<Pending> cells;
  std::vector<Ask> asks;
  std::vector<std::pair<std::size_t, std::size_t>> bare;
};

// The cells and asks of member m's device whose rows are rs.
// Pieces come in time order, so asks and cells interleave in order.
void deviceCells(std::span<const DayRow> rs, std::size_t m, const PieceIndex& pieces, std::size_t n_pieces,
                 std::size_t n_days, RowCells& out) {
  const std::string_view device = rs.front().device;
  const auto ask = [&](int piece) -> Ask& { return out.asks.emplace_back(Ask{out.cells.size(), m, device, piece}); };
  // A summed row (day -1) holds rows of our days only.
  const bool odd = std::ranges::any_of(
      rs, [&](const DayRow& r) { return r.day == 0 || r.day >= static_cast<std::int64_t>(n_days); });
  if (odd) {
    for (std::size_t k = 0; k < n_pieces; ++k) ask(static_cast<int>(k));
    return;
  }
  std::size_t next_spanning = 0;
  const auto spanningBefore = [&](int piece) {
    while (next_spanning < pieces.spanning.size() && pieces.spanning[next_spanning] < piece) {
      ask(pieces.spanning[next_spanning++]);
    }
  };
  for (const DayRow& r : rs) {
    if (r.day < 0) {
      // Rows inside their pieces, summed: one cell from its first piece.
      const int piece = static_cast<int>(r.pf) - 1;
      spanningBefore(piece);
      out.cells.push_back({m, device, piece, r.first, r.last, r.top, r.n});
      continue;
    }
    for (int piece : pieces.of_day[static_cast<std::size_t>(r.day)]) {
      spanningBefore(piece);
      // Pieces count from 1 in the database's buckets.
      const std::int64_t b = piece + 1;
      if (r.pf == b && r.pl == b) {
        out.cells.push_back({m, device, piece, r.first, r.last, r.top, r.n});
      } else if (r.pf <= b && r.pl >= b) {
        // The first piece's first came with the rows: no ask.
        if (piece == 0 && r.pf != b && r.pl == b && r.headed) {
          if (r.head) out.cells.push_back({m, device, piece, *r.head, r.last, 0, 0});
          continue;
        }
        // The row's first snapshot in this piece is the piece's first, its
        // last the piece's last.
        Ask& a = ask(piece);
        a.nf = r.pf != b;
        a.nl = r.pl != b;
        a.first = r.first;
        a.last = r.last;
      }
    }
  }
  spanningBefore(static_cast<int>(n_pieces));
}

// The sorted rows' cells, and the asks for what they cannot give.
RowCells cellsAndAsks(std::span<const DayRow> rs, std::size_t n_members, const PieceIndex& pieces, std::size_t n_pieces,
                      std::size_t n_days) {
  RowCells out;
  out.cells.reserve(rs.size());
  std::size_t i = 0;
  for (std::size_t m = 0; m < n_members; ++m) {
    if (i >= rs.size() || rs[i].member != m) {
      out.bare.emplace_back(m, out.cells.size());
      continue;
    }
    while (i < rs.size() && rs[i].member == m) {
      std::size_t j = i;
      while (j < rs.size() && rs[j].member == m && rs[j].device == rs[i].device) ++j;
      deviceCells(rs.subspan(i, j - i), m, pieces, n_pieces, n_days, out);
      i = j;
    }
  }
  return out;
}

// One statement for every ask and every bare member's pieces.
Result<pg::Rows> askRawCells(const ReadRows& query, std::span<const Member> members,
                             std::span<const Instant> piece_bounds, const RowCells& rc, DayFigures figures) {
  const std::size_t n_pieces = piece_bounds.size() - 1;
  std::vector<int> ask_no, ask_pieces;
  std::vector<UserID> ask_ids, bare_ids;
  std::vector<std::string> ask_devices;
  std::vector<Instant> ask_lo, ask_hi;
  std::vector<bool> ask_nf, ask_nl;
  for (std::size_t k = 0; k < rc.asks.size(); ++k) {
    const Ask& a = rc.asks[k];
    ask_no.push_back(static_cast<int>(k));
    ask_ids.push_back(members[a.member].id);
    ask_devices.emplace_back(a.device);
    ask_pieces.push_back(a.piece);
    ask_lo.push_back(piece_bounds[static_cast<std::size_t>(a.piece)]);
    ask_hi.push_back(piece_bounds[static_cast<std::size_t>(a.piece) + 1]);
    ask_nf.push_back(a.nf);
    ask_nl.push_back(a.nl);
  }
  for (const auto& [m, at] : rc.bare) bare_ids.push_back(members[m].id);
  auto raw = query(rawCellsSql(figures), pg::Params()
                                             .Text(IntArray(ask_no))
                                             .Text(idArray(ask_ids))
                                             .Text(TextArray(ask_devices))
                                             .Text(IntArray(ask_pieces))
                                             .Text(TimeArray(ask_lo))
                                             .Text(TimeArray(ask_hi))
                                             .Text(boolArray(ask_nf))
                                             .Text(boolArray(ask_nl))
                                             .Text(idArray(bare_ids))
                                             .Text(TimeArray(piece_bounds.first(n_pieces)))
                                             .Text(TimeArray(piece_bounds.subspan(1))));
  if (!raw) return Fail(Wrap("getting team daily costs", raw.error()));
  return raw;
}

// A cell and the place among the row cells it goes before.
using Placed = std::pair<std::size_t, Pending>;

// One end of a raw cell: the snapshots' when asked, else the day row's.
Result<double> rawEnd(const pg::Rows& raw, int r, int col, bool asked, double known) {
  if (!asked) return known;
  return raw.Double(r, col);
}

// Raw row r as a placed cell. `next_bare` walks the bare members, in member
// order as the raw rows of bare members come.
Result<Placed> rawCell(const pg::Rows& raw, int r, std::span<const Member> members, const RowCells& rc,
                       std::size_t& next_bare, DayFigures figures) {
  auto no = raw.Int(r, 0);
  auto piece = raw.Int(r, 3);
  if (!no) return Fail(no.error());
  if (!piece) return Fail(piece.error());
  Pending c{0, {}, static_cast<int>(*piece)};
  std::size_t at = 0;
  bool nf = true, nl = true;
  double known_first = 0, known_last = 0;
  if (*no >= 0 && static_cast<std::size_t>(*no) < rc.asks.size()) {
    const Ask& a = rc.asks[static_cast<std::size_t>(*no)];
    at = a.at;
    c.member = a.member;
    c.device = a.device;
    nf = a.nf, nl = a.nl, known_first = a.first, known_last = a.last;
  } else {
    // A bare member's pieces: it goes where the member stood among the rows.
    const std::string_view id = raw.Text(r, 1);
    while (next_bare < rc.bare.size() && members[rc.bare[next_bare].first].text != id) ++next_bare;
    if (next_bare >= rc.bare.size()) return Fail("a row of no member asked");
    c.member = rc.bare[next_bare].first;
    at = rc.bare[next_bare].second;
    c.device = raw.Text(r, 2);
  }
  auto first = rawEnd(raw, r, 4, nf, known_first);
  if (!first) return Fail(first.error());
  auto last = rawEnd(raw, r, 5, nl, known_last);
  if (!last) return Fail(last.error());
  c.first = *first;
  c.last = *last;
  if (figures == DayFigures::kAll) {
    auto top = raw.Double(r, 6);
    auto n = raw.Int(r, 7);
    if (!top) return Fail(top.error());
    if (!n) return Fail(n.error());
    c.top = *top;
    c.n = *n;
  }
  return Placed{at, c};
}

// Each raw cell with where its ask stood, in that order.
Result<std::vector<Placed>> placeRawCells(const pg::Rows& raw, std::span<const Member> members, const RowCells& rc,
                                          DayFigures figures) {
  std::vector<Placed> placed;
  placed.reserve(static_cast<std::size_t>(raw.Count()));
  std::size_t next_bare = 0;
  for (int r = 0; r < raw.Count(); ++r) {
    auto c = rawCell(raw, r, members, rc, next_bare, figures);
    if (!c) return Fail(Wrap("scanning team daily costs", c.error()));
    placed.push_back(std::move(*c));
  }
  std::stable_sort(placed.begin(), placed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return placed;
}

// The row cells with the raw ones each before the cell it was placed at.
std::vector<Pending> interleave(std::vector<Pending> cells, std::vector<Placed> placed) {
  std::vector<Pending> all;
  all.reserve(cells.size() + placed.size());
  std::size_t q = 0;
  for (std::size_t k = 0; k <= cells.size(); ++k) {
    while (q < placed.size() && placed[q].first == k) all.push_back(std::move(placed[q++].second));
    if (k < cells.size()) all.push_back(std::move(cells[k]));
  }
  return all;
}

// The cells of one part of a read's members, in the steps docs/team-views.md
// tells ("A part's steps").
Result<DayCosts> partCells(const ReadRows& query, std::span<const Member> members,
                           std::span<const Instant> piece_bounds, const PieceIndex& pieces, std::size_t n_days,
                           const RowsQuery& rq, DayFigures figures) {
  auto read = readDayRows(query, members, piece_bounds, rq, figures);
  if (!read) return Fail(read.error());
  auto rows = sortByMember(std::move(read->rows), members, read->placed);
  if (!rows) return Fail(Wrap("scanning team daily costs", rows.error()));
  RowCells rc = cellsAndAsks(*rows, members.size(), pieces, piece_bounds.size() - 1, n_days);
  if (rc.asks.empty() && rc.bare.empty()) return assemble(members, rc.cells);
  auto raw = askRawCells(query, members, piece_bounds, rc, figures);
  if (!raw) return Fail(raw.error());
  auto placed = placeRawCells(*raw, members, rc, figures);
  if (!placed) return Fail(placed.error());
  std::vector<Pending> all = interleave(std::move(rc.cells), std::move(*placed));
  return assemble(members, all);
}

}  // namespace

// Every push writes its day's row, so a member's devices and days come from
// the rows: a piece whose row's snapshots all lie inside it is answered by
// that row, and only a piece that cuts into a row's day (the first of a
// range that starts within a day) is read from the snapshots, for the end
// the row cannot give. A device whose rows of the range name a day that is
// not one of ours (another zone, or a snapshot stored far from our clock) is
// read from its snapshots alone, and so is a member with no row in the
// range (history stored by other means). Cells come per member, device and
// piece, Day being the piece. A large team is read in parts at once.
Result<DayCosts> DB::dayCells(const Context& ctx, std::string_view members, const pg::Params& who,
                              std::span<const Instant> piece_bounds, std::span<const int> piece_day,
                              std::span<const int> piece_bucket, std::span<const Instant> days,
                              DayFigures figures, const TeamID* team) const {
  const ReadRows run = [&](std::string_view sql, const pg::Params& p) { return query(ctx, sql, p); };
  // Part k of n's members, in id order.
  std::function<Result<std::vector<Member>>(std::size_t, std::size_t)> members_of;
  std::vector<Member> people;
  std::size_t parts = 1;
  if (team != nullptr) {
    auto size = run("SELECT count(*) FROM team_members WHERE team_id = $1", pg::Params().Id(*team));
    if (!size) return Fail(Wrap("getting team daily costs", size.error()));
    auto n = size->Count() == 1 ? size->Int(0, 0) : Result<std::int64_t>(0);
    if (!n) return Fail(Wrap("getting team daily costs", n.error()));
    parts = PartCount(static_cast<std::size_t>(std::max<std::int64_t>(*n, 0)));
  }
  if (parts > 1) {
    // Each part lists its own members by a range of ids: a list of the
    // whole team read first held every part back.
    members_of = [&](std::size_t k, std::size_t n) -> Result<std::vector<Member>> {
      pg::Params p;
      p.Id(*team);
      AddPartRange(p, k, n);
      auto listed = run(membersSql("(SELECT tm.user_id AS id FROM team_members tm WHERE tm.team_id = $1 "
                                   "AND tm.user_id >= $2 AND ($3::uuid IS NULL OR tm.user_id < $3)) m"),
                        p);
      if (!listed) return Fail(Wrap("getting team daily costs", listed.error()));
      auto got = readMembers(*listed);
      if (!got) return Fail(Wrap("scanning team daily costs", got.error()));
      return got;
    };
  } else {
    auto listed = run(membersSql(members), who);
    if (!listed) return Fail(Wrap("getting team daily costs", listed.error()));
    auto read = readMembers(*listed);
    if (!read) return Fail(Wrap("scanning team daily costs", read.error()));
    people = std::move(*read);
    parts = PartCount(people.size());
    // The slices are disjoint: each is moved out once.
    members_of = [&](std::size_t k, std::size_t n) -> Result<std::vector<Member>> {
      const std::size_t begin = people.size() * k / n, end = people.size() * (k + 1) / n;
      return std::vector<Member>(std::make_move_iterator(people.begin() + static_cast<std::ptrdiff_t>(begin)),
                                 std::make_move_iterator(people.begin() + static_cast<std::ptrdiff_t>(end)));
    };
  }
  const PieceIndex pieces = indexPieces(piece_day, days.size());
  RowsQuery q;
  // A bucket of several pieces is summed in the database.
  q.grouped = !piece_bucket.empty() && piece_bucket.back() + 1 < static_cast<int>(piece_bucket.size());
  if (q.grouped) {
    q.bounds = TimeArray(piece_bounds);
    q.days = TimeArray(days);
    q.piece_days = IntArray(piece_day);
    q.piece_buckets = IntArray(piece_bucket);
  } else {
    q.thresholds = serverThresholds(piece_bounds, days);
  }
  std::vector<std::optional<Result<DayCosts>>> got(parts);
  const auto part = [&](std::size_t k) {
    auto mine = members_of(k, parts);
    if (!mine) {
      got[k].emplace(Fail(mine.error()));
      return;
    }
    got[k].emplace(partCells(run, *mine, piece_bounds, pieces, days.size(), q, figures));
  };
  if (auto st = RunParts(parts, part); !st) return Fail(st.error());
  std::size_t members_n = 0, devices_n = 0, cells_n = 0;
  for (auto& g : got) {
    if (!g) return Fail("a part of the read did not run");
    if (!*g) return Fail(g->error());
    members_n += (*g)->Members.size(), devices_n += (*g)->Devices.size(), cells_n += (*g)->Cells.size();
  }
  if (parts == 1) return std::move(*got.front());
  DayCosts out;
  out.Members.reserve(members_n);
  out.Devices.reserve(devices_n);
  out.Cells.reserve(cells_n);
  for (auto& g : got) out.Append(std::move(**g));
  return out;
}

namespace {

// The pieces of one series and range as one day of the caller's bounds:
// pieces are disjoint and in time order.
DayCosts mergePieces(DayCosts days, const Pieces& pieces, DayFigures figures) {
  std::size_t out = 0;
  for (std::size_t k = 0; k < days.Cells.size(); ++k) {
    DayCosts::Cell c = days.Cells[k];
    c.Day = pieces.bucket[static_cast<std::size_t>(c.Day)];
    if (out > 0 && days.Cells[out - 1].Day == c.Day && days.Cells[out - 1].Device == c.Device) {
      DayCosts::Cell& day = days.Cells[out - 1];
      day.Last = c.Last;
      day.Max = std::max(day.Max, c.Max);
      day.Count += c.Count;
      continue;
    }
    days.Cells[out++] = c;
  }
  days.Cells.resize(out);
  if (figures == DayFigures::kEnds) {
    for (auto& day : days.Cells) day.Max = 0, day.Count = 0;
  }
  return days;
}

}  // namespace

namespace {

// One bucket from a local month's start to an end within that month: what
// the month rows answer.
bool monthToDate(std::span<const Instant> bounds) {
  return bounds.size() == 2 && bounds[1] > bounds[0] && StartOfLocalMonth(bounds[0]) == bounds[0] &&
         bounds[1] <= NextLocalMonth(bounds[0]);
}

// The team's members ($1), each with the month rows of its devices that
// hold a snapshot of [$2, $4) (one row with NULLs for a member without), in
// no set order: the database's sort was a fifth of the statement for 5,000
// members. ok is 1 when the row is of the month [$2, $3) and holds
// nothing at or after $4. A row of another zone's month starts within hours
// of $2.
constexpr std::string_view kMonthRowsSql =
    "SELECT u.id, u.email, u.name, x.device_id, "
    "CASE WHEN x.month_start = $2 AND x.month_end = $3 AND x.last_at < $4 THEN 1 ELSE 0 END::int8, "
    "x.first_cost, x.last_cost, x.max_cost, x.snapshots "
    "FROM team_members tm JOIN users u ON u.id = tm.user_id "
    "LEFT JOIN metrics_snapshot_months x ON x.user_id = tm.user_id "
    "AND x.month_start >= $2::timestamptz - interval '32 days' AND x.month_start < $4 "
    "AND x.last_at >= $2 AND x.first_at < $4 "
    "WHERE tm.team_id = $1";

// The same for the members whose ids lie in [$5, $6) ($6 NULL: no end), so
// that a large team's month is read in parts at once without listing its
// members first: ids are spread evenly, and each part's ranges reach the
// indexes of the month rows and the users.
constexpr std::string_view kMonthRowsPartSql =
    "SELECT u.id, u.email, u.name, x.device_id, "
    "CASE WHEN x.month_start = $2 AND x.month_end = $3 AND x.last_at < $4 THEN 1 ELSE 0 END::int8, "
    "x.first_cost, x.last_cost, x.max_cost, x.snapshots "
    "FROM team_members tm JOIN users u ON u.id = tm.user_id AND u.id >= $5 AND ($6::uuid IS NULL OR u.id < $6) "
    "LEFT JOIN metrics_snapshot_months x ON x.user_id = tm.user_id "
    "AND x.user_id >= $5 AND ($6::uuid IS NULL OR x.user_id < $6) "
    "AND x.month_start >= $2::timestamptz - interval '32 days' AND x.month_start < $4 "
    "AND x.last_at >= $2 AND x.first_at < $4 "
    "WHERE tm.team_id = $1 AND tm.user_id >= $5 AND ($6::uuid IS NULL OR tm.user_id < $6)";

// A member of the month read: its devices' cells when every row that holds
// a snapshot of the range is of the month and within the range, else none
// (`rows` false: it is read from the day rows).
struct MonthMember {
  DayCosts::Member member;
  std::string_view raw;  // the id's 16 bytes, which order ids as the database does (while its rows live)
  bool rows = true;
  std::vector<std::pair<std::string, DayCosts::Cell>> devices;
};

// The members of rows whose first columns are a member's id, e-mail and
// name, in id order (that of the day rows' read), each one's devices by
// name; `row(m, i, fresh)` takes row i into its member m, new when fresh.
// They view `r`.
template <typename Row>
Result<std::vector<MonthMember>> readMemberRows(const pg::Rows& r, Row row) {
  std::vector<MonthMember> out;
  std::unordered_map<std::string_view, std::size_t> place;
  for (int i = 0; i < r.Count(); ++i) {
    const std::string_view raw = r.Text(i, 0);
    auto [at, fresh] = place.try_emplace(raw, out.size());
    if (fresh) {
      auto id = r.Id<UserTag>(i, 0);
      if (!id) return Fail(id.error());
      MonthMember& m = out.emplace_back();
      m.member = {*id, std::string(r.Text(i, 1)), std::string(r.Text(i, 2))};
      m.raw = raw;
    }
    if (auto st = row(out[at->second], i, fresh); !st) return Fail(st.error());
  }
  std::ranges::sort(out, [](const MonthMember& a, const MonthMember& b) { return a.raw < b.raw; });
  for (MonthMember& m : out) {
    std::ranges::sort(m.devices, [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return out;
}

// The month rows' members, each one's devices with their cells.
Result<std::vector<MonthMember>> readMonthRows(const pg::Rows& r, DayFigures figures) {
  return readMemberRows(r, [&](MonthMember& m, int i, bool fresh) -> Status {
    if (fresh) m.rows = !r.IsNull(i, 3);
    if (r.IsNull(i, 3) || !m.rows) return {};
    auto ok = r.Int(i, 4);
    if (!ok) return Fail(ok.error());
    if (*ok != 1) {
      m.rows = false;
      return {};
    }
    DayCosts::Cell c;
    double* reals[] = {&c.First, &c.Last, &c.Max};
    for (int k = 0; k < 3; ++k) {
      auto x = r.Double(i, 5 + k);
      if (!x) return Fail(x.error());
      *reals[k] = *x;
    }
    auto n = r.Int(i, 8);
    if (!n) return Fail(n.error());
    c.Count = *n;
    if (figures == DayFigures::kEnds) c.Max = 0, c.Count = 0;
    m.devices.emplace_back(std::string(r.Text(i, 3)), c);
    return {};
  });
}

// The month readers' members in order, those with rows from them and the
// others from `days` (the day rows' read of those others, in their order).
DayCosts joinMonth(std::vector<MonthMember>& month, DayCosts days) {
  // Where each member's cells begin in `days`, cells being by member.
  std::vector<std::size_t> begin(days.Members.size() + 1, days.Cells.size());
  for (std::size_t k = days.Cells.size(); k-- > 0;) begin[days.Devices[days.Cells[k].Device].Member] = k;
  for (std::size_t m = days.Members.size(); m-- > 0;) begin[m] = std::min(begin[m], begin[m + 1]);
  DayCosts out;
  out.Members.reserve(month.size());
  std::size_t next = 0;  // in days.Members
  for (MonthMember& m : month) {
    const auto member = static_cast<std::uint32_t>(out.Members.size());
    out.Members.push_back(std::move(m.member));
    if (m.rows) {
      for (auto& [name, cell] : m.devices) {
        out.Devices.push_back({member, std::move(name)});
        cell.Device = static_cast<std::uint32_t>(out.Devices.size() - 1);
        out.Cells.push_back(cell);
      }
      continue;
    }
    // A member gone meanwhile is not in the day rows' read.
    while (next < days.Members.size() && days.Members[next].UserID != out.Members.back().UserID) ++next;
    if (next >= days.Members.size()) continue;
    for (std::size_t k = begin[next]; k < begin[next + 1]; ++k) {
      DayCosts::Cell c = days.Cells[k];
      if (k == begin[next] || c.Device != days.Cells[k - 1].Device) {
        out.Devices.push_back({member, std::move(days.Devices[c.Device].Name)});
      }
      c.Device = static_cast<std::uint32_t>(out.Devices.size() - 1);
      out.Cells.push_back(c);
    }
    ++next;
  }
  return out;
}

}  // namespace

namespace {

// The team's members read in parts at once by ranges of ids (`sql_part`,
// $5 and $6 the range; `sql` for one part), each part's rows read by
// `read` into members in id order; the parts follow each other in it.
template <typename Read>
Result<std::vector<MonthMember>> membersInParts(const ReadRows& query, const TeamID& team, std::string_view sql,
                                                std::string_view sql_part, const pg::Params& params, Read read,
                                                std::string_view phrase) {
  auto size = query("SELECT count(*) FROM team_members WHERE team_id = $1", pg::Params().Id(team));
  if (!size) return Fail(Wrap(phrase, size.error()));
  auto n_members = size->Count() == 1 ? size->Int(0, 0) : Result<std::int64_t>(0);
  if (!n_members) return Fail(Wrap(phrase, n_members.error()));
  const std::size_t parts = PartCount(static_cast<std::size_t>(std::max<std::int64_t>(*n_members, 0)));
  std::vector<std::optional<Result<std::vector<MonthMember>>>> in_parts(parts);
  const auto part = [&](std::size_t k) {
    pg::Params p = params;
    if (parts > 1) AddPartRange(p, k, parts);
    auto rows = query(parts > 1 ? sql_part : sql, p.BinaryResults());
    if (!rows) {
      in_parts[k].emplace(Fail(Wrap(phrase, rows.error())));
      return;
    }
    auto got = read(*rows);
    if (!got) {
      in_parts[k].emplace(Fail(Wrap(phrase, got.error())));
      return;
    }
    // The ids it sorted by view the rows, which end here.
    for (MonthMember& m : *got) m.raw = {};
    in_parts[k].emplace(std::move(*got));
  };
  if (auto st = RunParts(parts, part); !st) return Fail(st.error());
  std::vector<MonthMember> out;
  for (auto& g : in_parts) {
    if (!g) return Fail("a part of the read did not run");
    if (!*g) return Fail(g->error());
    std::move((*g)->begin(), (*g)->end(), std::back_inserter(out));
  }
  return out;
}

std::vector<UserID> notAnswered(const std::vector<MonthMember>& members) {
  std::vector<UserID> out;
  for (const MonthMember& m : members) {
    if (!m.rows) out.push_back(m.member.UserID);
  }
  return out;
}

// Per member of the team ($1) and device with day rows that hold a snapshot
// of [$2, $3): the first snapshot's cost, one probe of the (user, device,
// time, cost) index, and the largest cost: the rows inside the range give
// theirs, and a row cut by an end sends its part of the range to that index.
// A row holds every snapshot between its first and last, so the cut parts
// and the rows inside cover the range. Only a row's times and largest cost
// are taken, which hold for a row of any zone. A member without such rows
// comes once with a NULL device and whether it has any snapshot in the
// range at all (then its cells come from the snapshots).
std::string periodRowsSql(bool in_parts) {
  const std::string range = in_parts ? " AND u.id >= $4 AND ($5::uuid IS NULL OR u.id < $5)" : "";
  const std::string snaps =
      "FROM metrics_snapshots ms WHERE ms.user_id = u.id AND ms.device_id = r.device_id "
      "AND ms.estimated_cost_usd >= 0 AND ms.created_at < $3 AND ms.created_at >= ";
  return "SELECT u.id, u.email, u.name, a.device_id, a.f, a.t, "
         "CASE WHEN a.device_id IS NOT NULL THEN NULL WHEN EXISTS (SELECT 1 FROM metrics_snapshots ms "
         "WHERE ms.user_id = u.id AND ms.created_at >= $2 AND ms.created_at < $3) THEN 1 ELSE 0 END::int8 "
         "FROM team_members tm JOIN users u ON u.id = tm.user_id" + range +
         " LEFT JOIN LATERAL (SELECT r.device_id, (SELECT ms.estimated_cost_usd " + snaps +
         "$2 ORDER BY ms.created_at, ms.estimated_cost_usd LIMIT 1) AS f, "
         "greatest(r.inner_max, CASE WHEN r.lo_end IS NOT NULL THEN (SELECT max(ms.estimated_cost_usd) " + snaps +
         "$2 AND ms.created_at <= r.lo_end) END, CASE WHEN r.hi_start IS NOT NULL THEN "
         "(SELECT max(ms.estimated_cost_usd) " + snaps + "greatest(r.hi_start, $2)) END) AS t "
         "FROM (SELECT x.device_id, "
         "max(x.max_cost) FILTER (WHERE x.first_at >= $2 AND x.last_at < $3) AS inner_max, "
         "max(x.last_at) FILTER (WHERE x.first_at < $2) AS lo_end, "
         "min(x.first_at) FILTER (WHERE x.last_at >= $3) AS hi_start "
         "FROM metrics_snapshot_days x WHERE x.user_id = u.id AND x.day_start >= $2::timestamptz - interval '2 days' "
         "AND x.day_start < $3 AND x.last_at >= $2 AND x.first_at < $3 GROUP BY x.device_id) r) a ON true "
         "WHERE tm.team_id = $1" + (in_parts ? " AND tm.user_id >= $4 AND ($5::uuid IS NULL OR tm.user_id < $5)" : "");
}

// The period rows' members; a member with snapshots but no rows is left to
// the snapshots (`rows` false), one with neither has no device.
Result<std::vector<MonthMember>> readPeriodRows(const pg::Rows& r) {
  return readMemberRows(r, [&](MonthMember& m, int i, bool) -> Status {
    if (r.IsNull(i, 3)) {
      auto any = r.Int(i, 6);
      if (!any) return Fail(any.error());
      m.rows = *any == 0;
      return {};
    }
    // No snapshot of the range after all: the rows held only cut parts.
    if (r.IsNull(i, 4)) return {};
    // A snapshot that no row holds: the member's rows are not whole.
    if (r.IsNull(i, 5)) {
      m.rows = false;
      return {};
    }
    DayCosts::Cell c;
    auto first = r.Double(i, 4);
    if (!first) return Fail(first.error());
    auto top = r.Double(i, 5);
    if (!top) return Fail(top.error());
    c.First = *first;
    c.Max = *top;
    m.devices.emplace_back(std::string(r.Text(i, 3)), c);
    return {};
  });
}

}  // namespace

Result<DayCosts> DB::GetTeamDailyCosts(const Context& ctx, const TeamID& team, std::span<const Instant> bounds,
                                       DayFigures figures) const {
  if (bounds.size() < 2) return DayCosts{};
  auto sp = span(ctx, "GetTeamDailyCosts");
  if (!monthToDate(bounds)) return dailyCosts(sp.ctx(), kTeamMembers, pg::Params().Id(team), bounds, figures, &team);
  // A month to date is read from the month rows: a row per device instead
  // of one per device and day. A member whose rows do not answer it (none,
  // another zone's, a snapshot at or after the end) is read from the days.
  const ReadRows run = [&](std::string_view sql, const pg::Params& p) { return query(sp.ctx(), sql, p); };
  auto month = membersInParts(
      run, team, kMonthRowsSql, kMonthRowsPartSql,
      pg::Params().Id(team).Time(bounds[0]).Time(NextLocalMonth(bounds[0])).Time(bounds[1]),
      [&](const pg::Rows& r) { return readMonthRows(r, figures); }, "getting team monthly costs");
  if (!month) return Fail(month.error());
  const std::vector<UserID> others = notAnswered(*month);
  DayCosts days;
  if (!others.empty()) {
    auto got = dailyCosts(sp.ctx(), kListedUsers, pg::Params().Text(idArray(others)), bounds, figures);
    if (!got) return Fail(got.error());
    days = std::move(*got);
  }
  return joinMonth(*month, std::move(days));
}

Result<DayCosts> DB::GetTeamPeriodFirstAndLargest(const Context& ctx, const TeamID& team, const Instant& from,
                                                  const Instant& to) const {
  if (!(from < to)) return DayCosts{};
  auto sp = span(ctx, "GetTeamPeriodFirstAndLargest");
  const ReadRows run = [&](std::string_view sql, const pg::Params& p) { return query(sp.ctx(), sql, p); };
  static const std::string one = periodRowsSql(false), in_parts = periodRowsSql(true);
  auto period = membersInParts(run, team, one, in_parts, pg::Params().Id(team).Time(from).Time(to), readPeriodRows,
                               "getting team period costs");
  if (!period) return Fail(period.error());
  const std::vector<UserID> others = notAnswered(*period);
  DayCosts days;
  if (!others.empty()) {
    const Instant bounds[] = {from, to};
    auto got = dailyCosts(sp.ctx(), kListedUsers, pg::Params().Text(idArray(others)), bounds, DayFigures::kAll);
    if (!got) return Fail(got.error());
    days = std::move(*got);
  }
  return joinMonth(*period, std::move(days));
}

Result<DayCosts> DB::GetMemberDailyCosts(const Context& ctx, const UserID& user, std::span<const Instant> bounds,
                                         DayFigures figures) const {
  if (bounds.size() < 2) return DayCosts{};
  auto sp = span(ctx, "GetMemberDailyCosts");
  auto costs = dailyCosts(sp.ctx(), kOneUser, pg::Params().Id(user), bounds, figures);
  if (!costs) return Fail(Wrap("getting member daily costs", costs.error()));
  return costs;
}

Result<DayCosts> DB::dailyCosts(const Context& ctx, std::string_view members, const pg::Params& who,
                                std::span<const Instant> bounds, DayFigures figures, const TeamID* team) const {
  const Pieces pieces = cutAtLocalDays(bounds);
  auto cells = dayCells(ctx, members, who, pieces.bounds, pieces.day, pieces.bucket, pieces.days, figures, team);
  if (!cells) return Fail(cells.error());
  return mergePieces(std::move(*cells), pieces, figures);
}

namespace {

// Whether the day rows alone tell which buckets hold a snapshot: every bound
// but the ends is a local midnight, so that a day row lies in one bucket and
// is cut at most at one of its ends (the range's first day at its start, the
// last at its end), and there are at most 63 buckets (a mask of them).
bool activityFromRows(std::span<const Instant> bounds) {
  if (bounds.size() < 3 || bounds.size() > 64) return false;
  for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
    if (StartOfLocalDay(bounds[i]) != bounds[i]) return false;
  }
  return true;
}

// Per member ($1, in that order) and device, from the day rows that hold a
// snapshot of [$2, $3): ok is 1 when each names a local day of $4, and mask
// has bit b set for each bucket b of the bounds $5 with a row: a row of the
// range's first day holds one at or after $2 (its last), one of the last
// day one before $3 (its first). A member without such rows comes once,
// with a NULL device.
constexpr std::string_view kActivityRowsSql =
    "SELECT m.id, a.device_id, a.ok, a.mask FROM unnest($1::uuid[]) WITH ORDINALITY AS m(id, n) "
    "LEFT JOIN LATERAL (SELECT x.device_id, "
    "min(CASE WHEN b.d[w.k] = x.day_start AND b.d[w.k + 1] = x.day_end THEN 1 ELSE 0 END)::int8 AS ok, "
    "bit_or(1::int8 << (width_bucket(greatest(x.day_start, $2), b.p) - 1)) AS mask "
    "FROM metrics_snapshot_days x CROSS JOIN (SELECT $4::timestamptz[] AS d, $5::timestamptz[] AS p) b "
    "CROSS JOIN LATERAL (SELECT width_bucket(x.day_start, b.d) AS k) w "
    "WHERE x.user_id = m.id AND x.day_start >= $2::timestamptz - interval '2 days' AND x.day_start < $3 "
    "AND x.last_at >= $2 AND x.first_at < $3 GROUP BY x.device_id) a ON true ORDER BY m.n";

// One member of the activity's rows: its devices and the buckets where any
// holds a snapshot, unless `rows` is false (none, or one naming no day of
// ours: it is read from the cells).
struct ActivityRows {
  UserID id;
  bool rows = true;
  std::vector<std::string> devices;
  std::uint64_t buckets = 0;
};

Result<std::vector<ActivityRows>> readActivityRows(const ReadRows& query, std::span<const UserID> members,
                                                   std::span<const Instant> bounds, std::span<const Instant> days) {
  const std::string days_text = TimeArray(days), bounds_text = TimeArray(bounds);
  return InParts<ActivityRows>(members.size(), [&](std::size_t begin, std::size_t end)
                                                   -> Result<std::vector<ActivityRows>> {
    auto r = query(kActivityRowsSql, pg::Params()
                                         .Text(idArray(members.subspan(begin, end - begin)))
                                         .Time(bounds.front())
                                         .Time(bounds.back())
                                         .Text(days_text)
                                         .Text(bounds_text)
                                         .BinaryResults());
    if (!r) return Fail(r.error());
    std::vector<ActivityRows> out;
    for (int i = 0; i < r->Count(); ++i) {
      auto id = r->Id<UserTag>(i, 0);
      if (!id) return Fail(id.error());
      if (out.empty() || out.back().id != *id) out.push_back({*id, !r->IsNull(i, 1), {}, 0});
      ActivityRows& a = out.back();
      if (r->IsNull(i, 1) || !a.rows) continue;
      auto ok = r->Int(i, 2);
      auto mask = r->Int(i, 3);
      if (!ok) return Fail(ok.error());
      if (!mask) return Fail(mask.error());
      if (*ok != 1) {
        a.rows = false;
        continue;
      }
      a.devices.emplace_back(r->Text(i, 1));
      a.buckets |= static_cast<std::uint64_t>(*mask);
    }
    return out;
  });
}

}  // namespace

Result<std::vector<MemberActivity>> DB::GetTeamMemberActivity(const Context& ctx, const TeamID& team,
                                                              std::span<const Instant> bounds,
                                                              const HeldDoc& held) const {
  if (bounds.size() < 2) return std::vector<MemberActivity>{};
  auto sp = span(ctx, "GetTeamMemberActivity");
  // A day counts when one of its pieces holds an entry of any device; each
  // device's newest document is read, by the index order (the highest cost
  // among ties): the device's row names it when it lies in the range with a
  // cost, else the snapshots are searched.
  const Pieces pieces = cutAtLocalDays(bounds);
  const ReadRows run = [&](std::string_view sql, const pg::Params& p) { return query(sp.ctx(), sql, p); };
  // Per member, a bit for each bucket that holds a snapshot.
  const std::size_t n_buckets = bounds.size() - 1;
  std::map<UserID, std::vector<std::uint64_t>> days;
  const auto mark = [&](const UserID& id) -> std::vector<std::uint64_t>& {
    auto& bits = days[id];
    if (bits.empty()) bits.resize((n_buckets + 63) / 64);
    return bits;
  };
  // Per member in member order, its devices with a snapshot in the range.
  std::vector<std::pair<UserID, std::vector<std::string>>> listed;
  std::vector<UserID> others;
  if (activityFromRows(bounds)) {
    auto members = run("SELECT user_id FROM team_members WHERE team_id = $1 ORDER BY user_id",
                       pg::Params().Id(team).BinaryResults());
    if (!members) return Fail(Wrap("getting team member activity", members.error()));
    std::vector<UserID> all;
    for (int i = 0; i < members->Count(); ++i) {
      auto id = members->Id<UserTag>(i, 0);
      if (!id) return Fail(Wrap("scanning team member activity", id.error()));
      all.push_back(*id);
    }
    auto rows = readActivityRows(run, all, bounds, pieces.days);
    if (!rows) return Fail(Wrap("getting team member activity", rows.error()));
    for (ActivityRows& a : *rows) {
      if (!a.rows) {
        others.push_back(a.id);
        listed.emplace_back(a.id, std::vector<std::string>{});
        continue;
      }
      // At most 63 buckets: one word, of the buckets there are.
      mark(a.id)[0] |= a.buckets & ((std::uint64_t{1} << n_buckets) - 1);
      std::ranges::sort(a.devices);
      listed.emplace_back(a.id, std::move(a.devices));
    }
  }
  // The members the rows do not answer, or all, from the day rows' cells.
  if (others.empty() == listed.empty()) {
    auto cells = others.empty()
                     ? dayCells(sp.ctx(), kTeamMembers, pg::Params().Id(team), pieces.bounds, pieces.day,
                                pieces.bucket, pieces.days, DayFigures::kEnds)
                     : dayCells(sp.ctx(), kListedUsers, pg::Params().Text(idArray(others)),
                                pieces.bounds, pieces.day, pieces.bucket, pieces.days, DayFigures::kEnds);
    if (!cells) return Fail(Wrap("getting team member activity", cells.error()));
    std::map<UserID, std::vector<std::string>> found;
    for (std::size_t k = 0; k < cells->Cells.size(); ++k) {
      const DayCosts::Cell& c = cells->Cells[k];
      const DayCosts::Member& m = cells->MemberOf(c);
      const auto b = static_cast<std::size_t>(pieces.bucket[static_cast<std::size_t>(c.Day)]);
      mark(m.UserID)[b / 64] |= std::uint64_t{1} << (b % 64);
      if (k > 0 && cells->Cells[k - 1].Device == c.Device) continue;
      if (listed.empty() || others.empty()) {
        if (listed.empty() || listed.back().first != m.UserID) listed.emplace_back(m.UserID, std::vector<std::string>{});
        listed.back().second.push_back(cells->Devices[c.Device].Name);
      } else {
        found[m.UserID].push_back(cells->Devices[c.Device].Name);
      }
    }
    for (auto& [id, list] : listed) {
      if (auto it = found.find(id); it != found.end()) list = std::move(it->second);
    }
  }
  std::erase_if(listed, [](const auto& m) { return m.second.empty(); });
  if (listed.empty()) return std::vector<MemberActivity>{};
  // Each device's newest snapshot in the range: the device's row when it
  // names one there (its instant is the row's), else the snapshots' index.
  // Read in parts of whole members at once, each part by member and newest
  // first.
  static const std::string sql =
      "SELECT t.id, l.sid, tm.joined_at FROM unnest($1::uuid[], $2::text[]) AS t(id, device) "
      "JOIN team_members tm ON tm.team_id = $5 AND tm.user_id = t.id "
      "LEFT JOIN metrics_snapshot_devices d ON d.user_id = t.id AND d.device_id = t.device "
      "CROSS JOIN LATERAL (SELECT d.newest_id AS sid, d.newest_at AS at "
      "WHERE d.newest_at >= $3 AND d.newest_at < $4 AND d.newest_cost >= 0 "
      "UNION ALL (SELECT ms.id, ms.created_at FROM metrics_snapshots ms "
      "WHERE (d.newest_at >= $3 AND d.newest_at < $4 AND d.newest_cost >= 0) IS NOT TRUE "
      "AND ms.user_id = t.id AND ms.device_id = t.device AND ms.created_at >= $3 AND ms.created_at < $4 "
      "AND ms.estimated_cost_usd >= 0 ORDER BY ms.created_at DESC, ms.estimated_cost_usd DESC LIMIT 1)) l "
      "ORDER BY t.id, l.at DESC";
  const int n_days = static_cast<int>(bounds.size()) - 1;
  auto parts = InParts<MemberActivity>(
      listed.size(), [&](std::size_t begin, std::size_t end) -> Result<std::vector<MemberActivity>> {
        std::vector<UserID> ids;
        std::vector<std::string> devices;
        for (std::size_t m = begin; m < end; ++m) {
          for (const auto& d : listed[m].second) {
            ids.push_back(listed[m].first);
            devices.push_back(d);
          }
        }
        auto rows = query(
            sp.ctx(), sql,
            pg::Params().Text(idArray(ids)).Text(TextArray(devices)).Time(bounds.front()).Time(bounds.back()).Id(team));
        if (!rows) return Fail(Wrap("getting team member activity", rows.error()));
        std::vector<MemberActivity> out;
        for (int i = 0; i < rows->Count(); ++i) {
          UserID id;
          SnapshotID sid;
          Instant joined;
          if (auto st = RowReader(*rows, i).Id(&id).Id(&sid).Time(&joined).Done(); !st) {
            return Fail(Wrap("scanning team member activity", st.error()));
          }
          // Rows come grouped by member, newest device first.
          if (out.empty() || out.back().UserID != id) {
            // The member's days begin with the one they joined on, counted
            // whole; a join after the range (another clock) is taken as its last
            // day.
            const int first = std::clamp(
                static_cast<int>(std::upper_bound(bounds.begin(), bounds.end(), joined) - bounds.begin()) - 1, 0,
                n_days - 1);
            std::int64_t on = 0;
            if (const auto active = days.find(id); active != days.end()) {
              // The buckets from `first` on.
              for (std::size_t w = 0; w < active->second.size(); ++w) {
                std::uint64_t bits = active->second[w];
                const std::size_t lo = w * 64;
                if (static_cast<std::size_t>(first) >= lo + 64) continue;
                if (static_cast<std::size_t>(first) > lo)
                  bits &= ~std::uint64_t{0} << (static_cast<std::size_t>(first) - lo);
                on += std::popcount(bits);
              }
            }
            out.push_back({id, on, n_days - first, {}});
          }
          out.back().Latest.push_back({std::move(sid), std::nullopt});
        }
        return out;
      });
  if (!parts) return Fail(parts.error());
  std::vector<MemberActivity> out = std::move(*parts);
  // By member, as one statement would order them.
  std::ranges::stable_sort(out, [](const MemberActivity& a, const MemberActivity& b) { return a.UserID < b.UserID; });
  std::vector<DeviceDoc*> wanted;
  for (auto& a : out) {
    for (auto& d : a.Latest) {
      if (!held || !held(d.ID)) wanted.push_back(&d);
    }
  }
  if (auto st = readDocs(sp.ctx(), wanted, "getting team member activity"); !st) return Fail(st.error());
  for (auto& a : out) std::erase_if(a.Latest, [](const DeviceDoc& d) { return d.ID.IsNil(); });
  return out;
}

Status DB::RollUpSnapshotDays(const Context& ctx, std::span<const Instant> days) const {
  if (days.size() < 2) return {};
  constexpr std::string_view phrase = "rolling up snapshot days";
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Fail(Wrap(phrase, lease.error()));
  // A table's rows between `bounds`, made again from the snapshots: one per
  // device and range, the range found by width_bucket's binary search of $1.
  const auto rebuild = [&](const std::string& table, const std::string& start,
                           std::span<const Instant> bounds) -> Status {
    auto gone = OnLease(ctx, *lease, "DELETE FROM " + table + " WHERE " + start + " >= $1 AND " + start + " < $2",
                        pg::Params().Time(bounds.front()).Time(bounds.back()));
    if (!gone) return Fail(Wrap(phrase, gone.error()));
    auto made =
        OnLease(ctx, *lease,
                "INSERT INTO " + table +
                    " SELECT user_id, device_id, ($1::timestamptz[])[k], "
                    "($1::timestamptz[])[k + 1], min(created_at), (array_agg(cost ORDER BY created_at, cost))[1], "
                    "max(created_at), (array_agg(cost ORDER BY created_at DESC, cost DESC))[1], max(cost), count(*) "
                    "FROM (SELECT ms.user_id, ms.device_id, ms.created_at, ms.estimated_cost_usd AS cost, "
                    "width_bucket(ms.created_at, $1::timestamptz[]) AS k FROM metrics_snapshots ms "
                    "WHERE ms.estimated_cost_usd >= 0 AND ms.created_at >= $2 AND ms.created_at < $3) s "
                    "GROUP BY user_id, device_id, k",
                pg::Params().Text(TimeArray(bounds)).Time(bounds.front()).Time(bounds.back()));
    if (!made) return Fail(Wrap(phrase, made.error()));
    return {};
  };
  return InTransaction(ctx, *lease, phrase, phrase, [&]() -> Status {
    if (auto st = rebuild("metrics_snapshot_days", "day_start", days); !st) return st;
    // The months that hold the days, whole.
    const std::vector<Instant> months = LocalMonthBounds(days.front(), days.back().Add(std::chrono::microseconds(-1)));
    if (auto st = rebuild("metrics_snapshot_months", "month_start", months); !st) return st;
    static const std::string newest_sql =
        "INSERT INTO " + std::string(kDeviceRowColumns) + " " +
        DeviceRowSelect(
            "(SELECT DISTINCT ON (user_id, device_id) * FROM metrics_snapshots WHERE created_at >= $1 AND "
            "created_at < $2 ORDER BY user_id, device_id, created_at DESC, estimated_cost_usd DESC NULLS FIRST) n") +
        " " + std::string(kKeepNewestDevice);
    auto newest = OnLease(ctx, *lease, newest_sql, pg::Params().Time(days.front()).Time(days.back()));
    if (!newest) return Fail(Wrap(phrase, newest.error()));
    return {};
  });
}

}  // namespace pellomar::db
