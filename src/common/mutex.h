// Mutexes the thread-safety analysis knows (common/thread_annotations.h):
// a member says which one guards it (GUARDED_BY(mu_)), and a lock is taken
// only through the scoped locks below, so that every access is checked.
#pragma once

#include <cassert>
#include <mutex>
#include <shared_mutex>

#include "common/thread_annotations.h"

namespace pellomar {

// A std::mutex, locked through MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from its construction to the end of its scope, with
// unlock() and lock() in between. It is a std::unique_lock, so that a
// std::condition_variable waits on it; a wait's predicate is a lambda the
// analysis reads apart, so it says what it holds: `[&]() REQUIRES(mu_) {...}`.
class SCOPED_CAPABILITY MutexLock : public std::unique_lock<std::mutex> {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : std::unique_lock<std::mutex>(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // std::unique_lock's, as the analysis sees them.
  void lock() ACQUIRE() { std::unique_lock<std::mutex>::lock(); }
  void unlock() RELEASE() { std::unique_lock<std::mutex>::unlock(); }

  // The same for a function the lock was handed to: the analysis cannot see
  // which mutex a lock it was handed holds, so the function names it.
  void Unlock([[maybe_unused]] Mutex& mu) RELEASE(mu) NO_THREAD_SAFETY_ANALYSIS {
    assert(mutex() == &mu.mu_);
    std::unique_lock<std::mutex>::unlock();
  }
  void Lock([[maybe_unused]] Mutex& mu) ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS {
    assert(mutex() == &mu.mu_);
    std::unique_lock<std::mutex>::lock();
  }
};

// A std::shared_mutex: many readers (ReaderLock) or one writer (WriterLock).
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

 private:
  friend class ReaderLock;
  friend class WriterLock;
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu.mu_) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  std::shared_mutex& mu_;
};

// Holds a SharedMutex alone for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu.mu_) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  std::shared_mutex& mu_;
};

}  // namespace pellomar
