// The user's settings, kept as one JSON record in ~/.pellomar/config.json.
// Every writer reloads the file, changes its part and saves the whole record.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace pellomar::config {

struct ProjectBudget {
  double MonthlyCapUSD = 0;
  double DailyCapUSD = 0;
  double PellomarCapUSD = 0;  // cap on the spend per hour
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

// The record the file holds, without defaults. Never fails: a missing,
// unreadable or malformed file gives what could be decoded.
Config Load();
// Writes the whole record atomically (0600, folder 0700). Before the first
// save replaces a file that does not decode, that file is kept as config.json.bak.
Status Save(const Config& cfg);

// The file's text for a record: two-space indented, empty keys left out.
Result<std::string> Encode(const Config& cfg);
// Decodes text leniently: wrongly typed keys leave their field empty.
Config Decode(std::string_view text);

// For the above with an explicit folder (tests, and callers that know it).
Config LoadFrom(const std::string& dir);
Status SaveTo(const std::string& dir, const Config& cfg);

}  // namespace pellomar::config
