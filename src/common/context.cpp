#include "common/context.h"

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace pellomar {
namespace internal {

// Cancellation is pushed down to children eagerly; deadlines are compared
// lazily against the steady clock, so no timer thread is needed (and OnDone
// callbacks run on a cancel only).
struct ContextState {
  std::shared_ptr<ContextState> parent;
  std::optional<Context::TimePoint> deadline;  // earliest along the chain
  std::optional<std::type_index> key;
  std::any value;

  mutable Mutex mu;
  // The end (WaitFor), and the end of each callback run (~DoneCallback).
  mutable std::condition_variable cv;
  // Set once with `cancelled`; lets Done() in hot loops skip the lock.
  std::atomic<bool> cancelled_flag{false};
  std::optional<Error> cancelled GUARDED_BY(mu);  // set once
  std::vector<std::weak_ptr<ContextState>> children GUARDED_BY(mu);
  // Registered and not yet run, oldest first; they run in that order.
  std::vector<Context::DoneCallback*> callbacks GUARDED_BY(mu);
  // The callback being run, and the thread that runs it.
  const Context::DoneCallback* running GUARDED_BY(mu) = nullptr;
  std::thread::id runner GUARDED_BY(mu);

  // Under mu, which it lets go while each callback runs: a callback may
  // register or deregister others, or cancel more contexts.
  void runCallbacks(MutexLock& lock) REQUIRES(mu) {
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      Context::DoneCallback* c = callbacks.front();
      callbacks.erase(callbacks.begin());
      running = c;
      lock.Unlock(mu);
      invoke(c->fn_);
      lock.Lock(mu);
      // `c` may be gone: the callback may have destroyed its own handle.
      running = nullptr;
      cv.notify_all();
    }
  }

  static void invoke(const std::function<void()>& fn) noexcept {
    if (fn) fn();
  }

  void cancel(const Error& why) EXCLUDES(mu) {
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      MutexLock lock(mu);
      if (cancelled) return;
      cancelled = why;
      cancelled_flag.store(true, std::memory_order_release);
      kids.swap(children);
      cv.notify_all();
      runCallbacks(lock);
    }
    for (auto& w : kids) {
      if (auto c = w.lock()) c->cancel(why);
    }
  }
};

}  // namespace internal

struct ContextAccess {
  static Context Make(std::shared_ptr<internal::ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<internal::ContextState>& State(const Context& c) { return c.state_; }
  static CancelFunc Cancel(std::shared_ptr<internal::ContextState> s) {
    CancelFunc f;
    f.state_ = std::move(s);
    return f;
  }
};

namespace {

std::shared_ptr<internal::ContextState> child(const Context& parent) {
  const auto& p = ContextAccess::State(parent);
  auto s = std::make_shared<internal::ContextState>();
  s->parent = p;
  if (p) {
    s->deadline = p->deadline;
    MutexLock lock(p->mu);
    if (p->cancelled) {
      // No other thread sees `s` yet; its lock is for the analysis.
      MutexLock own(s->mu);
      s->cancelled = p->cancelled;
      s->cancelled_flag.store(true, std::memory_order_relaxed);
    } else {
      // Drop links to children that are gone, so a long-lived parent does not grow.
      std::erase_if(p->children, [](const auto& w) { return w.expired(); });
      p->children.push_back(s);
    }
  }
  return s;
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  if (state_->cancelled_flag.load(std::memory_order_acquire)) {
    MutexLock lock(state_->mu);
    return state_->cancelled;
  }
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return DeadlineExceededError();
  }
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::WaitFor(std::chrono::nanoseconds max) const {
  if (!state_) {
    // Background never ends: just sleep the full time.
    Mutex m;
    std::condition_variable cv;
    MutexLock lock(m);
    cv.wait_for(lock, max, [] { return false; });
    return false;
  }
  auto until = std::chrono::steady_clock::now() + max;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  MutexLock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&]() REQUIRES(state_->mu) { return state_->cancelled.has_value(); });
  lock.unlock();
  return Done();
}

Context::DoneCallback Context::OnDone(std::function<void()> fn) const { return DoneCallback(state_, std::move(fn)); }

Context::DoneCallback::DoneCallback(std::shared_ptr<internal::ContextState> s, std::function<void()> fn)
    : state_(std::move(s)), fn_(std::move(fn)) {
  if (!state_) return;  // Background never ends
  {
    MutexLock lock(state_->mu);
    const bool past = state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
    if (!state_->cancelled && !past) {
      state_->callbacks.push_back(this);
      return;
    }
  }
  internal::ContextState::invoke(fn_);
}

Context::DoneCallback::~DoneCallback() {
  if (!state_) return;
  MutexLock lock(state_->mu);
  if (std::erase(state_->callbacks, this) > 0) return;
  if (state_->running == this && state_->runner != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&]() REQUIRES(state_->mu) { return state_->running != this; });
  }
}

void Context::WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) const {
  if (const auto deadline = Deadline()) {
    cv.wait_until(lock, *deadline);
  } else {
    cv.wait(lock);
  }
}

const std::any* Context::find(std::type_index key) const {
  for (const internal::ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key && *s->key == key) return &s->value;
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(CancelledError());
}

WithCancelResult WithCancel(const Context& parent) {
  auto s = child(parent);
  return {ContextAccess::Make(s), ContextAccess::Cancel(s)};
}

WithCancelResult WithDeadline(const Context& parent, Context::TimePoint deadline) {
  auto s = child(parent);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  return {ContextAccess::Make(s), ContextAccess::Cancel(s)};
}

WithCancelResult WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

namespace internal {
Context WithAnyValue(const Context& parent, std::type_index key, std::any value) {
  auto s = child(parent);
  s->key = key;
  s->value = std::move(value);
  return ContextAccess::Make(s);
}
}  // namespace internal

}  // namespace pellomar
