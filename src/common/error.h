// Errors as values. An Error is a message plus an optional cause; wrapping
// keeps the cause reachable so that callers can branch on a few named kinds.
// No exception crosses a module boundary: library throws are caught at the
// edge and turned into an Error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pellomar {

// The kinds callers branch on. Everything else is kUnknown.
enum class ErrorKind {
  kUnknown,
  kNotFound,
  kNoRows,
  kCancelled,
  kDeadlineExceeded,
  kInvalidInput,
  kUnauthenticated,
  kForbidden,
  kConflict,
  kUnavailable,
  // The process or the system ran out of something (descriptors, memory):
  // the operation may succeed later, so its target is not at fault.
  kExhausted,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnknown);

  // The whole text: "context: cause: cause's cause ...".
  std::string Message() const;
  // This layer's own kind (not the cause's).
  ErrorKind OwnKind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  friend Error Wrap(std::string_view context, Error cause);

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kUnknown;
  std::shared_ptr<const Error> cause_;
};

// "context: <cause>"; the cause stays reachable through Is().
Error Wrap(std::string_view context, Error cause);

// True when the error or any of its causes has the kind.
bool Is(const Error& err, ErrorKind kind);

// Shorthands for the named kinds.
Error NotFoundError(std::string message);
Error NoRowsError(std::string message = "no rows in result set");
Error InvalidInputError(std::string message);
Error CancelledError();         // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"

// A value or the error that stopped it. It cannot be dropped unseen: a call
// whose result is ignored does not compile in our builds.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;  // NOLINT(modernize-use-equals-default): inherited, not a default
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT: implicit on purpose
};

// Result of an operation with no value.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(std::expected<void, Error> e) : std::expected<void, Error>(std::move(e)) {}  // NOLINT: implicit on purpose
};

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

}  // namespace pellomar
