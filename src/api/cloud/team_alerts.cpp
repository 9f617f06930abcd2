// Project budgets and alert rules; the test message of a rule.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/cloud/answers.h"
#include "api/cloud/auth.h"
#include "api/cloud/team.h"
#include "api/cloud/team_body.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/url.h"

namespace pellomar::api::cloud {

namespace {

// UpsertProjectBudget starts from this list, so a body without alertThresholds gets 75, 90 and
// 100. A list in the body replaces it whole, and an empty one is stored empty rather than falling
// back to these.
const std::vector<int> kDefaultThresholds = {75, 90, 100};
// Serves both as the subject of a test email and as the "message" field of the answer, whichever
// channel was tested.
constexpr std::string_view kTestSubject = "Pellomar Test Alert";
constexpr std::string_view kTooManyTests = "too many test deliveries in flight";

// The body of CreateAlert and UpdateAlert once decoded. Absent fields keep the values set here:
// the callers refuse an empty type or channel, while an absent "enabled" gives a disabled rule.
struct AlertRequest {
  std::string type;
  std::string channel;
  db::AlertConfig config;
  bool enabled = false;
};

// Absent or null config is {}; any other non-object fails the body.
std::optional<AlertRequest> decodeAlert(const server::ServerRequest& r) {
  // No document means the body could not be taken as a JSON object. Both callers turn this and
  // every later nullopt into the same 400.
  auto doc = internal::Object(r);
  if (!doc) return std::nullopt;
  AlertRequest a;
  // A field of the wrong type, such as "enabled":"yes", fails the whole body; an absent one leaves
  // its member untouched and still passes the check.
  if (!jsonread::Strict(*doc)
           .String("alertType", &a.type)
           .String("channel", &a.channel)
           .Bool("enabled", &a.enabled)
           .Check()) {
    return std::nullopt;
  }
  const nlohmann::json* config = nullptr;
  // A null config does not come back as kOk, so it skips the object test below and leaves a.config
  // empty, just like an absent one.
  if (jsonread::GetValue(*doc, "config", &config) == jsonread::Field::kOk) {
    if (!config->is_object()) return std::nullopt;
    for (const auto& [k, v] : config->items()) a.config[k] = v;
  }
  return a;
}

// What a member who is not the owner sees of a rule: the webhook's scheme and
// host, and no header value; both may carry credentials.
void maskSecrets(db::TeamAlert& rule) {
  if (!rule.Config) return;
  if (auto it = rule.Config->find("url"); it != rule.Config->end()) {
    // The full mask is the starting value, so a url that is not a string, does not parse, or lacks
    // a scheme or host reveals nothing at all.
    std::string shown = "***";
    if (it->second.is_string()) {
      auto parts = SplitURL(it->second.get<std::string>());
      if (parts && !parts->Scheme.empty() && !parts->Host.empty()) {
        const bool v6 = parts->Host.find(':') != std::string::npos;
        shown = parts->Scheme + "://" + (v6 ? "[" + parts->Host + "]" : parts->Host) + "/***";
      }
    }
    it->second = shown;
  }
  if (auto it = rule.Config->find("headers"); it != rule.Config->end()) {
    if (it->second.is_object()) {
      // Header names stay readable so that a member can tell which headers are set; each value is
      // replaced whatever its JSON type.
      for (auto& [k, v] : it->second.items()) v = "***";
    } else {
      // Headers of an unexpected shape have no names to keep apart from values, so the whole of it
      // is hidden.
      it->second = "***";
    }
  }
}

void answerSent(server::ResponseWriter& w) {
  JsonWriter j;
  j.BeginObject().Field("message", kTestSubject).Field("status", "sent").EndObject();
  WriteCloudJSON(w, 200, j.Finish());
}

}  // namespace

void TeamHandler::GetProjectBudgets(server::ResponseWriter& w, server::ServerRequest& r) const {
  // RequireMember and RequireOwner answer the request themselves when they refuse it. An empty
  // access therefore means a response is already written, and the handler must return without
  // writing another.
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  auto list = d_.db->GetTeamProjectBudgets(r.ctx, access->team);
  if (!list) {
    log::Error("failed to load project budgets", {{"error", list.error()}});
    return WriteCloudError(w, 500, "failed to load project budgets");
  }
  JsonWriter j;
  // The array is opened before the loop, so a team without budgets gets [] and not null.
  j.BeginArray();
  for (const auto& b : *list) db::WriteJson(j, b);
  j.EndArray();
  WriteCloudJSON(w, 200, j.Finish());
}

// Creates or replaces the budget stored under the team and project name. A PUT is no merge: a cap
// left out of the body is stored as unset, even if an earlier PUT had given it.
void TeamHandler::UpsertProjectBudget(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireOwner(w, r, *d_.db);
  if (!access) return;
  auto doc = internal::Object(r);
  std::string name;
  std::optional<double> monthly, daily, hourly;
  std::vector<int> thresholds = kDefaultThresholds;
  // The test of doc must come first, since the reads after it dereference doc and rely on the
  // short circuit.
  if (!doc || !jsonread::Strict(*doc).String("projectName", &name).Check() ||
      !internal::Amount(*doc, "monthlyCap", &monthly) || !internal::Amount(*doc, "dailyCap", &daily) ||
      !internal::Amount(*doc, "pellomarCap", &hourly) ||
      jsonread::GetIntList(*doc, "alertThresholds", &thresholds) == jsonread::Field::kWrongType) {
    return WriteCloudError(w, 400, "invalid request body");
  }
  // An absent projectName has left name empty, so it gets this message too and not the one for a
  // malformed body.
  if (name.empty()) return WriteCloudError(w, 400, "projectName is required");
  if (auto st = d_.db->UpsertTeamProjectBudget(r.ctx, access->team, name, monthly, daily, hourly, thresholds); !st) {
    log::Error("failed to save project budget", {{"error", st.error()}});
    return WriteCloudError(w, 500, "failed to save project budget");
  }
  WriteCloudStatus(w, 200, "status", "saved");
}

void TeamHandler::DeleteProjectBudget(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireOwner(w, r, *d_.db);
  if (!access) return;
  // The path segment arrives decoded: a project named "a/b,c" is addressed as a%2Fb%2Cc.
  const std::string_view project = r.PathValue("project");
  if (project.empty()) return WriteCloudError(w, 400, "project name is required");
  if (auto st = d_.db->DeleteTeamProjectBudget(r.ctx, access->team, project); !st) {
    return WriteCloudError(w, 404, "project budget not found");
  }
  WriteCloudStatus(w, 200, "status", "deleted");
}

void TeamHandler::GetAlerts(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  auto rules = d_.db->GetTeamAlerts(r.ctx, access->team);
  if (!rules) {
    log::Error("failed to load alerts", {{"error", rules.error()}});
    return WriteCloudError(w, 500, "failed to load alerts");
  }
  // Anyone but a readable owner sees the masked form.
  auto team = d_.db->GetTeam(r.ctx, access->team);
  // If the team cannot be loaded, owner is false for everyone, the real owner included. A failed
  // lookup thus masks the list instead of exposing it or failing the request.
  const bool owner = team && team->OwnerID == access->claims.UserID;
  JsonWriter j;
  j.BeginArray();
  for (auto& rule : *rules) {
    // Masking changes the rules loaded for this answer, in place; nothing is written back to the
    // store.
    if (!owner) maskSecrets(rule);
    db::WriteJson(j, rule);
  }
  j.EndArray();
  WriteCloudJSON(w, 200, j.Finish());
}

// Stores a new rule and answers 201 with it, unmasked because the caller is the owner. The channel
// is not compared with the known ones here, so "sms" is accepted and refused only when TestAlert
// tries it.
void TeamHandler::CreateAlert(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireOwner(w, r, *d_.db);
  if (!access) return;
  auto a = decodeAlert(r);
  if (!a) return WriteCloudError(w, 400, "invalid request body");
  if (a->type.empty() || a->channel.empty()) return WriteCloudError(w, 400, "alertType and channel are required");
  auto rule = d_.db->CreateTeamAlert(r.ctx, access->team, a->type, a->channel, a->config, a->enabled);
  if (!rule) {
    log::Error("failed to create alert", {{"error", rule.error()}});
    return WriteCloudError(w, 500, "failed to create alert");
  }
  JsonWriter j;
  db::WriteJson(j, *rule);
  WriteCloudJSON(w, 201, j.Finish());
}

// Replaces the rule as a whole. A body with only alertType and channel also disables the rule and
// empties its config, because decodeAlert fills in those defaults.
void TeamHandler::UpdateAlert(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireOwner(w, r, *d_.db);
  if (!access) return;
  // The ID is parsed before the body is read, so a malformed ID is reported even when the body is
  // bad as well.
  auto id = db::AlertID::Parse(r.PathValue("alertId"));
  if (!id) return WriteCloudError(w, 400, "invalid alert ID");
  auto a = decodeAlert(r);
  if (!a) return WriteCloudError(w, 400, "invalid request body");
  if (a->type.empty() || a->channel.empty()) return WriteCloudError(w, 400, "alertType and channel are required");
  if (auto st = d_.db->UpdateTeamAlert(r.ctx, access->team, *id, a->type, a->channel, a->config, a->enabled); !st) {
    return WriteCloudError(w, 404, "alert not found");
  }
  WriteCloudStatus(w, 200, "status", "updated");
}

void TeamHandler::DeleteAlert(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireOwner(w, r, *d_.db);
  if (!access) return;
  auto id = db::AlertID::Parse(r.PathValue("alertId"));
  if (!id) return WriteCloudError(w, 400, "invalid alert ID");
  if (auto st = d_.db->DeleteTeamAlert(r.ctx, access->team, *id); !st) {
    return WriteCloudError(w, 404, "alert not found");
  }
  WriteCloudStatus(w, 200, "status", "deleted");
}

// Sends one test message through the rule's own channel and waits for the outcome. Everything that
// can be refused locally is checked before a delivery slot is taken, so a misconfigured rule never
// uses one up. The rule's enabled flag is not consulted: a disabled rule can be tested too.
void TeamHandler::TestAlert(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireOwner(w, r, *d_.db);
  if (!access) return;
  auto id = db::AlertID::Parse(r.PathValue("alertId"));
  if (!id) return WriteCloudError(w, 400, "invalid alert ID");
  auto team = d_.db->GetTeam(r.ctx, access->team);
  if (!team) return WriteCloudError(w, 403, "not team owner");
  auto rules = d_.db->GetTeamAlerts(r.ctx, access->team);
  if (!rules) return WriteCloudError(w, 500, "failed to load alerts");
  // Points into *rules, which must stay alive and unchanged until the handler ends. The search
  // covers this team's rules only, so an ID that belongs elsewhere ends as 404.
  const db::TeamAlert* rule = nullptr;
  for (const auto& x : *rules) {
    if (x.ID == *id) {
      rule = &x;
      break;
    }
  }
  if (rule == nullptr) return WriteCloudError(w, 404, "alert not found");
  // Quote escapes the team name: Say "hi" appears in the text as "Say \"hi\"".
  const std::string message = "[Pellomar Test] This is a test alert for team " + Quote(team->Name) +
                              ". If you see this, your alert is configured correctly.";
  if (rule->Channel == "email") {
    if (!d_.dispatcher || !d_.mail) return WriteCloudError(w, 400, "email not configured on server");
    // Email and webhook tests draw on the same per-team slots. The slot is given back when it
    // leaves scope, so it has to stay a named local that outlives the dispatch.
    auto slot = test_deliveries_->TryTake(access->team.String());
    if (!slot) return WriteCloudError(w, 429, kTooManyTests);
    if (auto st = d_.dispatcher->DispatchEmail(r.ctx, std::string(kTestSubject), message, *rule); !st) {
      return WriteCloudError(w, 502, "email failed: " + st.error().Message());
    }
    return answerSent(w);
  }
  if (rule->Channel != "webhook") return WriteCloudError(w, 400, "unknown channel: " + rule->Channel);
  // Stays empty when the rule has no config, no url or a url that is not a string; one check below
  // answers all three.
  std::string url;
  if (rule->Config) {
    if (auto it = rule->Config->find("url"); it != rule->Config->end() && it->second.is_string()) {
      url = it->second.get<std::string>();
    }
  }
  if (url.empty()) return WriteCloudError(w, 400, "webhook URL not configured");
  if (auto st = notify::ValidateWebhookURL(url); !st) return WriteCloudError(w, 400, st.error().Message());
  JsonWriter j;
  j.BeginObject()
      .Field("icon_emoji", ":chart_with_upwards_trend:")
      .Field("text", message)
      .Field("username", "Pellomar")
      .EndObject();
  // The body is finished before the slot is taken, so an encoding failure costs no slot.
  auto body = j.Finish();
  if (!body) return WriteCloudError(w, 500, "internal error");
  // A delivery may wait out its peer's deadline: a team holds at most two of
  // the server's threads so.
  auto slot = test_deliveries_->TryTake(access->team.String());
  if (!slot) return WriteCloudError(w, 429, kTooManyTests);
  // Content-Type is the only header passed; the headers stored in the rule are not sent with a
  // test.
  auto resp = d_.webhooks.Post(r.ctx, url, {{"Content-Type", "application/json"}}, std::move(*body));
  if (!resp) {
    log::Warn("test webhook failed", {{"error", resp.error()}});
    return WriteCloudError(w, 502, "webhook request failed");
  }
  // Any status below 400 counts as delivered, so a 204 answers "sent" while a 404 becomes a 502
  // that names the status.
  if (resp->status >= 400) return WriteCloudError(w, 502, fmt::format("webhook returned status {}", resp->status));
  answerSent(w);
}

}  // namespace pellomar::api::cloud
