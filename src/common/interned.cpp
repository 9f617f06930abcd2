#include "common/interned.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <unordered_map>
#include <vector>

namespace pellomar {

namespace {

// Entries live in large blocks: one allocation per block, not per text.
class Pool {
 public:
  const Interned::Entry* Get(std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = index_.find(text);
    if (it != index_.end()) return it->second;
    const Interned::Entry* e = store(text);
    index_.emplace(std::string_view(e->text(), e->size), e);
    return e;
  }

 private:
  static constexpr std::size_t kBlock = 64 << 10;

  const Interned::Entry* store(std::string_view text) {
    constexpr std::size_t kAlign = alignof(Interned::Entry);
    const std::size_t need = (sizeof(Interned::Entry) + text.size() + 1 + kAlign - 1) & ~(kAlign - 1);
    if (need > kBlock / 4) {
      // A long text gets a block of its own, so the current one goes on filling.
      big_.push_back(std::make_unique<char[]>(need));
      return fill(big_.back().get(), text);
    }
    if (blocks_.empty() || used_ + need > kBlock) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    used_ += need;
    return fill(at, text);
  }

  static const Interned::Entry* fill(char* at, std::string_view text) {
    auto* e = new (at) Interned::Entry{text.size()};
    char* chars = at + sizeof(Interned::Entry);
    std::memcpy(chars, text.data(), text.size());
    chars[text.size()] = '\0';
    return e;
  }

  std::mutex mu_;
  std::unordered_map<std::string_view, const Interned::Entry*> index_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> big_;
  std::size_t used_ = 0;
};

Pool& pool() {
  // Never destroyed: records may outlive static destruction order.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

Interned::Interned(std::string_view text) {
  if (!text.empty()) e_ = pool().Get(text);
}

std::ostream& operator<<(std::ostream& os, Interned v) { return os << v.view(); }

}  // namespace pellomar
