#include "team/snapshot_memo.h"

#include "common/parallel.h"

namespace pellomar::team {

SnapshotMemo::SnapshotMemo(std::size_t max_bytes) : max_bytes_(max_bytes) {}

std::optional<SnapshotMemo::Decoded> SnapshotMemo::Find(const std::string& id) {
  MutexLock lock(mu_);
  const auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->decoded;
}

std::vector<SnapshotMemo::Decoded> SnapshotMemo::Decode(std::span<const std::pair<std::string, std::string>> docs) {
  std::vector<Decoded> out(docs.size());
  // A document takes tens of microseconds to decode: a worker for every 16,
  // so that a few start no thread.
  ParallelOptions o;
  o.items_per_worker = 16;
  (void)ParallelForEach(docs.size(), o, [&](std::size_t i) {
    if (auto s = DecodeSnapshot(docs[i].second)) out[i] = std::make_shared<const MetricsSnapshot>(std::move(*s));
  });
  for (std::size_t i = 0; i < docs.size(); ++i) put(docs[i].first, out[i], docs[i].second.size());
  return out;
}

std::size_t SnapshotMemo::Size() const {
  MutexLock lock(mu_);
  return index_.size();
}

void SnapshotMemo::put(const std::string& id, Decoded decoded, std::size_t bytes) {
  MutexLock lock(mu_);
  if (auto it = index_.find(id); it != index_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.push_front({id, std::move(decoded), bytes});
  index_.emplace(id, order_.begin());
  bytes_ += bytes;
  while (bytes_ > max_bytes_ && order_.size() > 1) {
    bytes_ -= order_.back().bytes;
    index_.erase(order_.back().id);
    order_.pop_back();
  }
}

std::map<std::string, MetricsSnapshot> MergeDecoded(
    const std::map<std::string, std::vector<SnapshotMemo::Decoded>>& docs) {
  std::map<std::string, MetricsSnapshot> out;
  for (const auto& [email, list] : docs) {
    std::vector<const MetricsSnapshot*> devices;
    devices.reserve(list.size());
    for (const auto& d : list) {
      if (d) devices.push_back(d.get());
    }
    if (!devices.empty()) out.emplace(email, MergeDevicesOf(devices));
  }
  return out;
}

}  // namespace pellomar::team
