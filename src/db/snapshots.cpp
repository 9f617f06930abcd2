// Pushed metrics snapshots. The documents move as raw JSON text; only the
// dashboard's statement looks inside them.
#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "db/db.h"
#include "db/devices.h"
#include "db/months.h"
#include "db/parts.h"
#include "db/scan.h"
#include "db/tx.h"

namespace pellomar::db {

std::string TimeOrderedIdSql(std::string_view at) {
  return "encode(set_byte(overlay(uuid_send(gen_random_uuid()) PLACING "
         "substring(int8send(floor(extract(epoch FROM " +
         std::string(at) +
         ") * 1000)::bigint) FROM 3) FROM 1 FOR 6), "
         "6, (get_byte(uuid_send(gen_random_uuid()), 6) & 15) | 112), 'hex')::uuid";
}

namespace {

Result<SnapshotHistoryRow> scanHistory(const pg::Rows& rows, int i) {
  SnapshotHistoryRow h;
  auto st = RowReader(rows, i).Id(&h.UserID).Text(&h.Email).Text(&h.Name).Text(&h.Snapshot).Time(&h.CreatedAt).Done();
  if (!st) return Fail(st.error());
  return h;
}

// The history readers leave out a row they cannot read and go on.
Result<std::vector<SnapshotHistoryRow>> historyRows(Result<pg::Rows> rows, std::string_view phrase) {
  if (!rows) return Fail(Wrap(phrase, rows.error()));
  return ScanRows(*rows, scanHistory, phrase, BadRow::kSkip);
}

// The snapshot's row of its local range in `table` (`unit` "day" or "month",
// the bounds the parameter `bounds`). A row that names another end (the local
// zone changed) no longer counts for any range, and a snapshot outside the
// bounds gets a row naming no range (its own instant): either way the readers
// see a row that names no range of theirs and read that device from the
// snapshots.
std::string storeRangeRow(std::string_view table, std::string_view unit, std::string_view bounds) {
  const std::string start = std::string(unit) + "_start";
  const std::string end = std::string(unit) + "_end";
  return "INSERT INTO " + std::string(table) + " AS t (user_id, device_id, " + start + ", " + end +
         ", first_at, first_cost, last_at, last_cost, max_cost, snapshots) "
         "SELECT s.user_id, s.device_id, coalesce(b[k], s.created_at), coalesce(b[k + 1], s.created_at), "
         "s.created_at, s.cost, s.created_at, s.cost, s.cost, 1 FROM s, (SELECT " +
         std::string(bounds) +
         "::timestamptz[] AS b) x "
         "CROSS JOIN LATERAL (SELECT nullif(nullif(width_bucket(s.created_at, b), 0), cardinality(b)) AS k) w "
         "WHERE s.cost >= 0 "
         "ON CONFLICT (user_id, device_id, " +
         start + ") DO UPDATE SET " + end + " = CASE WHEN t." + end + " = EXCLUDED." + end + " THEN t." + end +
         " ELSE t." + start +
         " END, "
         "first_cost = CASE WHEN (EXCLUDED.first_at, EXCLUDED.first_cost) < (t.first_at, t.first_cost) "
         "THEN EXCLUDED.first_cost ELSE t.first_cost END, "
         "first_at = least(t.first_at, EXCLUDED.first_at), "
         "last_cost = CASE WHEN (EXCLUDED.last_at, EXCLUDED.last_cost) > (t.last_at, t.last_cost) "
         "THEN EXCLUDED.last_cost ELSE t.last_cost END, "
         "last_at = greatest(t.last_at, EXCLUDED.last_at), "
         "max_cost = greatest(t.max_cost, EXCLUDED.max_cost), snapshots = t.snapshots + 1";
}

// The snapshots of a batch ($1 users, $2 devices, $3 documents, one of each
// per snapshot) with their devices', months' and days' rows. The device's
// row takes the snapshot when it is its newest.
const std::string& storeSnapshotSql() {
  static const std::string sql =
      "WITH s AS (INSERT INTO metrics_snapshots (id, user_id, device_id, snapshot) "
      "SELECT " +
      TimeOrderedIdSql("clock_timestamp()") +
      ", v.u, v.d, v.j::jsonb FROM unnest($1::uuid[], $2::text[], $3::text[]) AS v(u, d, j) "
      "RETURNING id, user_id, device_id, created_at, estimated_cost_usd, estimated_cost_usd AS cost, snapshot), "
      "d AS (INSERT INTO " +
      std::string(kDeviceRowColumns) + " " + DeviceRowSelect("s") + " " + std::string(kKeepNewestDevice) + "), " +
      "mo AS (" + storeRangeRow("metrics_snapshot_months", "month", "$5") + ") " +
      storeRangeRow("metrics_snapshot_days", "day", "$4");
  return sql;
}

Status storedOutcome(const Status& st) {
  if (!st) return Fail(Wrap("storing metrics snapshot", st.error()));
  return {};
}

}  // namespace

Status DB::StoreMetricsSnapshot(const Context& ctx, const UserID& user, std::string_view device_id,
                                std::string_view snapshot_json) const {
  auto sp = span(ctx, "StoreMetricsSnapshot");
  return storedOutcome(snapshot_writes_->Store(sp.ctx(), {user, std::string(device_id), std::string(snapshot_json)}));
}

void DB::StoreMetricsSnapshotAsync(const Context& ctx, const UserID& user, std::string_view device_id,
                                   std::string_view snapshot_json, std::function<void(Status)> done) const {
  auto sp = std::make_shared<ScopedSpan>(span(ctx, "StoreMetricsSnapshot"));
  snapshot_writes_->StoreAsync(sp->ctx(), {user, std::string(device_id), std::string(snapshot_json)},
                               [sp, done = std::move(done)](Status st) mutable {
                                 sp.reset();
                                 done(storedOutcome(st));
                               });
}

BatchCounts DB::SnapshotBatches() const { return snapshot_writes_->Written(); }

Status DB::storeSnapshots(const Context& ctx, std::span<const SnapshotWrite* const> writes) const {
  // The day is the application's local day: the bounds around its clock
  // leave room for the database's clock to differ by up to a day.
  const Instant today = StartOfLocalDay(clock_->Now());
  const Instant days[] = {AddLocalDays(today, -1), today, AddLocalDays(today, 1), AddLocalDays(today, 2)};
  const std::vector<Instant> months = LocalMonthBounds(days[0], days[3]);
  // Every copy of the service locks the day and device rows of a batch in
  // one order, that of (user, device): batches of two copies that hold one
  // member's device would otherwise each take a row the other waits for.
  std::vector<const SnapshotWrite*> sorted(writes.begin(), writes.end());
  std::ranges::sort(sorted, [](const SnapshotWrite* x, const SnapshotWrite* y) {
    return std::tie(x->user, x->device) < std::tie(y->user, y->device);
  });
  std::string users = "{", devices = "{", docs = "{";
  for (const SnapshotWrite* w : sorted) {
    if (users.size() > 1) {
      users.push_back(',');
      devices.push_back(',');
      docs.push_back(',');
    }
    users += w->user.String();
    AppendArrayText(devices, w->device);
    AppendArrayText(docs, w->doc);
  }
  users.push_back('}');
  devices.push_back('}');
  docs.push_back('}');
  auto rows = query(ctx, storeSnapshotSql(), pg::Params().Text(users).Text(devices).Text(docs).Text(TimeArray(days)).Text(TimeArray(months)));
  if (!rows) return Fail(rows.error());
  return {};
}

namespace {

// A row whose snapshots are all cut goes; the row of the day (and of the
// month) the cut runs through is summed anew from the snapshots it keeps, so
// that rows stay complete. A device whose newest snapshot is cut has none
// left.
const std::string& cleanupSql() {
  static const std::string kept =
      "FROM metrics_snapshots ms WHERE ms.user_id = t.user_id AND ms.device_id = t.device_id "
      "AND ms.created_at >= cut.at AND ms.created_at <= t.last_at AND ms.estimated_cost_usd >= 0";
  static const std::string kept_month = kept + " AND ms.created_at >= t.month_start";
  static const std::string sql =
      "WITH cut AS (SELECT now() - make_interval(days => $1) AS at), "
      "gone AS (DELETE FROM metrics_snapshot_days t USING cut WHERE t.last_at < cut.at), "
      "months_gone AS (DELETE FROM metrics_snapshot_months t USING cut WHERE t.last_at < cut.at), "
      "months_kept AS (UPDATE metrics_snapshot_months t SET (first_at, first_cost) = (SELECT ms.created_at, "
      "ms.estimated_cost_usd " +
      kept_month +
      " ORDER BY ms.created_at, ms.estimated_cost_usd LIMIT 1), (max_cost, snapshots) = "
      "(SELECT max(ms.estimated_cost_usd), count(*) " +
      kept_month +
      ") FROM cut WHERE t.first_at < cut.at AND t.last_at >= cut.at), "
      "devices AS (DELETE FROM metrics_snapshot_devices t USING cut WHERE t.newest_at < cut.at), "
      "kept AS (UPDATE metrics_snapshot_days t SET (first_at, first_cost) = (SELECT ms.created_at, "
      "ms.estimated_cost_usd " +
      kept +
      " ORDER BY ms.created_at, ms.estimated_cost_usd LIMIT 1), (max_cost, snapshots) = "
      "(SELECT max(ms.estimated_cost_usd), count(*) " +
      kept +
      ") FROM cut WHERE t.first_at < cut.at AND t.last_at >= cut.at) "
      "DELETE FROM metrics_snapshots USING cut WHERE created_at < cut.at";
  return sql;
}

constexpr std::string_view kCleanupPhrase = "cleaning up old snapshots";

// The clean-up's advisory lock (any fixed number other users of advisory
// locks on the database do not take) and its row in scheduled_runs.
constexpr std::int64_t kCleanupLockKey = 0x70656c6c6f636c6e;  // "pellocln"
constexpr std::string_view kCleanupTask = "snapshot-cleanup";

}  // namespace

Result<std::int64_t> DB::CleanupOldSnapshots(const Context& ctx, int days) const {
  auto rows = query(ctx, cleanupSql(), pg::Params().Int(days));
  if (!rows) return Fail(Wrap(kCleanupPhrase, rows.error()));
  return rows->Affected();
}

Result<std::optional<std::int64_t>> DB::CleanupOldSnapshotsIfDue(const Context& ctx, int days, Duration every) const {
  // One transaction for the whole run: the lock ends with it, which a
  // transaction-mode pooler needs (a session's lock would stay on whichever
  // server connection took it), and the run's record commits with its cut.
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Fail(Wrap(kCleanupPhrase, lease.error()));
  using Ran = Result<std::optional<std::int64_t>>;
  return InTransaction(ctx, *lease, kCleanupPhrase, kCleanupPhrase, [&]() -> Ran {
    auto locked =
        OnLease(ctx, *lease, "SELECT pg_try_advisory_xact_lock($1)", pg::Params().Int(kCleanupLockKey));
    if (!locked) return Fail(Wrap(kCleanupPhrase, locked.error()));
    auto mine = locked->Bool(0, 0);
    if (!mine) return Fail(Wrap(kCleanupPhrase, mine.error()));
    if (!*mine) return std::optional<std::int64_t>();  // another copy cleans now
    // By the database's clock, which every copy shares.
    auto due = OnLease(ctx, *lease,
                       "SELECT NOT EXISTS (SELECT 1 FROM scheduled_runs WHERE task = $1 "
                       "AND last_run_at > now() - $2::bigint * interval '1 microsecond')",
                       pg::Params().Text(kCleanupTask).Int(every.Nanoseconds() / 1000));
    if (!due) return Fail(Wrap(kCleanupPhrase, due.error()));
    auto is_due = due->Bool(0, 0);
    if (!is_due) return Fail(Wrap(kCleanupPhrase, is_due.error()));
    if (!*is_due) return std::optional<std::int64_t>();
    auto cut = OnLease(ctx, *lease, cleanupSql(), pg::Params().Int(days));
    if (!cut) return Fail(Wrap(kCleanupPhrase, cut.error()));
    // A failed run is not recorded, so the next look tries again.
    if (auto ran = OnLease(ctx, *lease,
                           "INSERT INTO scheduled_runs (task, last_run_at) VALUES ($1, now()) "
                           "ON CONFLICT (task) DO UPDATE SET last_run_at = EXCLUDED.last_run_at",
                           pg::Params().Text(kCleanupTask));
        !ran) {
      return Fail(Wrap(kCleanupPhrase, ran.error()));
    }
    return std::optional<std::int64_t>(cut->Affected());
  });
}

Result<std::string> DB::GetLatestSnapshotForUser(const Context& ctx, const UserID& user) const {
  auto rows = query(ctx, "SELECT snapshot FROM metrics_snapshots WHERE user_id = $1 ORDER BY created_at DESC LIMIT 1",
                    pg::Params().Id(user));
  if (!rows) return Fail(Wrap("getting latest snapshot for user", rows.error()));
  if (rows->Count() == 0) return Fail(Wrap("getting latest snapshot for user", NoRowsError()));
  return std::string(rows->Text(0, 0));
}

Result<std::map<std::string, std::string>> DB::GetTeamSnapshots(const Context& ctx, const TeamID& team) const {
  auto sp = span(ctx, "GetTeamSnapshots");
  auto rows = query(sp.ctx(),
                    "SELECT u.email, s.snapshot FROM team_members tm "
                    "JOIN users u ON u.id = tm.user_id "
                    "JOIN LATERAL (SELECT snapshot FROM metrics_snapshots ms WHERE ms.user_id = tm.user_id "
                    "ORDER BY ms.created_at DESC LIMIT 1) s ON true "
                    "WHERE tm.team_id = $1",
                    pg::Params().Id(team));
  if (!rows) return Fail(Wrap("getting team snapshots", rows.error()));
  // A row with a NULL is left out.
  auto pairs = ScanRows(
      *rows,
      [](const pg::Rows& r, int i) -> Result<std::pair<std::string, std::string>> {
        std::pair<std::string, std::string> p;
        auto st = RowReader(r, i).Text(&p.first).Text(&p.second).Done();
        if (!st) return Fail(st.error());
        return p;
      },
      "", BadRow::kSkip);
  if (!pairs) return Fail(pairs.error());
  return std::map<std::string, std::string>(std::make_move_iterator(pairs->begin()),
                                            std::make_move_iterator(pairs->end()));
}

namespace {

// The newest snapshot of each device of the members `members` selects, with
// the member's e-mail and the snapshot's instant, in no order: sorting a
// large team's rows in the statement cost a third of it, and
// newestInOrder puts them in order here.
std::string newestSql(std::string_view members) {
  return NewestPerDeviceCte(members) + "SELECT u.email, n.sid, n.at FROM newest n JOIN users u ON u.id = n.id";
}

// A row of newestSql's answer.
struct NewestRow {
  std::string_view email;
  Instant at;
  int row;
};

// The rows that name a snapshot, by e-mail (bytewise) and newest first; rows
// of one e-mail and instant keep their order.
Result<std::vector<NewestRow>> newestInOrder(const pg::Rows& rows) {
  std::vector<NewestRow> out;
  out.reserve(static_cast<std::size_t>(rows.Count()));
  for (int i = 0; i < rows.Count(); ++i) {
    if (rows.IsNull(i, 1)) continue;
    auto at = rows.Time(i, 2);
    if (!at) return Fail(at.error());
    out.push_back({rows.Text(i, 0), *at, i});
  }
  std::sort(out.begin(), out.end(), [](const NewestRow& a, const NewestRow& b) {
    if (a.email != b.email) return a.email < b.email;
    if (a.at != b.at) return a.at > b.at;
    return a.row < b.row;
  });
  return out;
}

// The docs a read returns: those held, and those read since.
template <typename List>
void dropUnread(List& docs) {
  std::erase_if(docs, [](const DeviceDoc& d) { return d.ID.IsNil(); });
}

}  // namespace

Status DB::readDocs(const Context& ctx, const std::vector<DeviceDoc*>& wanted, std::string_view phrase) const {
  if (wanted.empty()) return {};
  // Converting documents to text is most of the read's work: many are read
  // in parts at once.
  struct Got {
    std::string id, doc;
  };
  auto got = InParts<Got>(wanted.size(), [&](std::size_t begin, std::size_t end) -> Result<std::vector<Got>> {
    std::vector<std::string> ids;
    for (std::size_t i = begin; i < end; ++i) ids.push_back(wanted[i]->ID.String());
    auto rows = query(ctx, "SELECT id::text, snapshot::text FROM metrics_snapshots WHERE id = ANY($1::uuid[])",
                      pg::Params().Text(TextArray(ids)));
    if (!rows) return Fail(Wrap(phrase, rows.error()));
    std::vector<Got> out;
    for (int i = 0; i < rows->Count(); ++i)
      out.push_back({std::string(rows->Text(i, 0)), std::string(rows->Text(i, 1))});
    return out;
  });
  if (!got) return Fail(got.error());
  std::unordered_map<std::string_view, std::string*> by_id;
  for (auto& g : *got) by_id.emplace(g.id, &g.doc);
  for (DeviceDoc* d : wanted) {
    if (auto it = by_id.find(d->ID.View()); it != by_id.end()) {
      d->Doc = std::move(*it->second);
    } else {
      d->ID = SnapshotID();  // gone meanwhile
    }
  }
  return {};
}

Result<std::map<std::string, std::vector<DeviceDoc>>> DB::GetTeamDeviceSnapshots(const Context& ctx, const TeamID& team,
                                                                                 const HeldDoc& held) const {
  auto sp = span(ctx, "GetTeamDeviceSnapshots");
  static const std::string sql = newestSql(kTeamMembers);
  auto rows = query(sp.ctx(), sql, pg::Params().Id(team));
  if (!rows) return Fail(Wrap("getting team snapshots", rows.error()));
  auto ordered = newestInOrder(*rows);
  if (!ordered) return Fail(Wrap("getting team snapshots", ordered.error()));
  std::map<std::string, std::vector<DeviceDoc>> out;
  // Rows come by member: a member's rows after its first go to its entry.
  auto last = out.end();
  for (const NewestRow& r : *ordered) {
    auto id = SnapshotID::Parse(rows->Text(r.row, 1));
    if (!id) continue;
    if (last == out.end() || last->first != r.email) last = out.try_emplace(out.end(), std::string(r.email));
    last->second.push_back({std::move(*id), std::nullopt});
  }
  std::vector<DeviceDoc*> wanted;
  for (auto& [email, docs] : out) {
    for (auto& d : docs) {
      if (!held || !held(d.ID)) wanted.push_back(&d);
    }
  }
  if (auto st = readDocs(sp.ctx(), wanted, "getting team snapshots"); !st) return Fail(st.error());
  for (auto it = out.begin(); it != out.end();) {
    dropUnread(it->second);
    it = it->second.empty() ? out.erase(it) : std::next(it);
  }
  return out;
}

Result<std::vector<DeviceDoc>> DB::GetLatestDeviceSnapshotsForUser(const Context& ctx, const UserID& user,
                                                                   const HeldDoc& held) const {
  static const std::string sql = newestSql(kOneUser);
  constexpr std::string_view phrase = "getting latest snapshot for user";
  auto rows = query(ctx, sql, pg::Params().Id(user));
  if (!rows) return Fail(Wrap(phrase, rows.error()));
  auto ordered = newestInOrder(*rows);
  if (!ordered) return Fail(Wrap(phrase, ordered.error()));
  std::vector<DeviceDoc> out;
  for (const NewestRow& r : *ordered) {
    auto id = SnapshotID::Parse(rows->Text(r.row, 1));
    if (id) out.push_back({std::move(*id), std::nullopt});
  }
  std::vector<DeviceDoc*> wanted;
  for (auto& d : out) {
    if (!held || !held(d.ID)) wanted.push_back(&d);
  }
  if (auto st = readDocs(ctx, wanted, phrase); !st) return Fail(st.error());
  dropUnread(out);
  if (out.empty()) return Fail(Wrap(phrase, NoRowsError()));
  return out;
}

Result<std::vector<SnapshotHistoryRow>> DB::GetTeamSnapshotHistory(const Context& ctx, const TeamID& team,
                                                                   const Instant& start, const Instant& end) const {
  auto sp = span(ctx, "GetTeamSnapshotHistory");
  auto rows = query(sp.ctx(),
                    "SELECT ms.user_id, u.email, u.name, ms.snapshot, ms.created_at FROM metrics_snapshots ms "
                    "JOIN team_members tm ON tm.user_id = ms.user_id AND tm.team_id = $1 "
                    "JOIN users u ON u.id = ms.user_id "
                    "WHERE ms.created_at >= $2 AND ms.created_at <= $3 "
                    "ORDER BY ms.created_at ASC LIMIT 10000",
                    pg::Params().Id(team).Time(start).Time(end));
  return historyRows(std::move(rows), "getting team snapshot history");
}

Result<std::vector<SnapshotHistoryRow>> DB::GetMemberSnapshotHistory(const Context& ctx, const UserID& user,
                                                                     const Instant& start) const {
  auto rows = query(ctx,
                    "SELECT ms.user_id, u.email, u.name, ms.snapshot, ms.created_at FROM metrics_snapshots ms "
                    "JOIN users u ON u.id = ms.user_id "
                    "WHERE ms.user_id = $1 AND ms.created_at >= $2 "
                    "ORDER BY ms.created_at ASC LIMIT 10000",
                    pg::Params().Id(user).Time(start));
  return historyRows(std::move(rows), "getting member snapshot history");
}

Result<std::vector<MemberUsageDetailRow>> DB::GetTeamMemberUsageDetails(const Context& ctx, const TeamID& team,
                                                                        int days) const {
  auto sp = span(ctx, "GetTeamMemberUsageDetails");
  // Calendar days back from the application's clock, same time of day.
  const Instant start = clock_->Now().AddDate(0, 0, -days);
  auto rows = query(sp.ctx(),
                    "SELECT ms.user_id, u.email, u.name, ms.snapshot, ms.created_at FROM metrics_snapshots ms "
                    "JOIN team_members tm ON tm.user_id = ms.user_id AND tm.team_id = $1 "
                    "JOIN users u ON u.id = ms.user_id "
                    "WHERE ms.created_at >= $2 "
                    "ORDER BY ms.user_id, ms.created_at ASC LIMIT 50000",
                    pg::Params().Id(team).Time(start));
  auto history = historyRows(std::move(rows), "getting team member usage details");
  if (!history) return Fail(history.error());
  std::vector<MemberUsageDetailRow> out;
  for (const auto& h : *history) {
    // Rows come grouped by user, so a new user starts a new entry.
    if (out.empty() || out.back().UserID != h.UserID) {
      out.push_back({h.UserID, h.Email, h.Name, {}, {}});
    }
    out.back().Snapshots.push_back(h.Snapshot);
    out.back().Dates.push_back(h.CreatedAt);
  }
  return out;
}

}  // namespace pellomar::db
