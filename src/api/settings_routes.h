// The local API routes that read and change settings or act for the user:
// the front-end settings, the main plan, project budgets, notification
// switches and a test notification, a forced refresh, and the write-back of
// a recommendation's snippets into a project.
//
// Settings changes reload config.json, change one part and save the whole
// record under its file lock, then replace the part in the face's shared
// record (LocalDeps::config); LocalDeps::settings_mu serialises them, so two
// changes at once never lose each other's update. Answers that show settings use the file's
// own keys.
#pragma once

#include "api/analytics_store.h"
#include "api/local_deps.h"
#include "server/request.h"

namespace pellomar::api {

void handleConfig(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);
void handleRefresh(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r);
void handleGetPlan(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r);
void handleSetPlan(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r);
void handleAutoApply(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);
void handleGetBudgets(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);
void handleSetBudgets(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);
void handleDeleteBudget(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);
void handleGetNotificationConfig(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);
void handleSetNotificationConfig(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);
void handleTestNotification(const LocalDeps& deps, server::ResponseWriter& w, server::ServerRequest& r);

}  // namespace pellomar::api
