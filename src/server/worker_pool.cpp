#include "server/worker_pool.h"

#include <chrono>
#include <exception>

#include "common/log.h"
#include "common/thread.h"

namespace pellomar::server {

// Counted idle from the start: a request that comes before a new thread
// first waits must not be refused.
WorkerPool::WorkerPool(int threads, std::size_t queue_limit, std::size_t queue_bytes)
    : queue_limit_(queue_limit), queue_bytes_(queue_bytes), idle_(threads) {
  threads_.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.push_back(StartThread("http-worker", [this] { run(); }));
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  std::deque<Queued> dropped;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    dropped.swap(queue_);
    queued_bytes_ = 0;
    queued_.store(0, std::memory_order_release);
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

WorkerPool::Admit WorkerPool::TrySubmit(Job job, std::size_t bytes) {
  Admit admit = Admit::kTaken;
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (stopping_) return Admit::kRefused;
    // The jobs that idle workers are about to take do not wait.
    const auto idle = static_cast<std::size_t>(idle_);
    if (queue_.size() >= idle + queue_limit_) return Admit::kRefused;
    if (queue_.size() >= idle) {
      if (bytes > queue_bytes_ || queued_bytes_ > queue_bytes_ - bytes) return Admit::kRefused;
      admit = Admit::kWaiting;
    }
    push(std::move(job), bytes);
    wake = mustWake();
  }
  if (wake) cv_.notify_one();
  return admit;
}

void WorkerPool::Submit(Job job) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (stopping_) return;  // the job goes, outside the lock
    push(std::move(job), 0);
    wake = mustWake();
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::push(Job job, std::size_t bytes) {
  queue_.push_back({std::move(job), bytes});
  queued_bytes_ += bytes;
  queued_.store(queue_.size(), std::memory_order_release);
}

// A spinner takes one job without being woken; beyond those, a sleeper is.
bool WorkerPool::mustWake() const { return sleeping_ > 0 && queue_.size() > static_cast<std::size_t>(spinning_); }

namespace {

// How long a worker that ran out of jobs looks for the next one before it
// sleeps, and how many do so at once. Under load the next job comes within
// microseconds, and taking it so saves both the submitter's wake-up call and
// the worker's sleep and wake; the bound keeps an idle pool from burning cores.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr int kMaxSpinning = 2;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void WorkerPool::run() {
  for (bool first = true;; first = false) {
    Job job;
    {
      MutexLock lock(mu_);
      if (!first) ++idle_;
      if (!first && queue_.empty() && !stopping_ && spinning_ < kMaxSpinning) {
        ++spinning_;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpin;
        for (int i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
          relax();
          if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        }
        lock.lock();
        --spinning_;
      }
      while (!stopping_ && queue_.empty()) {
        ++sleeping_;
        cv_.wait(lock);
        --sleeping_;
      }
      --idle_;
      if (stopping_) return;
      job = std::move(queue_.front().job);
      queued_bytes_ -= queue_.front().bytes;
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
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

}  // namespace pellomar::server
