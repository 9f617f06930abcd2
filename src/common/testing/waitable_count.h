// A count that a test waits on: other threads add to it as things happen
// (a caller joined, a handler returned), and the test waits until it reaches
// a number, without a time limit of its own.
#pragma once

#include <condition_variable>
#include <mutex>

namespace pellomar::testing {

class WaitableCount {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard lock(mu_);
    return n_;
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace pellomar::testing
