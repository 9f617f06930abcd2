// The per-client token buckets of the process, in one store with its sweep.
// The dashboard makes the one store at start and sweeps it whatever faces
// run; the cloud face's global per-address limit draws from it, so that
// limit counts per copy of the service (the limits shared by the copies are
// the store's buckets, db::DB::TakeToken).
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/mutex.h"
#include "common/time.h"

namespace pellomar::api::shared {

// A token bucket: `rate` tokens a second up to `burst`, created full. Safe
// for concurrent use.
class TokenBucket {
 public:
  TokenBucket(double rate, double burst, Instant now) : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}
  // Takes one token when there is one.
  bool Allow(Instant now) EXCLUDES(mu_);

 private:
  Mutex mu_;
  double rate_;
  double burst_;
  double tokens_ GUARDED_BY(mu_);
  Instant last_ GUARDED_BY(mu_);
};

inline constexpr std::size_t kMaxLimiterEntries = 100000;

// The one store of per-client limiters, keyed "class:client". Buckets go
// out shared: the sweep may drop an entry a request still holds. Entries are
// kept in the order they were last seen, so that the store's bound drops the
// longest idle and a sweep reads only what it removes.
class RateLimiterStore {
 public:
  explicit RateLimiterStore(std::shared_ptr<const Clock> clock, std::size_t max_entries = kMaxLimiterEntries)
      : clock_(std::move(clock)), max_entries_(max_entries) {}

  // The bucket of the key, made full on first use; a later call with other
  // figures gets the bucket as first made.
  std::shared_ptr<TokenBucket> Get(std::string_view client, std::string_view cls, double rate, double burst);
  // Drops the entries idle for more than 10 minutes; returns how many. It
  // takes the lock in short batches and frees outside it, so that requests
  // go on during a sweep.
  std::size_t Cleanup();
  std::size_t Size() const;
  Instant Now() const { return clock_->Now(); }
  // Runs between a sweep's batches, the lock released (tests).
  void SetSweepHook(std::function<void()> hook) { sweep_hook_ = std::move(hook); }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<TokenBucket> bucket;
    Instant last_seen;
  };
  using Order = std::list<Entry>;

  std::shared_ptr<const Clock> clock_;
  std::size_t max_entries_;
  std::function<void()> sweep_hook_;
  mutable Mutex mu_;
  Order order_ GUARDED_BY(mu_);                                                  // most recently seen first
  std::unordered_map<std::string_view, Order::iterator> index_ GUARDED_BY(mu_);  // views of the entries' keys
};

// The sweep: every `every` until stopped, Cleanup under RunGuarded
// ("rate-limiter-cleanup").
std::jthread StartLimiterSweep(std::shared_ptr<RateLimiterStore> store, Duration every = std::chrono::minutes(5));

}  // namespace pellomar::api::shared
