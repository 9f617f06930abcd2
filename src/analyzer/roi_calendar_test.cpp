// The week trend under a zone with daylight saving: a week is seven calendar
// days, so across the change it is 167 or 169 hours. CTest runs this binary
// with TZ set; run by hand it sets the same zone before the first test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string_view>

#include "analyzer/roi.h"
#include "analyzer/testing/roi.h"
#include "common/testing/fake_clock.h"

namespace pellomar::analyzer {
namespace {

constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

class ROICalendarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tz = std::getenv("TZ");
    if (tz == nullptr || std::string_view(tz) != kEastern) setenv("TZ", kEastern, 1);
    tzset();
  }
};

TEST_F(ROICalendarTest, WeekTrendAcrossTheSpringChange) {
  // Now: Thursday 14 March 2024, 12:00 EDT (16:00Z). A week ago is 12:00 EST
  // on 7 March (17:00Z), 167 hours back; two weeks ago 12:00 EST on 29 February.
  const Instant now = *ParseRFC3339("2024-03-14T12:00:00-04:00");
  struct Case {
    const char* name;
    const char* start;
    int this_week;  // sessions counted per week
    int last_week;
  };
  const Case cases[] = {
      {"just after a calendar week ago", "2024-03-07T17:00:01Z", 1, 0},
      {"exactly a week ago", "2024-03-07T17:00:00Z", 0, 1},
      {"168 hours ago is already last week", "2024-03-07T16:30:00Z", 0, 1},
      {"exactly two weeks ago", "2024-02-29T17:00:00Z", 0, 0},
      {"just after two weeks ago", "2024-02-29T17:00:01Z", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Instant start = *ParseRFC3339(c.start);
    ROIAnalyzer a(std::make_shared<CostCalculator>(), testing::FixedHistory({}), std::make_shared<FakeClock>(now));
    auto r = a.AnalyzeROI(Context::Background(), {testing::RoiSession("s", "/r", start, start.Add(kHour), 4)}, {});
    EXPECT_DOUBLE_EQ(r.WeekOverWeek.ThisWeek.TotalCost, 4.0 * c.this_week);
    EXPECT_DOUBLE_EQ(r.WeekOverWeek.LastWeek.TotalCost, 4.0 * c.last_week);
  }
}

TEST_F(ROICalendarTest, PeriodInTheInstantsOwnZone) {
  ROIAnalyzer a(std::make_shared<CostCalculator>(), testing::FixedHistory({}),
                std::make_shared<FakeClock>(*ParseRFC3339("2025-03-20T00:00:00Z")));
  auto r = a.AnalyzeROI(Context::Background(),
                        {testing::RoiSession("a", "", *ParseRFC3339("2024-12-31T23:30:00-05:00"),
                                             *ParseRFC3339("2025-01-01T01:00:00+09:00"), 1)},
                        {});
  // Each end printed in its own offset: 31 Dec 2024 and 1 Jan 2025.
  EXPECT_EQ(r.AnalysisPeriod, "Dec 31 to Jan 1, 2025");
}

}  // namespace
}  // namespace pellomar::analyzer
