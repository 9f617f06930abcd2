// Reads shared by the callers that ask together (the health check's store
// ping, the signed-in user's row), one or a few under way at a time: callers
// wait for the next read, which starts as a running one ends and covers
// every key they asked for, so a busy route costs one read per batch of
// callers, not one per caller. Each caller's answer comes from a read that
// started after it asked, as a read of its own would, unless the reads share
// the running read (`Sharing::kRunning`, for a probe whose answer cannot go
// stale: the ping): then a caller whose key a running read covers takes that
// read's answer, and while the same keys are asked for over and over (a read
// that more callers shared than it had keys, none waiting), the next read of
// those keys starts at once, ahead of the callers.
//
// Nothing here waits: a read calls back when it ends, on whatever thread it
// ends on, and the callers are answered there, the next read started there.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/reactor.h"

namespace pellomar {

template <typename Key, typename Value>
class SharedReads {
 public:
  // What one read found, by key; a key it did not find is left out.
  using Found = std::vector<std::pair<Key, Value>>;
  using Finish = std::function<void(Result<Found>)>;
  // Reads the keys (distinct, ascending) under ctx, waiting on the reactor,
  // and calls `finish` once.
  using Read = std::function<void(const Context& ctx, std::vector<Key> keys, Reactor& reactor, Finish finish)>;
  // A caller's answer: its key's value, NoRowsError when the read did not
  // find it, or the read's error.
  using Done = std::function<void(const Result<Value>& value)>;

  // kNext: a caller's read starts after it asks. kRunning: a caller may take
  // the answer of a read under way.
  enum class Sharing { kNext, kRunning };

  // `at_once`: how many reads may be under way together. A caller that finds
  // fewer running starts one at once instead of waiting for one to end.
  explicit SharedReads(Read read, Sharing sharing = Sharing::kNext, int at_once = 1)
      : state_(std::make_shared<State>(std::move(read), sharing == Sharing::kRunning, std::max(at_once, 1))) {}
  // Callers still waiting for a read are answered "unavailable"; those of
  // the running reads get their answers when they end, and no read starts after.
  ~SharedReads() { state_->Close(); }
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;

  // `deadline`: a read runs under the earliest of its callers'. `reactor`
  // serves the read this caller starts, if it starts one.
  void Join(Key key, Context::TimePoint deadline, Reactor& reactor, Done done) {
    State::Join(state_, {std::move(key), deadline, std::move(done)}, reactor);
  }

 private:
  struct Caller {
    Key key;
    Context::TimePoint deadline;
    Done done;
  };

  // A read under way: its keys, ascending, and the callers it answers
  // (under its State's mu).
  struct Flight {
    std::vector<Key> keys;
    std::vector<Caller> riding;
  };

  struct State {
    State(Read r, bool share, int n) : read(std::move(r)), share_running(share), at_once(n) {}

    static void Join(const std::shared_ptr<State>& self, Caller c, Reactor& reactor) {
      MutexLock lock(self->mu);
      if (self->closed) {
        lock.unlock();
        return c.done(Fail(closedError()));
      }
      if (self->share_running) {
        for (auto it = self->flights.rbegin(); it != self->flights.rend(); ++it) {
          if (std::binary_search((*it)->keys.begin(), (*it)->keys.end(), c.key)) {
            (*it)->riding.push_back(std::move(c));
            return;
          }
        }
      }
      self->waiting.push_back(std::move(c));
      if (static_cast<int>(self->flights.size()) < self->at_once) {
        return startWaiting(self, lock, reactor.shared_from_this());
      }
      // The end of a running read starts the next one, with this caller's reactor.
      if (!self->next_reactor) self->next_reactor = reactor.shared_from_this();
    }

    // Under the lock, which it lets go, with callers waiting: they ride the
    // read it starts.
    static void startWaiting(const std::shared_ptr<State>& self, MutexLock& lock, std::shared_ptr<Reactor> reactor)
        RELEASE(self->mu) {
      auto flight = std::make_shared<Flight>();
      flight->riding.swap(self->waiting);
      Context::TimePoint deadline = Context::TimePoint::max();
      for (const Caller& c : flight->riding) {
        flight->keys.push_back(c.key);
        deadline = std::min(deadline, c.deadline);
      }
      std::sort(flight->keys.begin(), flight->keys.end());
      flight->keys.erase(std::unique(flight->keys.begin(), flight->keys.end()), flight->keys.end());
      start(self, lock, std::move(reactor), std::move(flight), deadline);
    }

    // Under the lock, which it lets go: the flight's read.
    static void start(const std::shared_ptr<State>& self, MutexLock& lock, std::shared_ptr<Reactor> reactor,
                      std::shared_ptr<Flight> flight, Context::TimePoint deadline) RELEASE(self->mu) {
      self->flights.push_back(flight);
      self->next_reactor.reset();
      std::vector<Key> keys = flight->keys;
      const auto started = std::chrono::steady_clock::now();
      lock.Unlock(self->mu);
      auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
      Reactor& on = *reactor;
      self->read(ctx, std::move(keys), on,
                 [self, flight = std::move(flight), cancel = std::move(cancel), reactor = std::move(reactor),
                  budget = deadline - started](Result<Found> found) mutable {
                   cancel();
                   ended(self, flight, std::move(found), std::move(reactor), budget);
                 });
    }

    // The next read starts before these callers hear: it goes out sooner.
    static void ended(const std::shared_ptr<State>& self, const std::shared_ptr<Flight>& flight, Result<Found> found,
                      std::shared_ptr<Reactor> reactor, Context::TimePoint::duration budget) {
      std::vector<Caller> answered;
      MutexLock lock(self->mu);
      answered.swap(flight->riding);
      std::erase(self->flights, flight);
      auto next = std::move(self->next_reactor);
      const bool good = found.has_value();
      if (self->closed) {
        lock.unlock();
      } else if (!self->waiting.empty()) {
        startWaiting(self, lock, next ? std::move(next) : reactor);
      } else if (self->share_running && good && answered.size() > flight->keys.size()) {
        // Callers that asked again for keys the read covered, and none
        // waiting yet: the route is busy with the same keys, and those
        // answered are about to ask again. The keys are read again at once,
        // so that they find a read under way, which ends sooner than one
        // they would start.
        auto again = std::make_shared<Flight>();
        again->keys = flight->keys;
        start(self, lock, reactor, std::move(again), std::chrono::steady_clock::now() + budget);
      } else {
        lock.unlock();
      }
      if (good) {
        std::sort(found->begin(), found->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      for (const Caller& c : answered) c.done(answerFor(found, c.key));
    }

    static Result<Value> answerFor(const Result<Found>& found, const Key& key) {
      if (!found) return Fail(found.error());
      const auto it = std::lower_bound(found->begin(), found->end(), key,
                                       [](const auto& entry, const Key& k) { return entry.first < k; });
      if (it == found->end() || !(it->first == key)) return Fail(NoRowsError());
      return it->second;
    }

    void Close() {
      std::vector<Caller> left;
      {
        MutexLock lock(mu);
        closed = true;
        left.swap(waiting);
        next_reactor.reset();
      }
      for (const Caller& c : left) c.done(Fail(closedError()));
    }

    static Error closedError() { return Error("shutting down", ErrorKind::kUnavailable); }

    const Read read;
    const bool share_running;
    const int at_once;
    Mutex mu;
    bool closed GUARDED_BY(mu) = false;
    std::vector<std::shared_ptr<Flight>> flights GUARDED_BY(mu);  // the reads under way, oldest first
    std::vector<Caller> waiting GUARDED_BY(mu);                   // for the next read
    std::shared_ptr<Reactor> next_reactor GUARDED_BY(mu);         // the next read's, while reads run
  };

  std::shared_ptr<State> state_;
};

}  // namespace pellomar
