#include "common/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <system_error>

namespace pellomar {

unsigned AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Error CurrentFailure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    return Error("unexpected failure");
  }
}

namespace internal {

std::size_t WorkerCount(std::size_t n, const ParallelOptions& o) {
  const std::size_t cap = o.max_workers != 0 ? o.max_workers : AvailableProcessors();
  const std::size_t per = std::max<std::size_t>(o.items_per_worker, 1);
  return std::min(cap, (n + per - 1) / per);
}

namespace {

// What the loops' threads are called.
constexpr const char* kThreadName = "parallel-loop";

// The loops' threads, parked between loops: starting a thread (its stack,
// its allocator arena) costs more than a short loop's work, and a server
// runs several loops per request. A loop runs one share itself and hands
// each other share to a thread of its own: a parked one, or a new one when
// none is parked. Never destroyed: parked threads wait on it until the
// process ends.
class LoopThreads {
 public:
  static LoopThreads& Shared() {
    static LoopThreads* const pool = [] {
      pthread_atfork(nullptr, nullptr, [] { forked_child = true; });
      return new LoopThreads;
    }();
    return *pool;
  }

  // A child forked from a threaded process has none of its parent's
  // threads, and may not touch what they hold: its loops start their own.
  static bool InForkedChild() { return forked_child; }

  void Run(std::size_t workers, const std::function<void()>& worker) {
    Batch b{&worker};
    std::vector<Parked*> woken;
    {
      MutexLock lock(mu_);
      b.running = workers - 1;
      while (woken.size() < workers - 1 && !parked_.empty()) {
        woken.push_back(parked_.back());
        parked_.pop_back();
        woken.back()->batch = &b;
      }
    }
    for (Parked* p : woken) p->cv.notify_one();
    std::size_t unstarted = 0;
    for (std::size_t i = woken.size(); i + 1 < workers; ++i) {
      try {
        StartThread(kThreadName, [this, batch = &b] { serve(batch); }).detach();
      } catch (const std::system_error&) {
        unstarted = workers - 1 - i;
        break;
      }
    }
    worker();
    // Without a thread of their own, the shares left run here: a share per
    // thread is the rule, finishing the loop comes first.
    for (std::size_t i = 0; i < unstarted; ++i) worker();
    MutexLock lock(mu_);
    b.running -= unstarted;
    b.done.wait(lock, [&] { return b.running == 0; });
  }

 private:
  struct Batch {
    const std::function<void()>* worker;
    std::size_t running = 0;  // shares handed to threads, not done yet
    std::condition_variable done;
  };
  struct Parked {
    std::condition_variable cv;
    Batch* batch = nullptr;
  };

  // More parked threads than this end when their share is done.
  static std::size_t keepParked() { return std::size_t{4} * AvailableProcessors(); }

  void serve(Batch* first) {
    Parked self;
    Batch* b = first;
    for (;;) {
      // The loops' workers catch what their bodies throw.
      try {
        (*b->worker)();
      } catch (...) {
      }
      MutexLock lock(mu_);
      if (--b->running == 0) b->done.notify_all();
      if (parked_.size() >= keepParked()) return;
      self.batch = nullptr;
      parked_.push_back(&self);
      self.cv.wait(lock, [&] { return self.batch != nullptr; });
      b = self.batch;
    }
  }

  static inline std::atomic<bool> forked_child = false;
  // Also guards each batch's `running` and each parked thread's `batch`.
  Mutex mu_;
  std::vector<Parked*> parked_ GUARDED_BY(mu_);
};

// Starts a thread per share and joins them.
void runOnNewThreads(std::size_t workers, const std::function<void()>& worker) {
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  bool short_of_threads = false;
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      pool.push_back(StartThread(kThreadName, [&worker] { worker(); }));
    } catch (const std::system_error&) {
      short_of_threads = true;
      break;
    }
  }
  // Workers pull the items, so the calling thread takes a share only when
  // it must: without it a thread short, the items still all run.
  if (short_of_threads) worker();
}

}  // namespace

void RunWorkers(std::size_t workers, const std::function<void()>& worker) {
  if (workers <= 1) {
    worker();
    return;
  }
  if (LoopThreads::InForkedChild()) return runOnNewThreads(workers, worker);
  LoopThreads::Shared().Run(workers, worker);
}

void FirstFailure::Note(Error err) {
  MutexLock lock(mu_);
  if (!first_) first_.emplace(std::move(err));
}

Status FirstFailure::Take() {
  MutexLock lock(mu_);
  if (first_) return Fail(std::move(*first_));
  return {};
}

}  // namespace internal

Status StartDetached(std::string task, std::function<void()> fn) {
  try {
    StartThread(task, [task, fn = std::move(fn)] { RunGuarded(task, fn); }).detach();
  } catch (const std::system_error& e) {
    return Fail(Error(std::string("starting a thread: ") + e.what()));
  }
  return {};
}

BoundedWorkers::BoundedWorkers(int workers, std::string task) : task_(std::move(task)), idle_(workers) {
  for (int i = 0; i < workers; ++i) threads_.push_back(StartThread(task_, [this](std::stop_token st) { run(st); }));
}

BoundedWorkers::~BoundedWorkers() {
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  threads_.clear();
}

bool BoundedWorkers::TrySubmit(std::function<void()> job) {
  {
    MutexLock lock(mu_);
    // A queued job has its worker already counted out, so the queue never
    // holds more jobs than there are idle workers.
    if (idle_ == 0) return false;
    --idle_;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void BoundedWorkers::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mu_);
      if (!cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    RunGuarded(task_, job);
    {
      MutexLock lock(mu_);
      ++idle_;
    }
    idle_cv_.notify_all();
  }
}

void BoundedWorkers::WaitIdle(int n) {
  MutexLock lock(mu_);
  idle_cv_.wait(lock, [&]() REQUIRES(mu_) { return idle_ >= n; });
}

KeyedLocks::Turn KeyedLocks::TryBegin(const std::string& key) {
  MutexLock lock(mu_);
  auto [it, free] = asked_again_.try_emplace(key, false);
  if (!free) {
    it->second = true;
    return Turn(nullptr, "");
  }
  return Turn(this, key);
}

bool KeyedLocks::Turn::Again() {
  if (owner_ == nullptr) return false;
  MutexLock lock(owner_->mu_);
  auto it = owner_->asked_again_.find(key_);
  if (it->second) {
    it->second = false;
    return true;
  }
  owner_->asked_again_.erase(it);
  owner_ = nullptr;
  return false;
}

bool KeyedLocks::Turn::TakeAsked() {
  if (owner_ == nullptr) return false;
  MutexLock lock(owner_->mu_);
  return std::exchange(owner_->asked_again_.find(key_)->second, false);
}

KeyedLocks::Turn::~Turn() {
  if (owner_ == nullptr) return;
  MutexLock lock(owner_->mu_);
  owner_->asked_again_.erase(key_);
}

KeyedSlots::Slot KeyedSlots::TryTake(const std::string& key) {
  MutexLock lock(mu_);
  int& n = taken_[key];
  if (n >= per_key_) return {};
  ++n;
  return Slot(this, key);
}

void KeyedSlots::give(const std::string& key) {
  MutexLock lock(mu_);
  auto it = taken_.find(key);
  if (it != taken_.end() && --it->second <= 0) taken_.erase(it);
}

}  // namespace pellomar
