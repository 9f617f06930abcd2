// Text keys to values, for the keys of one log (the ids of its responses).
// The keys' bytes sit back to back in one block and the entries in one
// open-addressed array, so a key costs no allocation of its own: over
// gigabytes of logs, a node and a string per response were a good part of
// the read's time and memory. The tables of the logs are kept between
// readings, so an entry is small: a 32-bit hash and a 32-bit offset into the
// block. A log's keys are parts of its lines, so their text stays below the
// log's size; keys past what 32 bits address go to a map of their own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pellomar::parser {

// A length in seven-bit groups, lowest first, the high bit marking that more
// follow: short lengths take one byte.
inline void AppendVarint(std::string& out, std::size_t n) {
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  out.push_back(static_cast<char>(n));
}

template <typename V>
class KeyTable {
 public:
  // The most bytes of key text the array addresses (the limit is lower in
  // tests of the map beyond it).
  static constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max() - 1;

  explicit KeyTable(std::size_t max_text = kMaxText) : max_text_(max_text < kMaxText ? max_text : kMaxText) {}

  // The value under key and true when the key is new; a new key's value is
  // `init`. The pointer is valid until the table next changes.
  std::pair<V*, bool> TryEmplace(std::string_view key, const V& init) { return TryEmplace(key, HashOf(key), init); }
  // The same with the key's HashOf, known already (from ForEachHashed).
  std::pair<V*, bool> TryEmplace(std::string_view key, std::uint32_t h, const V& init) {
    if ((count_ + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::size_t i = home(h);
    for (;; i = next(i)) {
      Slot& s = slots_[i];
      if (s.ref == 0) break;
      if (s.hash == h && keyOf(s) == key) return {&s.value, false};
    }
    const std::size_t record = varintSize(key.size()) + key.size();
    if (text_.size() + record > max_text_) {
      auto [it, fresh] = beyond_.try_emplace(std::string(key), init);
      return {&it->second, fresh};
    }
    slots_[i] = Slot{h, static_cast<std::uint32_t>(text_.size() + 1), init};
    AppendVarint(text_, key.size());
    text_.append(key);
    ++count_;
    return {&slots_[i].value, true};
  }

  const V* Find(std::string_view key) const { return Find(key, HashOf(key)); }
  const V* Find(std::string_view key, std::uint32_t h) const {
    if (count_ != 0) {
      for (std::size_t i = home(h);; i = next(i)) {
        const Slot& s = slots_[i];
        if (s.ref == 0) break;
        if (s.hash == h && keyOf(s) == key) return &s.value;
      }
    }
    if (beyond_.empty()) return nullptr;
    auto it = beyond_.find(std::string(key));
    return it == beyond_.end() ? nullptr : &it->second;
  }

  template <typename F>
  void ForEachValue(F f) const {
    for (const Slot& s : slots_) {
      if (s.ref != 0) f(s.value);
    }
    for (const auto& [key, value] : beyond_) f(value);
  }

  // Every key with its value, in no fixed order.
  template <typename F>
  void ForEach(F f) const {
    for (const Slot& s : slots_) {
      if (s.ref != 0) f(keyOf(s), s.value);
    }
    for (const auto& [key, value] : beyond_) f(std::string_view(key), value);
  }

  // Every key with its HashOf and value, in no fixed order: a table filled
  // from others' keys need not hash them again.
  template <typename F>
  void ForEachHashed(F f) const {
    for (const Slot& s : slots_) {
      if (s.ref != 0) f(keyOf(s), s.hash, s.value);
    }
    for (const auto& [key, value] : beyond_) f(std::string_view(key), HashOf(key), value);
  }

  std::size_t size() const { return count_ + beyond_.size(); }
  // The bytes of the keys' records.
  std::size_t TextBytes() const { return text_.size(); }

  // Room for `keys` keys of `text` bytes of records in all, made at once.
  void Reserve(std::size_t keys, std::size_t text) {
    text_.reserve(std::min(text, max_text_));
    const std::size_t n = keys + keys / 3 + 1;
    if (n > slots_.size()) rehash(n);
  }

  static std::uint32_t HashOf(std::string_view key) {
    const std::uint64_t h = std::hash<std::string_view>{}(key);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }

  // Empties the table and keeps its storage for the next log.
  void Clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    text_.clear();
    count_ = 0;
    beyond_.clear();
  }

  // Gives back what growth left unused, for a table kept after its read:
  // the array at three quarters full at most, the text at its size.
  void Compact() {
    text_.shrink_to_fit();
    if (count_ == 0) {
      slots_ = {};
      return;
    }
    const std::size_t n = count_ + count_ / 3 + 1;
    if (n < slots_.size()) rehash(n);
  }

  // Bytes held, for tests that bound what a kept table costs.
  std::size_t HeapBytes() const { return text_.capacity() + slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t ref = 0;  // 1 + where the key's record starts in text_; 0: a free slot
    V value{};
  };

  // Any array size works: the hash scaled to it, not masked.
  std::size_t home(std::uint32_t h) const { return static_cast<std::size_t>((std::uint64_t{h} * slots_.size()) >> 32); }
  std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  // A record is the key's length (7 bits a byte, low bits first), then its bytes.
  static std::size_t varintSize(std::size_t n) {
    std::size_t k = 1;
    for (; n >= 0x80; n >>= 7) ++k;
    return k;
  }
  std::string_view keyOf(const Slot& s) const {
    std::size_t at = s.ref - 1;
    std::size_t len = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(text_[at++]);
      len |= static_cast<std::size_t>(b & 0x7f) << shift;
      if (b < 0x80) break;
    }
    return {text_.data() + at, len};
  }

  void rehash(std::size_t n) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(n, Slot{});
    for (const Slot& s : old) {
      if (s.ref == 0) continue;
      std::size_t i = home(s.hash);
      while (slots_[i].ref != 0) i = next(i);
      slots_[i] = s;
    }
  }

  std::string text_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;  // keys in slots_
  std::size_t max_text_;
  std::unordered_map<std::string, V> beyond_;
};

}  // namespace pellomar::parser
