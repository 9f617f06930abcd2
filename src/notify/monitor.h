// The budget monitor of the local dashboard: budget alerts for budgeted
// projects and a daily summary in the 17 o'clock hour, as desktop boxes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "analyzer/analytics.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/time.h"
#include "config/config.h"
#include "platform/msgbox.h"

namespace pellomar::notify {

// The monitor's view of the analytics cache.
class AnalyticsProvider {
 public:
  virtual ~AnalyticsProvider() = default;
  virtual std::shared_ptr<const analyzer::Analytics> Analytics() const = 0;
  // Refreshes missing or stale analytics; fails when none can be had.
  [[nodiscard]] virtual Status EnsureData(const Context& ctx) = 0;
};

// Shows one box and returns once it is closed or the context ends.
class Notifier {
 public:
  virtual ~Notifier() = default;
  [[nodiscard]] virtual Status Send(const Context& ctx, const std::string& title, const std::string& message) = 0;
};

// The platform's message box.
class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(platform::MessageBoxSetup setup) : setup_(std::move(setup)) {}
  Status Send(const Context& ctx, const std::string& title, const std::string& message) override {
    return platform::ShowMessageBox(ctx, setup_, title, message);
  }

 private:
  platform::MessageBoxSetup setup_;
};

// How the monitor waits for its next pass, on a clock that never jumps. The
// real one is the steady clock; tests step a fake through the schedule.
class Waiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Waiter() = default;
  virtual TimePoint Now() const = 0;
  // Returns at `due` (false) or once ctx ends (true), whichever comes first.
  virtual bool WaitUntil(const Context& ctx, TimePoint due) = 0;
};

class SteadyWaiter final : public Waiter {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const Context& ctx, TimePoint due) override { return ctx.WaitFor(due - Now()); }
};

struct MonitorTimings {
  Duration first = std::chrono::seconds(30);
  Duration every = std::chrono::minutes(5);
};

class Monitor {
 public:
  // Keeps a copy of the settings: later changes reach it at the next start.
  Monitor(AnalyticsProvider& provider, config::Config cfg, Notifier& notifier, const Clock& clock,
          MonitorTimings timings = {}, std::shared_ptr<Waiter> waiter = std::make_shared<SteadyWaiter>());

  // Passes at `first`, then every `every` counted from the start; ticks
  // missed while a box is open are not made up. Returns when ctx ends (an
  // open box is closed by then).
  void Run(const Context& ctx);
  // One pass of budget alerts and the daily summary.
  void Check(const Context& ctx);

  bool ShouldAlert(const std::string& key) EXCLUDES(mu_);
  void RecordAlert(const std::string& key) EXCLUDES(mu_);

 private:
  AnalyticsProvider& provider_;
  config::Config config_;
  Notifier& notifier_;
  const Clock& clock_;
  MonitorTimings timings_;
  std::shared_ptr<Waiter> waiter_;
  Mutex mu_;
  std::map<std::string, Instant> last_alerts_ GUARDED_BY(mu_);
};

}  // namespace pellomar::notify
