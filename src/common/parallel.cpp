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

KeyedWorkers::KeyedWorkers(int workers, std::string task, std::size_t max_waiting)
    : task_(std::move(task)), max_workers_(std::max(workers, 1)), max_waiting_(max_waiting) {}

KeyedWorkers::~KeyedWorkers() {
  std::vector<std::jthread> threads;
  std::unordered_map<std::string, std::function<void()>> dropped;
  {
    MutexLock lock(mu_);
    closing_ = true;
    dropped.swap(waiting_);
    order_.clear();
    runnable_ = 0;
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  cv_.notify_all();
  threads.clear();
}

bool KeyedWorkers::Submit(const std::string& key, std::function<void()> job) {
  std::function<void()> replaced;
  {
    MutexLock lock(mu_);
    if (closing_) return false;
    if (auto it = waiting_.find(key); it != waiting_.end()) {
      replaced = std::exchange(it->second, std::move(job));
      return true;
    }
    if (waiting_.size() >= max_waiting_) return false;
    waiting_.emplace(key, std::move(job));
    order_.push_back(key);
    if (!running_.contains(key)) ++runnable_;
    // A thread more when the jobs that could run outnumber the threads
    // without one.
    if (runnable_ > threads_.size() - busy_ && threads_.size() < static_cast<std::size_t>(max_workers_)) {
      try {
        threads_.push_back(StartThread(task_, [this](std::stop_token st) { run(st); }));
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          replaced = std::move(waiting_[key]);
          waiting_.erase(key);
          order_.pop_back();
          --runnable_;
          return false;
        }
      }
    }
  }
  cv_.notify_one();
  return true;
}

bool KeyedWorkers::Submit(std::function<void()> job) {
  // No caller's key starts with a NUL.
  return Submit(std::string(1, '\0') + std::to_string(unkeyed_.fetch_add(1)), std::move(job));
}

std::deque<std::string>::iterator KeyedWorkers::nextRunnable() {
  auto it = order_.begin();
  while (it != order_.end() && running_.contains(*it)) ++it;
  return it;
}

void KeyedWorkers::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    std::string key;
    {
      MutexLock lock(mu_);
      if (!cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return runnable_ > 0; })) return;
      auto it = nextRunnable();
      if (it == order_.end()) continue;
      key = std::move(*it);
      order_.erase(it);
      auto w = waiting_.find(key);
      job = std::move(w->second);
      waiting_.erase(w);
      running_.insert(key);
      --runnable_;
      ++busy_;
    }
    RunGuarded(task_, job);
    job = nullptr;
    bool more = false;
    {
      MutexLock lock(mu_);
      running_.erase(key);
      --busy_;
      if (waiting_.contains(key)) ++runnable_;
      more = runnable_ > 0;
    }
    if (more) cv_.notify_one();
    idle_cv_.notify_all();
  }
}

bool KeyedWorkers::WaitIdle(std::chrono::steady_clock::time_point until, int running) {
  MutexLock lock(mu_);
  return idle_cv_.wait_until(lock, until, [&]() REQUIRES(mu_) {
    return busy_ <= static_cast<std::size_t>(std::max(running, 0)) && waiting_.empty();
  });
}

std::size_t KeyedWorkers::DropWaiting() {
  std::unordered_map<std::string, std::function<void()>> dropped;
  {
    MutexLock lock(mu_);
    dropped.swap(waiting_);
    order_.clear();
    runnable_ = 0;
  }
  idle_cv_.notify_all();
  return dropped.size();
}

int KeyedWorkers::Running() {
  MutexLock lock(mu_);
  return static_cast<int>(busy_);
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
