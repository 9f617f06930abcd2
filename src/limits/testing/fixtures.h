// Test-only helpers of the limits tests: file times, and
// a checker that counts its calls.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "common/testing/temp_dir.h"
#include "common/time.h"
#include "limits/limits.h"

namespace pellomar::limits::testing {

using pellomar::testing::TempDir;

// Writes the file, making its folders.
inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets the modification time without following a link.
inline bool SetMtime(const std::string& path, const Instant& t) {
  timespec times[2] = {{t.Unix(), t.Nanos()}, {t.Unix(), t.Nanos()}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Permission checks do not bind root.
inline bool RunningAsRoot() { return ::geteuid() == 0; }

// Counts its calls, notes whether its context was live, and can hold every
// call until a given number of calls have arrived.
class FakeChecker final : public Checker {
 public:
  explicit FakeChecker(std::string name) : name_(std::move(name)) {}

  Result<ProviderLimits> Check(const Context& ctx) override {
    std::unique_lock lock(mu_);
    ++calls_;
    live_ = !ctx.Done();
    cv_.notify_all();
    cv_.wait(lock, [&] { return calls_ >= hold_until_; });
    if (!error_.empty()) return Fail(error_);
    ProviderLimits p = result_;
    p.Provider = name_;
    return p;
  }
  std::string Name() const override { return name_; }

  void SetResult(ProviderLimits p) {
    std::lock_guard lock(mu_);
    result_ = std::move(p);
    error_.clear();
  }
  void SetError(std::string e) {
    std::lock_guard lock(mu_);
    error_ = std::move(e);
  }
  // Calls wait until `n` calls have arrived in all.
  void HoldUntil(int n) {
    std::lock_guard lock(mu_);
    hold_until_ = n;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool LastContextLive() const {
    std::lock_guard lock(mu_);
    return live_;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int hold_until_ = 0;
  bool live_ = false;
  ProviderLimits result_;
  std::string error_;
};

// An available result with one window at the given utilisation.
inline ProviderLimits WindowResult(double utilization, const std::string& window = "5-hour") {
  ProviderLimits p;
  p.Plan = "max";
  p.Available = true;
  p.Windows = {{window, utilization, std::nullopt}};
  return p;
}

}  // namespace pellomar::limits::testing
