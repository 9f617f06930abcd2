// Decoded snapshot documents kept by the stored snapshot's id. A stored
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

class SnapshotMemo {
 public:
  // Null: the document does not decode.
  using Decoded = std::shared_ptr<const MetricsSnapshot>;

  // The least recently used entries go once the kept documents' text passes
  // max_bytes.
  explicit SnapshotMemo(std::size_t max_bytes = kDefaultBytes);

  // The kept decoding of the snapshot `id`, if any.
  std::optional<Decoded> Find(const std::string& id) EXCLUDES(mu_);
  // Each (id, document) decoded, spread over the available cores, and kept;
  // in the order given.
  std::vector<Decoded> Decode(std::span<const std::pair<std::string, std::string>> docs) EXCLUDES(mu_);

  std::size_t Size() const EXCLUDES(mu_);

  // About a hundred thousand documents of a few kilobytes.
  static constexpr std::size_t kDefaultBytes = std::size_t{256} << 20;

 private:
  struct Entry {
    std::string id;
    Decoded decoded;
    std::size_t bytes = 0;
  };
  void put(const std::string& id, Decoded decoded, std::size_t bytes) EXCLUDES(mu_);

  const std::size_t max_bytes_;
  mutable Mutex mu_;
  std::list<Entry> order_ GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
};

// Each member's devices' decoded documents (e-mail to documents, newest
// first) merged; a document that does not decode is left out, and a member
// with none is too.
std::map<std::string, MetricsSnapshot> MergeDecoded(
    const std::map<std::string, std::vector<SnapshotMemo::Decoded>>& docs);

}  // namespace pellomar::team
