// Work in parallel and in the background, with one failure rule: whatever a
// loop's body or a task throws is caught. A loop reports it to its caller as
// an Error; a background task logs it under the task's name and ends alone.
// Either way the process goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/task.h"
#include "common/thread.h"

namespace pellomar {

// Processors this process may run on (its affinity mask), not all the
// machine has: a process limited to two cores gets two workers.
unsigned AvailableProcessors();

// The error for the exception being handled ("unexpected failure: <what>");
// call it inside a catch block only.
Error CurrentFailure();

struct ParallelOptions {
  // At most this many threads; 0: one per available processor.
  unsigned max_workers = 0;
  // One worker for each this many items, so that a few cheap items start no
  // thread.
  std::size_t items_per_worker = 1;
};

namespace internal {

std::size_t WorkerCount(std::size_t n, const ParallelOptions& o);
// Runs `worker` on `workers` threads, the calling thread among them, and
// waits for them. The other threads are parked between loops and taken
// again; the calling thread runs a share that no thread took.
void RunWorkers(std::size_t workers, const std::function<void()>& worker);

// The first failure that any worker noted.
class FirstFailure {
 public:
  void Note(Error err);
  Status Take();

 private:
  Mutex mu_;
  std::optional<Error> first_ GUARDED_BY(mu_);
};

}  // namespace internal

// Calls body(state, i) for every i below n, spread over workers that pull the
// next index as they finish one. make_state() runs once on each worker's
// thread before its first item, so that the state (a parser, buffers) never
// crosses threads. A body that throws fails its item alone: the other items
// still run and the first failure is returned. A worker whose make_state()
// throws takes no item; the others take them, and that failure is returned
// too. The call returns when every worker has stopped.
template <typename MakeState, typename Body>
Status ParallelForEach(std::size_t n, const ParallelOptions& o, MakeState make_state, Body body) {
  if (n == 0) return {};
  std::atomic<std::size_t> next{0};
  internal::FirstFailure failure;
  internal::RunWorkers(internal::WorkerCount(n, o), [&] {
    std::optional<decltype(make_state())> state;
    try {
      state.emplace(make_state());
    } catch (...) {
      failure.Note(CurrentFailure());
      return;
    }
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      try {
        body(*state, i);
      } catch (...) {
        failure.Note(CurrentFailure());
      }
    }
  });
  return failure.Take();
}

// The same without a worker state: body(i) for every i below n.
template <typename Body>
Status ParallelForEach(std::size_t n, const ParallelOptions& o, Body body) {
  return ParallelForEach(
      n, o, [] { return 0; }, [&body](int /*state*/, std::size_t i) { body(i); });
}

// Runs the jobs at once (each on a thread of the loop above) and returns
// when all have; a job that throws fails alone, and the first failure is
// returned.
inline Status AllAtOnce(std::initializer_list<std::function<void()>> jobs) {
  const std::vector<std::function<void()>> list(jobs);
  ParallelOptions o;
  o.max_workers = static_cast<unsigned>(list.size());
  return ParallelForEach(list.size(), o, [&](std::size_t i) { list[i](); });
}

// Starts fn on a thread, named `task`, that nobody joins; whatever escapes
// fn is logged with `task` (RunGuarded) and ends only this task. An error, and fn not
// run, when no thread can be started.
Status StartDetached(std::string task, std::function<void()> fn);

// A fixed set of workers with a submit that never waits: when every worker is
// busy the job is refused. Each job runs under RunGuarded(task), on a thread
// named `task`. Dropping the workers lets the running jobs end and joins them.
class BoundedWorkers {
 public:
  BoundedWorkers(int workers, std::string task);
  ~BoundedWorkers();
  BoundedWorkers(const BoundedWorkers&) = delete;
  BoundedWorkers& operator=(const BoundedWorkers&) = delete;

  // False (and the job dropped) when no worker is idle.
  bool TrySubmit(std::function<void()> job);
  // Blocks until at least n workers are idle (tests).
  void WaitIdle(int n);

 private:
  void run(std::stop_token stop);

  std::string task_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;
  std::vector<std::jthread> threads_;
};

// Workers that run jobs by key: one job of a key at a time, and one more
// waiting per key (a newer job for a waiting key takes its place), so a key
// that is asked for again and again costs one worker and one place in line.
// A job waits while every worker is busy; keys run in the order they first
// waited. Threads start as jobs come, up to `workers`. Each job runs under
// RunGuarded(task), on a thread named `task`. Dropping the workers drops the
// jobs that wait, lets the running ones end and joins them.
class KeyedWorkers {
 public:
  KeyedWorkers(int workers, std::string task, std::size_t max_waiting);
  ~KeyedWorkers();
  KeyedWorkers(const KeyedWorkers&) = delete;
  KeyedWorkers& operator=(const KeyedWorkers&) = delete;

  // False (and the job dropped) when `max_waiting` keys wait already and
  // this one is not among them, or when no thread can be started for it.
  bool Submit(const std::string& key, std::function<void()> job);
  // A job of a key of its own: it waits in line, folded with none.
  bool Submit(std::function<void()> job);
  // Until at most `running` jobs run and none waits, or `until`; whether
  // that holds.
  bool WaitIdle(std::chrono::steady_clock::time_point until, int running = 0);
  // Drops the jobs that wait (a stop that has no time left for them); how
  // many.
  std::size_t DropWaiting();
  // Jobs running now.
  int Running();

 private:
  void run(std::stop_token stop);
  // The first waiting key with none of its jobs running, or end().
  std::deque<std::string>::iterator nextRunnable() REQUIRES(mu_);

  std::string task_;
  int max_workers_;
  std::size_t max_waiting_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> order_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::function<void()>> waiting_ GUARDED_BY(mu_);
  std::unordered_set<std::string> running_ GUARDED_BY(mu_);
  // Waiting keys with no job running, and threads running a job.
  std::size_t runnable_ GUARDED_BY(mu_) = 0;
  std::size_t busy_ GUARDED_BY(mu_) = 0;
  std::vector<std::jthread> threads_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  std::atomic<std::uint64_t> unkeyed_{0};
};

// One holder per key, each marked when another asked for the key meanwhile.
// Nobody waits for a key: a caller that finds it held marks it, and the
// holder goes once more when it ends (once, however many asked).
class KeyedLocks {
 public:
  // A key's turn; an empty one when the key was held already.
  class Turn {
   public:
    Turn(Turn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Turn& operator=(Turn&&) = delete;
    // Frees the key, also when its holder threw.
    ~Turn();
    explicit operator bool() const { return owner_ != nullptr; }
    // After a run: true when another was asked for (the turn is kept);
    // false when the key is free.
    bool Again();
    // During a run: whether another asked since the turn began or since the
    // last call; the mark is cleared, the turn kept.
    bool TakeAsked();

   private:
    friend class KeyedLocks;
    Turn(KeyedLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedLocks* owner_;
    std::string key_;
  };

  Turn TryBegin(const std::string& key);

 private:
  Mutex mu_;
  std::unordered_map<std::string, bool> asked_again_ GUARDED_BY(mu_);  // held keys only
};

// A few slots per key; a slot goes back when its holder is dropped. A key
// with no slot taken holds no memory.
class KeyedSlots {
 public:
  explicit KeyedSlots(int per_key) : per_key_(per_key) {}

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->give(key_);
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class KeyedSlots;
    Slot(KeyedSlots* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedSlots* owner_ = nullptr;
    std::string key_;
  };

  // A slot of the key; an empty one when all are taken.
  Slot TryTake(const std::string& key);

 private:
  void give(const std::string& key);

  int per_key_;
  Mutex mu_;
  std::unordered_map<std::string, int> taken_ GUARDED_BY(mu_);
};

}  // namespace pellomar
