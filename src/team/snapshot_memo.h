// Decoded snapshot documents kept by the stored snapshot's id, and each
// member's merge of its devices' documents kept by the ids merged. A stored
// snapshot never changes, so an entry never goes stale; the team views read
// each device's newest documents on every request, and most of them are the
// same as the last time.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "team/snapshot.h"

namespace pellomar::team {

namespace internal {

// Values by key; the least recently used go once the bytes counted for the
// kept ones pass the bound (the newest stays whatever its size).
template <typename Value>
class BoundedLru {
 public:
  explicit BoundedLru(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  std::optional<Value> Find(const std::string& key) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return findLocked(key);
  }
  // Each key's value, if kept, under one lock.
  std::vector<std::optional<Value>> FindEach(std::span<const std::string> keys) EXCLUDES(mu_) {
    std::vector<std::optional<Value>> out(keys.size());
    MutexLock lock(mu_);
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = findLocked(keys[i]);
    return out;
  }
  // A key kept already keeps its value: both are the same.
  void Put(const std::string& key, Value value, std::size_t bytes) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    putLocked(key, std::move(value), bytes);
  }
  // each(i) gives the i-th (key, value, bytes), as a tuple.
  template <typename Each>
  void PutEach(std::size_t n, Each each) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (std::size_t i = 0; i < n; ++i) {
      auto [key, value, bytes] = each(i);
      putLocked(key, std::move(value), bytes);
    }
  }
  std::size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return index_.size();
  }
  std::size_t Bytes() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return bytes_;
  }

 private:
  struct Entry {
    std::string key;
    Value value;
    std::size_t bytes = 0;
  };
  std::optional<Value> findLocked(const std::string& key) REQUIRES(mu_) {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }
  void putLocked(const std::string& key, Value value, std::size_t bytes) REQUIRES(mu_) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front({key, std::move(value), bytes});
    index_.emplace(key, order_.begin());
    bytes_ += bytes;
    while (bytes_ > max_bytes_ && order_.size() > 1) {
      bytes_ -= order_.back().bytes;
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

  const std::size_t max_bytes_;
  mutable Mutex mu_;
  std::list<Entry> order_ GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace internal

class MergedMemo;

class SnapshotMemo {
 public:
  // Null: the document does not decode.
  using Decoded = std::shared_ptr<const MetricsSnapshot>;

  // The least recently used entries go once the kept documents' text passes
  // max_bytes, or the merges' size merged_max_bytes.
  explicit SnapshotMemo(std::size_t max_bytes = kDefaultBytes, std::size_t merged_max_bytes = kDefaultMergedBytes);
  ~SnapshotMemo();

  // The kept decoding of the snapshot `id`, if any.
  std::optional<Decoded> Find(const std::string& id);
  // Each (id, document) decoded, spread over the available cores, and kept;
  // in the order given.
  std::vector<Decoded> Decode(std::span<const std::pair<std::string, std::string>> docs);

  std::size_t Size() const;

  // The members' merges, beside the documents they are made of.
  MergedMemo& Merges() { return *merges_; }

  // About a hundred thousand documents of a few kilobytes.
  static constexpr std::size_t kDefaultBytes = std::size_t{256} << 20;
  // Some fifty thousand members' merges.
  static constexpr std::size_t kDefaultMergedBytes = std::size_t{256} << 20;

 private:
  internal::BoundedLru<Decoded> kept_;
  std::unique_ptr<MergedMemo> merges_;
};

// One member's devices' documents to merge: the snapshots' ids and their
// decodings (null: it does not decode), newest first.
struct MemberDocs {
  std::vector<std::string> ids;
  std::vector<SnapshotMemo::Decoded> docs;
};

// Each member's merge of its devices' documents, kept by the ids of the
// snapshots merged (in their order): a member whose device pushed since
// names other ids and is merged anew. Bounded by the merges' size in memory.
class MergedMemo {
 public:
  using Merged = std::shared_ptr<const MetricsSnapshot>;

  explicit MergedMemo(std::size_t max_bytes = SnapshotMemo::kDefaultMergedBytes);

  // Each member's documents merged (MergeDevicesOf over those that decode;
  // null: none does), in order. A single document is handed out as it is;
  // the merges not kept are made on the available cores.
  std::vector<Merged> Merge(std::span<const MemberDocs> members);

  std::size_t Size() const;
  std::size_t Bytes() const;

 private:
  internal::BoundedLru<Merged> kept_;
};

// The memory a snapshot holds, roughly: what a merge is counted as.
std::size_t FootprintBytes(const MetricsSnapshot& s);

// Each member's devices' decoded documents (e-mail to documents, newest
// first) merged; a document that does not decode is left out, and a member
// with none is too.
std::map<std::string, MetricsSnapshot> MergeDecoded(
    const std::map<std::string, std::vector<SnapshotMemo::Decoded>>& docs);

}  // namespace pellomar::team
