// Forecast dates under a zone with daylight saving. CTest runs this binary
// with TZ set; run by hand it sets the same zone before the first test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/forecast.h"
#include "analyzer/testing/spend.h"
#include "common/testing/fake_clock.h"

namespace pellomar::analyzer {
namespace {

using testing::PricedSession;

// US Eastern rules: clocks go forward on 10 March 2024 and back on 3 November.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

class SpendCalendarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tz = std::getenv("TZ");
    if (tz == nullptr || std::string_view(tz) != kEastern) setenv("TZ", kEastern, 1);
    tzset();
  }

  static Instant Local(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

  // Monday 10 and Tuesday 20: weekday points cost 14.4, weekend points 6.
  SpendForecast Run(const Instant& now, const BudgetMap* budgets = nullptr) const {
    const std::vector<parser::Session> sessions{PricedSession("", Instant::FromCivil(2024, 1, 8, 12, 0, 0, 0, 0), 10),
                                                PricedSession("", Instant::FromCivil(2024, 1, 9, 12, 0, 0, 0, 0), 20)};
    const FakeClock clock(now);
    return SpendForecaster(calc_, budgets, clock).Forecast(sessions, 0);
  }

  CostCalculator calc_;
};

TEST_F(SpendCalendarTest, ThirtyDatesAcrossAChange) {
  struct Case {
    const char* name;
    std::string_view now;
    std::string_view first, last;
  };
  // Late in the evening before spring forward and just after midnight before
  // fall back: whole days of seconds would skip one date or repeat one.
  const Case cases[] = {
      {"spring forward", "2024-03-09T23:30:00-05:00", "2024-03-10", "2024-04-08"},
      {"fall back", "2024-11-02T00:30:00-04:00", "2024-11-03", "2024-12-02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpendForecast f = Run(Local(c.now));
    ASSERT_EQ(f.DailyForecast.size(), 30u);
    EXPECT_EQ(f.DailyForecast.front().Date, c.first);
    EXPECT_EQ(f.DailyForecast.back().Date, c.last);
    Instant expected = Local(std::string(c.first) + "T12:00:00Z");
    for (const DailyForecastPoint& p : f.DailyForecast) {
      EXPECT_EQ(p.Date, expected.DateString());
      const int wd = expected.Civil().weekday;
      EXPECT_DOUBLE_EQ(p.Cost, wd == 0 || wd == 6 ? 6.0 : 14.4) << p.Date;
      expected = expected.AddDate(0, 0, 1);
    }
  }
}

TEST_F(SpendCalendarTest, OverageDateAcrossAChange) {
  // 200 over a daily average of 10: twenty calendar days from Saturday 9
  // March 23:30, across the 23-hour day.
  const BudgetMap budgets{{"web", {.MonthlyCapUSD = 200}}};
  const FakeClock clock(Local("2024-03-09T23:30:00-05:00"));
  const SpendForecaster fc(calc_, &budgets, clock);
  const auto alerts = fc.EvaluateBudgetAlerts(clock.Now(), 300, 10);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].OverageDate, "2024-03-29");
}

}  // namespace
}  // namespace pellomar::analyzer
