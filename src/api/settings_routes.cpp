#include "api/settings_routes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "analyzer/budgets.h"
#include "api/local_api.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/path.h"
#include "common/strings.h"
#include "common/time.h"

namespace pellomar::api {

namespace {

using Budgets = std::map<std::string, config::ProjectBudget>;

constexpr std::string_view kTestTitle = "Pellomar";
constexpr std::string_view kTestText = "This is a test notification from Pellomar.";
// The dearest monthly plan cost the plan route takes, in US dollars.
constexpr double kMaxPlanMonthlyCost = 100'000;

// The body as a JSON object. Empty, cut for its size, no JSON or another
// JSON value (null included) is the error, which names no byte of the body.
Result<nlohmann::json> bodyObject(const server::ServerRequest& r) {
  auto body = r.Body();
  if (!body) return Fail(InvalidInputError(body.error().Message()));
  auto doc = jsonread::ParseBody(*body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(InvalidInputError("request body is not a JSON object"));
  return doc;
}

// The names a budget's caps go by: the one-project body's or the file's.
struct BudgetKeys {
  std::string_view monthly;
  std::string_view daily;
  std::string_view hourly;
};
constexpr BudgetKeys kBodyKeys{"monthlyCap", "dailyCap", "pellomarCap"};
constexpr BudgetKeys kFileKeys{"monthlyCapUSD", "dailyCapUSD", "pellomarCapUSD"};

// Strict: a listed key of another type fails the budget (a threshold of
// 75.5 included). A number too large for a double never parses at all.
Result<config::ProjectBudget> decodeBudget(const nlohmann::json& obj, const BudgetKeys& keys) {
  config::ProjectBudget b;
  jsonread::Strict s(obj);
  s.Double(keys.monthly, &b.MonthlyCapUSD).Double(keys.daily, &b.DailyCapUSD).Double(keys.hourly, &b.PellomarCapUSD);
  if (auto st = s.Check(); !st) return Fail(st.error());
  if (jsonread::GetIntList(obj, "alertThresholds", &b.AlertThresholds) == jsonread::Field::kWrongType) {
    return Fail(InvalidInputError("invalid type for key alertThresholds"));
  }
  return b;
}

// The "projectBudgets" value: an object of budgets in the file's keys; null
// means none, and so does a null entry.
Result<Budgets> decodeBudgetMap(const nlohmann::json& v) {
  Budgets out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Fail(InvalidInputError("projectBudgets is not an object"));
  for (const auto& [name, item] : v.items()) {
    if (item.is_null()) continue;
    auto b = decodeBudget(item, kFileKeys);
    if (!b) return Fail(Wrap("project " + name, b.error()));
    out.emplace(name, std::move(*b));
  }
  return out;
}

// Loads config.json, changes it and saves it under its file lock, then hands
// the saved record to `publish` under config_mu, written; the settings lock
// is held throughout and taken first. `change` returns
// false when there is nothing to save: file and record stay as they are.
// The saved record, or none.
Result<std::optional<config::Config>> changeSettings(
    const LocalDeps& deps, const std::function<bool(config::Config&)>& change,
    const std::function<void(config::Config& shared, const config::Config& saved)>& publish) {
  MutexLock settings(deps.settings_mu);
  std::optional<config::Config> saved;
  bool unchanged = false;
  Status st = config::UpdateIn(deps.settings_dir, [&](config::Config& c) -> Status {
    if (!change(c)) {
      unchanged = true;
      return Fail(Error("nothing to save"));
    }
    saved = c;
    return {};
  });
  if (unchanged) return std::optional<config::Config>();
  if (!st) return Fail(st.error());
  WriterLock lk(deps.config_mu);
  if (deps.config) publish(*deps.config, *saved);
  return saved;
}

void writeBudgetMap(JsonWriter& j, const Budgets& budgets) {
  j.BeginObject();
  for (const auto& [name, b] : budgets) {
    j.Key(name);
    config::WriteJson(j, b);
  }
  j.EndObject();
}

// {"projectBudgets": ..., "status": ...}
Result<std::string> encodeBudgetAnswer(const Budgets& budgets, std::string_view status) {
  JsonWriter j;
  j.BeginObject().Key("projectBudgets");
  writeBudgetMap(j, budgets);
  j.Field("status", status).EndObject();
  return j.Finish();
}

// UTC, whole seconds, "Z": the form of the instants this face formats itself.
Instant utcSeconds(const Instant& t) { return Instant::FromUnix(t.Unix(), 0, 0); }

// The project folder must stay inside the working folder: nothing absolute,
// no drive or volume name, no leading separator, no ".." element. A drive
// letter is refused on every system, as the front-end sends the same text.
bool insideWorkDir(std::string_view dir) {
  if (dir.empty()) return true;
  if (path::IsAbs(dir) || dir.front() == '/' || dir.front() == '\\') return false;
  if (dir.size() >= 2 && std::isalpha(static_cast<unsigned char>(dir[0])) != 0 && dir[1] == ':') return false;
  return !PathHasParentTraversal(dir);
}

}  // namespace

void handleConfig(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& /*r*/) {
  // A set of keys: written in byte order, the identifiers only when set.
  std::map<std::string_view, std::string_view> keys{{"cloudURL", deps.cloud_url}};
  const std::pair<std::string_view, const std::string&> optional[] = {
      {"gaMeasurementID", deps.ga_measurement_id},
      {"clarityProjectId", deps.clarity_project_id},
      {"posthogKey", deps.posthog_key},
      {"sentryDsn", deps.sentry_dsn},
  };
  for (const auto& [key, value] : optional) {
    if (!value.empty()) keys.emplace(key, value);
  }
  JsonWriter j;
  j.BeginObject();
  for (const auto& [key, value] : keys) j.Field(key, value);
  j.EndObject();
  WriteJSON(w, 200, j.Finish());
}

void handleRefresh(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r) {
  if (auto st = store.Refresh(r.ctx); !st) return WriteError(w, 500, "refresh failed", &st.error());
  const Instant last = store.LastRefresh();
  const auto sessions = store.SessionList();
  JsonWriter j;
  j.BeginObject()
      .Field("lastRefresh", utcSeconds(last))
      .Field("sessions", sessions ? sessions->size() : std::size_t{0})
      .Field("status", "refreshed")
      .EndObject();
  WriteJSON(w, 200, j.Finish());
}

void handleGetPlan(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& /*r*/) {
  const analyzer::PlanConfig plan = store.Analyzer().Plan();
  JsonWriter j;
  j.BeginObject().Field("monthlyCost", plan.MonthlyCost).Field("name", plan.Name).EndObject();
  WriteJSON(w, 200, j.Finish());
}

void handleSetPlan(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r) {
  auto body = bodyObject(r);
  analyzer::PlanConfig plan;
  Status st = body ? jsonread::Strict(*body).String("name", &plan.Name).Double("monthlyCost", &plan.MonthlyCost).Check()
                   : Status(Fail(body.error()));
  if (!st) return WriteError(w, 400, "invalid request body", &st.error());
  // The name is taken as given; a cost outside any real plan's range (or one
  // that decoded to an infinity) would only yield meaningless ratios.
  if (!std::isfinite(plan.MonthlyCost) || plan.MonthlyCost < 0 || plan.MonthlyCost > kMaxPlanMonthlyCost) {
    return WriteError(w, 400, "invalid monthlyCost");
  }
  store.SetPlan(plan);
  JsonWriter j;
  j.BeginObject()
      .Field("monthlyCost", plan.MonthlyCost)
      .Field("name", plan.Name)
      .Field("status", "updated")
      .EndObject();
  WriteJSON(w, 200, j.Finish());
}

void handleAutoApply(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r) {
  AnalyticsStore& store = *deps.store;
  auto body = bodyObject(r);
  std::string id;
  std::string dir;
  Status st = body ? jsonread::Strict(*body).String("optimizationId", &id).String("projectDir", &dir).Check()
                   : Status(Fail(body.error()));
  if (!st) return WriteError(w, 400, "invalid request body", &st.error());
  if (auto ready = store.EnsureData(r.ctx); !ready) {
    return WriteError(w, 500, "failed to load analytics", &ready.error());
  }
  std::optional<optimizer::Optimization> opt;
  if (const auto list = store.OptimizationList()) {
    const auto it = std::ranges::find(*list, id, &optimizer::Optimization::ID);
    if (it != list->end()) opt = *it;
  }
  if (!opt) return WriteError(w, 404, "optimization not found");
  if (!insideWorkDir(dir)) return WriteError(w, 400, "invalid projectDir");
  auto results = optimizer::ApplyOptimization(deps.work_dir, dir.empty() ? "." : dir, *opt);
  if (!results) return WriteError(w, 400, results.error().Message());
  JsonWriter j;
  j.BeginArray();
  for (const auto& res : *results) optimizer::WriteJson(j, res);
  j.EndArray();
  WriteJSON(w, 200, j.Finish());
}

void handleGetBudgets(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r) {
  AnalyticsStore& store = *deps.store;
  if (auto st = store.EnsureData(r.ctx); !st) return WriteError(w, 500, "failed to load analytics", &st.error());
  const auto analytics = store.Analytics();
  Budgets budgets;
  {
    ReaderLock lk(deps.config_mu);
    if (deps.config) budgets = deps.config->ProjectBudgets;
  }
  const auto statuses = analyzer::EvaluateBudgets(analytics.get(), budgets);
  JsonWriter j;
  j.BeginArray();
  if (statuses) {
    for (const auto& s : *statuses) analyzer::WriteJson(j, s);
  }
  j.EndArray();
  WriteJSON(w, 200, j.Finish());
}

void handleSetBudgets(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r) {
  auto body = bodyObject(r);
  if (!body) return WriteError(w, 400, "invalid request body", &body.error());
  // Everything is decoded before the file is touched: a refused body writes nothing.
  std::function<void(Budgets&)> apply;
  if (const auto all = body->find("projectBudgets"); all != body->end()) {
    auto budgets = decodeBudgetMap(*all);
    if (!budgets) return WriteError(w, 400, "invalid projectBudgets format", &budgets.error());
    apply = [b = std::move(*budgets)](Budgets& current) { current = b; };
  } else if (body->contains("project")) {
    std::string project;
    Status named = jsonread::Strict(*body).String("project", &project).Check();
    auto budget = named ? decodeBudget(*body, kBodyKeys) : Result<config::ProjectBudget>(Fail(named.error()));
    if (!budget) return WriteError(w, 400, "invalid budget format", &budget.error());
    apply = [project, b = std::move(*budget)](Budgets& current) { current[project] = b; };
  } else {
    return WriteError(w, 400, "request must include 'project' or 'projectBudgets'");
  }
  auto saved = changeSettings(
      deps,
      [&](config::Config& c) {
        apply(c.ProjectBudgets);
        return true;
      },
      [](config::Config& shared, const config::Config& s) { shared.ProjectBudgets = s.ProjectBudgets; });
  if (!saved) return WriteError(w, 500, "failed to save config", &saved.error());
  WriteJSON(w, 200, encodeBudgetAnswer((*saved)->ProjectBudgets, "updated"));
}

void handleDeleteBudget(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r) {
  auto body = bodyObject(r);
  std::string project;
  if (!body || !jsonread::Strict(*body).String("project", &project).Check() || project.empty()) {
    return WriteError(w, 400, "request must include 'project' name");
  }
  auto saved = changeSettings(
      deps,
      [&](config::Config& c) {
        if (c.ProjectBudgets.empty()) return false;
        c.ProjectBudgets.erase(project);
        return true;
      },
      [](config::Config& shared, const config::Config& s) { shared.ProjectBudgets = s.ProjectBudgets; });
  if (!saved) return WriteError(w, 500, "failed to save config", &saved.error());
  if (!*saved) {
    JsonWriter j;
    j.BeginObject().Field("status", "deleted").EndObject();
    return WriteJSON(w, 200, j.Finish());
  }
  WriteJSON(w, 200, encodeBudgetAnswer((*saved)->ProjectBudgets, "deleted"));
}

void handleGetNotificationConfig(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& /*r*/) {
  config::NotificationConfig n;
  {
    ReaderLock lk(deps.config_mu);
    if (deps.config) n = deps.config->Notifications;
  }
  JsonWriter j;
  config::WriteJson(j, n);
  WriteJSON(w, 200, j.Finish());
}

void handleSetNotificationConfig(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r) {
  auto body = bodyObject(r);
  config::NotificationConfig n;
  Status st = body ? jsonread::Strict(*body)
                         .Bool("enabled", &n.Enabled)
                         .Bool("budgetAlerts", &n.BudgetAlerts)
                         .Bool("optimizationAlerts", &n.OptimizationAlerts)
                         .Bool("dailySummary", &n.DailySummary)
                         .Check()
                   : Status(Fail(body.error()));
  if (!st) return WriteError(w, 400, "invalid request body", &st.error());
  auto saved = changeSettings(
      deps,
      [&](config::Config& c) {
        c.Notifications = n;
        return true;
      },
      [](config::Config& shared, const config::Config& s) { shared.Notifications = s.Notifications; });
  if (!saved) return WriteError(w, 500, "failed to save config", &saved.error());
  JsonWriter j;
  j.BeginObject().Key("notifications");
  config::WriteJson(j, n);
  j.Field("status", "updated").EndObject();
  WriteJSON(w, 200, j.Finish());
}

void handleTestNotification(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r) {
  // Returns when the user has closed the box: the request stays open until then.
  Status st = deps.notifier ? deps.notifier->Send(r.ctx, std::string(kTestTitle), std::string(kTestText))
                            : Status(Fail(Error("no notifier")));
  if (!st) return WriteError(w, 500, "failed to send notification", &st.error());
  JsonWriter j;
  j.BeginObject().Field("message", "Test notification dispatched successfully.").Field("status", "sent").EndObject();
  WriteJSON(w, 200, j.Finish());
}

}  // namespace pellomar::api
