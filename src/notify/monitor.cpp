/*
 * Waits on a steady schedule and, at each pass, refreshes the analytics and shows boxes for
 * crossed budgets and the day's total. Run does the waiting and calls Check, which asks
 * ShouldAlert before a box and calls RecordAlert after it. Those two share the map of last alert
 * times under the mutex, which is not held while a box is open.
 */
#include "notify/monitor.h"

#include "analyzer/budgets.h"
#include "common/log.h"
#include "common/strings.h"

namespace pellomar::notify {

Monitor::Monitor(AnalyticsProvider& provider, config::Config cfg, Notifier& notifier, const Clock& clock,
                 MonitorTimings timings, std::shared_ptr<Waiter> waiter)
    : provider_(provider),
      config_(std::move(cfg)),
      notifier_(notifier),
      clock_(clock),
      timings_(timings),
      waiter_(std::move(waiter)) {}

void Monitor::Run(const Context& ctx) {
  if (!config_.Notifications.Enabled) return;
  const auto start = waiter_->Now();
  const auto every = timings_.every.Chrono();
  // The first check's time, until it has run (a flag, not an optional: the
  // optimiser's view of an optional time point warned falsely).
  const auto first = start + timings_.first.Chrono();
  bool firstPending = true;
  auto tick = start + every;
  while (!ctx.Done()) {
    // With the default timings the passes fall 30 seconds, 5 minutes and 10 minutes after the
    // start.
    const auto due = firstPending ? std::min(first, tick) : tick;
    if (waiter_->WaitUntil(ctx, due)) return;
    const auto now = waiter_->Now();
    // If the first check and a tick are both due, this branch takes the first check and the tick
    // runs on the next turn.
    if (firstPending && first <= now) {
      firstPending = false;
    } else if (tick <= now) {
      // One pass for however many ticks fell due; the rhythm goes on from the start.
      while (tick <= now) tick += every;
    } else {
      continue;
    }
    Check(ctx);
  }
}

void Monitor::Check(const Context& ctx) {
  if (auto st = provider_.EnsureData(ctx); !st) {
    log::Debug("monitor: failed to refresh data", {{"error", st.error()}});
    return;
  }
  auto a = provider_.Analytics();
  if (!a) return;

  const auto& n = config_.Notifications;
  if (n.BudgetAlerts && !config_.ProjectBudgets.empty()) {
    auto statuses = analyzer::EvaluateBudgets(a.get(), config_.ProjectBudgets);
    // A failed evaluation counts as no budgets, so the daily summary below still gets its turn.
    for (const analyzer::BudgetStatus& s : statuses.value_or(std::vector<analyzer::BudgetStatus>{})) {
      if (s.Alerts.empty()) continue;
      // The key leaves the text out: one box per project and status an hour,
      // showing the highest threshold crossed rather than the first.
      const std::string key = sprintf("budget:%s:%s", s.Project, s.Status);
      if (!ShouldAlert(key)) continue;
      // An index outside the list falls back to the first alert, which exists because empty lists
      // were skipped above.
      const std::string& alert = s.Alerts[s.NoticeAlert < s.Alerts.size() ? s.NoticeAlert : 0];
      if (auto st = notifier_.Send(ctx, "Pellomar: " + s.Project, alert); !st) {
        log::Debug("monitor: notification failed", {{"error", st.error()}});
      }
      // Recorded even when sending failed, so a broken notifier is not tried again at each pass.
      // The hour counts from when Send returned.
      RecordAlert(key);
    }
  }

  if (n.DailySummary) {
    const Instant now = clock_.Now().Local();
    const std::string today = now.DateString();
    const std::string key = "daily:" + today;
    // After a box at 17:02 the key blocks until past 18:02, when the hour no longer matches, so a
    // day gets one summary.
    if (now.Civil().hour == 17 && ShouldAlert(key)) {
      double cost = 0;
      std::int64_t sessions = 0;
      for (const analyzer::DailyUsage& d : a->DailyUsage.value_or(std::vector<analyzer::DailyUsage>{})) {
        // With no entry for today both figures stay zero and the summary is still sent.
        if (d.Date == today) {
          cost = d.Cost;
          sessions = d.Sessions;
          break;
        }
      }
      if (auto st =
              notifier_.Send(ctx, "Pellomar Daily Summary", sprintf("Today: $%.2f across %d sessions", cost, sessions));
          !st) {
        log::Debug("monitor: daily summary notification failed", {{"error", st.error()}});
      }
      RecordAlert(key);
    }
  }
}

bool Monitor::ShouldAlert(const std::string& key) {
  MutexLock lock(mu_);
  auto it = last_alerts_.find(key);
  // A key never seen may alert; one exactly an hour old still may not.
  return it == last_alerts_.end() || clock_.Now().Sub(it->second) > kHour;
}

void Monitor::RecordAlert(const std::string& key) {
  MutexLock lock(mu_);
  last_alerts_[key] = clock_.Now();
}

}  // namespace pellomar::notify
