// Work that must run when a scope ends, on every return path: an unlock, a
// cancel, a cleanup statement.
#pragma once

#include <utility>

namespace pellomar {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() { f_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F f_;
};

}  // namespace pellomar
