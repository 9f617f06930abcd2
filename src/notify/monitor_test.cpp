/*
 * Drives the notification monitor through fakes and compares the boxes it shows, written as
 * "title|message", and the moments at which it asks for data. The Check tests make single passes
 * on a clock moved by hand, so they need no real waiting. The Run tests either script the waits
 * through StepWaiter or run the loop on a second thread and end it by cancelling its context.
 * Notifiers, providers and clocks are declared before the monitor that uses them, so they outlive
 * it.
 */
#include "notify/monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/log.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "notify/testing/fixtures.h"

namespace pellomar::notify {
namespace {

using testing::day;
using testing::ScopedTZ;

// Run calls in from a second thread while the test thread waits, so the mutex guards the counter
// and the condition variable. The public fields are set without the lock, which holds only because
// tests set them while no Run thread is alive.
class FakeProvider final : public AnalyticsProvider {
 public:
  std::shared_ptr<const analyzer::Analytics> Analytics() const override {
    std::lock_guard lock(mu_);
    return a;
  }
  Status EnsureData(const Context&) override {
    std::lock_guard lock(mu_);
    // Counted before the outcome is chosen, so refused requests count too.
    ++ensured;
    cv.notify_all();
    if (fail) return Fail("no data yet");
    return {};
  }
  // Waits for at least n requests in total, including those made before the call. The 30 seconds
  // turn a monitor that never passes into a false result instead of a hung test.
  bool WaitEnsured(int n) {
    std::unique_lock lock(mu_);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return ensured >= n; });
  }
  std::shared_ptr<const analyzer::Analytics> a;
  bool fail = false;
  int ensured = 0;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv;
};

// Each box is recorded before its outcome is decided, so shown also lists failed and blocked ones.
// It has no lock: tests read it on the thread that called Check, or after joining the Run thread.
class FakeNotifier final : public Notifier {
 public:
  Status Send(const Context& ctx, const std::string& title, const std::string& message) override {
    shown.push_back(title + "|" + message);
    if (block) {
      // Stands for a box left open. The error read next exists only once the context has ended, so
      // a blocking test has to cancel well within the hour.
      ctx.WaitFor(std::chrono::hours(1));
      return Fail(*ctx.Err());
    }
    if (fail) return Fail("box failed");
    return {};
  }
  std::vector<std::string> shown;
  bool fail = false;
  bool block = false;
};

// One project carries the whole cost. Without days, DailyUsage keeps its default value instead of
// being assigned an empty list.
std::shared_ptr<analyzer::Analytics> spending(double projectCost, std::vector<analyzer::DailyUsage> days = {}) {
  auto a = std::make_shared<analyzer::Analytics>();
  // Mixes a plain apostrophe with typographic quotes, so the titles show that both come through
  // unchanged. The budget key in settings must match this name byte for byte.
  a->TopProjects = std::vector{analyzer::ProjectUsage{.Project = "Bob's \u2018web\u2019", .Cost = projectCost}};
  a->CostEstimate.TotalUSD = projectCost;
  if (!days.empty()) a->DailyUsage = std::move(days);
  return a;
}

config::Config settings(bool budgets, bool daily) {
  config::Config c;
  c.Notifications = {true, budgets, true, daily};
  // A monthly cap of 100 makes a cost in dollars equal to its percentage: 95 crosses 75 and 90 but
  // not 100. The second number is the daily cap, and 0 leaves it off.
  c.ProjectBudgets["Bob's \u2018web\u2019"] = config::ProjectBudget{100, 0, 0, {75, 90, 100}};
  return c;
}

// The last argument is an offset from UTC in seconds. With 0 the result is local time only where
// the zone is pinned to UTC0.
Instant local(int hour, int minute) { return Instant::FromCivil(2024, 3, 14, hour, minute, 0, 0, 0); }

// Three passes at 9:00, 10:00 and 10:01 find the limit on repeats, which is strictly more than one
// hour. The fourth, at 10:11, is only ten minutes after the last box but has a different status,
// so the limit does not hold it back.
TEST(MonitorTest, BudgetAlertsOncePerStatusAnHour) {
  ScopedTZ tz("UTC0");
  FakeProvider provider;
  provider.a = spending(95);
  FakeNotifier notifier;
  FakeClock clock(local(9, 0));
  Monitor m(provider, settings(true, false), notifier, clock);
  m.Check(Context::Background());
  ASSERT_EQ(notifier.shown.size(), 1u);  // two alert texts, one box: the highest threshold
  EXPECT_EQ(notifier.shown[0], "Pellomar: Bob's \u2018web\u2019|Monthly budget 90% used ($95.00 of $100.00)");
  clock.Advance(kHour);
  m.Check(Context::Background());
  EXPECT_EQ(notifier.shown.size(), 1u);  // exactly an hour is not more than one
  clock.Advance(kMinute);
  m.Check(Context::Background());
  EXPECT_EQ(notifier.shown.size(), 2u);

  provider.a = spending(120);  // exceeded: a new key, shown at once
  clock.Advance(std::chrono::minutes(10));
  m.Check(Context::Background());
  ASSERT_EQ(notifier.shown.size(), 3u);
  // Just the title is checked here; the wording above 100 % is covered by the table in the next
  // test.
  EXPECT_TRUE(notifier.shown[2].starts_with("Pellomar: Bob's \u2018web\u2019|")) << notifier.shown[2];
}

TEST(MonitorTest, BudgetBoxNamesTheHighestThresholdCrossed) {
  struct Case {
    const char* name;
    double spend;
    config::ProjectBudget budget;
    std::string box;
  };
  // The box names a threshold, not the actual share: 18.31 of 10 is 183 % and reads 100 %, and 6
  // of 10 is 60 % and reads 50 %. A threshold counts once it is reached, so 9 of 10 gives 90 %.
  // With an empty list the defaults apply, and 8 of 10 reads 75 %. A monthly cap of 0 gives no
  // monthly box, which leaves the daily one alone in the last row.
  const Case cases[] = {
      {"183 % of the cap", 18.31, {10, 0, 0, {50, 75, 90, 100}}, "Monthly budget 100% used ($18.31 of $10.00)"},
      {"a lower crossing", 6, {10, 0, 0, {50, 75, 90, 100}}, "Monthly budget 50% used ($6.00 of $10.00)"},
      {"exactly at a threshold", 9, {10, 0, 0, {50, 75, 90, 100}}, "Monthly budget 90% used ($9.00 of $10.00)"},
      {"thresholds out of order", 18.31, {10, 0, 0, {100, 50, 90}}, "Monthly budget 100% used ($18.31 of $10.00)"},
      {"default thresholds", 8, {10, 0, 0, {}}, "Monthly budget 75% used ($8.00 of $10.00)"},
      {"only the daily cap", 5, {0, 1, 0, {}}, "Daily budget exceeded ($5.00 of $1.00)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTZ tz("UTC0");
    FakeProvider provider;
    // The amount is entered both as project cost and as usage on the clock's own date, so that the
    // daily cap in the last row has something to exceed.
    provider.a = spending(c.spend, {day("2024-03-14", c.spend)});
    FakeNotifier notifier;
    FakeClock clock(local(9, 0));
    config::Config cfg = settings(true, false);
    // settings makes exactly one budget, so the first entry is the one to replace.
    cfg.ProjectBudgets.begin()->second = c.budget;
    // A new monitor for each row: one kept across rows would remember boxes already shown and
    // could hold back the next.
    Monitor m(provider, cfg, notifier, clock);
    m.Check(Context::Background());
    ASSERT_EQ(notifier.shown.size(), 1u);
    EXPECT_EQ(notifier.shown[0], "Pellomar: Bob's \u2018web\u2019|" + c.box);
  }
}

TEST(MonitorTest, FailuresAreLoggedAndNotRepeated) {
  ScopedTZ tz("UTC0");
  log::ScopedCapture capture;
  FakeProvider provider;
  provider.a = spending(95);
  FakeNotifier notifier;
  notifier.fail = true;
  FakeClock clock(local(9, 0));
  Monitor m(provider, settings(true, false), notifier, clock);
  m.Check(Context::Background());
  clock.Advance(std::chrono::minutes(5));
  m.Check(Context::Background());
  // A failed box still counts as shown: five minutes later the same status is neither sent nor
  // logged again.
  EXPECT_EQ(notifier.shown.size(), 1u);
  EXPECT_EQ(capture.Handler().Find("monitor: notification failed").size(), 1u);

  provider.fail = true;
  // At 11:05 the hourly limit has run out and a box would be due, so the unchanged count shows
  // that a failed refresh ends the pass before budgets are looked at.
  clock.Advance(std::chrono::hours(2));
  m.Check(Context::Background());
  EXPECT_EQ(notifier.shown.size(), 1u);
  auto refresh = capture.Handler().Find("monitor: failed to refresh data");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].level, log::Level::kDebug);
  EXPECT_EQ(refresh[0].Get("error"), "no data yet");
}

TEST(MonitorTest, SwitchesAndMissingBudgets) {
  ScopedTZ tz("UTC0");
  FakeProvider provider;
  provider.a = spending(95);
  FakeNotifier notifier;
  // Five past five lies in the hour of the daily summary, so an empty result is due to the
  // switches or the missing data, not to the time of day.
  FakeClock clock(local(17, 5));
  config::Config none = settings(true, false);
  none.ProjectBudgets.clear();
  Monitor(provider, none, notifier, clock).Check(Context::Background());
  Monitor(provider, settings(false, false), notifier, clock).Check(Context::Background());
  EXPECT_TRUE(notifier.shown.empty());
  // Both kinds are switched on, yet without analytics there is nothing to report, not even a
  // summary of zeros.
  provider.a = nullptr;
  Monitor(provider, settings(true, true), notifier, clock).Check(Context::Background());
  EXPECT_TRUE(notifier.shown.empty());
}

TEST(MonitorTest, DailySummaryInTheFivePmHour) {
  // POSIX zone strings count westwards, so "JST-9" is nine hours ahead of UTC. A monitor reading
  // the hour in UTC would see 8 at 17:40 and miss the summary.
  ScopedTZ tz("JST-9");
  struct Case {
    int hour, minute;
    std::vector<analyzer::DailyUsage> days;
    std::string want;
  };
  // 16:59 and 18:00 sit just outside the hour on either side. The 17:40 row must pick the 14th and
  // not the 13th, and a day with no usage is still reported, as zeros.
  const Case cases[] = {
      {16, 59, {day("2024-03-14", 5, 3)}, ""},
      {17, 40, {day("2024-03-13", 9, 9), day("2024-03-14", 5.5, 3)}, "Today: $5.50 across 3 sessions"},
      {17, 0, {}, "Today: $0.00 across 0 sessions"},
      {18, 0, {day("2024-03-14", 5, 3)}, ""},
  };
  for (const Case& c : cases) {
    FakeProvider provider;
    provider.a = spending(1, c.days);
    FakeNotifier notifier;
    // Local wall time in Tokyo, nine hours ahead of UTC.
    FakeClock clock(Instant::FromCivil(2024, 3, 14, c.hour, c.minute, 0, 0, 9 * 3600));
    Monitor m(provider, settings(false, true), notifier, clock);
    m.Check(Context::Background());
    m.Check(Context::Background());  // once a day
    if (c.want.empty()) {
      EXPECT_TRUE(notifier.shown.empty()) << c.hour << ":" << c.minute;
    } else {
      // Comparing the whole list also fails if the second Check added a box.
      EXPECT_EQ(notifier.shown, std::vector<std::string>{"Pellomar Daily Summary|" + c.want});
    }
  }
}

// Steps Run through its schedule without waiting: each wait wakes at its due
// time moved by the script's offset (a box held open past later ticks, or an
// early wake-up), and once the script is used up the context ends.
class StepWaiter final : public Waiter {
 public:
  explicit StepWaiter(std::vector<std::chrono::seconds> offsets) : offsets_(std::move(offsets)) {}
  TimePoint Now() const override { return now_; }
  bool WaitUntil(const Context&, TimePoint due) override {
    // True tells Run that the context has ended. This last wait is not recorded, so dues holds one
    // entry per offset.
    if (waits_ == offsets_.size()) return true;
    dues.push_back(since(due));
    // The clock does not go back for a due time already past; only a negative offset can wake
    // early. Due at 30 s with offset -10 s gives 20 s, so Run has to ask for 30 s again.
    now_ = std::max(now_, due) + offsets_[waits_++];
    return false;
  }
  std::chrono::seconds since(TimePoint t) const { return std::chrono::duration_cast<std::chrono::seconds>(t - kStart); }

  std::vector<std::chrono::seconds> dues;

 private:
  // The value itself does not matter, since the tables hold times elapsed from it.
  static constexpr TimePoint kStart{std::chrono::hours(1000)};
  TimePoint now_ = kStart;
  std::vector<std::chrono::seconds> offsets_;
  std::size_t waits_ = 0;
};

// Notes when each pass asks for data, on the waiter's clock.
class PassTimes final : public AnalyticsProvider {
 public:
  // Keeps a reference, so the waiter must outlive the provider.
  explicit PassTimes(const StepWaiter& waiter) : waiter_(waiter) {}
  // Without analytics a pass shows nothing, leaving the request times as the only result.
  std::shared_ptr<const analyzer::Analytics> Analytics() const override { return nullptr; }
  Status EnsureData(const Context&) override {
    at.push_back(waiter_.since(waiter_.Now()));
    return {};
  }
  std::vector<std::chrono::seconds> at;

 private:
  const StepWaiter& waiter_;
};

TEST(MonitorRunTest, ScheduleFromTheStartWithoutMakingUpMissedTicks) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  using List = std::vector<seconds>;
  struct Case {
    std::string name;
    seconds first, every;
    List offsets;  // per wait: how far past its due time it wakes
    List want_dues, want_passes;
  };
  // Two schedules run side by side: one pass at `first`, and ticks at multiples of `every` from
  // the start. With 7 and 5 minutes the waits are due at 5, 7 and 10, so the single pass neither
  // shifts nor replaces a tick.
  const Case cases[] = {
      {"on time",
       seconds(30),
       minutes(5),
       {seconds(0), seconds(0), seconds(0), seconds(0)},
       {seconds(30), minutes(5), minutes(10), minutes(15)},
       {seconds(30), minutes(5), minutes(10), minutes(15)}},
      // Woken at 17 minutes: one pass then, the ticks at 10 and 15 dropped,
      // and the rhythm goes on from the start.
      {"held past two ticks",
       seconds(30),
       minutes(5),
       {seconds(0), minutes(12), seconds(0), seconds(0)},
       {seconds(30), minutes(5), minutes(20), minutes(25)},
       {seconds(30), minutes(17), minutes(20), minutes(25)}},
      {"first after a tick",
       minutes(7),
       minutes(5),
       {seconds(0), seconds(0), seconds(0)},
       {minutes(5), minutes(7), minutes(10)},
       {minutes(5), minutes(7), minutes(10)}},
      // A wake-up before the due time passes nothing and waits again.
      {"early wake-up",
       seconds(30),
       minutes(5),
       {seconds(-10), seconds(0), seconds(0)},
       {seconds(30), seconds(30), minutes(5)},
       {seconds(30), minutes(5)}},
  };
  for (const auto& c : cases) {
    auto waiter = std::make_shared<StepWaiter>(c.offsets);
    PassTimes provider(*waiter);
    FakeNotifier notifier;
    FakeClock clock(local(9, 0));
    // The test keeps its own share of the waiter, so dues can still be read after the temporary
    // monitor is gone.
    Monitor(provider, settings(true, true), notifier, clock, {c.first, c.every}, waiter).Run(Context::Background());
    EXPECT_EQ(waiter->dues, c.want_dues) << c.name;
    EXPECT_EQ(provider.at, c.want_passes) << c.name;
  }
}

TEST(MonitorRunTest, DisabledReturnsAtOnce) {
  FakeProvider provider;
  FakeNotifier notifier;
  FakeClock clock(local(9, 0));
  config::Config off = settings(true, true);
  off.Notifications.Enabled = false;
  // The background context never ends, so Run has to return by itself here. With waits of a
  // millisecond, an enabled monitor would soon have asked for data.
  Monitor(provider, off, notifier, clock, {kMillisecond, kMillisecond}).Run(Context::Background());
  EXPECT_EQ(provider.ensured, 0);
}

TEST(MonitorRunTest, PassesOnTheTimerAndTheTicks) {
  FakeProvider provider;
  FakeNotifier notifier;
  FakeClock clock(local(9, 0));
  Monitor m(provider, settings(true, true), notifier, clock, {kMillisecond, std::chrono::milliseconds(5)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the thread its own copy of the context.
  std::thread run([&, ctx = ctx] { m.Run(ctx); });
  // The first timer accounts for one pass only, so four need the repeating ticks. EXPECT rather
  // than ASSERT, because leaving early would destroy a joinable thread and terminate the process.
  EXPECT_TRUE(provider.WaitEnsured(4));
  cancel();
  run.join();
}

// A box nobody closes: the end of the context closes it and Run returns.
TEST(MonitorRunTest, OpenBoxEndsWithTheContext) {
  ScopedTZ tz("UTC0");
  FakeProvider provider;
  provider.a = spending(95);
  FakeNotifier notifier;
  notifier.block = true;
  FakeClock clock(local(9, 0));
  Monitor m(provider, settings(true, false), notifier, clock, {kMillisecond, kMillisecond});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { m.Run(ctx); });
  EXPECT_TRUE(provider.WaitEnsured(1));
  cancel();
  // Send would hold the thread for up to an hour, so a prompt join shows that the cancellation
  // reached the context given to it.
  run.join();
  EXPECT_EQ(notifier.shown.size(), 1u);
}

}  // namespace
}  // namespace pellomar::notify
