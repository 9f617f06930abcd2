#include "http/worker_pool.h"

#include <exception>

#include "common/log.h"

namespace pellomar::http {

// Counted idle from the start: a request that comes before a new thread
// first waits must not be refused.
WorkerPool::WorkerPool(int threads, std::size_t queue_limit) : queue_limit_(queue_limit), idle_(threads) {
  threads_.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

WorkerPool::Admit WorkerPool::TrySubmit(Job job) {
  Admit admit = Admit::kTaken;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Admit::kRefused;
    // The jobs that idle workers are about to take do not wait.
    const auto idle = static_cast<std::size_t>(idle_);
    if (queue_.size() >= idle + queue_limit_) return Admit::kRefused;
    if (queue_.size() >= idle) admit = Admit::kWaiting;
    queue_.push_back(std::move(job));
    wake = idle_ > 0;
  }
  if (wake) cv_.notify_one();
  return admit;
}

void WorkerPool::Submit(Job job) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // the job goes, outside the lock
    queue_.push_back(std::move(job));
    wake = idle_ > 0;
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::run() {
  for (bool first = true;; first = false) {
    Job job;
    {
      std::unique_lock lock(mu_);
      if (!first) ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      log::Error("server worker failed", {{"error", e.what()}});
    } catch (...) {
      log::Error("server worker failed", {{"error", "unknown exception"}});
    }
  }
}

}  // namespace pellomar::http
