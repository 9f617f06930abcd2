/*
 * Turns errors and results into readable text for gtest failures, and implements the matcher that
 * checks an error's kind. The assertion macros use NotOkMessage, and the matcher's descriptions
 * use ErrorKindName.
 */
#include "common/testing/status.h"

namespace pellomar {

// gtest finds PrintTo by argument-dependent lookup, so these overloads stand outside the testing
// namespace.
void PrintTo(const Error& err, std::ostream* os) { *os << "error \"" << err.Message() << "\""; }

void PrintTo(const Status& st, std::ostream* os) {
  if (!st.has_value()) return PrintTo(st.error(), os);
  *os << "ok";
}

}  // namespace pellomar

namespace pellomar::testing {

std::string NotOkMessage(std::string_view expr, const Error& err) {
  std::string out = "Value of: ";
  // For the expression Load() and the message gone, the middle line reads: Actual: error "gone".
  out.append(expr).append("\n  Actual: error \"").append(err.Message()).append("\"\nExpected: a value");
  return out;
}

std::string_view ErrorKindName(ErrorKind kind) {
  // Without a default label, a compiler can warn when a new kind has no name here; a value outside
  // the list falls through to "unnamed".
  switch (kind) {
    case ErrorKind::kUnknown: return "unknown";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kNoRows: return "no rows";
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kDeadlineExceeded: return "deadline exceeded";
    case ErrorKind::kInvalidInput: return "invalid input";
    case ErrorKind::kUnauthenticated: return "unauthenticated";
    case ErrorKind::kForbidden: return "forbidden";
    case ErrorKind::kConflict: return "conflict";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kExhausted: return "exhausted";
  }
  return "unnamed";
}

// Writes no explanation, since the error's own text already appears through PrintTo.
bool ErrorKindMatcher::MatchAndExplain(const Error& err, std::ostream* /*os*/) const { return Is(err, kind_); }

void ErrorKindMatcher::DescribeTo(std::ostream* os) const { *os << "is an error of kind " << ErrorKindName(kind_); }

// A result that holds a value does not match either, so the negation names that case as well.
void ErrorKindMatcher::DescribeNegationTo(std::ostream* os) const {
  *os << "is a value or an error of another kind than " << ErrorKindName(kind_);
}

}  // namespace pellomar::testing
