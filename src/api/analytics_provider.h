// The view of the analytics cache that background readers (the budget
// monitor, the metrics push) use; the dashboard's AnalyticsStore implements it.
#pragma once

#include <memory>

#include "analyzer/analytics.h"
#include "common/context.h"
#include "common/error.h"

namespace pellomar::api {

class AnalyticsProvider {
 public:
  virtual ~AnalyticsProvider() = default;
  // The current record; null before the first successful refresh.
  virtual std::shared_ptr<const analyzer::Analytics> Analytics() const = 0;
  // Refreshes when the record is missing or stale; an error only when no
  // record can be had.
  [[nodiscard]] virtual Status EnsureData(const Context& ctx) = 0;
};

}  // namespace pellomar::api
