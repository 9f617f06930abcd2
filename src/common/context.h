// Cancellation and deadlines carried through calls, with a few request-scoped
// values. A Context is a cheap handle; children see their parents' end.
// Long loops call Done(); blocking waits use WaitFor().
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <typeindex>

#include "common/error.h"

namespace pellomar {

namespace detail {
struct ContextState;
}

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A context that never ends and carries no values.
  static Context Background();

  // True once cancelled or past its deadline (or a parent is).
  bool Done() const;
  // Why it is done: "context canceled" or "context deadline exceeded";
  // std::nullopt while it is not done.
  std::optional<Error> Err() const;
  // The earliest deadline along the chain, when there is one.
  std::optional<TimePoint> Deadline() const;
  // Blocks until the context is done or `max` has passed; returns Done().
  bool WaitFor(std::chrono::nanoseconds max) const;

  // The value stored under type T (see WithValue), or nullptr.
  template <typename T>
  std::shared_ptr<const T> Value() const {
    const std::any* v = find(std::type_index(typeid(T)));
    if (v == nullptr) return nullptr;
    return std::any_cast<std::shared_ptr<const T>>(*v);
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  const std::any* find(std::type_index key) const;
  std::shared_ptr<detail::ContextState> state_;
};

// Ends a context made by WithCancel or WithTimeout. Calling it more than once
// is harmless; the destructor does not cancel (the handle may be dropped).
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextAccess;
  std::shared_ptr<detail::ContextState> state_;
};

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

WithCancelResult WithCancel(const Context& parent);
WithCancelResult WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
WithCancelResult WithDeadline(const Context& parent, Context::TimePoint deadline);

// A child carrying `value` under its type; read back with Value<T>().
template <typename T>
Context WithValue(const Context& parent, std::shared_ptr<const T> value);

namespace detail {
Context WithAnyValue(const Context& parent, std::type_index key, std::any value);
}

template <typename T>
Context WithValue(const Context& parent, std::shared_ptr<const T> value) {
  return detail::WithAnyValue(parent, std::type_index(typeid(T)), std::any(std::move(value)));
}

}  // namespace pellomar
