/*
 * Stores log records as they arrive and hands out copies, so that a test can inspect them while
 * other threads still log. ScopedCapture installs the store as the process's handler and puts the
 * old one back at the end.
 */
#include "common/testing/log_capture.h"

namespace pellomar::log {

std::string MemoryHandler::Entry::Get(std::string_view key) const {
  // The first of duplicate keys wins. Has tells an absent key from an empty value.
  for (const auto& a : attrs) {
    if (a.key == key) return ValueText(a.value);
  }
  return "";
}

bool MemoryHandler::Entry::Has(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) return true;
  }
  return false;
}

void MemoryHandler::Handle(const Record& r) {
  // Copied before the lock is taken; a null attribute list becomes an empty one.
  Entry e{r.level, std::string(r.message), r.attrs ? *r.attrs : std::vector<Attr>{}};
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

std::vector<MemoryHandler::Entry> MemoryHandler::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<MemoryHandler::Entry> MemoryHandler::Find(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const auto& e : entries_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

ScopedCapture::ScopedCapture(Level min_level)
    : mem_(std::make_shared<MemoryHandler>(min_level)), prev_(SetHandler(mem_)) {}

ScopedCapture::~ScopedCapture() { SetHandler(prev_); }

}  // namespace pellomar::log
