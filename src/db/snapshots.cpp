// Pushed metrics snapshots. The documents move as raw JSON text; only the
// dashboard's statement looks inside them.
#include "db/db.h"
#include "db/scan.h"

namespace pellomar::db {

namespace {

// The history readers leave out a row they cannot read and go on.
std::vector<SnapshotHistoryRow> historyRows(const pg::Rows& rows) {
  std::vector<SnapshotHistoryRow> out;
  out.reserve(rows.Count());
  for (int i = 0; i < rows.Count(); ++i) {
    SnapshotHistoryRow h;
    auto st = RowReader(rows, i).Id(&h.UserID).Text(&h.Email).Text(&h.Name).Text(&h.Snapshot).Time(&h.CreatedAt)
                  .Done();
    if (st) out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

Status DB::StoreMetricsSnapshot(const Context& ctx, const UserID& user, std::string_view device_id,
                                std::string_view snapshot_json) const {
  auto sp = span(ctx, "StoreMetricsSnapshot");
  auto rows = query(sp.ctx(), "INSERT INTO metrics_snapshots (user_id, device_id, snapshot) VALUES ($1, $2, $3)",
                    pg::Params().Id(user).Text(device_id).Text(snapshot_json));
  if (!rows) return Fail(Wrap("storing metrics snapshot", rows.error()));
  return {};
}

Result<std::int64_t> DB::CleanupOldSnapshots(const Context& ctx, int days) const {
  auto rows = query(ctx, "DELETE FROM metrics_snapshots WHERE created_at < now() - make_interval(days => $1)",
                    pg::Params().Int(days));
  if (!rows) return Fail(Wrap("cleaning up old snapshots", rows.error()));
  return rows->Affected();
}

Result<std::string> DB::GetLatestSnapshotForUser(const Context& ctx, const UserID& user) const {
  auto rows = query(ctx,
                    "SELECT snapshot FROM metrics_snapshots WHERE user_id = $1 ORDER BY created_at DESC LIMIT 1",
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
  std::map<std::string, std::string> out;
  for (int i = 0; i < rows->Count(); ++i) {
    if (rows->IsNull(i, 0) || rows->IsNull(i, 1)) continue;
    out.emplace(std::string(rows->Text(i, 0)), std::string(rows->Text(i, 1)));
  }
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
  if (!rows) return Fail(Wrap("getting team snapshot history", rows.error()));
  return historyRows(*rows);
}

Result<std::vector<SnapshotHistoryRow>> DB::GetMemberSnapshotHistory(const Context& ctx, const UserID& user,
                                                                     const Instant& start) const {
  auto rows = query(ctx,
                    "SELECT ms.user_id, u.email, u.name, ms.snapshot, ms.created_at FROM metrics_snapshots ms "
                    "JOIN users u ON u.id = ms.user_id "
                    "WHERE ms.user_id = $1 AND ms.created_at >= $2 "
                    "ORDER BY ms.created_at ASC LIMIT 10000",
                    pg::Params().Id(user).Time(start));
  if (!rows) return Fail(Wrap("getting member snapshot history", rows.error()));
  return historyRows(*rows);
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
  if (!rows) return Fail(Wrap("getting team member usage details", rows.error()));
  std::vector<MemberUsageDetailRow> out;
  for (const auto& h : historyRows(*rows)) {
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
