// The view of the analytics cache that background readers (the budget
// monitor, the metrics push) use; the dashboard's AnalyticsStore implements
// it. It is the budget monitor's own interface.
#pragma once

#include "notify/monitor.h"

namespace pellomar::api {

using AnalyticsProvider = notify::AnalyticsProvider;

}  // namespace pellomar::api
