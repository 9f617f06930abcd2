// Short texts that repeat across millions of records (message types, model
// names, tool names), held once for the whole process and shared. Equal
// texts share one entry, so equality is a pointer comparison and a copy is a
// pointer copy. One pool serves every reader and every read: records of
// different reads (and results kept between reads) still compare by pointer.
// Thread-safe.
//
// The pool never frees an entry, and its texts come from log files that any
// program can write, so it is capped (kInternPoolCap bytes). Past the cap a
// new text is not interned: each value read holds its own counted copy,
// freed with the last value that refers to it. Such held texts compare and
// hash by their bytes, so equality, order and hashing mean the same on both
// sides of the cap; only their Id() stops being one per text.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace pellomar {

class InternPool;

class Interned {
 public:
  constexpr Interned() = default;  // the empty text
  // Implicit, so that a text field can be set from any text.
  Interned(std::string_view text);                                         // NOLINT(google-explicit-constructor)
  Interned(const char* text) : Interned(std::string_view(text)) {}         // NOLINT
  Interned(const std::string& text) : Interned(std::string_view(text)) {}  // NOLINT

  // A held text (past the cap) is counted; an interned one is a plain copy.
  Interned(const Interned& o) noexcept : bits_(o.bits_) {
    if (held()) entry()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Interned(Interned&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
  Interned& operator=(const Interned& o) noexcept {
    Interned copy(o);
    std::swap(bits_, copy.bits_);
    return *this;
  }
  Interned& operator=(Interned&& o) noexcept {
    std::swap(bits_, o.bits_);
    return *this;
  }
  ~Interned() {
    if (held()) release();
  }

  std::string_view view() const {
    const Entry* e = entry();
    return e == nullptr ? std::string_view() : std::string_view(e->text(), e->size);
  }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  bool empty() const { return bits_ == 0; }
  std::size_t size() const { return bits_ == 0 ? 0 : entry()->size; }
  // NUL-terminated.
  const char* c_str() const { return bits_ == 0 ? "" : entry()->text(); }

  // Interned texts are one entry each; held ones, past the cap, never equal
  // an interned one (the pool gains no text once full), so their bytes decide.
  friend bool operator==(const Interned& a, const Interned& b) {
    return a.bits_ == b.bits_ || (a.held() && b.held() && a.view() == b.view());
  }
  friend bool operator==(const Interned& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Interned& a, const char* b) { return a.view() == std::string_view(b); }
  friend bool operator==(const Interned& a, const std::string& b) { return a.view() == b; }
  // By text, so that sorted listings do not depend on the order of interning.
  friend std::strong_ordering operator<=>(const Interned& a, const Interned& b) {
    if (a.bits_ == b.bits_) return std::strong_ordering::equal;
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const Interned& a, std::string_view b) { return a.view() <=> b; }

  // The entry's address: stable for the life of the process and one per
  // interned text. A held text's copies share theirs; another reading of
  // the same text has another.
  std::uintptr_t Id() const { return bits_ & ~kHeld; }
  // True for a text past the pool's cap.
  bool Held() const { return held(); }

  // The text's bytes and a NUL follow the entry.
  friend std::ostream& operator<<(std::ostream& os, const Interned& v);

  struct Entry {
    std::size_t size;
    mutable std::atomic<std::size_t> refs;  // held texts only
    const char* text() const { return reinterpret_cast<const char*>(this + 1); }
  };

 private:
  // The low bit of an entry's (aligned) address marks a held text.
  static constexpr std::uintptr_t kHeld = 1;

  Interned(const Entry* e, bool held) : bits_(reinterpret_cast<std::uintptr_t>(e) | (held ? kHeld : 0)) {}
  const Entry* entry() const { return reinterpret_cast<const Entry*>(bits_ & ~kHeld); }
  bool held() const { return (bits_ & kHeld) != 0; }
  void release() const;

  friend class InternPool;
  friend class InternCache;
  std::uintptr_t bits_ = 0;
};

// The bytes of entries the process's pool keeps at most: far more than the
// names real logs carry.
inline constexpr std::size_t kInternPoolCap = std::size_t{8} << 20;

// Where interned entries live. The process has one, with kInternPoolCap,
// behind Interned's constructors; other instances serve tests of the cap.
// Entries of a pool must not outlive it.
class InternPool {
 public:
  explicit InternPool(std::size_t cap_bytes);
  ~InternPool();
  InternPool(const InternPool&) = delete;
  InternPool& operator=(const InternPool&) = delete;

  Interned Get(std::string_view text);
  // Bytes taken by interned entries.
  std::size_t Bytes() const;

 private:
  struct State;
  State* s_;
};

// A worker's own front to the pool: texts it has seen are found without the
// pool's lock. Keep one per thread and reuse it across files.
class InternCache {
 public:
  Interned Get(std::string_view text) {
    if (text.empty()) return {};
    auto it = seen_.find(text);
    if (it != seen_.end()) return it->second;
    Interned v(text);
    // The key views the pool's copy, which stays; a held text is not kept,
    // so that the cache stays as small as the pool.
    if (!v.Held()) seen_.emplace(v.view(), v);
    return v;
  }

 private:
  std::unordered_map<std::string_view, Interned> seen_;
};

}  // namespace pellomar

template <>
struct std::hash<pellomar::Interned> {
  std::size_t operator()(const pellomar::Interned& v) const noexcept {
    return v.Held() ? std::hash<std::string_view>{}(v.view()) : std::hash<std::uintptr_t>{}(v.Id());
  }
};
