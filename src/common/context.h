// Cancellation and deadlines carried through calls, with a few request-scoped
// values. A Context is a cheap handle; children see their parents' end.
// Long loops call Done(); blocking waits use WaitFor(), or wait on their own
// condition and hear a cancel through OnDone().
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>

#include "common/error.h"

namespace pellomar {

namespace internal {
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

  // A callback registered by OnDone; destroying it deregisters the callback.
  // When the callback is running on another thread, the destructor waits
  // for it to end; from inside the callback itself it does not wait.
  class DoneCallback {
   public:
    ~DoneCallback();
    DoneCallback(const DoneCallback&) = delete;
    DoneCallback& operator=(const DoneCallback&) = delete;

   private:
    friend class Context;
    friend struct internal::ContextState;
    DoneCallback(std::shared_ptr<internal::ContextState> s, std::function<void()> fn);
    std::shared_ptr<internal::ContextState> state_;
    std::function<void()> fn_;
  };

  // Runs `fn` once when the context (or a parent) is cancelled, on the
  // thread that cancels; when the context is already done, at once on this
  // thread, before OnDone returns. `fn` must not throw.
  //
  // Deadlines are read lazily and no timer watches them, so a deadline that
  // passes later does not run `fn`: a wait that hears a cancel this way
  // bounds itself by Deadline() as well.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  // Waits on `cv`, `lock` held, until it is notified or the deadline passes:
  // the wait of a loop whose OnDone callback notifies `cv`, so that a cancel
  // and a deadline both end it. The loop looks at Done() again.
  void WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) const;

  // The value stored under type T (see WithValue), or nullptr.
  template <typename T>
  std::shared_ptr<const T> Value() const {
    const std::any* v = find(std::type_index(typeid(T)));
    if (v == nullptr) return nullptr;
    return std::any_cast<std::shared_ptr<const T>>(*v);
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  const std::any* find(std::type_index key) const;
  std::shared_ptr<internal::ContextState> state_;
};

// Ends a context made by WithCancel or WithTimeout. Calling it more than once
// is harmless; the destructor does not cancel (the handle may be dropped).
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextAccess;
  std::shared_ptr<internal::ContextState> state_;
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

namespace internal {
Context WithAnyValue(const Context& parent, std::type_index key, std::any value);
}

template <typename T>
Context WithValue(const Context& parent, std::shared_ptr<const T> value) {
  return internal::WithAnyValue(parent, std::type_index(typeid(T)), std::any(std::move(value)));
}

}  // namespace pellomar
