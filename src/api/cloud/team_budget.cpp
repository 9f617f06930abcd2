// The team's monthly budget and its month-to-date spend.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/cloud/answers.h"
#include "api/cloud/auth.h"
#include "api/cloud/spend.h"
#include "api/cloud/team.h"
#include "api/cloud/team_body.h"
#include "api/cloud/team_docs.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/saturate.h"
#include "team/snapshot.h"

namespace pellomar::api::cloud {

// Spend comes from one of two sources. The usual one is each member's rise since the local month
// start; when that totals zero and the month's read failed or held no days, the cost of each
// device's newest snapshot is used. Failed store reads don't fail the request: the budget is then
// null, and the spend falls back or stays 0.
void TeamHandler::GetBudget(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  auto budget = d_.db->GetTeamBudget(r.ctx, access->team);
  const Instant now = d_.clock->Now();
  const Instant month_start = LocalMonthStart(now);
  // The upper bound is one microsecond past now, so a snapshot stamped exactly now still counts.
  const Instant bounds[] = {month_start, now.Add(std::chrono::microseconds(1))};
  auto days = d_.db->GetTeamDailyCosts(r.ctx, access->team, bounds, db::DayFigures::kEnds);
  std::map<std::string, double> per_member;
  double spend = 0;
  if (days) {
    // Members without a rise get no entry in perMemberSpend, not a zero.
    for (const auto& m : RisesOf(*days)) {
      if (m.rise > 0) {
        per_member[m.email] = m.rise;
        spend = SatAddF(spend, m.rise);
      }
    }
  }
  // Without any snapshot this month the members' lifetime cost stands in:
  // the sum of each device's newest.
  if (spend == 0 && (!days || days->empty())) {
    DocReader reader(*docs_);
    auto latest = d_.db->GetTeamDeviceSnapshots(r.ctx, access->team, reader.Held());
    if (latest) {
      for (const auto& [email, docs] : reader.Decode(*latest)) {
        bool read = false;
        double cost = 0;
        for (const auto& s : docs) {
          if (!s) continue;
          read = true;
          cost = SatAddF(cost, s->EstimatedCostUSD);
        }
        // A member with no readable snapshot is left out, while one whose readable cost is 0 is
        // listed with 0.
        if (!read) continue;
        per_member[email] = cost;
        spend = SatAddF(spend, cost);
      }
    }
  }
  const Instant local_now = now.Local();
  const int day = local_now.Civil().day;
  const int month_days = DaysInLocalMonth(now);
  // The day of the month starts at 1, so this never divides by zero. A spend of 1 by the 15th of a
  // 30-day month gives 1/15 a day and a projected 2.
  const double per_day = spend / day;
  double used = 0;
  if (budget && budget->MonthlyBudget && *budget->MonthlyBudget > 0) {
    used = SatMulF(SatDivF(spend, *budget->MonthlyBudget), 100);
  }
  JsonWriter j;
  j.BeginObject().Key("budget");
  if (budget) {
    db::WriteJson(j, *budget);
  } else {
    j.Null();
  }
  j.Field("currentSpend", spend)
      .Field("pellomar", per_day)
      .Field("daysRemaining", static_cast<std::int64_t>(month_days - day))
      .Field("projectedEnd", SatMulF(per_day, month_days))
      .Key("perMemberSpend")
      .BeginObject();
  for (const auto& [email, v] : per_member) j.Field(email, v);
  j.EndObject().Field("budgetUsedPct", used).EndObject();
  WriteCloudJSON(w, 200, j.Finish());
}

void TeamHandler::SetBudget(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireOwner(w, r, *d_.db);
  if (!access) return;
  auto doc = internal::Object(r);
  std::optional<double> monthly, per_member;
  // These defaults stay when the key is absent or null; an explicit empty array replaces them.
  std::vector<int> list = {75, 90, 100};
  // The test of doc comes first because the readers after it dereference it.
  if (!doc || !internal::Amount(*doc, "monthlyBudget", &monthly) ||
      !internal::Amount(*doc, "perMemberBudget", &per_member) ||
      jsonread::GetIntList(*doc, "alertThresholds", &list) == jsonread::Field::kWrongType) {
    return WriteCloudError(w, 400, "invalid request body");
  }
  // Each threshold reached is a delivery per rule, every month.
  if (list.size() > kMaxAlertThresholds) {
    return WriteCloudError(w, 400, fmt::format("at most {} alert thresholds", kMaxAlertThresholds));
  }
  // An amount too large for its column is refused only here, and so answers 500 instead of 400.
  auto stored = d_.db->UpsertTeamBudget(r.ctx, access->team, monthly, per_member, list);
  if (!stored) {
    log::Error("failed to save budget", {{"error", stored.error()}});
    return WriteCloudError(w, 500, "failed to save budget");
  }
  JsonWriter j;
  db::WriteJson(j, *stored);
  WriteCloudJSON(w, 200, j.Finish());
}

}  // namespace pellomar::api::cloud
