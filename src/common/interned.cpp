#include "common/interned.h"

#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"

namespace pellomar {

namespace {

constexpr std::size_t kAlign = alignof(Interned::Entry);

// An entry and its text, rounded up so that the next entry is aligned.
std::size_t entryBytes(std::string_view text) {
  return (sizeof(Interned::Entry) + text.size() + 1 + kAlign - 1) & ~(kAlign - 1);
}

const Interned::Entry* fill(char* at, std::string_view text, std::size_t refs) {
  auto* e = new (at) Interned::Entry{text.size(), refs};
  char* chars = at + sizeof(Interned::Entry);
  std::memcpy(chars, text.data(), text.size());
  chars[text.size()] = '\0';
  return e;
}

InternPool& processPool() {
  // Never destroyed: records may outlive static destruction order.
  static InternPool* p = new InternPool(kInternPoolCap);
  return *p;
}

}  // namespace

// Entries live in large blocks: one allocation per block, not per text.
struct InternPool::State {
  static constexpr std::size_t kBlock = 64 << 10;

  const Interned::Entry* store(std::string_view text, std::size_t need) REQUIRES(mu) {
    bytes += need;
    if (need > kBlock / 4) {
      // A long text gets a block of its own, so the current one goes on filling.
      big.push_back(std::make_unique<char[]>(need));
      return fill(big.back().get(), text, 0);
    }
    if (blocks.empty() || used + need > kBlock) {
      blocks.push_back(std::make_unique<char[]>(kBlock));
      used = 0;
    }
    char* at = blocks.back().get() + used;
    used += need;
    return fill(at, text, 0);
  }

  std::size_t cap;
  mutable Mutex mu;
  std::unordered_map<std::string_view, const Interned::Entry*> index GUARDED_BY(mu);
  std::vector<std::unique_ptr<char[]>> blocks GUARDED_BY(mu);
  std::vector<std::unique_ptr<char[]>> big GUARDED_BY(mu);
  std::size_t used GUARDED_BY(mu) = 0;
  std::size_t bytes GUARDED_BY(mu) = 0;
};

InternPool::InternPool(std::size_t cap_bytes) : s_(new State{.cap = cap_bytes}) {}

InternPool::~InternPool() { delete s_; }

Interned InternPool::Get(std::string_view text) {
  if (text.empty()) return {};
  const std::size_t need = entryBytes(text);
  {
    MutexLock lock(s_->mu);
    auto it = s_->index.find(text);
    if (it != s_->index.end()) return Interned(it->second, false);
    if (s_->bytes + need <= s_->cap) {
      const Interned::Entry* e = s_->store(text, need);
      s_->index.emplace(std::string_view(e->text(), e->size), e);
      return Interned(e, false);
    }
  }
  // Past the cap: this reading's own copy, freed with its last value.
  return Interned(fill(static_cast<char*>(::operator new(need)), text, 1), true);
}

std::size_t InternPool::Bytes() const {
  MutexLock lock(s_->mu);
  return s_->bytes;
}

void Interned::release() const {
  const Entry* e = entry();
  if (e->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  e->~Entry();
  ::operator delete(const_cast<Entry*>(e));
}

Interned::Interned(std::string_view text) {
  if (!text.empty()) {
    Interned v = processPool().Get(text);
    bits_ = std::exchange(v.bits_, 0);
  }
}

std::ostream& operator<<(std::ostream& os, const Interned& v) { return os << v.view(); }

}  // namespace pellomar
