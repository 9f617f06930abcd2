// The local API routes that read and change settings or act for the user:
// the front-end settings, the main plan, project budgets, notification
// switches and a test notification, a forced refresh, and the write-back of
// a recommendation's snippets into a project.
//
// Settings changes reload config.json, change one part and save the whole
// record under its file lock, then replace the part in the store's shared
// record; the store's SettingsMu serialises them, so two changes at once
// never lose each other's update. Answers that show settings use the file's
// own keys.
#pragma once

#include "api/analytics_store.h"
#include "http/request.h"

namespace pellomar::api {

void handleConfig(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleRefresh(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleGetPlan(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleSetPlan(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleAutoApply(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleGetBudgets(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleSetBudgets(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleDeleteBudget(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleGetNotificationConfig(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleSetNotificationConfig(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);
void handleTestNotification(AnalyticsStore& store, http::ResponseWriter& w, http::ServerRequest& r);

}  // namespace pellomar::api
