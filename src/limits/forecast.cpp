#include <cmath>

#include "common/json_read.h"
#include "common/log.h"
#include "common/path.h"
#include "limits/cache.h"
#include "limits/internal.h"

namespace pellomar::limits {

namespace {

constexpr double kThresholds[3] = {50, 75, 90};
constexpr Duration kRecentSpan = std::chrono::hours(3);
constexpr double kTrendMargin = 0.5;

// Keeps the points strictly inside (cutoff, now]; a point ahead of the
// clock (set back since) would block every new point for its whole lead.
void prune(std::vector<VelocityPoint>& pts, const Instant& cutoff, const Instant& now) {
  std::erase_if(pts, [&](const VelocityPoint& p) { return p.Timestamp <= cutoff || p.Timestamp > now; });
}

Result<std::vector<VelocityPoint>> decodePoints(const nlohmann::json& list) {
  if (!list.is_array()) return Fail(InvalidInputError("points are not a list"));
  std::vector<VelocityPoint> out;
  for (const nlohmann::json& item : list) {
    if (!item.is_object()) return Fail(InvalidInputError("a point is not an object"));
    std::string ts;
    if (jsonread::GetString(item, "timestamp", &ts) != jsonread::Field::kOk) {
      return Fail(InvalidInputError("a point has no timestamp"));
    }
    auto t = ParseRFC3339(ts);
    if (!t) return Fail(InvalidInputError("unparsable timestamp"));
    VelocityPoint p{*t, {}};
    const nlohmann::json* wins = nullptr;
    if (jsonread::GetValue(item, "windows", &wins) == jsonread::Field::kOk) {
      if (!wins->is_object()) return Fail(InvalidInputError("windows are not an object"));
      for (const auto& [name, v] : wins->items()) {
        if (!v.is_number()) return Fail(InvalidInputError("a utilisation is not a number"));
        p.Windows[name] = v.get<double>();
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::array<ThresholdAlert, 3> ComputeAlerts(double utilization) {
  std::array<ThresholdAlert, 3> out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {kThresholds[i], utilization >= kThresholds[i]};
  return out;
}

double LinearSlope(const std::vector<TimeValue>& values) {
  const std::size_t n = values.size();
  if (n < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const TimeValue& tv : values) {
    double x = tv.t.Sub(values.front().t).Hours();
    sx += x;
    sy += tv.v;
    sxx += x * x;
    sxy += x * tv.v;
  }
  const double dn = static_cast<double>(n);
  const double den = dn * sxx - sx * sx;
  if (std::abs(den) < 1e-10) return 0;
  double slope = (dn * sxy - sx * sy) / den;
  return std::isfinite(slope) ? slope : 0;
}

Velocity ComputeVelocity(const std::vector<VelocityPoint>& points, std::string_view window, const Instant& now) {
  std::vector<TimeValue> values;
  for (const VelocityPoint& p : points) {
    if (auto it = p.Windows.find(std::string(window)); it != p.Windows.end())
      values.push_back({p.Timestamp, it->second});
  }
  Velocity out;
  if (values.size() < 2) return out;
  out.PerHour = std::max(0.0, LinearSlope(values));
  const Instant split = now.Add(Duration(0) - kRecentSpan);
  std::vector<TimeValue> recent, older;
  for (const TimeValue& tv : values) (tv.t > split ? recent : older).push_back(tv);
  if (recent.size() >= 2 && older.size() >= 2) {
    double diff = LinearSlope(recent) - LinearSlope(older);
    if (diff > kTrendMargin) out.Trend = "increasing";
    if (diff < -kTrendMargin) out.Trend = "decreasing";
  }
  return out;
}

ForecastTracker::ForecastTracker(std::string cache_dir, std::shared_ptr<const Clock> clock)
    : cache_dir_(std::move(cache_dir)),
      cache_path_(cache_dir_.empty() ? "" : path::Join({cache_dir_, "velocity-history.json"})),
      clock_(internal::OrSystemClock(std::move(clock))) {}

void ForecastTracker::Record(const std::vector<ProviderLimits>& results) {
  WriterLock lock(mu_);
  const Instant now = clock_->Now().Local();
  const Instant cutoff = now.Add(Duration(0) - kHistoryWindow);
  for (const ProviderLimits& r : results) {
    if (!r.Available || r.Windows.empty()) continue;
    std::vector<VelocityPoint>& pts = history_[r.Provider];
    std::erase_if(pts, [&](const VelocityPoint& p) { return p.Timestamp > now; });
    if (!pts.empty() && now.Sub(pts.back().Timestamp) < kPointSpacing) continue;
    VelocityPoint p{now, {}};
    for (const UsageWindow& w : r.Windows) p.Windows[w.Name] = w.Utilization;
    pts.push_back(std::move(p));
    prune(pts, cutoff, now);
  }
  saveDiskCache();
}

LimitForecast ForecastTracker::Forecast(const Context& ctx, Aggregator& aggregator) {
  // The aggregator is called without our lock held.
  LimitsList results = aggregator.CheckAll(ctx);
  Record(*results);

  ReaderLock lock(mu_);
  LimitForecast out;
  out.ComputedAt = clock_->Now().Local();
  for (const ProviderLimits& r : *results) {
    ProviderForecast pf{r.Provider, r.Available, r.Plan, {}, r.Error};
    if (r.Available && !r.Windows.empty()) {
      static const std::vector<VelocityPoint> kNone;
      auto it = history_.find(r.Provider);
      const std::vector<VelocityPoint>& pts = it != history_.end() ? it->second : kNone;
      for (const UsageWindow& w : r.Windows) {
        WindowForecast wf;
        wf.WindowName = w.Name;
        wf.CurrentPct = std::min(w.Utilization, 100.0);
        wf.Alerts = ComputeAlerts(w.Utilization);
        Velocity v = ComputeVelocity(pts, w.Name, out.ComputedAt);
        wf.VelocityPerHour = v.PerHour;
        wf.Trend = v.Trend;
        if (v.PerHour > 0 && w.Utilization < 100) {
          double minutes = (100 - w.Utilization) / v.PerHour * 60;
          if (std::isfinite(minutes)) wf.DepletionMinutes = minutes;
        }
        pf.Windows.push_back(std::move(wf));
      }
    }
    out.Providers.push_back(std::move(pf));
  }
  return out;
}

std::vector<VelocityPoint> ForecastTracker::Points(const std::string& provider) const {
  ReaderLock lock(mu_);
  auto it = history_.find(provider);
  return it != history_.end() ? it->second : std::vector<VelocityPoint>{};
}

void ForecastTracker::saveDiskCache() const {
  if (cache_path_.empty()) return;
  JsonWriter w;
  w.BeginObject().Key("providers").BeginObject();
  for (const auto& [name, pts] : history_) {
    w.Key(name).BeginArray();
    for (const VelocityPoint& p : pts) {
      w.BeginObject().Field("timestamp", p.Timestamp).Key("windows").BeginObject();
      for (const auto& [win, pct] : p.Windows) w.Field(win, pct);
      w.EndObject().EndObject();
    }
    w.EndArray();
  }
  w.EndObject().EndObject();
  (void)internal::WriteCacheFile(cache_dir_, cache_path_, w.Finish());
}

void ForecastTracker::LoadDiskCache() {
  if (cache_path_.empty()) return;
  auto doc = internal::ReadCacheFile(cache_path_);
  if (!doc || !doc->is_object()) return;
  const nlohmann::json* providers = nullptr;
  if (jsonread::GetValue(*doc, "providers", &providers) != jsonread::Field::kOk || !providers->is_object()) return;
  const Instant now = clock_->Now();
  const Instant cutoff = now.Add(Duration(0) - kHistoryWindow);
  std::map<std::string, std::vector<VelocityPoint>> loaded;
  for (const auto& [name, list] : providers->items()) {
    auto pts = decodePoints(list);
    if (!pts) return;
    prune(*pts, cutoff, now);
    loaded[name] = std::move(*pts);
  }
  const std::size_t count = loaded.size();
  {
    WriterLock lock(mu_);
    history_ = std::move(loaded);
  }
  log::Info("loaded velocity history from disk", {{"providers", count}});
}

void WriteJson(JsonWriter& w, const LimitForecast& f) {
  w.BeginObject().Key("providers").BeginArray();
  for (const ProviderForecast& p : f.Providers) {
    w.BeginObject();
    w.Field("provider", p.Provider);
    w.Field("available", p.Available);
    w.Field("plan", p.Plan);
    w.Key("windows");
    if (p.Windows.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const WindowForecast& wf : p.Windows) {
        w.BeginObject();
        w.Field("windowName", wf.WindowName);
        w.Field("currentPct", wf.CurrentPct);
        w.Field("velocityPerHour", wf.VelocityPerHour);
        internal::WriteOptionalDouble(w, "depletionMinutes", wf.DepletionMinutes);
        w.Field("trend", wf.Trend);
        w.Key("alerts").BeginArray();
        for (const ThresholdAlert& a : wf.Alerts) {
          w.BeginObject().Field("threshold", a.Threshold).Field("crossed", a.Crossed).EndObject();
        }
        w.EndArray();
        w.EndObject();
      }
      w.EndArray();
    }
    if (!p.Error.empty()) w.Field("error", p.Error);
    w.EndObject();
  }
  w.EndArray();
  w.Field("computedAt", f.ComputedAt);
  w.EndObject();
}

std::unique_ptr<ForecastTracker> NewForecastTracker(std::string cache_dir, std::shared_ptr<const Clock> clock) {
  auto t = std::make_unique<ForecastTracker>(std::move(cache_dir), std::move(clock));
  t->LoadDiskCache();
  return t;
}

}  // namespace pellomar::limits
