/*
 * Tests the aggregator's cache and the forecast tracker on a fake clock, with a fake checker whose
 * call count shows whether an answer was cached or live. Fixture ties these to a temporary folder,
 * and building a second aggregator or tracker on the same folder plays the part of a restart. The
 * forecast tests feed utilisation points through Record, let Forecast add the aggregator's own
 * result and compare the projection with figures worked out by hand. Other tests damage the cache
 * files, move the clock backwards or leave the cache folder out.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "common/file.h"
#include "common/log.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"
#include "limits/cache.h"
#include "limits/testing/fixtures.h"

namespace pellomar::limits {
namespace {

using testing::FakeChecker;
using testing::TempDir;
using testing::WindowResult;
using testing::WriteText;

const Instant kStart = Instant::FromCivil(2026, 5, 6, 9, 0, 0, 0, 0);

Duration secs(std::int64_t s) { return std::chrono::seconds(s); }
// A minute is 6e10 nanoseconds; fractions of a minute work, and anything below a nanosecond is cut
// off.
Duration minutes(double m) { return Duration(static_cast<std::int64_t>(m * 6e10)); }

// The clock and the checker are shared with the objects under test, so a test can still steer them
// after the aggregator or tracker has been built.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  std::shared_ptr<FakeChecker> checker = std::make_shared<FakeChecker>("claude");
  TempDir tmp;
  // Must stay below tmp, from which it is initialised.
  std::string dir = tmp.Join("settings");

  // Goes through NewAggregator, so the disk cache is read during this call: set the clock and the
  // files first. An empty cache_dir leaves the memory cache alone in play.
  std::unique_ptr<Aggregator> aggregator(const std::string& cache_dir) const {
    return NewAggregator({checker}, "max", cache_dir, clock);
  }
  std::string cacheFile() const { return dir + "/limits-cache.json"; }
  std::string historyFile() const { return dir + "/velocity-history.json"; }
};

TEST(AggregatorTest, ServesTheCacheForTwoMinutes) {
  Fixture f;
  f.checker->SetResult(WindowResult(10));
  auto agg = f.aggregator("");
  auto first = agg->CheckAll(Context::Background());
  f.clock->Advance(secs(30));
  auto second = agg->CheckAll(Context::Background());
  EXPECT_EQ(f.checker->Calls(), 1);
  EXPECT_EQ(first.get(), second.get());  // the very same shared list
  // An age of exactly 120 s is already stale, because the age must be below the limit. At 30 s the
  // list was still served.
  f.clock->Set(kStart.Add(secs(120)));
  agg->CheckAll(Context::Background());
  EXPECT_EQ(f.checker->Calls(), 2);
}

TEST(AggregatorTest, FailedCheckBecomesAResult) {
  Fixture f;
  f.checker->SetError("Claude usage unavailable — open Claude Code to refresh your session");
  // The aggregator is a temporary and is gone after this statement; the list lives on through its
  // shared pointer.
  auto list = f.aggregator("")->CheckAll(Context::Background());
  ASSERT_EQ(list->size(), 1u);
  const ProviderLimits& p = (*list)[0];
  EXPECT_EQ(p.Provider, "claude");
  // Plan and provider are filled in by the aggregator, since a failed check returns no result to
  // take them from.
  EXPECT_EQ(p.Plan, "max");
  EXPECT_FALSE(p.Available);
  EXPECT_EQ(p.Error, "Claude usage unavailable — open Claude Code to refresh your session");
  EXPECT_EQ(p.FetchedAt, kStart);
  EXPECT_TRUE(p.Windows.empty());
  EXPECT_FALSE(p.Activity);
}

// A caller that has gone away must not fail the checks cached for others.
TEST(AggregatorTest, CancelledCallerStillGetsLiveChecks) {
  Fixture f;
  f.checker->SetResult(WindowResult(10));
  auto agg = f.aggregator("");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so a context derived from this one would already be dead inside the
  // checker.
  cancel();
  auto list = agg->CheckAll(ctx);
  EXPECT_TRUE(f.checker->LastContextLive());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Available);
  EXPECT_EQ((*list)[0].Error, "");
  auto again = agg->CheckAll(Context::Background());
  // Still one call: the list made for the cancelled caller was cached and now serves the next one.
  EXPECT_EQ(f.checker->Calls(), 1);
  EXPECT_EQ(again.get(), list.get());
}

TEST(AggregatorTest, DiskCacheByAge) {
  struct Case {
    std::string name;
    std::int64_t age_seconds;  // negative: ahead of the clock
    bool loaded;
    bool served;
    std::string logged_age;
  };
  // Two limits meet here. A file loads up to an age of 600 s, but its list is served only below
  // 120 s, so the 300 s case is loaded and logged and then checked again.
  const Case cases[] = {
      {"60 s", 60, true, true, "1m0s"},
      {"300 s", 300, true, false, "5m0s"},
      {"700 s", 700, false, false, ""},
      {"in the future", -60, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.checker->SetResult(WindowResult(10));
    // Write a cache through a first aggregator at the right time.
    f.clock->Set(kStart.Add(secs(-c.age_seconds)));
    f.checker->SetResult(WindowResult(33));
    // This is the first call to the checker. It saves 33 with the clock's present time, which
    // becomes the age under test once the clock returns to kStart.
    f.aggregator(f.dir)->CheckAll(Context::Background());
    f.clock->Set(kStart);
    // Differs from the saved 33, so the value alone tells a cached answer from a live one.
    f.checker->SetResult(WindowResult(77));

    log::ScopedCapture capture;
    auto agg = f.aggregator(f.dir);
    auto logged = capture.Handler().Find("loaded usage limits from disk cache");
    ASSERT_EQ(logged.size(), c.loaded ? 1u : 0u);
    if (c.loaded) {
      EXPECT_EQ(logged[0].Get("age"), c.logged_age);
    }
    auto list = agg->CheckAll(Context::Background());
    // One call is the one that wrote the file; a second means the loaded list was missing or too
    // old.
    EXPECT_EQ(f.checker->Calls(), c.served ? 1 : 2);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Windows.at(0).Utilization, c.served ? 33 : 77);
  }
}

TEST(AggregatorTest, ConcurrentFullChecksLeaveOneWholeFile) {
  Fixture f;
  f.checker->SetResult(WindowResult(10));
  // Neither call can finish and fill the cache before the other has started, so both find it empty
  // and both write the file.
  f.checker->HoldUntil(2);  // both calls are inside the checker at once
  auto agg = f.aggregator(f.dir);
  auto a = std::async(std::launch::async, [&] { return agg->CheckAll(Context::Background()); });
  auto b = std::async(std::launch::async, [&] { return agg->CheckAll(Context::Background()); });
  a.get();
  b.get();
  EXPECT_EQ(f.checker->Calls(), 2);

  // A temporary file left behind by either writer would show up as an extra name.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(f.dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"limits-cache.json"});
  struct stat st {};
  ASSERT_EQ(::stat(f.cacheFile().c_str(), &st), 0);
  // The mask drops the file type bits. Both file and folder are open to their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The file decodes: a restarted aggregator serves it without checking.
  f.checker->HoldUntil(0);
  auto restarted = f.aggregator(f.dir);
  // The clock has not moved, so the list read from disk has an age of zero and is served; the call
  // count stays at 2.
  auto list = restarted->CheckAll(Context::Background());
  EXPECT_EQ(f.checker->Calls(), 2);
  EXPECT_EQ((*list)[0].Windows.at(0).Utilization, 10);
}

// Every damaged cache is ignored: both records start empty, the checks run
// and nothing crashes.
TEST(CacheFilesTest, BadFilesAreIgnored) {
  // The damaged files carry the present time where they have a valid one, so they are turned down
  // for their shape and not for their age.
  const std::string now = FormatRFC3339(kStart);
  struct Case {
    std::string name;
    std::function<void(const Fixture&)> make;
    bool skip_as_root = false;
    std::string cache_dir;  // "" means the fixture's folder
  };
  auto both = [](const std::string& limits, const std::string& history) {
    // Captures by copy, because the returned function runs long after the two string parameters
    // are gone.
    return [=](const Fixture& f) {
      WriteText(f.cacheFile(), limits);
      WriteText(f.historyFile(), history);
    };
  };
  // The damage moves from content to file system: text that does not parse, then valid JSON of the
  // wrong shape, then paths that cannot be read or written. In the last case the parent of the
  // cache folder is a plain file, so the folder cannot be created.
  const Case cases[] = {
      {"missing", [](const Fixture&) {}},
      {"empty", both("", "")},
      {"truncated", both(R"({"results":[{"provider":"claude")", R"({"providers":{"claude":[{"timestamp")")},
      {"wrong types", both(R"({"results":[{"provider":1,"available":"yes","fetchedAt":")" + now +
                               R"("}],"cachedAt":")" + now + R"("})",
                           R"({"providers":{"claude":[{"timestamp":")" + now + R"(","windows":{"5-hour":"ten"}}]}})")},
      {"results not a list", both(R"({"results":{},"cachedAt":")" + now + R"("})", R"({"providers":[]})")},
      {"unparsable time",
       both(R"({"results":[],"cachedAt":"yesterday"})", R"({"providers":{"claude":[{"timestamp":"noon"}]}})")},
      {"folder in the file's place",
       [](const Fixture& f) {
         std::filesystem::create_directories(f.cacheFile());
         std::filesystem::create_directories(f.historyFile());
       }},
      {"unwritable folder",
       [](const Fixture& f) {
         std::filesystem::create_directories(f.dir);
         ::chmod(f.dir.c_str(), 0500);
       },
       true},
      {"folder below a file", [](const Fixture& f) { WriteText(f.tmp.Join("file"), "x"); }, false, "file/settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.skip_as_root && testing::RunningAsRoot()) continue;  // root writes anywhere
    Fixture f;
    c.make(f);
    const std::string dir = c.cache_dir.empty() ? f.dir : f.tmp.Join(c.cache_dir);
    f.checker->SetResult(WindowResult(42));
    // Starts before both loaders run, so that the check for no entries covers the two of them.
    log::ScopedCapture capture;
    auto agg = NewAggregator({f.checker}, "max", dir, f.clock);
    auto tracker = NewForecastTracker(dir, f.clock);
    EXPECT_TRUE(capture.Handler().Entries().empty());
    EXPECT_TRUE(tracker->Points("claude").empty());
    auto forecast = tracker->Forecast(Context::Background(), *agg);
    // Exactly one call shows that no list came from the damaged file.
    EXPECT_EQ(f.checker->Calls(), 1);
    ASSERT_EQ(forecast.Providers.size(), 1u);
    EXPECT_EQ(forecast.Providers[0].Windows.at(0).CurrentPct, 42);
    // The new point is held in memory even where the history file cannot be written.
    EXPECT_EQ(tracker->Points("claude").size(), 1u);
    ::chmod(f.dir.c_str(), 0700);
  }
}

// Records through the tracker at the given minutes after the start, then
// forecasts at the last of them.
struct Series {
  std::vector<std::pair<double, double>> points;  // minutes, utilisation
};

// Needs at least one point, as the last one also sets what the checker reports. Forecast records
// too, but at the same instant as the last Record, within the 90 s spacing, so no point is added
// twice. For 16, 28 and 40 at 0, 60 and 120 minutes, the clock ends at 120 and the checker reports
// 40.
LimitForecast forecastAfter(const Series& s, Fixture& f, ForecastTracker& tracker) {
  for (const auto& [m, u] : s.points) {
    f.clock->Set(kStart.Add(minutes(m)));
    // This result does not pass through a checker, so the provider name that Points looks up is
    // set by hand.
    tracker.Record({[&] {
      auto p = WindowResult(u);
      p.Provider = "claude";
      return p;
    }()});
  }
  f.checker->SetResult(WindowResult(s.points.back().second));
  auto agg = f.aggregator("");
  return tracker.Forecast(Context::Background(), *agg);
}

TEST(ForecastTrackerTest, WindowForecasts) {
  struct Case {
    std::string name;
    Series series;
    double want_pct;
    double want_velocity;
    // Empty when the velocity is 0, as such a window never runs out.
    std::optional<double> want_depletion;
    std::string want_trend;
    // In the order of the thresholds 50, 75 and 90.
    std::array<bool, 3> want_alerts;
  };
  // Velocity is the least-squares slope per hour, and depletion is the rest up to 100 divided by
  // it. In "300 minutes" the slope is 12, so 60 / 12 gives 5 hours. In "speeding up" the hours 0,
  // 1, 4 and 5 give 88.5 / 17 = 5.2059, and 60 / 5.2059 hours is 691.5 minutes. A falling series
  // reports 0 and not its slope of -10. The series within 3 h also bends upward but counts as
  // stable; the two that span five hours get a direction. Reaching a threshold exactly crosses it.
  const Case cases[] = {
      {"one point", {{{0, 30}}}, 30, 0, std::nullopt, "stable", {false, false, false}},
      {"falling", {{{0, 60}, {60, 50}, {120, 40}}}, 40, 0, std::nullopt, "stable", {false, false, false}},
      {"all within 3 h",
       {{{0, 10}, {30, 11}, {60, 30}, {90, 60}}},
       60,
       33.8,
       71.00591715976331,
       "stable",
       {true, false, false}},
      {"300 minutes", {{{0, 16}, {60, 28}, {120, 40}}}, 40, 12, 300, "stable", {false, false, false}},
      {"speeding up",
       {{{0, 10}, {60, 11}, {240, 20}, {300, 40}}},
       40,
       5.205882352941177,
       691.5254237288135,
       "increasing",
       {false, false, false}},
      {"slowing down",
       {{{0, 10}, {60, 40}, {240, 50}, {300, 51}}},
       51,
       6.911764705882353,
       425.36170212765956,
       "decreasing",
       {true, false, false}},
      {"120 %", {{{0, 120}}}, 100, 0, std::nullopt, "stable", {true, true, true}},
      {"exactly 50 %", {{{0, 50}}}, 50, 0, std::nullopt, "stable", {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto tracker = NewForecastTracker("", f.clock);
    LimitForecast got = forecastAfter(c.series, f, *tracker);
    ASSERT_EQ(got.Providers.size(), 1u);
    ASSERT_EQ(got.Providers[0].Windows.size(), 1u);
    const WindowForecast& w = got.Providers[0].Windows[0];
    EXPECT_EQ(w.WindowName, "5-hour");
    EXPECT_DOUBLE_EQ(w.CurrentPct, c.want_pct);
    EXPECT_NEAR(w.VelocityPerHour, c.want_velocity, 1e-9);
    // Must stop the test on a mismatch, or the dereference below could meet an empty optional.
    ASSERT_EQ(w.DepletionMinutes.has_value(), c.want_depletion.has_value());
    if (c.want_depletion) {
      EXPECT_NEAR(*w.DepletionMinutes, *c.want_depletion, 1e-6);
    }
    EXPECT_EQ(w.Trend, c.want_trend);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(w.Alerts[i].Crossed, c.want_alerts[i]) << i;
  }
}

// Two values at one instant have no spread in time, so the slope formula would divide by zero.
TEST(ForecastTrackerTest, SlopeOfDegenerateSeriesIsZero) {
  const struct {
    std::string name;
    std::vector<TimeValue> values;
  } cases[] = {
      {"none", {}},
      {"one", {{kStart, 5}}},
      {"same instant", {{kStart, 5}, {kStart, 50}}},
  };
  // An exact comparison also catches NaN, which equals nothing.
  for (const auto& c : cases) EXPECT_EQ(LinearSlope(c.values), 0) << c.name;
}

// Fixes the field order and the number format: whole values are written without a decimal point,
// so 40 and not 40.0.
TEST(ForecastTrackerTest, GoldenJson) {
  Fixture f;
  auto tracker = NewForecastTracker("", f.clock);
  LimitForecast got = forecastAfter({{{0, 16}, {60, 28}, {120, 40}}}, f, *tracker);
  // Added by hand to cover the failure form in the same text: windows become null instead of an
  // empty list, and the error field appears, which the first provider leaves out.
  ProviderForecast failed{"codex", false, "max", {}, "Codex sessions directory not found at /x/sessions"};
  got.Providers.push_back(failed);
  // Set explicitly so that the expected text depends on the writer alone; two hours after 09:00
  // UTC gives 11:00:00Z.
  got.ComputedAt = kStart.Add(minutes(120));
  JsonWriter w;
  WriteJson(w, got);
  EXPECT_EQ(*w.Finish(),
            R"({"providers":[{"provider":"claude","available":true,"plan":"max","windows":[{"windowName":"5-hour",)"
            R"("currentPct":40,"velocityPerHour":12,"depletionMinutes":300,"trend":"stable","alerts":[)"
            R"({"threshold":50,"crossed":false},{"threshold":75,"crossed":false},{"threshold":90,"crossed":false}]}]},)"
            R"({"provider":"codex","available":false,"plan":"max","windows":null,)"
            R"("error":"Codex sessions directory not found at /x/sessions"}],"computedAt":"2026-05-06T11:00:00Z"})");
}

// One timeline runs through the whole test, so each step depends on the clock moves before it.
// Values 10, 12, 13 and 20 are kept, and 11 is refused.
TEST(ForecastTrackerTest, SpacingPruningAndFailures) {
  Fixture f;
  auto tracker = NewForecastTracker(f.dir, f.clock);
  auto agg = f.aggregator("");  // no cache, so every forecast checks
  auto point = [&](double u) {
    auto p = WindowResult(u);
    p.Provider = "claude";
    return std::vector<ProviderLimits>{p};
  };
  tracker->Record(point(10));
  f.clock->Advance(secs(60));
  tracker->Record(point(11));
  EXPECT_EQ(tracker->Points("claude").size(), 1u);  // under 90 s
  // The spacing counts from the last point kept, at 0 s, and not from the refused one at 60 s,
  // which would leave a gap of only 30 s.
  f.clock->Advance(secs(30));
  tracker->Record(point(12));
  EXPECT_EQ(tracker->Points("claude").size(), 2u);  // exactly 90 s

  // Exactly 24 h after the first point, that point falls out.
  f.clock->Set(kStart.Add(std::chrono::hours(24)));
  tracker->Record(point(13));
  auto pts = tracker->Points("claude");
  ASSERT_EQ(pts.size(), 2u);
  // The oldest value is now 12, so 10 was the one removed.
  EXPECT_EQ(pts.front().Windows.at("5-hour"), 12);

  // A failed check adds nothing, and shows its error without windows.
  f.clock->Advance(secs(600));
  f.checker->SetError("Claude usage unavailable — open Claude Code to refresh your session");
  auto fc = tracker->Forecast(Context::Background(), *agg);
  EXPECT_EQ(tracker->Points("claude").size(), 2u);
  ASSERT_EQ(fc.Providers.size(), 1u);
  EXPECT_FALSE(fc.Providers[0].Available);
  EXPECT_TRUE(fc.Providers[0].Windows.empty());
  EXPECT_EQ(fc.Providers[0].Error, "Claude usage unavailable — open Claude Code to refresh your session");

  // Two forecasts 60 s apart add one point; the point at 90 s has aged out.
  f.checker->SetResult(WindowResult(20));
  // The failed list is cached like any other, so the clock must pass its 120 s before the checker
  // is asked again and reports 20.
  f.clock->Advance(secs(121));
  tracker->Forecast(Context::Background(), *agg);
  f.clock->Advance(secs(60));
  // This list comes from the aggregator's memory, and its point falls within 90 s of the last one,
  // so it is not stored.
  tracker->Forecast(Context::Background(), *agg);
  pts = tracker->Points("claude");
  ASSERT_EQ(pts.size(), 2u);
  // Now 24 h and 781 s after the start, the history reaches back to 781 s: the point at 90 s is
  // gone, and the one at 24 h remains.
  EXPECT_EQ(pts.front().Windows.at("5-hour"), 13);
  EXPECT_EQ(pts.back().Windows.at("5-hour"), 20);

  // The saved history loads back whole, at 0600.
  struct stat st {};
  ASSERT_EQ(::stat(f.historyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  log::ScopedCapture capture;
  // The clock stands still between the save and this load, so no point can age out on the way.
  auto reloaded = NewForecastTracker(f.dir, f.clock);
  EXPECT_EQ(reloaded->Points("claude").size(), 2u);
  auto logged = capture.Handler().Find("loaded velocity history from disk");
  ASSERT_EQ(logged.size(), 1u);
  // Counts providers, not points, of which there are two.
  EXPECT_EQ(logged[0].Get("providers"), "1");
}

// Points ahead of the clock (it was set back) are dropped at load and before
// a new point, so they cannot block recording for their whole lead.
TEST(ForecastTrackerTest, FuturePointsAreDropped) {
  Fixture f;
  auto point = [&](double u) {
    auto p = WindowResult(u);
    p.Provider = "claude";
    return std::vector<ProviderLimits>{p};
  };
  {
    auto tracker = NewForecastTracker(f.dir, f.clock);
    tracker->Record(point(10));
    // The stored point now lies an hour ahead. Left in place, it would hold off new points until
    // the clock had passed it by 90 s.
    f.clock->Set(kStart.Add(std::chrono::hours(-1)));
    tracker->Record(point(20));
    auto pts = tracker->Points("claude");
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_EQ(pts[0].Windows.at("5-hour"), 20);
  }
  // The clock still stands an hour before kStart, so this point is ahead of it at load. The empty
  // codex list checks that a provider without points does no harm.
  WriteText(f.historyFile(), R"({"providers":{"claude":[{"timestamp":")" + FormatRFC3339(kStart) +
                                 R"(","windows":{"5-hour":5}}],"codex":[]}})");
  auto loaded = NewForecastTracker(f.dir, f.clock);
  EXPECT_TRUE(loaded->Points("claude").empty());
}

TEST(ForecastTrackerTest, NoCacheFolderReadsAndWritesNothing) {
  Fixture f;
  f.checker->SetResult(WindowResult(10));
  auto cwd = std::filesystem::current_path();
  // With no folder, a bare file name would resolve against the working folder, so the test moves
  // there and plants a history file as bait.
  std::filesystem::current_path(f.tmp.Path());
  // Stamped with the clock's present time, so it would count as a valid point if it were read.
  WriteText(f.tmp.Join("velocity-history.json"),
            R"({"providers":{"claude":[{"timestamp":")" + FormatRFC3339(kStart) + R"(","windows":{"5-hour":5}}]}})");
  auto tracker = NewForecastTracker("", f.clock);
  EXPECT_TRUE(tracker->Points("claude").empty());
  auto agg = NewAggregator({f.checker}, "max", "", f.clock);
  tracker->Forecast(Context::Background(), *agg);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(f.tmp.Path())) names.push_back(e.path().filename().string());
  // The working folder belongs to the whole process, so it is put back before the comparison and
  // before the temporary folder goes away.
  std::filesystem::current_path(cwd);
  // A limits-cache.json written by the aggregator would appear here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"velocity-history.json"});
}

}  // namespace
}  // namespace pellomar::limits
