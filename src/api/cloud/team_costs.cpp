// The team's cost trend and one member's detail.
#include <nlohmann/json.hpp>

#include "api/cloud/answers.h"
#include "api/cloud/auth.h"
#include "api/cloud/spend.h"
#include "api/cloud/team.h"
#include "api/cloud/team_docs.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/parallel.h"
#include "common/saturate.h"
#include "team/snapshot.h"

namespace pellomar::api::cloud {

namespace {

// A large team's series holds a member entry per member and day: the days
// are encoded at once and joined in order.
Status writePoints(JsonWriter& j, std::string_view key, const std::vector<CostPoint>& points) {
  // An empty series is written as null, not as an empty array, and the key is written in either
  // case. On failure the writer is left partly filled, so callers must drop it and answer with the
  // error.
  j.Key(key);
  if (points.empty()) {
    j.Null();
    return {};
  }
  // One slot per point, sized up front: each task writes only its own index, so no lock is needed
  // and the order of days survives whichever task ends first.
  std::vector<Result<std::string>> encoded(points.size());
  ParallelOptions o;
  o.items_per_worker = 8;
  auto st = ParallelForEach(points.size(), o, [&](std::size_t i) {
    const CostPoint& p = points[i];
    JsonWriter one;
    // An e-mail and a figure per member.
    one.Reserve(96 + p.by_member.size() * 48);
    one.BeginObject().Field("date", p.date).Field("totalCost", p.total).Key("byMember").BeginObject();
    for (const auto& [email, v] : p.by_member) one.Field(email, v);
    // byProvider is always an empty object, which keeps the key present for readers of the answer.
    one.EndObject().Key("byProvider").BeginObject().EndObject().EndObject();
    encoded[i] = one.Finish();
  });
  if (!st) return st;
  // Every result is checked before the array is opened, so the joining loop can dereference them
  // all. The extra byte per entry covers its comma.
  std::size_t bytes = 0;
  for (const auto& e : encoded) {
    if (!e) return Fail(e.error());
    bytes += e->size() + 1;
  }
  // The 256 bytes on top leave room for the fields the callers add after the series.
  j.Reserve(bytes + 256);
  j.BeginArray();
  for (const auto& e : encoded) j.Raw(*e);
  j.EndArray();
  return {};
}

// Absent and empty lists both become null. The callback writes only the fields of one entry; the
// braces around them are written here, so it must not open or close the object itself.
template <typename T, typename F>
void writeEntries(JsonWriter& j, std::string_view key, const std::optional<std::vector<T>>& list, F entry) {
  j.Key(key);
  if (!list || list->empty()) {
    j.Null();
    return;
  }
  j.BeginArray();
  for (const auto& e : *list) {
    j.BeginObject();
    entry(e);
    j.EndObject();
  }
  j.EndArray();
}

}  // namespace

// Compares the chosen period with the equally long one before it. A failed read of the current
// period answers 500, while a failed previous one is logged and treated as empty, so the trend is
// still shown.
void TeamHandler::TeamCosts(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  const std::string range = r.Query("range");
  // The match is exact: anything but "7d" or "90d", such as "7D", "90" or no value, means 30 days.
  const int days = range == "7d" ? 7 : range == "90d" ? 90 : 30;
  const Instant now = d_.clock->Now();
  const Instant start = AddLocalDays(now, -days);
  // With 30 days, the current period starts 30 local days back and the previous one runs from 60
  // to 30 days back.
  const Instant before = AddLocalDays(now, -2 * days);
  // Both ends included: the store's upper bound is exclusive.
  const auto current_bounds = PeriodBounds(start, now.Add(std::chrono::microseconds(1)));
  // The series reads only each day's ends; the previous total needs per
  // device only the first and the largest cost. The two reads run at once.
  Result<db::DayCosts> current = db::DayCosts{}, previous = db::DayCosts{};
  // The series is added up and encoded while the previous period is read.
  JsonWriter j;
  Status encoded;
  double total = 0;
  std::size_t days_with_spend = 0;
  const auto both =
      AllAtOnce({[&] {
                   current = d_.db->GetTeamDailyCosts(r.ctx, access->team, current_bounds, db::DayFigures::kEnds);
                   // Nothing has been written to j yet; the error is answered below without it.
                   if (!current) return;
                   const auto points = CostSeries(*current, current_bounds);
                   for (const auto& p : points) total = SatAddF(total, p.total);
                   days_with_spend = points.size();
                   j.BeginObject();
                   encoded = writePoints(j, "points", points);
                 },
                 [&] {
                   previous = d_.db->GetTeamPeriodFirstAndLargest(r.ctx, access->team, before,
                                                                   start.Add(std::chrono::microseconds(1)));
                 }});
  // A failure of the pair as a whole is folded into current, so the next check covers both.
  if (!both) current = Fail(both.error());
  if (!current) {
    log::Error("failed to load cost history", {{"error", current.error()}});
    return WriteCloudError(w, 500, "failed to load cost history");
  }
  if (!previous) {
    log::Warn("failed to load previous period", {{"error", previous.error()}});
    previous = db::DayCosts{};
  }
  if (!encoded) return WriteCloudJSON(w, 200, Fail(encoded.error()));
  const double previous_total = PeriodTotal(*previous);
  // A previous total of zero gives a change of 0 instead of a division by zero. A total of 5 after
  // 6 gives (5 - 6) / 6 * 100, about -16.7.
  const double change = previous_total > 0 ? SatMulF(SatDivF(total - previous_total, previous_total), 100) : 0;
  // The average runs over days that have a point, not over calendar days: 5 spent on 2 such days
  // is 2.5 a day and projects to 75.
  const double projected = days_with_spend == 0 ? 0 : SatMulF(30, total / static_cast<double>(days_with_spend));
  // Closes the object that the first task opened; "points" is already in it.
  j.Field("totalCost", total)
      .Field("previousPeriod", previous_total)
      .Field("changePercent", change)
      .Field("projectedMonthly", projected)
      .EndObject();
  WriteCloudJSON(w, 200, j.Finish());
}

// Totals come from the newest snapshots of the member's devices merged, the history from the last
// 30 local days. The checks run from sign-in to IDs, caller and member, so a caller outside the
// team gets 403 before the requested user is looked up.
void TeamHandler::MemberDetail(server::ResponseWriter& w, server::ServerRequest& r) const {
  const Claims* c = RequireSignIn(w, r);
  if (c == nullptr) return;
  auto team = db::TeamID::Parse(r.PathValue("teamId"));
  if (!team) return WriteCloudError(w, 400, "invalid team ID");
  auto user = db::UserID::Parse(r.PathValue("userId"));
  if (!user) return WriteCloudError(w, 400, "invalid user ID");
  auto caller = d_.db->IsTeamMember(r.ctx, *team, c->UserID);
  // A failed lookup counts as no membership, so a store error denies access instead of granting
  // it.
  if (!caller || !*caller) return WriteCloudError(w, 403, "not a team member");
  auto member = d_.db->IsTeamMember(r.ctx, *team, *user);
  if (!member || !*member) return WriteCloudError(w, 404, "member not found in team");
  auto record = d_.db->GetUserByID(r.ctx, *user);
  if (!record) return WriteCloudError(w, 404, "user not found");
  // Each device's newest snapshot holds that device's totals.
  DocReader reader(*docs_);
  auto latest = d_.db->GetLatestDeviceSnapshotsForUser(r.ctx, *user, reader.Held());
  if (!latest) return WriteCloudError(w, 404, "no data for this member");
  std::vector<team::MetricsSnapshot> devices;
  for (const auto& d : reader.Decode(*latest)) {
    // Snapshots that don't decode are skipped; one readable device is enough for an answer.
    if (d) devices.push_back(*d);
  }
  if (devices.empty()) return WriteCloudError(w, 500, "corrupt snapshot data");
  // The vector is moved from here and must not be read afterwards.
  const team::MetricsSnapshot merged = team::MergeDevices(std::move(devices));
  const team::MetricsSnapshot* s = &merged;
  const Instant now = d_.clock->Now();
  const auto bounds = PeriodBounds(AddLocalDays(now, -30), now.Add(std::chrono::microseconds(1)));
  auto history = d_.db->GetMemberDailyCosts(r.ctx, *user, bounds, db::DayFigures::kEnds);
  std::vector<CostPoint> points;
  // A failed history read leaves the points empty, so costHistory is null and the rest is still
  // answered.
  if (history) points = CostSeries(*history, bounds);

  JsonWriter j;
  // Cost per message is 0 for a member without messages, which avoids dividing by zero.
  j.BeginObject()
      .Field("email", record->Email)
      .Field("name", record->Name)
      .Field("cost", s->EstimatedCostUSD)
      .Field("sessions", s->TotalSessions)
      .Field("messages", s->TotalMessages)
      .Field("cacheHitRate", s->CacheHitRate)
      .Field("sessionDepth", s->AvgSessionDepth)
      .Field("outputRatio", s->OutputRatio)
      .Field("costPerMessage", s->TotalMessages > 0 ? s->EstimatedCostUSD / static_cast<double>(s->TotalMessages) : 0.0)
      .Field("projectedMonthly", s->ProjectedMonthlyUSD);
  writeEntries(j, "projectCosts", s->ProjectCosts, [&](const team::ProjectCostEntry& e) {
    j.Field("name", e.Name).Field("cost", e.Cost).Field("sessions", e.Sessions).Field("tokens", e.Tokens);
  });
  writeEntries(j, "modelUsage", s->ModelUsage, [&](const team::ModelUsageEntry& e) {
    j.Field("model", e.Model).Field("cost", e.Cost).Field("sessions", e.Sessions).Field("tokens", e.Tokens);
  });
  writeEntries(j, "toolUsage", s->ToolUsage,
               [&](const team::ToolUsageEntry& e) { j.Field("tool", e.Tool).Field("count", e.Count); });
  writeEntries(j, "providerUsage", s->ProviderUsage, [&](const team::ProviderEntry& e) {
    j.Field("provider", e.Provider).Field("cost", e.Cost).Field("sessions", e.Sessions);
  });
  if (auto st = writePoints(j, "costHistory", points); !st) return WriteCloudJSON(w, 200, Fail(st.error()));
  j.EndObject();
  WriteCloudJSON(w, 200, j.Finish());
}

}  // namespace pellomar::api::cloud
