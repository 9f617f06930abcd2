// Assertions on results: ASSERT_OK and EXPECT_OK print the error that a
// plain ASSERT_TRUE would hide, and IsErrorKind checks the kind a caller
// branches on, anywhere along the error's chain.
//   ASSERT_OK(store.Save(ctx, row)) << "for " << row.id;
//   EXPECT_THAT(got, testing::IsErrorKind(ErrorKind::kNotFound));
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"

namespace pellomar {

// How gtest shows an error and a result in a failure: their text, not their
// bytes.
void PrintTo(const Error& err, std::ostream* os);
void PrintTo(const Status& st, std::ostream* os);
template <typename T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.has_value()) return PrintTo(r.error(), os);
  *os << "value " << ::testing::PrintToString(*r);
}

}  // namespace pellomar

namespace pellomar::testing {

// "Value of: <expr>\n  Actual: error "<message>"\nExpected: a value".
std::string NotOkMessage(std::string_view expr, const Error& err);
std::string_view ErrorKindName(ErrorKind kind);

// Matches an Error, or a Result or Status that holds one, whose chain has
// the kind (as Is() decides).
class ErrorKindMatcher {
 public:
  using is_gtest_matcher = void;
  explicit ErrorKindMatcher(ErrorKind kind) : kind_(kind) {}

  bool MatchAndExplain(const Error& err, std::ostream* os) const;
  template <typename T>
  bool MatchAndExplain(const std::expected<T, Error>& r, std::ostream* os) const {
    if (r.has_value()) {
      if (os != nullptr) *os << "which holds a value";
      return false;
    }
    return MatchAndExplain(r.error(), os);
  }
  void DescribeTo(std::ostream* os) const;
  void DescribeNegationTo(std::ostream* os) const;

 private:
  ErrorKind kind_;
};

inline ErrorKindMatcher IsErrorKind(ErrorKind kind) { return ErrorKindMatcher(kind); }

}  // namespace pellomar::testing

// The result is evaluated once; what is streamed after the macro follows the
// error on a line of its own, as with every gtest assertion.
#define PELLOMAR_OK_(fail, ...)                                             \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                             \
  if (const auto& pellomar_ok_ = (__VA_ARGS__); pellomar_ok_.has_value()) { \
  } else                                                                    \
    fail(::pellomar::testing::NotOkMessage(#__VA_ARGS__, pellomar_ok_.error()).c_str())

#define ASSERT_OK(...) PELLOMAR_OK_(GTEST_FATAL_FAILURE_, __VA_ARGS__)
#define EXPECT_OK(...) PELLOMAR_OK_(GTEST_NONFATAL_FAILURE_, __VA_ARGS__)
