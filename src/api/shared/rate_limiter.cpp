/*
 * Limits requests per client by handing out shared token buckets and dropping those left idle. Get
 * finds or makes the bucket under the store's lock, and Allow then spends a token under the
 * bucket's own lock. The list holds the entries in order of use while the index points into it, so
 * both change together.
 */
#include "api/shared/rate_limiter.h"

#include <algorithm>
#include <iterator>

#include "common/task.h"
#include "common/thread.h"

namespace pellomar::api::shared {

bool TokenBucket::Allow(Instant now) {
  MutexLock lock(mu_);
  const double elapsed = now.Sub(last_).Seconds();
  // A time at or before last_ adds nothing and leaves last_ alone, so no interval is credited
  // twice. At rate 0.5 and burst 10, 0.2 tokens after 2 seconds become 1.2, and one call leaves
  // 0.2.
  if (elapsed > 0) {
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::shared_ptr<TokenBucket> RateLimiterStore::Get(std::string_view client, std::string_view cls, double rate,
                                                   double burst) {
  std::string key;
  key.reserve(cls.size() + 1 + client.size());
  key.append(cls).append(":").append(client);
  Order evicted;  // freed after the lock
  MutexLock lock(mu_);
  // Read under the lock, so that the order of the list is that of the times.
  const Instant now = clock_->Now();
  if (auto it = index_.find(key); it != index_.end()) {
    // Splicing relinks the node without moving the entry, so the iterator and the key view in
    // index_ stay valid.
    order_.splice(order_.begin(), order_, it->second);
    it->second->last_seen = now;
    return it->second->bucket;
  }
  if (index_.size() >= max_entries_ && !order_.empty()) {
    // The index goes first, since its key is a view into the entry.
    index_.erase(order_.back().key);
    evicted.splice(evicted.begin(), order_, std::prev(order_.end()));
  }
  order_.push_front(Entry{std::move(key), std::make_shared<TokenBucket>(rate, burst, now), now});
  // The view must come from the listed entry, as the local key has been moved from.
  index_.emplace(order_.front().key, order_.begin());
  return order_.front().bucket;
}

std::size_t RateLimiterStore::Cleanup() {
  constexpr std::size_t kBatch = 1024;
  // Fixed once for the whole sweep, so entries that turn idle meanwhile wait for the next.
  const Instant cutoff = clock_->Now().Add(Duration(-10 * kMinute.Nanoseconds()));
  std::size_t removed = 0;
  for (;;) {
    Order gone;
    bool more = false;
    {
      MutexLock lock(mu_);
      // The idle entries are the list's tail: the walk stops at the first
      // one seen within the 10 minutes.
      while (gone.size() < kBatch && !order_.empty() && order_.back().last_seen < cutoff) {
        index_.erase(order_.back().key);
        gone.splice(gone.begin(), order_, std::prev(order_.end()));
      }
      more = !order_.empty() && order_.back().last_seen < cutoff;
    }
    removed += gone.size();
    gone.clear();
    if (!more) return removed;
    if (sweep_hook_) sweep_hook_();
  }
}

std::size_t RateLimiterStore::Size() const {
  MutexLock lock(mu_);
  return index_.size();
}

std::jthread StartLimiterSweep(std::shared_ptr<RateLimiterStore> store, Duration every) {
  return StartThread("limiter-sweep", [store = std::move(store), every](std::stop_token stop) {
    RunGuarded("rate-limiter-cleanup", [&] {
      while (!WaitOrStop(stop, every)) store->Cleanup();
    });
  });
}

}  // namespace pellomar::api::shared
