// Short texts that repeat across millions of records (message types, model
// names, tool names), held once for the whole process and shared. Equal
// texts share one entry, so equality is a pointer comparison and a copy is a
// pointer copy. One pool serves every reader and every read: records of
// different reads (and results kept between reads) still compare by pointer.
// Entries are never freed; they are few and small. Thread-safe.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pellomar {

class Interned {
 public:
  constexpr Interned() = default;  // the empty text
  // Implicit, so that a text field can be set from any text.
  Interned(std::string_view text);                                         // NOLINT(google-explicit-constructor)
  Interned(const char* text) : Interned(std::string_view(text)) {}         // NOLINT
  Interned(const std::string& text) : Interned(std::string_view(text)) {}  // NOLINT

  std::string_view view() const { return e_ == nullptr ? std::string_view() : std::string_view(e_->text(), e_->size); }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  bool empty() const { return e_ == nullptr; }
  std::size_t size() const { return e_ == nullptr ? 0 : e_->size; }
  // NUL-terminated.
  const char* c_str() const { return e_ == nullptr ? "" : e_->text(); }

  friend bool operator==(Interned a, Interned b) { return a.e_ == b.e_; }
  friend bool operator==(Interned a, std::string_view b) { return a.view() == b; }
  friend bool operator==(Interned a, const char* b) { return a.view() == std::string_view(b); }
  friend bool operator==(Interned a, const std::string& b) { return a.view() == b; }
  // By text, so that sorted listings do not depend on the order of interning.
  friend std::strong_ordering operator<=>(Interned a, Interned b) {
    if (a.e_ == b.e_) return std::strong_ordering::equal;
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(Interned a, std::string_view b) { return a.view() <=> b; }

  // Stable for the life of the process; what a hash of the text would give
  // is not needed, as equal texts are one entry.
  std::uintptr_t Id() const { return reinterpret_cast<std::uintptr_t>(e_); }

  // The text's bytes and a NUL follow the entry.
  friend std::ostream& operator<<(std::ostream& os, Interned v);

  struct Entry {
    std::size_t size;
    const char* text() const { return reinterpret_cast<const char*>(this + 1); }
  };

 private:
  explicit Interned(const Entry* e) : e_(e) {}
  friend class InternCache;
  const Entry* e_ = nullptr;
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
    seen_.emplace(v.view(), v);  // the key views the pool's copy, which stays
    return v;
  }

 private:
  std::unordered_map<std::string_view, Interned> seen_;
};

}  // namespace pellomar

template <>
struct std::hash<pellomar::Interned> {
  std::size_t operator()(pellomar::Interned v) const noexcept { return std::hash<std::uintptr_t>{}(v.Id()); }
};
