// Budgets, project budgets, alert rules and the alert log.
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "db/db.h"
#include "db/scan.h"

namespace pellomar::db {

namespace {

// Stores team budgets, project caps, alert rules and the log of fired alerts, with each caller
// value bound as a numbered parameter. A column list such as this one feeds both the SELECTs and
// the RETURNING clauses, and its scan function reads the row by position, so the two must change
// together. Upserts check their amounts before any SQL runs, and alert writes turn the config into
// JSON first. Updates and deletes addressed by key report zero affected rows as not found.
// HasAlertFiredThisMonth looks for the rows that LogAlertFired inserts, so both need the same
// team, alert, type and threshold.
constexpr const char* kBudgetColumns =
    "id, team_id, monthly_budget, per_member_budget, alert_thresholds, created_at, updated_at";
// pellomar_cap holds what UpsertTeamProjectBudget takes as hourly_cap, and is read back into
// PellomarCap.
constexpr const char* kProjectBudgetColumns =
    "id, team_id, project_name, monthly_cap, daily_cap, pellomar_cap, alert_thresholds, created_at, updated_at";
constexpr const char* kAlertColumns = "id, team_id, alert_type, channel, config, enabled, created_at, updated_at";

// Seven reads for the seven names in kBudgetColumns, in that order. The chain's outcome is looked
// at once, after Done, and a partly filled budget is dropped on an error.
Result<TeamBudget> scanBudget(const pg::Rows& r, int i) {
  TeamBudget b;
  auto st = RowReader(r, i)
                .Id(&b.ID)
                .Id(&b.TeamID)
                .OptDouble(&b.MonthlyBudget)
                .OptDouble(&b.PerMemberBudget)
                .IntList(&b.AlertThresholds)
                .Time(&b.CreatedAt)
                .Time(&b.UpdatedAt)
                .Done();
  if (!st) return Fail(st.error());
  return b;
}

// The three caps are neighbours of one type: swapping two of these reads would still compile, and
// would hand a daily cap out as a monthly one.
Result<TeamProjectBudget> scanProjectBudget(const pg::Rows& r, int i) {
  TeamProjectBudget b;
  auto st = RowReader(r, i)
                .Id(&b.ID)
                .Id(&b.TeamID)
                .Text(&b.ProjectName)
                .OptDouble(&b.MonthlyCap)
                .OptDouble(&b.DailyCap)
                .OptDouble(&b.PellomarCap)
                .IntList(&b.AlertThresholds)
                .Time(&b.CreatedAt)
                .Time(&b.UpdatedAt)
                .Done();
  if (!st) return Fail(st.error());
  return b;
}

// Follows kAlertColumns. AlertType and Channel are both text, so here too only the order keeps
// them apart.
Result<TeamAlert> scanAlert(const pg::Rows& r, int i) {
  TeamAlert a;
  auto st = RowReader(r, i)
                .Id(&a.ID)
                .Id(&a.TeamID)
                .Text(&a.AlertType)
                .Text(&a.Channel)
                .Config(&a.Config)
                .Bool(&a.Enabled)
                .Time(&a.CreatedAt)
                .Time(&a.UpdatedAt)
                .Done();
  if (!st) return Fail(st.error());
  return a;
}

// An absent list is the JSON value null.
std::string thresholdsJson(const Thresholds& t) {
  // The callers cast this text to jsonb, so an absent list is stored as a JSON null, not an SQL
  // NULL. A list that is present but empty skips the loop and becomes [].
  if (!t) return "null";
  std::string out = "[";
  // The comma goes before every element but the first: 50, 80, 100 gives [50,80,100].
  for (std::size_t i = 0; i < t->size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string((*t)[i]);
  }
  return out + "]";
}

// An empty config gives {}. Both callers check the result before they send a statement, so a
// config that fails here leaves team_alerts as it was.
Result<std::string> configJson(const AlertConfig& config) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : config) {
    w.Key(k);
    WriteJsonValue(w, v);
  }
  w.EndObject();
  return w.Finish();
}

// NaN would be stored as a numeric NaN and break every later JSON answer.
Status finiteAmounts(std::initializer_list<std::optional<double>> amounts) {
  for (const auto& a : amounts) {
    // An absent amount passes, and infinities are refused along with NaN. Sign and size are not
    // looked at: zero and negative amounts pass.
    if (a && !std::isfinite(*a)) return Fail(InvalidInputError("amount is not a finite number"));
  }
  return {};
}

}  // namespace

// At most one row can match, since the upsert's ON CONFLICT (team_id) requires a unique index on
// that column.
Result<TeamBudget> DB::GetTeamBudget(const Context& ctx, const TeamID& team) const {
  return OneRow(query(ctx, std::string("SELECT ") + kBudgetColumns + " FROM team_budgets WHERE team_id = $1",
                      pg::Params().Id(team)),
                scanBudget, "getting team budget");
}

// All three figures are replaced, not merged: to change only the monthly amount, pass the current
// per-member amount and thresholds as well. On a conflict the row keeps its id and created_at.
Result<TeamBudget> DB::UpsertTeamBudget(const Context& ctx, const TeamID& team, std::optional<double> monthly,
                                        std::optional<double> per_member, const Thresholds& thresholds) const {
  if (auto st = finiteAmounts({monthly, per_member}); !st) return Fail(Wrap("upserting team budget", st.error()));
  // DO UPDATE has no WHERE, so RETURNING yields the row whether it was inserted or updated.
  return OneRow(
      query(ctx,
            std::string("INSERT INTO team_budgets (team_id, monthly_budget, per_member_budget, alert_thresholds) "
                        "VALUES ($1, $2, $3, $4::jsonb) "
                        "ON CONFLICT (team_id) DO UPDATE SET monthly_budget = EXCLUDED.monthly_budget, "
                        "per_member_budget = EXCLUDED.per_member_budget, "
                        "alert_thresholds = EXCLUDED.alert_thresholds, updated_at = now() "
                        "RETURNING ") +
                kBudgetColumns,
            pg::Params().Id(team).Optional(monthly).Optional(per_member).Text(thresholdsJson(thresholds))),
      scanBudget, "upserting team budget");
}

// Project names are unique within a team, as the upsert's conflict target requires, so the order
// has no ties.
Result<std::vector<TeamProjectBudget>> DB::GetTeamProjectBudgets(const Context& ctx, const TeamID& team) const {
  return ManyRows(query(ctx,
                        std::string("SELECT ") + kProjectBudgetColumns +
                            " FROM team_project_budgets WHERE team_id = $1 ORDER BY project_name ASC",
                        pg::Params().Id(team)),
                  scanProjectBudget, "getting team project budgets", "scanning team project budget");
}

// One row per team and project; a second call for the pair overwrites the caps and thresholds
// together.
Status DB::UpsertTeamProjectBudget(const Context& ctx, const TeamID& team, std::string_view project,
                                   std::optional<double> monthly_cap, std::optional<double> daily_cap,
                                   std::optional<double> hourly_cap, const Thresholds& thresholds) const {
  if (auto st = finiteAmounts({monthly_cap, daily_cap, hourly_cap}); !st) {
    return Fail(Wrap("upserting team project budget", st.error()));
  }
  auto rows = query(ctx,
                    "INSERT INTO team_project_budgets "
                    "(team_id, project_name, monthly_cap, daily_cap, pellomar_cap, alert_thresholds) "
                    "VALUES ($1, $2, $3, $4, $5, $6::jsonb) "
                    "ON CONFLICT (team_id, project_name) DO UPDATE SET monthly_cap = EXCLUDED.monthly_cap, "
                    "daily_cap = EXCLUDED.daily_cap, pellomar_cap = EXCLUDED.pellomar_cap, "
                    "alert_thresholds = EXCLUDED.alert_thresholds, updated_at = now()",
                    pg::Params()
                        .Id(team)
                        .Text(project)
                        .Optional(monthly_cap)
                        .Optional(daily_cap)
                        .Optional(hourly_cap)
                        .Text(thresholdsJson(thresholds)));
  if (!rows) return Fail(Wrap("upserting team project budget", rows.error()));
  return {};
}

Status DB::DeleteTeamProjectBudget(const Context& ctx, const TeamID& team, std::string_view project) const {
  auto rows = query(ctx, "DELETE FROM team_project_budgets WHERE team_id = $1 AND project_name = $2",
                    pg::Params().Id(team).Text(project));
  if (!rows) return Fail(Wrap("deleting team project budget", rows.error()));
  // Deleting the same project twice therefore succeeds once, then answers not found.
  if (rows->Affected() == 0) return Fail(NotFoundError("project budget not found"));
  return {};
}

// Newest first; rules with an equal created_at come in no fixed order.
Result<std::vector<TeamAlert>> DB::GetTeamAlerts(const Context& ctx, const TeamID& team) const {
  return ManyRows(
      query(ctx,
            std::string("SELECT ") + kAlertColumns + " FROM team_alerts WHERE team_id = $1 ORDER BY created_at DESC",
            pg::Params().Id(team)),
      scanAlert, "getting team alerts", "scanning team alert");
}

// id and the two timestamps are not in the INSERT: the table fills them in, and RETURNING brings
// them back to the caller.
Result<TeamAlert> DB::CreateTeamAlert(const Context& ctx, const TeamID& team, std::string_view alert_type,
                                      std::string_view channel, const AlertConfig& config, bool enabled) const {
  auto doc = configJson(config);
  if (!doc) return Fail(Wrap("creating team alert", doc.error()));
  return OneRow(query(ctx,
                      std::string("INSERT INTO team_alerts (team_id, alert_type, channel, config, enabled) "
                                  "VALUES ($1, $2, $3, $4::jsonb, $5) RETURNING ") +
                          kAlertColumns,
                      pg::Params().Id(team).Text(alert_type).Text(channel).Text(*doc).Bool(enabled)),
                scanAlert, "creating team alert");
}

// The config is replaced whole, so keys missing from the new one are gone. Parameters bind by
// number: $1 is the team and $2 the alert, though the SQL names them last.
Status DB::UpdateTeamAlert(const Context& ctx, const TeamID& team, const AlertID& alert, std::string_view alert_type,
                           std::string_view channel, const AlertConfig& config, bool enabled) const {
  auto doc = configJson(config);
  if (!doc) return Fail(Wrap("updating team alert", doc.error()));
  auto rows = query(ctx,
                    "UPDATE team_alerts SET alert_type = $3, channel = $4, config = $5::jsonb, enabled = $6, "
                    "updated_at = now() WHERE id = $2 AND team_id = $1",
                    pg::Params().Id(team).Id(alert).Text(alert_type).Text(channel).Text(*doc).Bool(enabled));
  if (!rows) return Fail(Wrap("updating team alert", rows.error()));
  // Another team's alert id matches no row and answers as an unknown id does. PostgreSQL counts
  // matched rows, so saving unchanged values is not mistaken for a missing alert.
  if (rows->Affected() == 0) return Fail(NotFoundError("alert not found"));
  return {};
}

Status DB::DeleteTeamAlert(const Context& ctx, const TeamID& team, const AlertID& alert) const {
  auto rows = query(ctx, "DELETE FROM team_alerts WHERE id = $2 AND team_id = $1", pg::Params().Id(team).Id(alert));
  if (!rows) return Fail(Wrap("deleting team alert", rows.error()));
  if (rows->Affected() == 0) return Fail(NotFoundError("alert not found"));
  return {};
}

// IS TRUE leaves out rules whose enabled is false or NULL.
Result<std::vector<TeamAlert>> DB::GetEnabledTeamAlerts(const Context& ctx, const TeamID& team,
                                                        std::string_view alert_type) const {
  return ManyRows(query(ctx,
                        std::string("SELECT ") + kAlertColumns +
                            " FROM team_alerts WHERE team_id = $1 AND alert_type = $2 AND enabled IS TRUE "
                            "ORDER BY created_at DESC",
                        pg::Params().Id(team).Text(alert_type)),
                  scanAlert, "getting enabled team alerts", "scanning enabled team alert");
}

// The threshold is part of the match: an entry for 80 does not hide a later one for 100.
Result<bool> DB::HasAlertFiredThisMonth(const Context& ctx, const TeamID& team, const AlertID& alert,
                                        std::string_view alert_type, int threshold_pct) const {
  const CivilTime now = clock_->Now().UTC().Civil();
  // The month is the calendar month in UTC by clock_. On 17 March the bound is 1 March 00:00: an
  // entry at that instant counts, one from 28 February does not.
  const Instant month_start = Instant::FromCivil(now.year, now.month, 1, 0, 0, 0, 0, 0);
  auto rows = query(ctx,
                    "SELECT EXISTS(SELECT 1 FROM team_alert_log WHERE team_id = $1 AND alert_id = $2 "
                    "AND alert_type = $3 AND threshold_pct = $4 AND created_at >= $5)",
                    pg::Params().Id(team).Id(alert).Text(alert_type).Int(threshold_pct).Time(month_start));
  if (!rows) return Fail(Wrap("checking alert log", rows.error()));
  // SELECT EXISTS yields exactly one row even when nothing matches, so another count is an error,
  // not a "no".
  if (rows->Count() != 1) return Fail(Wrap("checking alert log", NoRowsError()));
  // PostgreSQL's text form of a true boolean is "t".
  return rows->Text(0, 0) == "t";
}

// created_at is left to the table, and it is what HasAlertFiredThisMonth compares with the month's
// start. Each call adds a row, so the check belongs before it.
Status DB::LogAlertFired(const Context& ctx, const TeamID& team, const AlertID& alert, std::string_view alert_type,
                         int threshold_pct, std::string_view message) const {
  auto rows = query(ctx,
                    "INSERT INTO team_alert_log (team_id, alert_id, alert_type, threshold_pct, message) "
                    "VALUES ($1, $2, $3, $4, $5)",
                    pg::Params().Id(team).Id(alert).Text(alert_type).Int(threshold_pct).Text(message));
  if (!rows) return Fail(Wrap("logging alert", rows.error()));
  return {};
}

}  // namespace pellomar::db
