// The usage-limit cache and the depletion forecast. The Aggregator runs every
// checker at once, keeps the list for two minutes in memory and in
// limits-cache.json; the ForecastTracker keeps a day of utilisation points in
// velocity-history.json and projects when each window runs out.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/json_writer.h"
#include "common/mutex.h"
#include "common/time.h"
#include "limits/limits.h"

namespace pellomar::limits {

// Shared with every caller; never changed once made.
using LimitsList = std::shared_ptr<const std::vector<ProviderLimits>>;

inline constexpr Duration kCacheTTL = std::chrono::seconds(120);
inline constexpr Duration kDiskCacheMaxAge = std::chrono::seconds(600);
inline constexpr Duration kCheckDeadline = std::chrono::seconds(30);

class Aggregator {
 public:
  Aggregator(std::vector<std::shared_ptr<Checker>> checkers, std::string plan, std::string cache_dir,
             std::shared_ptr<const Clock> clock);

  // One result per checker, in checker order, from the cache while it is
  // fresh. Never fails: a failed check is a result with its error text.
  // The checkers run under a context of their own, not the caller's, so
  // that one caller going away cannot fail and cache every check.
  LimitsList CheckAll(const Context& ctx) EXCLUDES(mu_);

  // Reads limits-cache.json when it decodes and is recent.
  void LoadDiskCache() EXCLUDES(mu_);

 private:
  ProviderLimits runOne(Checker& checker, const Context& ctx) const;
  void saveDiskCache(const std::vector<ProviderLimits>& results, const Instant& at) const;

  std::vector<std::shared_ptr<Checker>> checkers_;
  std::string plan_;
  std::string cache_path_;  // "" when there is no disk cache
  std::string cache_dir_;
  std::shared_ptr<const Clock> clock_;
  SharedMutex mu_;
  LimitsList cached_ GUARDED_BY(mu_);
  Instant cached_at_ GUARDED_BY(mu_);
};

// Loads the disk cache before returning.
std::unique_ptr<Aggregator> NewAggregator(std::vector<std::shared_ptr<Checker>> checkers, std::string plan,
                                          std::string cache_dir, std::shared_ptr<const Clock> clock = nullptr);

struct ThresholdAlert {
  double Threshold = 0;
  bool Crossed = false;
};

struct WindowForecast {
  std::string WindowName;
  double CurrentPct = 0;       // capped at 100
  double VelocityPerHour = 0;  // never negative
  std::optional<double> DepletionMinutes;
  std::string Trend;  // "increasing", "decreasing" or "stable"
  std::array<ThresholdAlert, 3> Alerts;
};

struct ProviderForecast {
  std::string Provider;
  bool Available = false;
  std::string Plan;
  std::vector<WindowForecast> Windows;  // null in JSON when empty
  std::string Error;                    // left out of JSON when empty
};

struct LimitForecast {
  std::vector<ProviderForecast> Providers;
  Instant ComputedAt;
};

void WriteJson(JsonWriter& w, const LimitForecast& f);

// One recorded utilisation snapshot of a provider's windows.
struct VelocityPoint {
  Instant Timestamp;
  std::map<std::string, double> Windows;
};

struct TimeValue {
  Instant t;
  double v = 0;
};

// The formulas, exposed for their tests.
std::array<ThresholdAlert, 3> ComputeAlerts(double utilization);
// Least-squares slope in units per hour; 0 with fewer than two values, a
// degenerate spread or a result that is not finite.
double LinearSlope(const std::vector<TimeValue>& values);
struct Velocity {
  double PerHour = 0;
  std::string Trend = "stable";
};
Velocity ComputeVelocity(const std::vector<VelocityPoint>& points, std::string_view window, const Instant& now);

inline constexpr Duration kPointSpacing = std::chrono::seconds(90);
inline constexpr Duration kHistoryWindow = std::chrono::hours(24);

class ForecastTracker {
 public:
  ForecastTracker(std::string cache_dir, std::shared_ptr<const Clock> clock);

  // Adds a point per available provider with windows, at most one per 90
  // seconds, keeps 24 hours, and saves the history.
  void Record(const std::vector<ProviderLimits>& results) EXCLUDES(mu_);
  // Runs the aggregator's CheckAll, records, and projects. Never fails.
  LimitForecast Forecast(const Context& ctx, Aggregator& aggregator) EXCLUDES(mu_);

  // Reads velocity-history.json when it decodes, dropping stale points.
  void LoadDiskCache() EXCLUDES(mu_);
  // A copy of one provider's points, oldest first.
  std::vector<VelocityPoint> Points(const std::string& provider) const EXCLUDES(mu_);

 private:
  void saveDiskCache() const REQUIRES(mu_);  // under the write lock

  std::string cache_dir_;
  std::string cache_path_;
  std::shared_ptr<const Clock> clock_;
  mutable SharedMutex mu_;
  std::map<std::string, std::vector<VelocityPoint>> history_ GUARDED_BY(mu_);
};

// Loads the disk cache before returning.
std::unique_ptr<ForecastTracker> NewForecastTracker(std::string cache_dir,
                                                    std::shared_ptr<const Clock> clock = nullptr);

}  // namespace pellomar::limits
