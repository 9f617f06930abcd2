// What the local face's routes work with besides the cache: the settings
// record with its locks, the usage-limit services, the folders the file
// routes work in, the front end's keys and the test notification's box.
// RunDashboard builds it once, before the face is mounted; afterwards the
// routes change only the settings record, under its locks.
#pragma once

#include <memory>
#include <string>

#include "api/analytics_store.h"
#include "common/mutex.h"
#include "config/config.h"
#include "limits/cache.h"
#include "notify/monitor.h"

namespace pellomar::api {

struct LocalDeps {
  std::shared_ptr<AnalyticsStore> store;
  // config.json as last loaded or saved; the record under config_mu (the
  // settings routes change its budgets and notifications), which the
  // analysis cannot check: clang's PT_GUARDED_BY takes plain pointers only.
  // Null: every switch reads off and nothing is published.
  std::shared_ptr<config::Config> config;
  std::shared_ptr<limits::Aggregator> limits;
  std::shared_ptr<limits::ForecastTracker> forecast;
  // GET "/config": the team service's base URL and the front end's
  // analytics identifiers ("" for one not set).
  std::string cloud_url;
  std::string ga_measurement_id;
  std::string clarity_project_id;
  std::string posthog_key;
  std::string sentry_dsn;
  // config.json's folder, the user's home ("" when none is known) and the
  // dashboard's working folder.
  std::string settings_dir;
  std::string home_dir;
  std::string work_dir;
  std::shared_ptr<notify::Notifier> notifier;
  // Serialises settings changes from config.json's load to the record's
  // update (it guards the file); taken before config_mu.
  mutable Mutex settings_mu ACQUIRED_BEFORE(config_mu);
  mutable SharedMutex config_mu;
};

}  // namespace pellomar::api
