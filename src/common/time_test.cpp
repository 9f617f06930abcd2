/*
 * Checks the instant, duration and clock code against tables of literal inputs and expected
 * results. Most tests walk a local array of cases, turn text into an Instant with MustParse, apply
 * one operation and compare the outcome as RFC 3339 text or as separate fields. Equality of
 * instants ignores the offset, so offsets are compared on their own or through the formatted text.
 * Tests that depend on a particular local zone run under a fixture that changes the process-wide
 * TZ variable and puts it back. The last tests cover the clocks, including one read and moved from
 * two threads, and the limits of 64-bit input.
 */
#include "common/time.h"
#include "common/testing/fake_clock.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace pellomar {
namespace {

// The ends of the int64 range are the expected results wherever a nanosecond or millisecond count
// would not fit and has to saturate.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Uses EXPECT rather than ASSERT because a fatal assertion can only return from a void function.
// Bad text therefore records a failure and yields the unset instant, and the calling test carries
// on with that value.
Instant MustParse(std::string_view s) {
  auto t = ParseRFC3339(s);
  EXPECT_TRUE(t.has_value()) << s;
  return t.value_or(Instant());
}

// Checks the parsed fields one by one, then formats the result and parses it again. The input and
// the formatted text are separate columns because several spellings share one output: ".120Z"
// prints as ".12Z", and "-00:00" and a lower-case "z" both print as "Z".
TEST(ParseRFC3339, ValidInputs) {
  struct Case {
    std::string_view in;
    // Whole seconds rounded towards the past, with nanos counted forward from there: half a second
    // before 1970 is unix -1 and nanos 500000000, not 0 and a negative fraction.
    std::int64_t unix;
    std::int32_t nanos;
    std::int32_t offset;
    std::string_view formatted;
  };
  // Several rows name the same second in different ways. 18:04:56 at +05:30 is 12:34:56 UTC, so
  // unix stays 1709296496 and only the offset, 5 * 3600 + 30 * 60 = 19800, differs.
  const Case cases[] = {
      {"2024-03-01T12:34:56Z", 1709296496, 0, 0, "2024-03-01T12:34:56Z"},
      {"2024-03-01T12:34:56.5Z", 1709296496, 500000000, 0, "2024-03-01T12:34:56.5Z"},
      {"2024-03-01T12:34:56.000Z", 1709296496, 0, 0, "2024-03-01T12:34:56Z"},
      {"2024-03-01T12:34:56.000000001Z", 1709296496, 1, 0, "2024-03-01T12:34:56.000000001Z"},
      {"2024-03-01T12:34:56.120Z", 1709296496, 120000000, 0, "2024-03-01T12:34:56.12Z"},
      // Digits past the ninth are dropped, not rounded.
      {"2024-03-01T12:34:56.1234567899Z", 1709296496, 123456789, 0, "2024-03-01T12:34:56.123456789Z"},
      {"2024-03-01T18:04:56.25+05:30", 1709296496, 250000000, 19800, "2024-03-01T18:04:56.25+05:30"},
      {"2024-03-01T04:34:56-08:00", 1709296496, 0, -28800, "2024-03-01T04:34:56-08:00"},
      {"2024-03-01T12:34:56-00:00", 1709296496, 0, 0, "2024-03-01T12:34:56Z"},
      {"2024-03-01t12:34:56z", 1709296496, 0, 0, "2024-03-01T12:34:56Z"},
      {"2024-02-29T00:00:00Z", 19782LL * 86400, 0, 0, "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0, "1969-12-31T23:59:59.5Z"},
      {"0001-01-01T00:00:00Z", Instant::kZeroUnix, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      {"2024-03-01T12:34:56+23:59", 1709296496 - 86340, 0, 86340, "2024-03-01T12:34:56+23:59"},
  };
  for (const Case& c : cases) {
    // Adds the input text to any failure message below, since the assertions themselves show only
    // the mismatched numbers.
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // Has to be fatal, because the next lines dereference the optional. A failure here ends the
    // whole test, so later rows are not tried.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->Nanos(), c.nanos);
    EXPECT_EQ(t->Offset(), c.offset);
    EXPECT_EQ(FormatRFC3339(*t), c.formatted);
    // What we print parses back to the same instant and offset.
    auto again = ParseRFC3339(FormatRFC3339(*t));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *t);
    // Needed besides the equality check above, which would still pass if the second parse returned
    // the same point in time under another offset.
    EXPECT_EQ(again->Offset(), t->Offset());
  }
}

// Refusal must show as an empty optional, never as a normalised date: 31 April is rejected here,
// although FromCivil would roll the same fields over to 1 May.
TEST(ParseRFC3339, InvalidInputs) {
  const std::string_view cases[] = {
      "",
      "2024-03-01",
      "2024-03-01T12:34:56",   // no zone
      "2024-03-01 12:34:56Z",  // space instead of T
      "2024-03-01T12:34Z",     // no seconds
      "2024-3-01T12:34:56Z",   // short month
      "24-03-01T12:34:56Z",    // short year
      "+2024-03-01T12:34:56Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century, not a leap year
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:60Z",  // leap seconds are refused
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+05:60",
      "2024-01-01T00:00:00+0530",
      "2024-01-01T00:00:00+05",
      "2024-01-01T00:00:00+05:3a",
      "2024-01-01T00:00:00 +05:30",
      "2024-01-01T00:00:00.Z",  // dot without digits
      "2024-01-01T00:00:00,5Z",
      "2024-01-01T00:00:00.5",  // fraction without zone
      "2024-01-01T00:00:00ZZ",
      "2024-01-01T00:00:00Z ",
      "2024-01-01T00:00:00+05:30x",
      "2024-01-01T00:00:00.12a4Z",
      "2024-01-01T00:00:00UTC",
      "2024-01-01T0a:00:00Z",
      "2024-01-01T00:00:-1Z",
      "2024/01/01T00:00:00Z",
  };
  for (std::string_view c : cases) {
    EXPECT_FALSE(ParseRFC3339(c).has_value()) << c;
  }
}

// The millisecond form with "Z" is read by a short path; the same text with
// three more fraction digits goes the general way, and both must agree on
// every input, well-formed or not.
std::string generalForm(std::string_view millis) {
  std::string s(millis);
  // In the 24-character form the dot is at index 19, the three digits at 20 to 22 and the final
  // letter at 23. Inserting there turns ".678Z" into ".678000Z", which has the same value but not
  // the same length. A string shorter than 23 characters would make insert throw.
  s.insert(23, "000");
  return s;
}

void expectSameAsGeneral(std::string_view in) {
  SCOPED_TRACE(std::string(in));
  // Guards the fixed index used by generalForm. A fatal failure leaves only this helper, so the
  // loop that called it goes on to its next input.
  ASSERT_EQ(in.size(), 24u);
  auto fast = ParseRFC3339(in);
  auto general = ParseRFC3339(generalForm(in));
  ASSERT_EQ(fast.has_value(), general.has_value());
  // Both parses have refused the text by now, which counts as agreement, and there is no value to
  // compare.
  if (!fast) return;
  EXPECT_EQ(*fast, *general);
  EXPECT_EQ(fast->Offset(), general->Offset());
}

// Pairs hand-picked good and bad texts with a generated sweep of dates. The bad ones include '/'
// and ':', the neighbours of the digits in ASCII, and a byte above 127, which is negative where
// char is signed.
TEST(ParseRFC3339, MillisecondFormAgreesWithGeneralPath) {
  const std::string_view cases[] = {
      "2025-01-02T03:04:05.678Z", "2024-02-29T23:59:59.999Z", "2000-02-29T12:00:00.000Z", "0000-01-01T00:00:00.000Z",
      "9999-12-31T23:59:59.999Z",
      "2025-01-02t03:04:05.678Z",  // lower-case separators go the general way
      "2025-01-02T03:04:05.678z",
      "2023-02-29T00:00:00.000Z",  // out-of-range fields
      "1900-02-29T12:00:00.000Z", "2025-04-31T00:00:00.000Z", "2025-13-01T00:00:00.000Z", "2025-00-01T00:00:00.000Z",
      "2025-01-00T00:00:00.000Z", "2025-12-31T24:00:00.000Z", "2025-12-31T23:60:00.000Z", "2025-12-31T23:59:60.000Z",
      "2O25-01-02T03:04:05.678Z",  // a letter, and the bytes just outside '0'..'9'
      "2025-01-02T03:04:0/.678Z", "2025-01-02T03:04:05.6:8Z", "2025-01-02T03:04:05.6?8Z", "2025-01-02T03:04:05.67\xB9Z",
      "2025-01-02T03:04:05,678Z",  // wrong separators
      "2025-01-02 03:04:05.678Z", "2025/01-02T03:04:05.678Z", "2025-01-02T03-04:05.678Z", "2025-01-02T03:04:05.678+",
  };
  for (std::string_view c : cases) expectSameAsGeneral(c);

  // Every day of a leap year, a century that is not one and one that is.
  for (int year : {1900, 1999, 2000, 2024}) {
    // The count suits a leap year. In a common year the last step asks for 1 January plus 365
    // days, which FromCivil rolls over to 1 January of the next year.
    for (int day = 0; day < 366; ++day) {
      // The other fields are derived from the day so that they vary too. Day 59 of 2024 is January
      // 60, or 29 February, at 11:59:53 with 59 ms, giving "2024-02-29T11:59:53.059Z".
      const Instant t =
          Instant::FromCivil(year, 1, 1 + day, day % 24, day % 60, (day * 7) % 60, (day % 1000) * 1000000, 0);
      std::string text = FormatRFC3339(t);
      // The formatter drops trailing zeros, so the millisecond form has to be rebuilt. Day 0 has
      // no fraction and gets ".000" before the "Z"; day 120 prints ".12Z" and the loop below pads
      // it to ".120Z".
      if (t.Nanos() == 0) text.insert(19, ".000");
      while (text.size() < 24) text.insert(text.size() - 1, "0");
      expectSameAsGeneral(text);
      // Comparing with the instant the text was made from catches a mistake that both parsing
      // paths share, which their agreement alone would not show.
      EXPECT_EQ(ParseRFC3339(text), t) << text;
    }
  }
}

// Builds instants directly, so it can cover values such as an offset of 3645 seconds. There the
// wall clock shows 01:00:45 but the suffix only "+01:00", so that text would parse to second 45
// and not to second 0.
TEST(FormatRFC3339, Instants) {
  struct Case {
    Instant t;
    std::string_view want;
  };
  const Case cases[] = {
      {Instant(), "0001-01-01T00:00:00Z"},
      {Instant::FromUnix(0, 0, 0), "1970-01-01T00:00:00Z"},
      {Instant::FromUnix(0, 1, 0), "1970-01-01T00:00:00.000000001Z"},
      {Instant::FromUnix(0, 100000000, 0), "1970-01-01T00:00:00.1Z"},
      {Instant::FromUnix(0, 0, -(3 * 3600 + 1800)), "1969-12-31T20:30:00-03:30"},
      {Instant::FromUnix(0, 0, 14 * 3600), "1970-01-01T14:00:00+14:00"},
      // Seconds of an offset have no place in the text.
      {Instant::FromUnix(0, 0, 3600 + 45), "1970-01-01T01:00:45+01:00"},
      {Instant::FromCivil(-1, 1, 1, 0, 0, 0, 0, 0), "-0001-01-01T00:00:00Z"},
      {Instant::FromCivil(12345, 6, 7, 0, 0, 0, 0, 0), "12345-06-07T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.want);
    // Starting with a non-empty string shows that the append keeps what is already there.
    std::string out = "x";
    AppendRFC3339(out, c.t);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

TEST(Instant, ZeroAndEquality) {
  EXPECT_TRUE(Instant().IsZero());
  EXPECT_EQ(Instant().Unix(), Instant::kZeroUnix);
  EXPECT_FALSE(Instant::FromUnix(0, 0, 0).IsZero());
  // One nanosecond past the unset second is a real time, so IsZero must look at both fields.
  EXPECT_FALSE(Instant::FromUnix(Instant::kZeroUnix, 1, 0).IsZero());
  // The same point under two offsets is one instant.
  Instant a = MustParse("2024-03-01T12:00:00Z");
  Instant b = MustParse("2024-03-01T14:00:00+02:00");
  EXPECT_EQ(a, b);
  EXPECT_NE(a.Offset(), b.Offset());
  EXPECT_LT(a, MustParse("2024-03-01T12:00:00.000000001Z"));
  EXPECT_EQ(a.In(3600).Offset(), 3600);
  EXPECT_EQ(a.In(3600), a);
  EXPECT_EQ(b.UTC().Offset(), 0);
  // Nanoseconds outside 0..999999999 are carried into the seconds.
  Instant c = Instant::FromUnix(10, -1, 0);
  // The fraction is kept non-negative by borrowing a second: 10 s less 1 ns is 9 s plus 999999999
  // ns. Comparing seconds first and nanoseconds second gives time order only while this holds.
  EXPECT_EQ(c.Unix(), 9);
  EXPECT_EQ(c.Nanos(), 999999999);
  Instant d = Instant::FromUnix(10, 1500000000, 0);
  EXPECT_EQ(d.Unix(), 11);
  EXPECT_EQ(d.Nanos(), 500000000);
}

TEST(Instant, CivilFields) {
  struct Case {
    std::string_view in;
    // Filled by position, so the last two numbers in a row are the weekday, with Sunday as 0, and
    // the day of the year. 1 March is day 60 in 1900 and day 61 in 2000, since only 2000 has a 29
    // February.
    CivilTime want;
    std::string_view date;
  };
  const Case cases[] = {
      {"2024-02-29T13:14:15.5Z", {2024, 2, 29, 13, 14, 15, 500000000, 4, 60}, "2024-02-29"},
      {"2023-12-31T23:59:59Z", {2023, 12, 31, 23, 59, 59, 0, 0, 365}, "2023-12-31"},
      {"2024-12-31T00:00:00Z", {2024, 12, 31, 0, 0, 0, 0, 2, 366}, "2024-12-31"},
      {"1969-12-31T23:59:59Z", {1969, 12, 31, 23, 59, 59, 0, 3, 365}, "1969-12-31"},
      {"0001-01-01T00:00:00Z", {1, 1, 1, 0, 0, 0, 0, 1, 1}, "0001-01-01"},
      {"1900-03-01T00:00:00Z", {1900, 3, 1, 0, 0, 0, 0, 4, 60}, "1900-03-01"},
      {"2000-03-01T00:00:00Z", {2000, 3, 1, 0, 0, 0, 0, 3, 61}, "2000-03-01"},
      {"9999-12-31T23:59:59Z", {9999, 12, 31, 23, 59, 59, 0, 5, 365}, "9999-12-31"},
      // Fields are read in the instant's own offset.
      {"2024-03-01T00:30:00+02:00", {2024, 3, 1, 0, 30, 0, 0, 5, 61}, "2024-03-01"},
      {"2024-02-29T23:30:00-05:00", {2024, 2, 29, 23, 30, 0, 0, 4, 60}, "2024-02-29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Instant t = MustParse(c.in);
    CivilTime got = t.Civil();
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
    EXPECT_EQ(got.nanosecond, c.want.nanosecond);
    EXPECT_EQ(got.weekday, c.want.weekday);
    EXPECT_EQ(got.yearday, c.want.yearday);
    EXPECT_EQ(t.DateString(), c.date);
  }
  // The same instant is 22:30 on the previous day in UTC, so the date follows the offset and not
  // only the point in time.
  EXPECT_EQ(MustParse("2024-03-01T00:30:00+02:00").UTC().DateString(), "2024-02-29");
}

TEST(Instant, CivilRoundTripOverCenturies) {
  // Every 97th day from year 1 to 9999 and a span of negative years.
  for (std::int64_t s = -100000LL * 86400 * 10; s < 253402300799; s += 97 * 86400 + 3671) {
    // The start lies a million days before 1970, in the eighth century before year 0. The extra
    // 3671 seconds in the step move the time of day by 1:01:11 each round, so hours, minutes and
    // seconds are exercised as well as dates.
    Instant t = Instant::FromUnix(s, 0, 0);
    CivilTime c = t.Civil();
    Instant back = Instant::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, 0, 0);
    ASSERT_EQ(back.Unix(), s) << FormatRFC3339(t);
  }
  // If the year were taken as a common one, 29 February would normalise to 1 March and the two
  // checks below would see month 3 and day 1.
  Instant neg = Instant::FromCivil(-400, 2, 29, 0, 0, 0, 0, 0);  // -400 is a leap year
  EXPECT_EQ(neg.Civil().month, 2);
  EXPECT_EQ(neg.Civil().day, 29);
}

// An ISO week belongs to the year that holds its Thursday, so the year can differ from the
// calendar year in both directions. Monday 2024-12-30 has its Thursday on 2025-01-02 and is week 1
// of 2025; Sunday 2021-01-03 still belongs to week 53 of 2020.
TEST(Instant, ISOWeek) {
  struct Case {
    std::string_view in;
    int year, week;
  };
  const Case cases[] = {
      {"2021-01-03T12:00:00Z", 2020, 53},
      {"2021-01-04T00:00:00Z", 2021, 1},
      {"2024-12-29T00:00:00Z", 2024, 52},
      {"2024-12-30T00:00:00Z", 2025, 1},
      {"2024-12-31T23:59:59Z", 2025, 1},
      {"2020-12-31T00:00:00Z", 2020, 53},
      {"2008-12-29T00:00:00Z", 2009, 1},
      {"2010-01-03T00:00:00Z", 2009, 53},
      {"2024-02-29T00:00:00Z", 2024, 9},
      {"1969-12-31T00:00:00Z", 1970, 1},
      {"0001-01-01T00:00:00Z", 1, 1},
      // Monday 00:30 in +02:00 is still Sunday in UTC.
      {"2021-01-04T00:30:00+02:00", 2021, 1},
  };
  for (const Case& c : cases) {
    auto [y, w] = MustParse(c.in).ISOWeek();
    EXPECT_EQ(y, c.year) << c.in;
    EXPECT_EQ(w, c.week) << c.in;
  }
  auto [y, w] = MustParse("2021-01-04T00:30:00+02:00").UTC().ISOWeek();
  EXPECT_EQ(y, 2020);
  EXPECT_EQ(w, 53);
}

// Years and months move first, and a day the target month lacks then spills into the next: 31
// January 2023 plus a month is 31 February, or 3 March. Month steps are therefore not reversible,
// as going back a month from there gives 3 February.
TEST(Instant, AddDateNormalises) {
  struct Case {
    std::string_view from;
    int years, months, days;
    std::string_view want;
  };
  const Case cases[] = {
      {"2023-01-31T10:00:00Z", 0, 1, 0, "2023-03-03T10:00:00Z"},
      {"2024-01-31T10:00:00Z", 0, 1, 0, "2024-03-02T10:00:00Z"},
      {"2024-02-29T10:00:00Z", 1, 0, 0, "2025-03-01T10:00:00Z"},
      {"2023-03-31T10:00:00Z", 0, -1, 0, "2023-03-03T10:00:00Z"},
      {"2023-12-31T23:00:00Z", 0, 0, 1, "2024-01-01T23:00:00Z"},
      {"2024-01-01T00:00:00Z", 0, 0, -1, "2023-12-31T00:00:00Z"},
      {"2024-05-15T00:00:00Z", 0, -13, 0, "2023-04-15T00:00:00Z"},
      {"2024-05-15T00:00:00Z", 0, 0, -365, "2023-05-16T00:00:00Z"},
      {"2024-05-15T00:00:00Z", -1, 12, 0, "2024-05-15T00:00:00Z"},
      // The wall clock and offset stay; only the calendar moves.
      {"2024-03-01T23:30:00.25+05:30", 0, 0, 1, "2024-03-02T23:30:00.25+05:30"},
  };
  for (const Case& c : cases) {
    Instant got = MustParse(c.from).AddDate(c.years, c.months, c.days);
    EXPECT_EQ(FormatRFC3339(got), c.want) << c.from;
  }
}

// Month 0 is December of the year before, and -11 is January of that year. Overflow carries
// upwards through the fields: 25 hours and 61 minutes make 26:01, which is 02:01 on the next day.
TEST(Instant, FromCivilNormalises) {
  struct Case {
    int y, mo, d, h, mi, s, ns;
    std::int32_t off;
    std::string_view want;
  };
  const Case cases[] = {
      {2024, 1, 1, 0, 0, 0, 0, 0, "2024-01-01T00:00:00Z"},
      {2024, 13, 1, 0, 0, 0, 0, 0, "2025-01-01T00:00:00Z"},
      {2024, 0, 1, 0, 0, 0, 0, 0, "2023-12-01T00:00:00Z"},
      {2024, -11, 1, 0, 0, 0, 0, 0, "2023-01-01T00:00:00Z"},
      {2024, 1, 0, 0, 0, 0, 0, 0, "2023-12-31T00:00:00Z"},
      {2023, 2, 29, 0, 0, 0, 0, 0, "2023-03-01T00:00:00Z"},
      {2024, 1, 32, 0, 0, 0, 0, 0, "2024-02-01T00:00:00Z"},
      {2024, 3, 1, -1, 0, 0, 0, 0, "2024-02-29T23:00:00Z"},
      {2024, 3, 1, 0, 0, 3600, 0, 0, "2024-03-01T01:00:00Z"},
      {2024, 3, 1, 0, 0, 0, 1500000000, 0, "2024-03-01T00:00:01.5Z"},
      {2024, 3, 1, 0, 0, 0, -1, 0, "2024-02-29T23:59:59.999999999Z"},
      {2024, 3, 1, 25, 61, 0, 0, 3600, "2024-03-02T02:01:00+01:00"},
  };
  for (const Case& c : cases) {
    Instant t = Instant::FromCivil(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns, c.off);
    EXPECT_EQ(FormatRFC3339(t), c.want);
    EXPECT_EQ(t.Offset(), c.off);
  }
  EXPECT_EQ(Instant::FromCivil(1970, 1, 1, 1, 0, 0, 0, 3600).Unix(), 0);
}

TEST(Instant, UnixMilliAndNanoSaturate) {
  Instant t = Instant::FromUnix(1, 500000000, 0);
  EXPECT_EQ(t.UnixMilli(), 1500);
  EXPECT_EQ(t.UnixNano(), 1500000000);
  Instant before = Instant::FromUnix(-1, 500000000, 0);
  // Second -1 plus half a second is -1000 + 500 = -500 ms, so the forward-counting fraction has to
  // be added even when the seconds are negative.
  EXPECT_EQ(before.UnixMilli(), -500);
  EXPECT_EQ(before.UnixNano(), -500000000);
  EXPECT_EQ(Instant().UnixNano(), kMin);
  EXPECT_EQ(Instant().UnixMilli(), Instant::kZeroUnix * 1000);
  // 400 years of 365 days are 12614400000 seconds, about 1.26e19 ns, which is above the int64
  // limit of about 9.22e18.
  EXPECT_EQ(Instant::FromUnix(400LL * 365 * 86400, 0, 0).UnixNano(), kMax);
  EXPECT_EQ(Instant::FromUnix(kMax, 0, 0).UnixMilli(), kMax);
  EXPECT_EQ(Instant::FromUnix(kMin, 0, 0).UnixMilli(), kMin);
}

TEST(Instant, AddAndSub) {
  Instant t = Instant::FromUnix(10, 100, 3600);
  Instant earlier = t.Add(Duration(-200));
  EXPECT_EQ(earlier.Unix(), 9);
  EXPECT_EQ(earlier.Nanos(), 999999900);
  EXPECT_EQ(earlier.Offset(), 3600);
  // The fractions sum to 100 + 999999950 = 1000000050 ns, so one second is carried on top of the
  // one added: 10 + 1 + 1 = 12, with 50 ns left.
  Instant later = t.Add(kSecond + Duration(999999950));
  EXPECT_EQ(later.Unix(), 12);
  EXPECT_EQ(later.Nanos(), 50);
  EXPECT_EQ(later.Sub(t), Duration(1999999950));
  EXPECT_EQ(t.Sub(later), Duration(-1999999950));
  EXPECT_EQ(t.Add(std::chrono::hours(-48)).Sub(t), Duration(-48 * kHour.Nanoseconds()));
  // Beyond ±292 years the difference saturates rather than wrapping.
  Instant far = Instant::FromUnix(100000000000LL, 0, 0);
  EXPECT_EQ(far.Sub(Instant()), Duration(kMax));
  EXPECT_EQ(Instant().Sub(far), Duration(kMin));
}

// Below one second the text uses a single unit with a fraction. From one second on it uses hours,
// minutes and seconds, and once a larger unit appears the smaller ones stay even when zero, as in
// "1h0m0s". The minimum is a case of its own, because its magnitude does not fit in an int64 when
// negated.
TEST(Duration, String) {
  struct Case {
    std::int64_t ns;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1100, "1.1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {2200000, "2.2ms"},
      {250000000, "250ms"},
      {999999999, "999.999999ms"},
      {3300000000, "3.3s"},
      {5000000000, "5s"},
      {-5000000000, "-5s"},
      {-1, "-1ns"},
      {90 * 1000000000LL, "1m30s"},
      {4LL * 60 * 1000000000LL + 5001000000LL, "4m5.001s"},
      {3723500000000, "1h2m3.5s"},
      {3600 * 1000000000LL, "1h0m0s"},
      {8LL * 60 * 1000000000LL + 1, "8m0.000000001s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Duration(c.ns).String(), c.want) << c.ns;
  }
}

// Sets TZ for one test and restores the previous zone afterwards.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because a later setenv may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // Runs after a failed or skipped test body too, so a changed zone does not leak into the tests
  // that follow.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Changing the variable is not enough: localtime_r is not required to read TZ again, so the C
    // library has to be told to reload it.
    tzset();
  }
  // Changes state shared by the whole process, so it must not run while another thread reads the
  // environment or converts local times. It can be called repeatedly within one test, and TearDown
  // undoes the last setting.
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Empty when TZ was not set before the test, in which case TearDown removes the variable again.
  std::optional<std::string> saved_;
};

// US Eastern rules as a POSIX string, so no zoneinfo files are needed.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

TEST_F(LocalTimeTest, OffsetsFollowTheZone) {
  // In a POSIX zone string the number counts hours west of UTC, the reverse of the sign used by
  // Offset(), so "EST5" is an offset of -18000 seconds. The two rules switch on the second Sunday
  // of March and the first Sunday of November.
  Zone(kEastern);
  EXPECT_EQ(LocalOffsetAt(MustParse("2024-01-15T12:00:00Z").Unix()), -5 * 3600);
  EXPECT_EQ(LocalOffsetAt(MustParse("2024-07-15T12:00:00Z").Unix()), -4 * 3600);

  Instant winter = MustParse("2024-01-15T12:00:00Z").Local();
  EXPECT_EQ(FormatRFC3339(winter), "2024-01-15T07:00:00-05:00");
  Instant summer = Instant::FromUnixLocal(MustParse("2024-07-15T12:00:00Z").Unix(), 5);
  EXPECT_EQ(FormatRFC3339(summer), "2024-07-15T08:00:00.000000005-04:00");
  Instant ms = Instant::FromUnixMilliLocal(MustParse("2024-07-15T12:00:00.123Z").UnixMilli());
  EXPECT_EQ(FormatRFC3339(ms), "2024-07-15T08:00:00.123-04:00");
  // One millisecond before 1970 falls in second -1 with a fraction of 999 ms, which is
  // 18:59:59.999 at five hours west.
  Instant neg_ms = Instant::FromUnixMilliLocal(-1);
  EXPECT_EQ(FormatRFC3339(neg_ms), "1969-12-31T18:59:59.999-05:00");

  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1721044800));
  EXPECT_EQ(FormatRFC3339(Instant::FromSystemLocal(tp)), "2024-07-15T08:00:00-04:00");

  Zone("UTC0");
  // The offset carried by winter is replaced, not added to, and the new zone takes effect in the
  // middle of the test.
  EXPECT_EQ(FormatRFC3339(winter.Local()), "2024-01-15T12:00:00Z");
}

// The offset at midnight can differ from the one at the given time, so it has to be looked up for
// midnight itself. On 10 March 15:00 is at -04:00, but the day began at -05:00, an hour earlier
// than the later offset would suggest.
TEST_F(LocalTimeTest, StartOfLocalDay) {
  struct Case {
    const char* zone;
    std::string_view at;
    std::string_view want;
  };
  const Case cases[] = {
      {kEastern, "2024-01-15T20:00:00Z", "2024-01-15T00:00:00-05:00"},
      // Late in the evening local time, already the next day in UTC.
      {kEastern, "2024-01-16T03:00:00Z", "2024-01-15T00:00:00-05:00"},
      // Spring forward at 02:00: midnight was still standard time.
      {kEastern, "2024-03-10T15:00:00-04:00", "2024-03-10T00:00:00-05:00"},
      // Fall back at 02:00: midnight was still daylight time.
      {kEastern, "2024-11-03T20:00:00-05:00", "2024-11-03T00:00:00-04:00"},
      {"UTC0", "2024-03-10T15:00:00-04:00", "2024-03-10T00:00:00Z"},
      {"IST-5:30", "2024-03-10T20:00:00Z", "2024-03-11T00:00:00+05:30"},
      // Clocks jump from 00:00 to 01:00: the day starts at 01:00.
      {"AAA5BBB,M3.2.0/0,M11.1.0/1", "2024-03-10T12:00:00-04:00", "2024-03-10T01:00:00-04:00"},
      // Clocks go back from 01:00 to 00:00: the first midnight counts.
      {"AAA5BBB,M3.2.0/0,M11.1.0/1", "2024-11-03T12:00:00-05:00", "2024-11-03T00:00:00-04:00"},
  };
  for (const Case& c : cases) {
    // Must come before the call under test, which reads the local zone while it runs.
    Zone(c.zone);
    Instant got = StartOfLocalDay(MustParse(c.at));
    EXPECT_EQ(FormatRFC3339(got), c.want) << c.zone << " " << c.at;
  }
}

// A fixed 24 hours would miss the wall time. 09:30 at -05:00 on 9 March is 14:30 UTC, while 09:30
// at -04:00 the next day is 13:30 UTC, only 23 hours later.
TEST_F(LocalTimeTest, AddLocalDaysKeepsTheWallTime) {
  struct Case {
    const char* zone;
    std::string_view at;
    int days;
    std::string_view want;
  };
  const Case cases[] = {
      {kEastern, "2024-03-09T09:30:00-05:00", 1, "2024-03-10T09:30:00-04:00"},   // a 23-hour day
      {kEastern, "2024-11-02T09:30:00-04:00", 1, "2024-11-03T09:30:00-05:00"},   // a 25-hour day
      {kEastern, "2024-03-11T00:00:00-04:00", -1, "2024-03-10T00:00:00-05:00"},  // back over the change
      {kEastern, "2024-03-09T02:30:00-05:00", 1, "2024-03-10T03:30:00-04:00"},   // 02:30 is skipped
      {kEastern, "2024-11-02T01:30:00-04:00", 1, "2024-11-03T01:30:00-04:00"},   // 01:30 twice: the first
      {kEastern, "2024-01-31T12:00:00.25-05:00", 30, "2024-03-01T12:00:00.25-05:00"},
      {kEastern, "2024-03-01T12:00:00Z", -7, "2024-02-23T07:00:00-05:00"},  // read in local time
      {"UTC0", "2024-12-31T23:00:00Z", 1, "2025-01-01T23:00:00Z"},
  };
  for (const Case& c : cases) {
    Zone(c.zone);
    EXPECT_EQ(FormatRFC3339(AddLocalDays(MustParse(c.at), c.days)), c.want) << c.zone << " " << c.at;
  }
  // Thirty midnights from the day before a change: each once, weekdays in turn.
  Zone(kEastern);
  Instant day = StartOfLocalDay(MustParse("2024-03-09T12:00:00-05:00"));
  for (int i = 0; i < 30; ++i) {
    Instant next = AddLocalDays(day, 1);
    // The result must already be the start of its own day. Adding 24 hours to midnight on 10 March
    // would land at 01:00 on the 11th and fail here and in the hour check; the weekday check
    // catches a day skipped or repeated.
    EXPECT_EQ(StartOfLocalDay(next), next) << FormatRFC3339(next);
    EXPECT_EQ(next.Civil().weekday, (day.Civil().weekday + 1) % 7) << FormatRFC3339(next);
    EXPECT_EQ(next.Civil().hour, 0) << FormatRFC3339(next);
    day = next;
  }
  EXPECT_EQ(FormatRFC3339(day), "2024-04-08T00:00:00-04:00");
}

TEST_F(LocalTimeTest, NamedZoneWhenInstalled) {
  // A zone name the C library cannot find is commonly treated as UTC, so without this check a
  // machine lacking the zone files would report a failure instead of a skip.
  if (!std::filesystem::exists("/usr/share/zoneinfo/America/New_York")) {
    GTEST_SKIP() << "no zoneinfo for America/New_York";
  }
  Zone("America/New_York");
  EXPECT_EQ(FormatRFC3339(StartOfLocalDay(MustParse("2024-03-10T15:00:00-04:00"))), "2024-03-10T00:00:00-05:00");
  EXPECT_EQ(FormatRFC3339(MustParse("1960-07-01T12:00:00Z").Local()), "1960-07-01T08:00:00-04:00");
}

TEST(Clock, SystemAndFake) {
  // The readings before and after bracket the call, so the real clock can be checked without a
  // fixed expected time.
  const std::int64_t before = std::time(nullptr);
  Instant now = SystemClock().Now();
  const std::int64_t after = std::time(nullptr);
  EXPECT_GE(now.Unix(), before);
  EXPECT_LE(now.Unix(), after);
  // Uses whatever zone the machine has; the offset only has to match the one for that very
  // instant.
  EXPECT_EQ(now.Offset(), LocalOffsetAt(now.Unix()));

  FakeClock fake(MustParse("2024-03-01T00:00:00Z"));
  fake.Advance(std::chrono::minutes(90));
  EXPECT_EQ(FormatRFC3339(fake.Now()), "2024-03-01T01:30:00Z");
}

// Pools and schedulers read the fake clock on their own threads while the
// test moves it: every reading must be one the writer set, never half of one.
TEST(Clock, FakeIsReadAndAdvancedFromTwoThreads) {
  const Instant start = MustParse("2024-03-01T00:00:00Z");
  // Valid readings lie a whole number of 1.5 s steps from the start. Going from 1.5 s to 3 s, new
  // seconds with the old fraction would read 3.5 s, and old seconds with the new fraction 1 s;
  // neither is a multiple, so a mixed reading is detected.
  constexpr Duration kStep = std::chrono::milliseconds(1500);  // moves seconds and nanoseconds
  constexpr int kSteps = 20000;
  FakeClock fake(start);
  // Atomic because both threads use it; with a plain bool this would be a data race and the
  // reading loop might never end.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kSteps; ++i) {
      if (i % 2 == 0) {
        fake.Advance(kStep);
      } else {
        // Sets the same time an Advance would have reached: with i = 1 it is two steps, or 3 s,
        // from the start. Time therefore keeps rising while the two ways of writing alternate.
        fake.Set(start.Add(Duration(kStep.Nanoseconds() * (i + 1))));
      }
    }
    done = true;
  });
  Instant last = start;
  int torn = 0, backwards = 0;
  while (!done) {
    // Both checks below use this one reading, since a second call could return a later time.
    const Instant now = fake.Now();
    if (now.Sub(start).Nanoseconds() % kStep.Nanoseconds() != 0) ++torn;
    if (now < last) ++backwards;
    last = now;
  }
  // Comes before the final checks so that the last write is in place. A thread still joinable when
  // destroyed ends the program, so nothing between its start and this line may return early.
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(backwards, 0);
  // 20000 steps of 1.5 s put the clock 30000 s after the start.
  EXPECT_EQ(fake.Now(), start.Add(Duration(kStep.Nanoseconds() * kSteps)));
}

// Times from other programs' files can be anything: the extremes must not
// overflow (a crash under the sanitizers) and must still format.
TEST(TimeExtremesTest, Int64LimitsDoNotOverflow) {
  for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                         std::numeric_limits<std::int64_t>::min() + 1, std::int64_t{-1}}) {
    Instant m = Instant::FromUnixMilliLocal(v);
    Instant s = Instant::FromUnixLocal(v, 999999999);
    // The last two values push past the limits from inside: a nanosecond of -1 borrows from the
    // smallest second, and an offset of 50400, or 14 hours, is added to the largest when local
    // fields are worked out.
    for (const Instant& t : {m, s, Instant::FromUnix(v, -1, 0), Instant::FromUnix(v, 0, 50400)}) {
      // Only non-empty text is required, so the test does not fix what such distant times look
      // like. The calls below discard their results because returning without overflow is what is
      // being checked.
      EXPECT_FALSE(FormatRFC3339(t).empty());
      EXPECT_FALSE(t.DateString().empty());
      (void)t.Civil();
      (void)t.ISOWeek();
      (void)StartOfLocalDay(t);
      (void)t.Sub(Instant{});
      (void)t.UnixMilli();
      (void)t.UnixNano();
    }
  }
  // Converted to UTC because this test sets no zone, and the local text would depend on the
  // machine.
  EXPECT_EQ(FormatRFC3339(Instant::FromUnixMilliLocal(-1).UTC()), "1969-12-31T23:59:59.999Z");
}

}  // namespace

}  // namespace pellomar
