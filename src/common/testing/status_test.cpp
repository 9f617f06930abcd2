/*
 * Checks the status assertions and the error-kind matcher both ways: they pass on good input and
 * fail with the right text on bad. Expected failures run inside gtest-spi's macros, which catch
 * the failure and search its message for a substring, so they do not fail the run. Small functions
 * supply the values, successes and errors.
 */
#include "common/testing/status.h"

#include <gtest/gtest-spi.h>

#include <string>

namespace pellomar::testing {
namespace {

Result<int> value() { return 7; }
Result<int> notFound() { return Fail(NotFoundError("no such row")); }
Status done() { return {}; }
Status failed() { return Fail("disk full"); }

TEST(OkAssertions, PassOnAValue) {
  ASSERT_OK(value());
  EXPECT_OK(done());
  const Result<int> r = value();
  ASSERT_OK(r) << "never shown";
  EXPECT_EQ(*r, 7);
}

TEST(OkAssertions, FailWithTheErrorsTextAndTheCallersContext) {
  // The match is exact within the substring, line breaks included, and shows that streamed context
  // comes last.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(failed()) << "saving row 3",
                          "Value of: failed()\n  Actual: error \"disk full\"\nExpected: a value\nsaving row 3");
  EXPECT_FATAL_FAILURE(ASSERT_OK(notFound()), "error \"no such row\"");
}

// The failure check runs its statement where no local is in reach.
bool went_on = false;
void assertThenGoOn() {
  // A failed assertion returns from this function only, so the next line must not run.
  ASSERT_OK(failed());
  went_on = true;
}

TEST(OkAssertions, AssertStopsTheTest) {
  EXPECT_FATAL_FAILURE(assertThenGoOn(), "disk full");
  EXPECT_FALSE(went_on);
}

TEST(IsErrorKind, MatchesAlongTheChainOfErrorsResultsAndStatuses) {
  // The kind sits two wraps deep, so a matcher that looked at the outermost error alone would miss
  // it.
  const Error wrapped = Wrap("loading team", Wrap("reading row", NotFoundError("gone")));
  EXPECT_THAT(wrapped, IsErrorKind(ErrorKind::kNotFound));
  EXPECT_THAT(notFound(), IsErrorKind(ErrorKind::kNotFound));
  EXPECT_THAT(notFound(), ::testing::Not(IsErrorKind(ErrorKind::kConflict)));
  EXPECT_THAT(Status(Fail(wrapped)), IsErrorKind(ErrorKind::kNotFound));
  // An error made from bare text has the kind kUnknown.
  EXPECT_THAT(failed(), IsErrorKind(ErrorKind::kUnknown));
  // A value is no error of any kind.
  EXPECT_THAT(value(), ::testing::Not(IsErrorKind(ErrorKind::kUnknown)));
  EXPECT_THAT(done(), ::testing::Not(IsErrorKind(ErrorKind::kNotFound)));
}

TEST(IsErrorKind, SaysWhatItWantedAndWhatItGot) {
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(failed(), IsErrorKind(ErrorKind::kDeadlineExceeded)),
                          "Expected: is an error of kind deadline exceeded\n  Actual: error \"disk full\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(value(), IsErrorKind(ErrorKind::kNotFound)),
                          "Actual: value 7, which holds a value");
}

}  // namespace
}  // namespace pellomar::testing
