/*
 * Table tests for the cloud cost figures, the CSV writer and the local calendar helpers. The row
 * builders make one row per call, and each cost test turns its rows into DayCosts with FromRows
 * and compares what SpendOf, RisesOf, CostSeries and PeriodTotal make of them. Tests that touch
 * local dates set the zone first through ScopedTZ, because midnights and month lengths follow from
 * it.
 */
#include "api/cloud/spend.h"
#include "api/cloud/team_analytics.h"
#include "notify/testing/fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pellomar::api::cloud {
namespace {

using notify::testing::ScopedTZ;

// The member number must be a single digit: it completes a 35-character stem to the 36 of a UUID,
// and the parse result is dereferenced unchecked. Day 0 is the period's first day. Email, Device
// and Max keep their defaults.
db::MemberDayCost day(int member, int d, double first, double last) {
  db::MemberDayCost r;
  r.UserID = *db::UserID::Parse("00000000-0000-0000-0000-00000000000" + std::to_string(member));
  r.Day = d;
  r.First = first;
  r.Last = last;
  r.Count = 1;
  return r;
}

// A max of 0 stands for the larger of first and last, so a row that falls from 20 to 5 gets a Max
// of 20.
db::MemberDayCost onDevice(int member, const std::string& device, int d, double first, double last, double max = 0) {
  auto r = day(member, d, first, last);
  r.Email = "m" + std::to_string(member);
  r.Device = device;
  r.Max = max > 0 ? max : std::max(first, last);
  return r;
}

// Each device pushes its own cumulative cost: its rises count on their own,
// and a second machine with a smaller total lowers nothing.
TEST(Spend, SeriesPerDevice) {
  ScopedTZ tz("UTC0");
  const Instant d0 = Instant::FromCivil(2026, 5, 1, 0, 0, 0, 0, 0);
  const auto bounds = PeriodBounds(d0, AddLocalDays(d0, 3));
  struct Case {
    const char* name;
    std::vector<db::MemberDayCost> rows;
    double spend;                                        // SpendOf and the member's rise
    std::vector<std::pair<std::string, double>> points;  // date, total
    double period;
  };
  const double kBig = std::numeric_limits<double>::max();
  // In the first case the desktop rises 0.5 and the laptop 10, then 30.81, so 2 May totals 31.31
  // and the period 41.31. A device first seen at 100 adds nothing, and a fall from 20 to 5 adds 0,
  // not -15.
  const Case cases[] = {
      {"a second machine with a smaller total",
       {onDevice(1, "desktop", 1, 2, 2.5), onDevice(1, "laptop", 0, 0, 10), onDevice(1, "laptop", 1, 10, 40.81)},
       41.31,
       {{"2026-05-01", 10}, {"2026-05-02", 31.31}},
       41.31},
      {"one device falls, the other rises",
       {onDevice(1, "a", 0, 20, 5), onDevice(1, "b", 0, 1, 3)},
       2,
       {{"2026-05-01", 2}},
       2},
      {"the empty id is one device",
       {onDevice(1, "", 0, 1, 4), onDevice(1, "", 2, 4, 6), onDevice(1, "x", 2, 100, 100)},
       5,
       {{"2026-05-01", 3}, {"2026-05-03", 2}},
       5},
      {"sums stop at the largest double",
       {onDevice(1, "a", 0, 0, kBig), onDevice(1, "b", 0, 0, kBig), onDevice(2, "a", 0, 0, kBig)},
       kBig,
       {{"2026-05-01", kBig}},
       kBig},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(SpendOf(db::DayCosts::FromRows(c.rows)), c.spend) << c.name;
    const auto rises = RisesOf(db::DayCosts::FromRows(c.rows));
    ASSERT_FALSE(rises.empty()) << c.name;
    EXPECT_EQ(rises.front().email, "m1") << c.name;
    const auto days = db::DayCosts::FromRows(c.rows);
    const auto got = CostSeries(days, bounds);
    // Fatal on a mismatch, because the loop below indexes both lists with one counter.
    ASSERT_EQ(got.size(), c.points.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].date, c.points[i].first) << c.name;
      EXPECT_DOUBLE_EQ(got[i].total, c.points[i].second) << c.name;
      ASSERT_FALSE(got[i].by_member.empty()) << c.name;
      EXPECT_EQ(got[i].by_member.front().first, "m1") << c.name;
      // Two devices at kBig would add up to infinity, which EXPECT_DOUBLE_EQ takes as equal to the
      // largest double because the two are neighbours in its comparison. This check tells them
      // apart.
      EXPECT_TRUE(std::isfinite(got[i].by_member.front().second)) << c.name;
    }
    EXPECT_DOUBLE_EQ(PeriodTotal(db::DayCosts::FromRows(c.rows)), c.period) << c.name;
  }
}

TEST(Spend, SumsEachMembersRise) {
  struct Case {
    const char* name;
    std::vector<db::MemberDayCost> rows;
    double want;
  };
  // The jump between two days counts too: member 1 goes from 10 to 50, which is 40, and 35.5 makes
  // 75.5. In the last case the result is 7 - 5 = 2, whatever the height of 100 in between.
  const Case cases[] = {
      {"none", {}, 0},
      {"two members rising", {day(1, 0, 10, 20), day(1, 3, 30, 50), day(2, 1, 0, 35.5)}, 75.5},
      {"one snapshot adds nothing", {day(1, 0, 80, 80)}, 0},
      {"a fall lowers nothing", {day(1, 0, 50, 40), day(2, 0, 1, 3)}, 2},
      {"first of the first day to last of the last", {day(1, 0, 5, 100), day(1, 1, 0, 7)}, 2},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(SpendOf(db::DayCosts::FromRows(c.rows)), c.want) << c.name;
}

db::MemberDayCost dayMax(int member, int d, double first, double last, double max) {
  auto r = day(member, d, first, last);
  r.Email = "m" + std::to_string(member);
  r.Max = max;
  return r;
}

TEST(Spend, CostSeriesAndPeriodTotal) {
  ScopedTZ tz("UTC0");
  const Instant d0 = Instant::FromCivil(2026, 5, 1, 0, 0, 0, 0, 0);
  // A start at 06:00 still makes 1 May day 0: four local days have five edges.
  const auto bounds = PeriodBounds(d0.Add(std::chrono::hours(6)), AddLocalDays(d0, 4));
  ASSERT_EQ(bounds.size(), 5u);
  struct Case {
    const char* name;
    std::vector<db::MemberDayCost> rows;
    std::vector<std::pair<std::string, double>> points;  // date, total
    double period;
  };
  // Series and total part ways in the second case: the series counts the rise from 8 to 9 on day
  // 2, while the total is the largest value less the first, 10 - 10 = 0. Days without a rise give
  // no point.
  const Case cases[] = {
      {"rises by day",
       {dayMax(1, 0, 10, 12, 12), dayMax(1, 1, 12, 12, 12), dayMax(1, 2, 15, 15, 15)},
       {{"2026-05-01", 2}, {"2026-05-03", 3}},
       5},
      {"a fall lowers the base",
       {dayMax(1, 0, 10, 10, 10), dayMax(1, 1, 8, 8, 8), dayMax(1, 2, 9, 9, 9)},
       {{"2026-05-03", 1}},
       0},
      {"largest minus first", {dayMax(1, 0, 5, 9, 9), dayMax(1, 1, 7, 7, 7)}, {{"2026-05-01", 4}}, 4},
      {"one snapshot", {dayMax(1, 3, 4, 4, 4)}, {}, 0},
      {"two members one day", {dayMax(1, 1, 1, 7, 7), dayMax(2, 1, 0, 2, 2)}, {{"2026-05-02", 8}}, 8},
  };
  for (const auto& c : cases) {
    const auto days = db::DayCosts::FromRows(c.rows);
    const auto got = CostSeries(days, bounds);
    ASSERT_EQ(got.size(), c.points.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].date, c.points[i].first) << c.name;
      EXPECT_DOUBLE_EQ(got[i].total, c.points[i].second) << c.name;
    }
    EXPECT_DOUBLE_EQ(PeriodTotal(db::DayCosts::FromRows(c.rows)), c.period) << c.name;
  }
}

TEST(Csv, FieldsAreQuotedAndFormulasDefused) {
  struct Case {
    CsvField field;
    std::string want;
  };
  // The apostrophe goes in before quoting is decided: +1 needs only the apostrophe, a comma only
  // the quotes, and the HYPERLINK formula both, with its inner quotes doubled. Passing false as
  // the second member leaves a leading minus alone.
  const Case cases[] = {
      {{"plain"}, "plain\n"},
      {{"a,b"}, "\"a,b\"\n"},
      {{"say \"x\""}, "\"say \"\"x\"\"\"\n"},
      {{"two\nlines"}, "\"two\nlines\"\n"},
      {{" lead"}, "\" lead\"\n"},
      {{"=HYPERLINK(\"x\")"}, "\"'=HYPERLINK(\"\"x\"\")\"\n"},
      {{"+1"}, "'+1\n"},
      {{"-2"}, "'-2\n"},
      {{"@SUM(A1)"}, "'@SUM(A1)\n"},
      {{"\tx"}, "'\tx\n"},
      {{"\rx"}, "\"'\rx\"\n"},
      {{"-3.50", false}, "-3.50\n"},  // our own figures stay
      {{""}, "\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCsvRecord(out, {c.field});
    EXPECT_EQ(out, c.want) << c.field.value;
  }
  std::string two;
  AppendCsvRecord(two, {{"a"}, {"b,c"}});
  EXPECT_EQ(two, "a,\"b,c\"\n");
}

TEST(Spend, DaysInLocalMonth) {
  ScopedTZ tz("UTC0");
  // 2000 is a leap year as a multiple of 400, 2100 is not, and December has to look past the
  // year's end.
  const struct {
    int year, month, want;
  } cases[] = {{2024, 2, 29}, {2025, 2, 28}, {2000, 2, 29}, {2100, 2, 28}, {2026, 4, 30}, {2026, 12, 31}};
  for (const auto& c : cases) {
    EXPECT_EQ(DaysInLocalMonth(Instant::FromCivil(c.year, c.month, 10, 0, 0, 0, 0, 0)), c.want)
        << c.year << "-" << c.month;
  }
}

TEST(Spend, LocalCalendarAcrossDaylightSaving) {
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  // 2026-03-08 is the spring change: that day has 23 hours.
  const Instant noon = Instant::FromCivil(2026, 3, 9, 12, 0, 0, 0, -4 * 3600);
  // The offset belongs to the day that is found, not to the one given: noon is at -04:00, its
  // month began at -05:00.
  EXPECT_EQ(FormatRFC3339(LocalMonthStart(noon)), "2026-03-01T00:00:00-05:00");
  const auto b = LocalDayBounds(Instant::FromCivil(2026, 3, 7, 18, 0, 0, 0, -5 * 3600), 3);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(FormatRFC3339(b[0]), "2026-03-07T00:00:00-05:00");
  EXPECT_EQ(FormatRFC3339(b[1]), "2026-03-08T00:00:00-05:00");
  EXPECT_EQ(FormatRFC3339(b[2]), "2026-03-09T00:00:00-04:00");
  // Adding a fixed 24 hours to the midnight of 8 March would give 01:00 on 9 March, so the edges
  // must come from the calendar.
  EXPECT_EQ(b[2].Sub(b[1]), Duration(std::chrono::hours(23)));
  EXPECT_EQ(FormatRFC3339(b[3]), "2026-03-10T00:00:00-04:00");
  // November's change: 25 hours.
  const auto fall = LocalDayBounds(Instant::FromCivil(2026, 11, 1, 3, 0, 0, 0, -5 * 3600), 1);
  EXPECT_EQ(fall[1].Sub(fall[0]), Duration(std::chrono::hours(25)));
  EXPECT_EQ(FormatRFC3339(LocalMonthStart(fall[1])), "2026-11-01T00:00:00-04:00");
}

}  // namespace
}  // namespace pellomar::api::cloud
