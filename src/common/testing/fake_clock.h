// A clock that stays where it is set. Tests move it while the code under
// test reads it from its own threads, so every access is locked.
#pragma once

#include <mutex>

#include "common/time.h"

namespace pellomar {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Instant now) : now_(now) {}
  Instant Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Instant t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  Instant now_;
};

}  // namespace pellomar
