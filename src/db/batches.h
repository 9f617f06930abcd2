// Writes that callers ask for at about the same time go to the store
// together, as one statement per batch: a busy push route then costs the
// database one statement, one commit and one round trip per batch instead of
// one per push, and a few statements at once instead of one per caller, which
// spared the server its contention on the table's end (each snapshot adds a
// row, so concurrent inserts queue to extend the table).
//
// Each caller hands its item and waits. A caller that finds a lane free
// writes a batch itself: every waiting item but those whose key a batch
// under way holds (one key, one member's device, is never in two batches at
// once, so batches never wait on each other's row locks), at most
// `max_batch` of them, oldest first. When a batch fails, each of its items is
// written alone, so that an item that cannot be stored fails alone and the
// others keep their outcome. The batch runs under its own context: the
// latest deadline of its items, so that no caller's shorter wait or hang-up
// cuts the others' write short. A caller whose context ends while its item
// still waits leaves without it; one whose item is being written hears its
// context's error and the write goes on (it may be stored, as a statement
// cut short after its commit is).
//
// A caller may also hand its item over without waiting (StoreAsync): its
// outcome is told to a function, by the thread that writes its batch. The
// thread that ends a batch then leads the next one for such items itself, so
// that they hold no thread while they wait.
//
// The hand-off, all of it under the lock:
// - Who leads: a caller (Store or StoreAsync) whose item is queued, whose
//   key no batch under way holds, when fewer than `lanes` batches run. It
//   takes its batch from the queue and lets go of the lock to write it.
// - When it hands on: at the end of each batch it looks at the oldest item
//   that may go (`nextUnwaited`). A waiting caller's item: that caller is
//   woken to lead, and this thread returns. An item nobody waits on: this
//   thread leads that batch itself, and so on while such items come first.
// - Whom it wakes: each item of its batch's waiting callers, with the item's
//   outcome; the oldest waiting caller that may go, when the batch took
//   `max_batch` items and a lane is still free (`wakeWaiting`), so that the
//   items left behind do not wait for this batch; a caller who leaves on its
//   context's end hands on in the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "common/mutex.h"

namespace pellomar::db {

// What a Batches wrote so far: batches, their items, and the batches that
// failed as a whole (their items then written one at a time).
struct BatchCounts {
  std::int64_t batches = 0;
  std::int64_t items = 0;
  std::int64_t failed = 0;
};

template <typename Item>
class Batches {
 public:
  // Writes the items in one statement; a failure fails them all.
  using Write = std::function<Status(const Context& ctx, std::span<const Item* const> items)>;
  // The key two items of one batch, or of two batches under way, may not share.
  using KeyOf = std::function<std::string(const Item&)>;

  Batches(Write write, KeyOf key, int lanes, std::size_t max_batch)
      : write_(std::move(write)), key_(std::move(key)), lanes_(lanes), max_batch_(max_batch) {}
  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;

  // Told an item's outcome.
  using Done = std::function<void(Status)>;

  Status Store(const Context& ctx, Item item) EXCLUDES(mu_) {
    auto e = std::make_shared<Entry>(std::move(item), ctx);
    e->key = key_(e->item);
    // A cancel wakes the wait below at once; the deadline bounds the wait
    // itself. Deregistered after the lock is let go (the callback takes it).
    const auto on_done = ctx.OnDone([this, entry = e.get()] {
      MutexLock lock(mu_);
      entry->wake.notify_one();
    });
    MutexLock lock(mu_);
    queue_.push_back(e);
    for (;;) {
      if (e->done) return std::move(e->status);
      if (ctx.Done()) {
        if (e->queued) {
          std::erase(queue_, e);
          e->queued = false;
          // It may have been the one told to lead the next batch.
          if (running_ < lanes_ && nextUnwaited()) lead(lock);
        }
        return Fail(*ctx.Err());
      }
      if (e->queued && running_ < lanes_ && !in_flight_.contains(e->key)) {
        lead(lock);
        continue;
      }
      ctx.WaitOn(e->wake, lock);
    }
  }

  // Returns at once, or after writing a batch when a lane is free; `done`
  // hears the outcome on the thread that writes the item's batch (maybe this
  // one, before the return). An item whose context has ended when a batch
  // could take it is left out, and `done` hears the context's error.
  void StoreAsync(const Context& ctx, Item item, Done done) EXCLUDES(mu_) {
    auto e = std::make_shared<Entry>(std::move(item), ctx, std::move(done));
    e->key = key_(e->item);
    MutexLock lock(mu_);
    queue_.push_back(e);
    if (running_ < lanes_ && !in_flight_.contains(e->key)) lead(lock);
  }

  // Items waiting for a batch (tests).
  std::size_t Waiting() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return queue_.size();
  }

  BatchCounts Written() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return counts_;
  }

 private:
  // `queued`, `done` and `status` under the owner's mu_.
  struct Entry {
    Entry(Item i, const Context& c, Done d = nullptr) : item(std::move(i)), ctx(c), tell(std::move(d)) {}
    Item item;
    Context ctx;
    std::string key;
    bool queued = true;
    bool done = false;
    Status status;
    std::condition_variable wake;  // a caller that waits
    Done tell;                     // or one that does not
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // Under the lock, which it gives up while a batch is written and while
  // callers that do not wait hear their outcome. Goes on with the next batch
  // while the oldest item that may go is one of theirs.
  void lead(MutexLock& lock) REQUIRES(mu_) {
    for (;;) {
      std::vector<EntryPtr> batch, ended;
      std::unordered_set<std::string> keys;
      for (auto it = queue_.begin(); it != queue_.end() && batch.size() < max_batch_;) {
        const EntryPtr& e = *it;
        if (e->tell && e->ctx.Done()) {
          e->queued = false;
          ended.push_back(e);
          it = queue_.erase(it);
          continue;
        }
        if (in_flight_.contains(e->key) || !keys.insert(e->key).second) {
          ++it;
          continue;
        }
        e->queued = false;
        batch.push_back(e);
        it = queue_.erase(it);
      }
      for (const auto& k : keys) in_flight_.insert(k);
      if (!batch.empty()) ++running_;
      // Items left behind by the batch's limit take a lane still free now.
      if (batch.size() == max_batch_ && running_ < lanes_) wakeWaiting();
      lock.Unlock(mu_);
      for (const EntryPtr& e : ended) inform(e->tell, Fail(*e->ctx.Err()));
      if (batch.empty()) {
        lock.Lock(mu_);
        return;
      }
      bool failed = false;
      std::vector<Status> out = writeAll(batch, failed);
      lock.Lock(mu_);
      --running_;
      ++counts_.batches;
      counts_.items += static_cast<std::int64_t>(batch.size());
      if (failed) ++counts_.failed;
      std::vector<std::pair<Done, Status>> told;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        in_flight_.erase(batch[i]->key);
        if (batch[i]->tell) {
          told.emplace_back(std::move(batch[i]->tell), std::move(out[i]));
          continue;
        }
        batch[i]->status = std::move(out[i]);
        batch[i]->done = true;
        batch[i]->wake.notify_one();
      }
      const bool again = nextUnwaited();
      if (!told.empty()) {
        lock.Unlock(mu_);
        for (auto& [fn, st] : told) inform(fn, std::move(st));
        lock.Lock(mu_);
      }
      // Another thread may have taken the lane meanwhile; its batch's end
      // looks at the queue again.
      if (!again || running_ >= lanes_) return;
    }
  }

  // Under the lock, with a lane free: the oldest item that may go leads the
  // next batch. True when nobody waits on that item, so that the caller
  // leads it instead.
  bool nextUnwaited() const REQUIRES(mu_) {
    for (const EntryPtr& e : queue_) {
      if (in_flight_.contains(e->key)) continue;
      if (e->tell) return true;
      e->wake.notify_one();
      return false;
    }
    return false;
  }

  // Under the lock: wakes the oldest caller whose item may go, to lead a
  // batch of its own.
  void wakeWaiting() const REQUIRES(mu_) {
    for (const EntryPtr& e : queue_) {
      if (e->tell || in_flight_.contains(e->key)) continue;
      e->wake.notify_one();
      return;
    }
  }

  // An outcome told by a function that throws is lost to that caller alone.
  static void inform(const Done& fn, Status st) {
    try {
      fn(std::move(st));
    } catch (const std::exception& e) {
      log::Error("batch outcome not told", {{"error", e.what()}});
    }
  }

  std::vector<Status> writeAll(const std::vector<EntryPtr>& batch, bool& failed) const {
    std::optional<Context::TimePoint> latest;
    bool unbounded = false;
    for (const EntryPtr& e : batch) {
      const auto deadline = e->ctx.Deadline();
      if (!deadline) unbounded = true;
      if (deadline && (!latest || *deadline > *latest)) latest = deadline;
    }
    auto [ctx, cancel] =
        unbounded || !latest ? WithCancel(Context::Background()) : WithDeadline(Context::Background(), *latest);
    std::vector<const Item*> items;
    items.reserve(batch.size());
    for (const EntryPtr& e : batch) items.push_back(&e->item);
    std::vector<Status> out(batch.size());
    Status all = call(ctx, items);
    if (all || batch.size() == 1) {
      for (auto& s : out) s = all;
    } else {
      // Seen by whoever runs the service: a batch that keeps failing (a
      // deadlock, a bad item) costs a statement per item.
      failed = true;
      log::Warn("batch failed; writing its items one at a time", {{"items", batch.size()}, {"error", all.error()}});
      for (std::size_t i = 0; i < batch.size(); ++i) out[i] = call(ctx, std::span<const Item* const>(&items[i], 1));
    }
    cancel();
    return out;
  }

  // A write that throws fails its items, as a failed statement does.
  Status call(const Context& ctx, std::span<const Item* const> items) const {
    try {
      return write_(ctx, items);
    } catch (const std::exception& e) {
      return Fail(Error(std::string("unexpected failure: ") + e.what()));
    }
  }

  const Write write_;
  const KeyOf key_;
  const int lanes_;
  const std::size_t max_batch_;
  mutable Mutex mu_;
  std::deque<EntryPtr> queue_ GUARDED_BY(mu_);
  std::unordered_set<std::string> in_flight_ GUARDED_BY(mu_);  // the keys of the batches under way
  int running_ GUARDED_BY(mu_) = 0;
  BatchCounts counts_ GUARDED_BY(mu_);
};

}  // namespace pellomar::db
