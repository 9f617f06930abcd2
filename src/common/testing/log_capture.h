// Log capture for tests: a handler that keeps records in memory, and a
// scope that swaps it in for the process's handler.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace pellomar::log {

// Keeps records in memory, for tests that check what was logged.
class MemoryHandler final : public Handler {
 public:
  struct Entry {
    Level level;
    std::string message;
    std::vector<Attr> attrs;
    // The attribute's value as text ("" when absent).
    std::string Get(std::string_view key) const;
    bool Has(std::string_view key) const;
  };
  explicit MemoryHandler(Level min_level = Level::kDebug) : min_(min_level) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(const Record& record) override;
  std::vector<Entry> Entries() const;
  // Entries with this message.
  std::vector<Entry> Find(std::string_view message) const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  Level min_;
};

// Swaps in a MemoryHandler for a scope; restores the previous handler.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level min_level = Level::kDebug);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  MemoryHandler& Handler() { return *mem_; }

 private:
  std::shared_ptr<MemoryHandler> mem_;
  std::shared_ptr<log::Handler> prev_;
};

}  // namespace pellomar::log
