#include "config/config.h"

#include <mutex>

#include "common/file.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/path.h"
#include "platform/home.h"
#include "pellomar/build_info.h"

namespace pellomar::config {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Saves within the process are serialised so the file always holds one whole
// record, the last one saved.
std::mutex g_save_mu;

void writeBudget(JsonWriter& w, const ProjectBudget& b) {
  w.BeginObject();
  if (b.MonthlyCapUSD != 0) w.Field("monthlyCapUSD", b.MonthlyCapUSD);
  if (b.DailyCapUSD != 0) w.Field("dailyCapUSD", b.DailyCapUSD);
  if (b.PellomarCapUSD != 0) w.Field("pellomarCapUSD", b.PellomarCapUSD);
  if (!b.AlertThresholds.empty()) {
    w.Key("alertThresholds").BeginArray();
    for (int t : b.AlertThresholds) w.Int(t);
    w.EndArray();
  }
  w.EndObject();
}

ProjectBudget decodeBudget(const nlohmann::json& j) {
  ProjectBudget b;
  jsonread::GetDouble(j, "monthlyCapUSD", &b.MonthlyCapUSD);
  jsonread::GetDouble(j, "dailyCapUSD", &b.DailyCapUSD);
  jsonread::GetDouble(j, "pellomarCapUSD", &b.PellomarCapUSD);
  jsonread::GetIntList(j, "alertThresholds", &b.AlertThresholds);
  return b;
}

}  // namespace

void Config::Defaults() {
  if (SyncServer.empty()) SyncServer = build::kPublicBaseURL;
  if (Port == 0) Port = 8089;
  if (Plan.empty()) Plan = "max";
  if (Providers.empty()) Providers = "auto";
}

std::string Dir() {
  std::string home = platform::HomeDir();
  if (home.empty()) return ".pellomar";
  return path::Join({home, ".pellomar"});
}

std::string Path() { return path::Join({Dir(), "config.json"}); }

Result<std::string> Encode(const Config& c) {
  JsonWriter w(/*indent=*/true);
  w.BeginObject();
  if (!c.SyncKey.empty()) w.Field("syncKey", c.SyncKey);
  if (!c.SyncServer.empty()) w.Field("syncServer", c.SyncServer);
  if (c.Port != 0) w.Field("port", c.Port);
  if (!c.Plan.empty()) w.Field("plan", c.Plan);
  if (c.PlanCost != 0) w.Field("planCost", c.PlanCost);
  if (!c.Providers.empty()) w.Field("providers", c.Providers);
  if (!c.ProviderPlans.empty()) {
    w.Key("providerPlans").BeginObject();
    for (const auto& [k, v] : c.ProviderPlans) w.Field(k, v);
    w.EndObject();
  }
  if (c.TeamSync) w.Field("teamSync", true);
  if (!c.TeamCode.empty()) w.Field("teamCode", c.TeamCode);
  if (!c.ProjectBudgets.empty()) {
    w.Key("projectBudgets").BeginObject();
    for (const auto& [k, b] : c.ProjectBudgets) {
      w.Key(k);
      writeBudget(w, b);
    }
    w.EndObject();
  }
  w.Key("notifications").BeginObject();
  const auto& n = c.Notifications;
  if (n.Enabled) w.Field("enabled", true);
  if (n.BudgetAlerts) w.Field("budgetAlerts", true);
  if (n.OptimizationAlerts) w.Field("optimizationAlerts", true);
  if (n.DailySummary) w.Field("dailySummary", true);
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

Config Decode(std::string_view text) {
  Config c;
  auto doc = jsonread::Parse(text);
  if (!doc || !doc->is_object()) return c;
  const auto& j = *doc;
  jsonread::GetString(j, "syncKey", &c.SyncKey);
  jsonread::GetString(j, "syncServer", &c.SyncServer);
  jsonread::GetInt(j, "port", &c.Port);
  jsonread::GetString(j, "plan", &c.Plan);
  jsonread::GetDouble(j, "planCost", &c.PlanCost);
  jsonread::GetString(j, "providers", &c.Providers);
  jsonread::GetStringMap(j, "providerPlans", &c.ProviderPlans);
  jsonread::GetBool(j, "teamSync", &c.TeamSync);
  jsonread::GetString(j, "teamCode", &c.TeamCode);
  const nlohmann::json* v = nullptr;
  if (jsonread::GetValue(j, "projectBudgets", &v) == jsonread::Field::kOk && v->is_object()) {
    for (const auto& [name, b] : v->items()) {
      if (b.is_object()) c.ProjectBudgets[name] = decodeBudget(b);
    }
  }
  if (jsonread::GetValue(j, "notifications", &v) == jsonread::Field::kOk && v->is_object()) {
    jsonread::GetBool(*v, "enabled", &c.Notifications.Enabled);
    jsonread::GetBool(*v, "budgetAlerts", &c.Notifications.BudgetAlerts);
    jsonread::GetBool(*v, "optimizationAlerts", &c.Notifications.OptimizationAlerts);
    jsonread::GetBool(*v, "dailySummary", &c.Notifications.DailySummary);
  }
  return c;
}

Config LoadFrom(const std::string& dir) {
  auto content = file::ReadAll(path::Join({dir, "config.json"}));
  if (!content) return Config{};
  return Decode(*content);
}

Config Load() { return LoadFrom(Dir()); }

Status SaveTo(const std::string& dir, const Config& cfg) {
  // A relative folder would mean writing settings wherever we happen to run.
  if (!path::IsAbs(dir)) return Fail("saving config: no home folder");
  auto text = Encode(cfg);
  if (!text) return Fail(Wrap("encoding config", text.error()));
  std::lock_guard lock(g_save_mu);
  (void)file::MakeDirs(dir, kDirMode);  // a failure shows in the write
  std::string target = path::Join({dir, "config.json"});
  // Keep a file we cannot read back, so that saving over it loses nothing.
  if (auto old = file::ReadAll(target); old) {
    auto doc = jsonread::Parse(*old);
    if (!doc || !doc->is_object()) {
      if (auto st = file::WriteAtomic(target + ".bak", *old, kFileMode); !st) {
        return Fail(Wrap("keeping undecodable config", st.error()));
      }
    }
  }
  if (auto st = file::WriteAtomic(target, *text, kFileMode); !st) {
    return Fail(Wrap("writing config", st.error()));
  }
  return {};
}

Status Save(const Config& cfg) { return SaveTo(Dir(), cfg); }

}  // namespace pellomar::config
