// The dashboard, analytics, advice and digest preview of a team.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "analyzer/waste.h"
#include "api/cloud/answers.h"
#include "api/cloud/auth.h"
#include "api/cloud/spend.h"
#include "api/cloud/team.h"
#include "api/cloud/team_analytics.h"
#include "api/cloud/team_docs.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/parallel.h"
#include "common/saturate.h"
#include "notify/digest.h"
#include "team/rules.h"
#include "team/snapshot.h"

namespace pellomar::api::cloud {

// RequireMember is given the writer and answers a refusal itself, so an empty result means return
// at once; writing again would add a second answer. The error's text goes to the log, and the
// client gets a general message.
void TeamHandler::Dashboard(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  auto dash = d_.db->GetTeamDashboard(r.ctx, access->team);
  if (!dash) {
    log::Error("failed to load team dashboard", {{"error", dash.error()}});
    return WriteCloudError(w, 500, "failed to load dashboard");
  }
  JsonWriter j;
  db::WriteJson(j, *dash);
  WriteCloudJSON(w, 200, j.Finish());
}

// Builds one record per member from the dashboard totals, adds the details of the merged device
// documents and hands the records to the advice rules. The totals are required, the documents are
// not.
void TeamHandler::TeamOptimizations(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  // The members' totals and their devices' newest snapshots, read for the
  // whole team at once; the documents are merged while the totals are still
  // read.
  DocReader reader(*docs_);
  // Both results start as failures, so a task that did not run can never pass for an empty team.
  Result<db::TeamDashboard> dash = Fail("not read");
  Result<std::map<std::string, std::vector<db::DeviceDoc>>> docs = Fail("not read");
  std::vector<MemberDoc> payloads;  // in e-mail order
  // The tasks run together without a lock because they write to different variables: the first
  // only to dash, the second to docs and payloads. Neither may be read before AllAtOnce returns.
  const auto read = AllAtOnce({
      [&] { dash = d_.db->GetTeamDashboard(r.ctx, access->team); },
      [&] {
        docs = d_.db->GetTeamDeviceSnapshots(r.ctx, access->team, reader.Held());
        if (docs) payloads = reader.Merge(*docs);
      },
  });
  // A failure of the parallel run itself is turned into a failed dashboard, so the check below
  // answers both cases.
  if (!read) dash = Fail(read.error());
  if (!dash) {
    log::Error("failed to load team dashboard for optimizations", {{"error", dash.error()}});
    return WriteCloudError(w, 500, "failed to load team data");
  }
  std::vector<team::MemberMetrics> members;
  if (dash->Members) {
    members.reserve(dash->Members->size());
    for (auto& m : *dash->Members) {
      team::MemberMetrics mm;
      // The strings are moved out, so dash must not be used for e-mails or names after this loop.
      mm.Email = std::move(m.Email);
      mm.Name = std::move(m.Name);
      mm.EstimatedCostUSD = m.TotalCost;
      mm.TotalSessions = m.TotalSessions;
      members.push_back(std::move(mm));
    }
  }
  // Without the documents the advice is still made from costs and sessions alone. The client gets
  // a 200, and the log holds the only sign of the failure.
  if (!docs) {
    log::Warn("enrichMemberMetrics: failed to load team snapshots", {{"error", docs.error()}});
  } else {
    // Each member's maps on their own, spread over the cores.
    ParallelOptions o;
    o.items_per_worker = 256;
    (void)ParallelForEach(members.size(), o, [&](std::size_t i) {
      // Each call changes only members[i] and merely reads payloads, so no lock is needed. The
      // vector must not grow while this runs.
      auto& m = members[i];
      // The binary search relies on payloads being sorted by e-mail. It finds the first entry not
      // below the wanted one: looking for b among a and c lands on c, which is why equality is
      // checked before the document is used.
      auto it = std::lower_bound(payloads.begin(), payloads.end(), m.Email,
                                 [](const MemberDoc& d, const std::string& e) { return d.email < e; });
      if (it == payloads.end() || it->email != m.Email || !it->doc) return;
      const auto& s = *it->doc;
      // Values are assigned, not added, so if a name occurs twice the last entry stands.
      for (const auto& p : team::Entries(s.ProjectCosts)) m.ProjectCosts[p.Name] = p.Cost;
      for (const auto& x : team::Entries(s.ModelUsage)) m.ModelUsage[x.Model] = x.Cost;
      for (const auto& x : team::Entries(s.ProviderUsage)) m.ProviderUsage[x.Provider] = x.Cost;
      m.CacheHitRate = s.CacheHitRate;
      m.AvgSessionDepth = s.AvgSessionDepth;
      m.OutputRatio = s.OutputRatio;
    });
  }
  JsonWriter j;
  team::WriteJson(j, team::GenerateTeamOptimizations(members));
  WriteCloudJSON(w, 200, j.Finish());
}

// Unlike the advice above, this view has nothing to show without the documents, so a failed read
// is a 500. The path is merge, aggregate, encode, with no state kept between requests.
void TeamHandler::TeamAnalytics(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  DocReader reader(*docs_);
  auto snapshots = d_.db->GetTeamDeviceSnapshots(r.ctx, access->team, reader.Held());
  if (!snapshots) {
    log::Error("failed to load team snapshots", {{"error", snapshots.error()}});
    return WriteCloudError(w, 500, "failed to load analytics");
  }
  WriteCloudJSON(w, 200, EncodeTeamAnalytics(AggregateTeamAnalytics(reader.Merge(*snapshots))));
}

// Shows the digest a team would get without sending it. The form is picked by the query's format,
// and the data is the same for each of them.
void TeamHandler::DigestPreview(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  auto dash = d_.db->GetTeamDashboard(r.ctx, access->team);
  if (!dash) return WriteCloudError(w, 500, "failed to load team data");
  // Only the clock is supplied; the other three arguments are null, so nothing but GenerateTeam
  // should be called on this generator without checking what it needs.
  const notify::DigestGenerator generator(*d_.clock, nullptr, nullptr, nullptr);
  const notify::DigestData digest = generator.GenerateTeam(&*dash);
  const std::string format = r.Query("format");
  JsonWriter j;
  // The mail comes back as JSON with its HTML body and subject. Any format other than email and
  // slack, including none, gets the digest's own JSON and not an error.
  if (format == "email") {
    const auto mail = notify::FormatEmailDigest(digest);
    j.BeginObject().Field("body", mail.HTML).Field("subject", mail.Subject).EndObject();
  } else if (format == "slack") {
    notify::WriteJson(j, notify::FormatSlackDigest(digest));
  } else {
    notify::WriteJson(j, digest);
  }
  WriteCloudJSON(w, 200, j.Finish());
}

// Joins two readings, the members' totals and their use over the last 30 days, and lets the
// detector judge them. Both are required, since the alerts rest on the two together.
void TeamHandler::TeamWaste(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  const Instant now = d_.clock->Now();
  // The end is one microsecond past now, so activity stamped at this very instant is included even
  // where the end of a range is not.
  const auto bounds = PeriodBounds(AddLocalDays(now, -30), now.Add(std::chrono::microseconds(1)));
  // The members' totals and their use of the month are read at once; the
  // use is made while the totals are still read.
  DocReader reader(*docs_);
  Result<db::TeamDashboard> dash = Fail("not read");
  Result<std::vector<db::MemberActivity>> activity = Fail("not read");
  analyzer::MemberUsageMap usage;
  // Reads *activity, so it may be called only after that result has been checked, as the second
  // task does.
  const auto use = [&] {
    // Pointers into activity avoid copying the documents. They stay valid because activity is not
    // resized before the merge, and merged[i] belongs to the i-th activity row.
    std::vector<std::vector<db::DeviceDoc>*> latest;
    latest.reserve(activity->size());
    for (auto& a : *activity) latest.push_back(&a.Latest);
    const std::vector<Decoded> merged = reader.Merge(latest);
    usage.reserve(activity->size());
    for (std::size_t i = 0; i < activity->size(); ++i) {
      const auto& a = (*activity)[i];
      analyzer::MemberUsageDetail u;
      // Judged over the days since joining when fewer than the month's.
      u.ActiveDays = a.ActiveDays;
      u.WindowDays = std::min(a.DaysInTeam, analyzer::kWasteWindowDays);
      // A member without a readable document keeps the starting values for sessions and providers
      // but still gets an entry with the active days.
      if (const auto& s = merged[i]) {
        u.Sessions = s->TotalSessions;
        double best = 0;
        for (const auto& p : team::Entries(s->ProviderUsage)) {
          u.ProviderBreakdown[p.Provider] = p.Cost;
          // The comparison is strict and starts at zero, so a tie keeps the first provider and one
          // without cost is never on top. With costs 4, 7 and 7 the second is chosen.
          if (p.Cost > best) {
            best = p.Cost;
            u.TopProvider = p.Provider;
          }
        }
      }
      usage[a.UserID] = std::move(u);
    }
  };
  const auto read = AllAtOnce({
      [&] { dash = d_.db->GetTeamDashboard(r.ctx, access->team); },
      [&] {
        activity = d_.db->GetTeamMemberActivity(r.ctx, access->team, bounds, reader.Held());
        if (activity) use();
      },
  });
  if (!read) dash = Fail(read.error());
  // The dashboard is checked first, so its message is the one sent when both reads fail.
  if (!dash) {
    log::Error("failed to load team dashboard for waste detection", {{"error", dash.error()}});
    return WriteCloudError(w, 500, "failed to load team data");
  }
  if (!activity) {
    log::Error("failed to load member usage details", {{"error", activity.error()}});
    return WriteCloudError(w, 500, "failed to load usage details");
  }
  std::vector<analyzer::TeamMemberSummary> members;
  if (dash->Members) {
    members.reserve(dash->Members->size());
    for (auto& m : *dash->Members) {
      members.push_back({m.UserID, std::move(m.Email), std::move(m.Name), m.TotalCost, m.TotalSessions});
    }
  }
  const auto alerts = analyzer::WasteDetector().DetectWaste(members, usage);
  double savings = 0;
  // The views point into alerts, which is const and lives longer than the set. The set counts
  // people, not alerts: two alerts of 10 and 5 for one member give savings of 15 and one member
  // affected.
  std::unordered_set<std::string_view> affected;
  JsonWriter j;
  // The array is written first so that a single loop can both write the alerts and add up the
  // totals that follow.
  j.BeginObject().Key("alerts").BeginArray();
  for (const auto& a : alerts) {
    analyzer::WriteJson(j, a);
    savings = SatAddF(savings, a.MonthlySavings);
    affected.insert(a.MemberEmail);
  }
  j.EndArray()
      .Field("totalSavings", savings)
      .Field("membersAffected", static_cast<std::int64_t>(affected.size()))
      .EndObject();
  WriteCloudJSON(w, 200, j.Finish());
}

// Sums up the newest documents and compares two months of daily costs. The format decides between
// a CSV download and JSON.
void TeamHandler::TeamReport(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  const std::string format = r.Query("format");
  const Instant now = d_.clock->Now();
  const Instant month = LocalMonthStart(now);
  // One day before the start of this month always lies in the previous one. On 15 March, month is
  // 1 March, the day before is the last of February, and its month starts on 1 February.
  const Instant previous_bounds[] = {LocalMonthStart(AddLocalDays(month, -1)), month};
  const Instant current_bounds[] = {month, now.Add(std::chrono::microseconds(1))};
  // The documents and the two months are read at once.
  DocReader reader(*docs_);
  Result<std::map<std::string, std::vector<db::DeviceDoc>>> snapshots = Fail("not read");
  // These start as empty costs and not as failures, because the report can do without them; only
  // the documents are required.
  Result<db::DayCosts> previous_rows = db::DayCosts{}, current_rows = db::DayCosts{};
  const auto read = AllAtOnce({
      [&] { snapshots = d_.db->GetTeamDeviceSnapshots(r.ctx, access->team, reader.Held()); },
      [&] { previous_rows = d_.db->GetTeamDailyCosts(r.ctx, access->team, previous_bounds); },
      [&] { current_rows = d_.db->GetTeamDailyCosts(r.ctx, access->team, current_bounds); },
  });
  if (!read || !snapshots) return WriteCloudError(w, 500, "failed to load team data");
  const auto a = AggregateTeamAnalytics(reader.Merge(*snapshots));
  // A month that could not be read counts as 0, and the report is still answered with 200.
  const double previous = previous_rows ? PeriodTotal(*previous_rows) : 0;
  const double current = current_rows ? PeriodTotal(*current_rows) : 0;
  // The change is in percent: from 200 to 250 gives 25. With nothing spent before it is 0, which
  // avoids dividing by zero. The current month runs only up to now and is set against the whole
  // previous one.
  const double mom = previous > 0 ? SatMulF(SatDivF(current - previous, previous), 100) : 0.0;
  if (format == "csv") {
    // Headers go first, then the status, then the body, since headers can no longer change once
    // the status is written. The CSV is made from the analytics and the local date alone, so the
    // monthly change does not appear in it.
    w.Set("Content-Type", "text/csv");
    w.Set("Content-Disposition", "attachment; filename=pellomar-report.csv");
    w.WriteHeader(200);
    w.Write(TeamReportCsv(a, now.Local().DateString()));
    return;
  }
  JsonWriter j;
  j.BeginObject()
      .Field("totalSpend", a.total_cost)
      .Field("momChange", mom)
      .Field("costPerDeveloper", a.avg_cost_per_member)
      .Field("projectedAnnual", SatMulF(12, a.projected_monthly))
      .Field("activeMembers", a.member_count)
      .Field("totalSessions", a.total_sessions)
      .Field("totalMessages", a.total_messages)
      .Field("avgCacheRate", a.avg_cache_hit_rate)
      .Field("topSavings", 0.0);
  // Writes a key with its list, and null in place of an empty list, which clients must expect for
  // a team without data.
  const auto names = [&](std::string_view key, const std::vector<std::string>& list) {
    j.Key(key);
    if (list.empty()) {
      j.Null();
      return;
    }
    j.BeginArray();
    for (const auto& s : list) j.String(s);
    j.EndArray();
  };
  std::vector<std::string> projects, models, spenders;
  // Takes at most three names in the order the aggregate holds them. Nothing is sorted here, so
  // that order alone decides what counts as top.
  for (std::size_t i = 0; i < a.by_project.size() && i < 3; ++i) projects.push_back(a.by_project[i].name);
  for (std::size_t i = 0; i < a.by_model.size() && i < 3; ++i) models.push_back(a.by_model[i].name);
  for (std::size_t i = 0; i < a.by_member.size() && i < 3; ++i) spenders.push_back(a.by_member[i].email);
  names("topProjects", projects);
  names("topModels", models);
  names("topSpenders", spenders);
  j.EndObject();
  WriteCloudJSON(w, 200, j.Finish());
}

}  // namespace pellomar::api::cloud
