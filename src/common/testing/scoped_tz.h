// Test-only: pins the process's time zone for a scope, with POSIX rules
// ("JST-9", "UTC0") that need no zone database.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pellomar::testing {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace pellomar::testing
