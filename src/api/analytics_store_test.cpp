/*
 * Drives the analytics cache with a steerable reader and a hand-moved clock, so that the tests set
 * the age of the data and the order of callers. The fixture wires both into a store and counts,
 * through on_join, the callers that begin waiting on a running refresh. Concurrent tests keep one
 * order: hold the reader, start a caller, await its reading, let the others join, then release.
 * Failures, time-outs and plan changes are judged by the status returned, the number of readings,
 * the results held and the log lines.
 */
#include "api/analytics_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "analyzer/pricing.h"
#include "common/log.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/waitable_count.h"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;

// A reader the test steers: it counts calls, may hold each call until
// released, and fails or throws on demand.
class FakeSource final : public parser::SessionSource {
 public:
  // kUntilDeadline is a success too: it returns the sessions once its wait on the context is over.
  enum class Mode { kOk, kFail, kThrow, kUntilDeadline };

  Result<std::vector<parser::Session>> ParseAll(const Context& ctx) const override {
    std::unique_lock lk(mu_);
    ++calls_;
    // Tells AwaitCalls that the call has begun, before the call itself may block on the hold
    // below; both wait on the same condition variable.
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    // Read after the hold ends, so a mode set while a call is held still applies to that call. The
    // lock is then dropped, so that a long wait or a throw does not keep the test from the other
    // methods.
    const Mode mode = mode_;
    lk.unlock();
    if (mode == Mode::kFail) return Fail(Error("disk gone"));
    if (mode == Mode::kThrow) throw std::runtime_error("reader blew up");
    if (mode == Mode::kUntilDeadline) {
      // The hour is only an upper limit: the context's own deadline, real time and not the fake
      // clock's, is what should end the wait.
      ctx.WaitFor(std::chrono::hours(1));
      deadline_seen_ = ctx.Done();
    }
    std::vector<parser::Session> out(sessions_);
    return out;
  }

  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void SetMode(Mode m) {
    std::lock_guard lk(mu_);
    mode_ = m;
  }
  // The n sessions are identical, ID included, and each one counts: three of them are expected to
  // give TotalSessions 3.
  void SetSessions(std::size_t n) {
    std::lock_guard lk(mu_);
    sessions_.assign(n, parser::Session{.ID = "s"});
  }
  int Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Blocks until the n-th call has begun.
  void AwaitCalls(int n) const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return calls_ >= n; });
  }
  bool DeadlineSeen() const { return deadline_seen_; }

 private:
  // Mutable, as the reading method is const by its interface yet has to count and block.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int calls_ = 0;
  // Atomic because it is written after mu_ has been released and read without it.
  mutable std::atomic<bool> deadline_seen_{false};
  bool held_ = false;
  Mode mode_ = Mode::kOk;
  std::vector<parser::Session> sessions_;
};

struct Fixture {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  // A fixed start well away from the zero time, so that a real refresh time cannot be confused
  // with the zero one SetPlan leaves.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Instant::FromUnix(1'700'000'000, 0, 0));
  // Callers that began waiting on another's refresh.
  pellomar::testing::WaitableCount joins;
  std::shared_ptr<analyzer::SessionAnalyzer> analyzer =
      analyzer::NewSessionAnalyzer(std::make_shared<const analyzer::CostCalculator>());
  std::shared_ptr<AnalyticsStore> store;

  explicit Fixture(Duration wait = 30s, Duration deadline = 120s) {
    // The callback holds this fixture's address, so the fixture must not be moved or die while the
    // store is in use. fresh_for keeps its default of 300 seconds, on which the ages in the tests
    // rest.
    StoreTimings t{.clock = clock, .wait = wait, .deadline = deadline, .on_join = [this] { joins.Add(); }};
    store = NewAnalyticsStore(source, analyzer, t);
  }
  // Two callers of `call` (Refresh or EnsureData): the first runs a held
  // reading, the second joins it; then the reading goes on. Their outcomes.
  template <typename Call>
  std::pair<Status, Status> RunnerAndWaiter(Call call) {
    // The counts are read before the callers start: a caller quicker than
    // the read would otherwise be waited for twice.
    const int calls = source->Calls();
    const int joined = joins.Get();
    // Must come before the first caller starts: an unheld reading could end before the second
    // caller arrives, which would then find no refresh to join.
    source->Hold();
    auto runner = std::async(std::launch::async, [&] { return call(*store); });
    source->AwaitCalls(calls + 1);
    auto waiter = std::async(std::launch::async, [&] { return call(*store); });
    // Once on_join has fired, the second caller already holds the flight, so it gets that outcome
    // even if the reading ends before it starts to wait.
    joins.WaitFor(joined + 1);
    source->Release();
    Status ran = runner.get();
    return {std::move(ran), waiter.get()};
  }
  // Loaded data, then `age` later.
  void Load(Duration age = 0s) {
    ASSERT_TRUE(store->EnsureData(Context::Background()).has_value());
    clock->Advance(age);
  }
};

TEST(AnalyticsStore, ConcurrentCallersShareOneReading) {
  Fixture f;
  f.source->SetSessions(3);
  f.source->Hold();
  std::vector<std::future<Status>> callers;
  callers.reserve(10);
  for (int i = 0; i < 10; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return f.store->EnsureData(Context::Background()); }));
  }
  f.source->AwaitCalls(1);
  // Ten callers less the one that reads. A caller arriving after the release would find fresh data
  // and pass without having shared anything.
  f.joins.WaitFor(9);
  f.source->Release();
  for (auto& c : callers) EXPECT_TRUE(c.get().has_value());
  EXPECT_EQ(f.source->Calls(), 1);
  ASSERT_NE(f.store->Analytics(), nullptr);
  EXPECT_EQ(f.store->Analytics()->TotalSessions, 3);
  EXPECT_EQ(f.store->SessionList()->size(), 3u);
  EXPECT_NE(f.store->OptimizationList(), nullptr);
}

TEST(AnalyticsStore, EmptyMachineGivesARecordOfZeros) {
  Fixture f;
  ASSERT_TRUE(f.store->EnsureData(Context::Background()).has_value());
  ASSERT_NE(f.store->Analytics(), nullptr);
  EXPECT_EQ(f.store->Analytics()->TotalSessions, 0);
  EXPECT_EQ(f.store->LastRefresh(), f.clock->Now());
}

TEST(AnalyticsStore, NoReadersGiveAnEmptyAnalysis) {
  auto clock = std::make_shared<FakeClock>(Instant::FromUnix(1'700'000'000, 0, 0));
  auto store = NewAnalyticsStore(std::make_shared<const parser::MultiProvider>(parser::MultiProvider({})),
                                 analyzer::NewSessionAnalyzer(std::make_shared<const analyzer::CostCalculator>()),
                                 {.clock = clock});
  // The second round passes the version kept from the first, so a source that then reports no
  // change must still leave non-null, empty results.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(store->Refresh(Context::Background()).has_value());
    const auto now = store->Current();
    ASSERT_NE(now.sessions, nullptr);
    EXPECT_TRUE(now.sessions->empty());
    ASSERT_NE(now.analytics, nullptr);
    EXPECT_EQ(now.analytics->TotalSessions, 0);
  }
}

TEST(AnalyticsStore, FreshForFiveMinutes) {
  struct Case {
    Duration age;
    int calls;
  };
  // Data is fresh only below 300 seconds: one nanosecond short is served from the cache with 1
  // reading, while exactly 300 seconds brings the second.
  for (const Case c : {Case{0s, 1}, Case{299s, 1}, Case{299'999'999'999ns, 1}, Case{300s, 2}, Case{1h, 2}}) {
    SCOPED_TRACE(c.age.String());
    Fixture f;
    f.Load(c.age);
    ASSERT_TRUE(f.store->EnsureData(Context::Background()).has_value());
    EXPECT_EQ(f.source->Calls(), c.calls);
  }
}

TEST(AnalyticsStore, WaiterGetsTheFlightsOutcome) {
  for (auto mode : {FakeSource::Mode::kFail, FakeSource::Mode::kThrow}) {
    Fixture f;
    f.source->SetMode(mode);
    auto [ran, waited] = f.RunnerAndWaiter([](AnalyticsStore& s) { return s.Refresh(Context::Background()); });
    ASSERT_FALSE(ran.has_value());
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().Message(), ran.error().Message());
    // Both failures carry the same prefix because a throw from the source is caught around the
    // reading itself, not by the outer handler in refresh().
    EXPECT_EQ(ran.error().Message(),
              mode == FakeSource::Mode::kFail ? "parsing sessions: disk gone" : "parsing sessions: reader blew up");
    // Released for good: the next caller starts a reading of its own.
    f.source->SetMode(FakeSource::Mode::kOk);
    EXPECT_TRUE(f.store->Refresh(Context::Background()).has_value());
    EXPECT_EQ(f.source->Calls(), 2);
  }
}

TEST(AnalyticsStore, EnsureDataWaiterOfAFailedFirstReading) {
  Fixture f;
  f.source->SetMode(FakeSource::Mode::kFail);
  auto [ran, waited] = f.RunnerAndWaiter([](AnalyticsStore& s) { return s.EnsureData(Context::Background()); });
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().Message(), "parsing sessions: disk gone");
  ASSERT_FALSE(waited.has_value());
  // A joined failure is not handed on by EnsureData; the waiter goes on to look at the store,
  // finds no analytics and reports that instead of the disk error.
  EXPECT_EQ(waited.error().Message(), "analytics not ready");
}

TEST(AnalyticsStore, WaitTimesOut) {
  for (bool loaded : {true, false}) {
    SCOPED_TRACE(loaded ? "older data" : "no data");
    Fixture f(1ms);
    if (loaded) f.Load(300s);
    auto old = f.store->Analytics();
    f.source->Hold();
    auto runner = std::async(std::launch::async, [&] { return f.store->EnsureData(Context::Background()); });
    // With older data, Load has already made call 1, so the held reading is call 2.
    f.source->AwaitCalls(loaded ? 2 : 1);
    log::ScopedCapture capture;
    // The reading stays held for the whole wait.
    Status waited = f.store->EnsureData(Context::Background());
    EXPECT_EQ(capture.Handler().Find("refresh wait timeout, returning stale data").size(), 1u);
    // The waiter joined, and only the caller that ran a refresh logs its failure.
    EXPECT_TRUE(capture.Handler().Find("refresh failed, serving stale data").empty());
    if (loaded) {
      EXPECT_TRUE(waited.has_value());
      EXPECT_EQ(f.store->Analytics(), old);
    } else {
      ASSERT_FALSE(waited.has_value());
      EXPECT_EQ(waited.error().Message(), "analytics not ready");
    }
    // Unlike EnsureData, Refresh returns the time-out itself, whether or not older data is there.
    Status timedOut = f.store->Refresh(Context::Background());
    ASSERT_FALSE(timedOut.has_value());
    EXPECT_TRUE(Is(timedOut.error(), ErrorKind::kDeadlineExceeded));
    // Needed before the get below, which would otherwise block on a reading that never ends.
    f.source->Release();
    EXPECT_TRUE(runner.get().has_value());
  }
}

// The store reads under a background context of its own, so a caller cancelled beforehand still
// loads both sessions.
TEST(AnalyticsStore, CancelledCallerStillSwapsIn) {
  Fixture f;
  f.source->SetSessions(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(f.store->EnsureData(ctx).has_value());
  ASSERT_NE(f.store->Analytics(), nullptr);
  EXPECT_EQ(f.store->Analytics()->TotalSessions, 2);
}

TEST(AnalyticsStore, FailureKeepsTheOldData) {
  Fixture f;
  f.Load(300s);
  auto old = f.store->Analytics();
  const Instant oldRefresh = f.store->LastRefresh();
  f.source->SetMode(FakeSource::Mode::kFail);
  log::ScopedCapture capture;
  EXPECT_TRUE(f.store->EnsureData(Context::Background()).has_value());
  auto warned = capture.Handler().Find("refresh failed, serving stale data");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Get("error"), "parsing sessions: disk gone");
  EXPECT_EQ(f.store->Analytics(), old);
  EXPECT_EQ(f.store->LastRefresh(), oldRefresh);
  // Still stale, so the next caller tries again.
  EXPECT_TRUE(f.store->EnsureData(Context::Background()).has_value());
  // One reading from Load and one for each failed try; the failures leave the refresh time where
  // it was, so the data stays stale.
  EXPECT_EQ(f.source->Calls(), 3);
}

TEST(AnalyticsStore, RefreshLogs) {
  Fixture f;
  log::ScopedCapture capture;
  ASSERT_TRUE(f.store->Refresh(Context::Background()).has_value());
  EXPECT_EQ(capture.Handler().Find("refreshing analytics data").size(), 1u);
  auto done = capture.Handler().Find("analytics refresh complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].Has("duration"));
}

TEST(AnalyticsStore, RefreshPhasesAreLoggedAtDebugOnly) {
  Fixture f;
  {
    log::ScopedCapture capture(log::Level::kDebug);
    ASSERT_TRUE(f.store->Refresh(Context::Background()).has_value());
    auto phases = capture.Handler().Find("analytics refresh phases");
    ASSERT_EQ(phases.size(), 1u);
    EXPECT_EQ(phases[0].level, log::Level::kDebug);
    std::vector<std::string> names;
    for (const auto& a : phases[0].attrs) {
      names.push_back(a.key);
      EXPECT_TRUE(std::holds_alternative<Duration>(a.value.Get())) << a.key;
    }
    // All three phases appear, in this order, because the reading brings sessions; an unchanged
    // one under the same plan would mark only the first.
    EXPECT_EQ(names, (std::vector<std::string>{"read", "analyse", "recommend"}));
  }
  log::ScopedCapture capture(log::Level::kInfo);
  ASSERT_TRUE(f.store->Refresh(Context::Background()).has_value());
  EXPECT_EQ(capture.Handler().Find("analytics refresh complete").size(), 1u);
  EXPECT_TRUE(capture.Handler().Find("analytics refresh phases").empty());
}

TEST(AnalyticsStore, PlanChangeDuringARefreshForcesTheNext) {
  Fixture f;
  f.source->Hold();
  auto runner = std::async(std::launch::async, [&] { return f.store->EnsureData(Context::Background()); });
  f.source->AwaitCalls(1);
  // Raises the plan generation from 0 to 1 while the running refresh still carries 0. That
  // mismatch makes the swap store the results with a zero refresh time.
  f.store->SetPlan({"pro", 20});
  f.source->Release();
  ASSERT_TRUE(runner.get().has_value());
  EXPECT_NE(f.store->Analytics(), nullptr);
  EXPECT_TRUE(f.store->LastRefresh().IsZero());
  EXPECT_EQ(f.analyzer->Plan(), (analyzer::PlanConfig{"pro", 20}));
  // The clock has not moved; the zero refresh time alone makes this call read again, now with
  // matching generations.
  ASSERT_TRUE(f.store->EnsureData(Context::Background()).has_value());
  EXPECT_EQ(f.source->Calls(), 2);
  EXPECT_EQ(f.store->LastRefresh(), f.clock->Now());
}

TEST(AnalyticsStore, PlanChangeMakesFreshDataStale) {
  Fixture f;
  // At one second old the data would be served as it is, so the second reading below is due to the
  // plan change alone.
  f.Load(1s);
  f.store->SetPlan({"max20x", 200});
  EXPECT_TRUE(f.store->LastRefresh().IsZero());
  EXPECT_NE(f.store->Analytics(), nullptr);
  ASSERT_TRUE(f.store->EnsureData(Context::Background()).has_value());
  EXPECT_EQ(f.source->Calls(), 2);
}

// A reading that runs into its own deadline is analysed with what it had.
TEST(AnalyticsStore, ReadingDeadlineIsItsOwn) {
  // The waiting limit stays at 30 seconds; only the reading's deadline is cut to one millisecond.
  Fixture f(30s, 1ms);
  f.source->SetSessions(1);
  f.source->SetMode(FakeSource::Mode::kUntilDeadline);
  ASSERT_TRUE(f.store->EnsureData(Context::Background()).has_value());
  EXPECT_TRUE(f.source->DeadlineSeen());
  EXPECT_EQ(f.store->Analytics()->TotalSessions, 1);
}

}  // namespace
}  // namespace pellomar::api
