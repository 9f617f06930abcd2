// The dashboard, analytics, advice and digest preview of a team.
#include <nlohmann/json.hpp>

#include "api/cloud/answers.h"
#include "api/cloud/auth.h"
#include "api/cloud/team.h"
#include "api/cloud/team_analytics.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "notify/digest.h"
#include "team/rules.h"
#include "team/snapshot.h"

namespace pellomar::api::cloud {

void TeamHandler::Dashboard(http::ResponseWriter& w, http::ServerRequest& r) const {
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

void TeamHandler::TeamOptimizations(http::ResponseWriter& w, http::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  auto dash = d_.db->GetTeamDashboard(r.ctx, access->team);
  if (!dash) {
    log::Error("failed to load team dashboard for optimizations", {{"error", dash.error()}});
    return WriteCloudError(w, 500, "failed to load team data");
  }
  std::vector<team::MemberMetrics> members;
  for (const auto& m : dash->Members.value_or(std::vector<db::TeamMemberSummary>{})) {
    team::MemberMetrics mm;
    mm.Email = m.Email;
    mm.Name = m.Name;
    mm.EstimatedCostUSD = m.TotalCost;
    mm.TotalSessions = m.TotalSessions;
    members.push_back(std::move(mm));
  }
  // Each member's breakdowns from the newest snapshot.
  auto ids = d_.db->ListTeamMemberIDs(r.ctx, access->team);
  if (!ids) {
    log::Warn("enrichMemberMetrics: failed to list team members", {{"error", ids.error()}});
  } else {
    std::map<std::string, team::MetricsSnapshot> payloads;
    for (const auto& id : *ids) {
      auto user = d_.db->GetUserByID(r.ctx, id);
      if (!user) continue;
      auto doc = d_.db->GetLatestSnapshotForUser(r.ctx, id);
      if (!doc) continue;
      auto s = team::DecodeSnapshot(*doc);
      if (s) payloads[user->Email] = std::move(*s);
    }
    for (auto& m : members) {
      auto it = payloads.find(m.Email);
      if (it == payloads.end()) continue;
      const auto& s = it->second;
      for (const auto& p : s.ProjectCosts.value_or(std::vector<team::ProjectCostEntry>{}))
        m.ProjectCosts[p.Name] = p.Cost;
      for (const auto& x : s.ModelUsage.value_or(std::vector<team::ModelUsageEntry>{})) m.ModelUsage[x.Model] = x.Cost;
      for (const auto& x : s.ProviderUsage.value_or(std::vector<team::ProviderEntry>{})) {
        m.ProviderUsage[x.Provider] = x.Cost;
      }
      m.CacheHitRate = s.CacheHitRate;
      m.AvgSessionDepth = s.AvgSessionDepth;
      m.OutputRatio = s.OutputRatio;
    }
  }
  JsonWriter j;
  team::WriteJson(j, team::GenerateTeamOptimizations(members));
  WriteCloudJSON(w, 200, j.Finish());
}

void TeamHandler::TeamAnalytics(http::ResponseWriter& w, http::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  auto snapshots = d_.db->GetTeamSnapshots(r.ctx, access->team);
  if (!snapshots) {
    log::Error("failed to load team snapshots", {{"error", snapshots.error()}});
    return WriteCloudError(w, 500, "failed to load analytics");
  }
  WriteCloudJSON(w, 200, EncodeTeamAnalytics(AggregateTeamAnalytics(*snapshots)));
}

void TeamHandler::DigestPreview(http::ResponseWriter& w, http::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  auto dash = d_.db->GetTeamDashboard(r.ctx, access->team);
  if (!dash) return WriteCloudError(w, 500, "failed to load team data");
  const notify::DigestGenerator generator(*d_.clock, nullptr, nullptr, nullptr);
  const notify::DigestData digest = generator.GenerateTeam(&*dash);
  const std::string format = r.Query("format");
  JsonWriter j;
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

}  // namespace pellomar::api::cloud
