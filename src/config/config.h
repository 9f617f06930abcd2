// The user's settings, kept as one JSON record in ~/.pellomar/config.json.
// Every writer reloads the file, changes its part and saves the whole record,
// under a lock that other processes honour too (Update).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pellomar {
class JsonWriter;
}

namespace pellomar::config {

struct ProjectBudget {
  double MonthlyCapUSD = 0;
  double DailyCapUSD = 0;
  double PellomarCapUSD = 0;         // cap on the spend per hour
  std::vector<int> AlertThresholds;  // percentages of the monthly cap
  friend bool operator==(const ProjectBudget&, const ProjectBudget&) = default;
};

struct NotificationConfig {
  bool Enabled = false;
  bool BudgetAlerts = false;
  bool OptimizationAlerts = false;
  bool DailySummary = false;
  friend bool operator==(const NotificationConfig&, const NotificationConfig&) = default;
};

struct Config {
  std::string SyncKey;
  std::string SyncServer;
  int Port = 0;
  std::string Plan;
  double PlanCost = 0;
  std::string Providers;
  std::map<std::string, std::string> ProviderPlans;
  bool TeamSync = false;
  std::string TeamCode;
  std::map<std::string, ProjectBudget> ProjectBudgets;
  NotificationConfig Notifications;

  // Fills the empty fields: sync server, port 8089, plan "max", providers "auto".
  void Defaults();
  friend bool operator==(const Config&, const Config&) = default;
};

// The settings folder: the home folder joined with ".pellomar"; the relative
// ".pellomar" when no home folder is known (Save refuses to write there).
std::string Dir();
// Dir() joined with "config.json".
std::string Path();

// The largest settings file read; a link to /dev/zero must not grow memory.
inline constexpr std::int64_t kMaxFileSize = 1 << 20;

// The record the file holds, without defaults. Never fails: a missing,
// unreadable or malformed file gives what could be decoded. A file that
// exists but cannot be read (no permission, not a regular file, too large)
// is logged as a warning naming it.
Config Load();
// Writes the whole record atomically (0600, folder 0700) under the settings
// lock. Refuses to replace a file that exists but cannot be read. When the
// file holds what the record cannot keep (wrongly typed keys, invalid UTF-8,
// text that is no JSON object), that text is kept first as config.json.bak
// (or .bak.1, .bak.2, ... when an older backup holds another text).
Status Save(const Config& cfg);
// Load, change and save as one step under the settings lock (an flock on
// config.json.lock beside the file), so that two processes changing settings
// at once lose nothing. Every writer of settings goes through here. An error
// from `change` is returned and nothing is written.
Status Update(const std::function<Status(Config&)>& change);

// The file's text for a record: two-space indented, empty keys left out.
Result<std::string> Encode(const Config& cfg);
// One member in the file's form (zero caps, empty lists and switches that
// are off left out), for answers that show settings as the file holds them.
void WriteJson(JsonWriter& w, const ProjectBudget& b);
void WriteJson(JsonWriter& w, const NotificationConfig& n);

// A decoded file and what decoding could not keep.
struct Decoded {
  Config config;
  // Wrongly typed keys, as paths ("port", "projectBudgets.app.dailyCapUSD").
  std::vector<std::string> dropped;
  bool not_an_object = false;  // no JSON object at all: nothing was taken
  bool invalid_utf8 = false;   // bad bytes were read as U+FFFD
  bool Lossy() const { return not_an_object || invalid_utf8 || !dropped.empty(); }
};
// Decodes text leniently: wrongly typed keys leave their field empty and the
// others are taken; invalid UTF-8 is read as U+FFFD.
Decoded DecodeWithLosses(std::string_view text);
Config Decode(std::string_view text);

// For the above with an explicit folder (tests, and callers that know it).
Config LoadFrom(const std::string& dir);
Status SaveTo(const std::string& dir, const Config& cfg);
Status UpdateIn(const std::string& dir, const std::function<Status(Config&)>& change);

}  // namespace pellomar::config
