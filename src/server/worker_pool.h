// The threads our server's handlers run on, apart from the threads that read
// and write sockets: a handler that blocks (the store, bcrypt, a webhook, a
// file) holds a worker, never the reading of other requests. Bounded in
// threads, in waiting jobs and in the bytes those hold, so that an overload
// is refused, not queued without end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <functional>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace pellomar::server {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // `queue_bytes`: what the waiting jobs' TrySubmit said they hold, together.
  WorkerPool(int threads, std::size_t queue_limit,
             std::size_t queue_bytes = std::numeric_limits<std::size_t>::max());
  // Drops what is queued and waits for the jobs that run.
  ~WorkerPool();
  // The same, keeping the pool to refuse (and drop) what comes after.
  void Stop() EXCLUDES(mu_);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  enum class Admit { kRefused, kTaken, kWaiting };
  // Queues a new piece of work: kTaken when an idle worker takes it at once,
  // kWaiting when it waits behind busy workers, kRefused (dropped) when
  // `queue_limit` jobs already wait or, waiting, its `bytes` would take the
  // waiting jobs' past `queue_bytes`.
  Admit TrySubmit(Job job, std::size_t bytes = 0) EXCLUDES(mu_);
  // Queues whatever the bound: the next step of work already admitted.
  void Submit(Job job) EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  struct Queued {
    Job job;
    std::size_t bytes = 0;
  };
  void push(Job job, std::size_t bytes) REQUIRES(mu_);
  bool mustWake() const REQUIRES(mu_);

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  std::size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  std::size_t queue_limit_;
  std::size_t queue_bytes_;
  int idle_ GUARDED_BY(mu_);          // waiting for a job, or not yet started
  int spinning_ GUARDED_BY(mu_) = 0;  // idle, looking at the queue before they sleep
  int sleeping_ GUARDED_BY(mu_) = 0;  // idle, asleep on cv_
  // queue_'s size, for the spinners to look at without the lock.
  std::atomic<std::size_t> queued_ = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;  // "http-worker"
};

}  // namespace pellomar::server
