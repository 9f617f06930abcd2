#include "api/analytics_store.h"

#include <condition_variable>
#include <exception>

#include "common/allocator_choice.h"
#include "common/log.h"
#include "common/parallel.h"
#include "common/phase_timer.h"
#include "common/scope_guard.h"
#include "common/strings.h"

namespace pellomar::api {

// One running refresh as its waiters see it: done once, with its outcome.
struct AnalyticsStore::Flight {
  Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  Status result GUARDED_BY(mu);

  void Finish(Status st) {
    {
      MutexLock lk(mu);
      done = true;
      result = std::move(st);
    }
    cv.notify_all();
  }
  // The outcome, or none when `max` passed first.
  std::optional<Status> WaitFor(Duration max) {
    MutexLock lk(mu);
    if (!cv.wait_for(lk, max.Chrono(), [&]() REQUIRES(mu) { return done; })) return std::nullopt;
    return result;
  }
};

namespace {

std::string thrownText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

AnalyticsStore::AnalyticsStore(std::shared_ptr<const parser::SessionSource> source,
                               std::shared_ptr<analyzer::SessionAnalyzer> analyzer, StoreTimings timings)
    : source_(std::move(source)), analyzer_(std::move(analyzer)), timings_(std::move(timings)) {}

std::shared_ptr<AnalyticsStore> NewAnalyticsStore(std::shared_ptr<const parser::SessionSource> source,
                                                  std::shared_ptr<analyzer::SessionAnalyzer> analyzer,
                                                  StoreTimings timings) {
  return std::make_shared<AnalyticsStore>(std::move(source), std::move(analyzer), std::move(timings));
}

std::shared_ptr<const analyzer::Analytics> AnalyticsStore::Analytics() const {
  ReaderLock lk(mu_);
  return analytics_;
}

std::shared_ptr<const AnalyticsStore::Sessions> AnalyticsStore::SessionList() const {
  ReaderLock lk(mu_);
  return sessions_;
}

std::shared_ptr<const AnalyticsStore::Optimizations> AnalyticsStore::OptimizationList() const {
  ReaderLock lk(mu_);
  return optimizations_;
}

AnalyticsStore::Snapshot AnalyticsStore::Current() const {
  ReaderLock lk(mu_);
  return {sessions_, analytics_, optimizations_, version_};
}

std::optional<std::uint64_t> AnalyticsStore::FreshVersion() const {
  ReaderLock lk(mu_);
  if (analytics_ == nullptr || timings_.clock->Now().Sub(last_refresh_) >= timings_.fresh_for) return std::nullopt;
  return version_;
}

Instant AnalyticsStore::LastRefresh() const {
  ReaderLock lk(mu_);
  return last_refresh_;
}

Status AnalyticsStore::EnsureData(const Context& /*ctx*/) {
  bool had = false;
  {
    ReaderLock lk(mu_);
    had = analytics_ != nullptr;
    if (had && timings_.clock->Now().Sub(last_refresh_) < timings_.fresh_for) return {};
  }
  Outcome out = refresh();
  if (!out.status) {
    // A joined flight's failure was the runner's to report; here, as before,
    // the caller is served whatever the store holds.
    if (had) {
      if (!out.joined) log::Warn("refresh failed, serving stale data", {{"error", out.status.error()}});
      return {};
    }
    if (!out.joined) return out.status;
  }
  ReaderLock lk(mu_);
  if (analytics_ == nullptr) return Fail(Error("analytics not ready"));
  return {};
}

Status AnalyticsStore::Refresh(const Context& /*ctx*/) { return refresh().status; }

void AnalyticsStore::SetPlan(analyzer::PlanConfig plan) {
  WriterLock lk(mu_);
  analyzer_->SetPlan(std::move(plan));
  ++plan_generation_;
  ++version_;
  last_refresh_ = Instant();
}

AnalyticsStore::Outcome AnalyticsStore::refresh() {
  std::shared_ptr<Flight> flight;
  std::uint64_t generation = 0;
  bool joined = false;
  {
    WriterLock lk(mu_);
    if (flight_ != nullptr) {
      flight = flight_;
      joined = true;
    } else {
      flight_ = flight = std::make_shared<Flight>();
      generation = plan_generation_;
    }
  }
  if (joined) {
    if (timings_.on_join) timings_.on_join();
    std::optional<Status> st = flight->WaitFor(timings_.wait);
    if (st) return {std::move(*st), true};
    log::Warn("refresh wait timeout, returning stale data");
    return {Fail(Error("waiting for the running refresh: timed out", ErrorKind::kDeadlineExceeded)), true};
  }

  // Closing steps on every way out, a throw included: the next caller may
  // start a refresh and every waiter hears how this one ended.
  struct Closing {
    AnalyticsStore& store;
    Flight& flight;
    Status status = Fail(Error("refresh ended unexpectedly"));
    ~Closing() {
      WriterLock lk(store.mu_);
      store.flight_.reset();
      flight.Finish(status);
    }
  } closing{*this, *flight};
  try {
    closing.status = runFlight(generation);
  } catch (...) {
    closing.status = Fail(Error("refreshing analytics: " + thrownText()));
  }
  return {closing.status, false};
}

Status AnalyticsStore::runFlight(std::uint64_t generation) {
  const Instant start = timings_.clock->Now();
  log::Info("refreshing analytics data");
  // Not derived from any caller: a client that goes away neither cancels
  // nor shortens the reading that others wait for.
  auto [ctx, cancel] = WithTimeout(Context::Background(), timings_.deadline.Chrono());
  const ScopeGuard cancel_on_exit([&cancel] { cancel(); });

  // What the store holds now: a source that reports its result unchanged
  // (and a plan that is the one it was analysed with) needs no new analysis.
  parser::SessionSource::Version since;
  std::shared_ptr<const Sessions> held;
  bool analysedWithPlan = false;
  {
    ReaderLock lk(mu_);
    held = sessions_;
    if (held != nullptr && analytics_ != nullptr) since = source_version_;
    analysedWithPlan = analytics_ != nullptr && analysed_generation_ == generation;
  }
  PhaseTimer timer;
  Result<parser::SessionSource::Reading> reading = [&]() -> Result<parser::SessionSource::Reading> {
    try {
      return source_->ReadSince(ctx, since);
    } catch (...) {
      return Fail(Error(thrownText()));
    }
  }();
  timer.Mark("read", reading ? reading->phases : Phases{});
  if (!reading) return Fail(Wrap("parsing sessions", reading.error()));
  if (!reading->sessions && analysedWithPlan) {
    WriterLock lk(mu_);
    last_refresh_ = plan_generation_ == generation ? timings_.clock->Now() : Instant();
  } else {
    std::shared_ptr<const Sessions> sessions = reading->sessions ? std::move(reading->sessions) : std::move(held);
    // A source may call its first result unchanged (it names none): that is no sessions.
    if (sessions == nullptr) sessions = std::make_shared<const Sessions>();
    auto analytics = std::make_shared<const analyzer::Analytics>(analyzer_->Analyze(ctx, *sessions));
    timer.Mark("analyse");
    auto optimizations =
        std::make_shared<const Optimizations>(opt_eng_.Generate(analytics.get()).value_or(Optimizations{}));
    timer.Mark("recommend");
    {
      WriterLock lk(mu_);
      sessions_ = std::move(sessions);
      std::swap(analytics_, analytics);
      std::swap(optimizations_, optimizations);
      ++version_;
      source_version_ = std::move(reading->version);
      analysed_generation_ = generation;
      // A plan change since the start means these figures may use the old
      // plan: they are served, but the next caller refreshes again.
      last_refresh_ = plan_generation_ == generation ? timings_.clock->Now() : Instant();
    }
    // The last analysis, and what building this one freed, lie in the arenas
    // of whichever cores did the work: given back now, off the caller's way,
    // refreshes in a row do not each leave their own in another arena.
    analytics.reset();
    optimizations.reset();
    held.reset();
    if (auto st = StartDetached("returning freed pages", [] { allocator::ReturnFreedPages(); }); !st) {
      log::Debug("freed pages kept", {{"error", st.error()}});
    }
  }
  log::Info("analytics refresh complete", {{"duration", timings_.clock->Now().Sub(start)}});
  if (log::Enabled(log::Level::kDebug))
    log::Log(log::Level::kDebug, "analytics refresh phases", PhaseAttrs(timer.Done()));
  return {};
}

}  // namespace pellomar::api
