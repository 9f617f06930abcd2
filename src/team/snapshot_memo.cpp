/*
 * Turns stored snapshot documents into decoded snapshots, and those into one merge per member,
 * each stage with its own byte-bounded memo. Decode does not look in its memo first, so a caller
 * that wants a kept decoding asks Find beforehand; Merge does its own lookup and merges only the
 * misses. In both, parallel workers write to separate slots of a vector sized in advance, and the
 * results enter the memo in one locked pass after the loop. MergeDecoded makes the same merges but
 * keeps nothing.
 */
#include "team/snapshot_memo.h"

#include <tuple>

#include "common/parallel.h"

namespace pellomar::team {

SnapshotMemo::SnapshotMemo(std::size_t max_bytes, std::size_t merged_max_bytes)
    : kept_(max_bytes), merges_(std::make_unique<MergedMemo>(merged_max_bytes)) {}

SnapshotMemo::~SnapshotMemo() = default;

std::optional<SnapshotMemo::Decoded> SnapshotMemo::Find(const std::string& id) { return kept_.Find(id); }

std::vector<SnapshotMemo::Decoded> SnapshotMemo::Decode(std::span<const std::pair<std::string, std::string>> docs) {
  std::vector<Decoded> out(docs.size());
  // A document takes tens of microseconds to decode: a worker for every 16,
  // so that a few start no thread.
  ParallelOptions o;
  o.items_per_worker = 16;
  (void)ParallelForEach(docs.size(), o, [&](std::size_t i) {
    if (auto s = DecodeSnapshot(docs[i].second)) out[i] = std::make_shared<const MetricsSnapshot>(std::move(*s));
  });
  // Failures go in as null too, so Find can tell a document known not to decode from an id it does
  // not hold. The size counted is the document's text, not the decoded form.
  kept_.PutEach(docs.size(), [&](std::size_t i) {
    return std::tuple<const std::string&, Decoded, std::size_t>(docs[i].first, out[i], docs[i].second.size());
  });
  return out;
}

std::size_t SnapshotMemo::Size() const { return kept_.Size(); }

MergedMemo::MergedMemo(std::size_t max_bytes) : kept_(max_bytes) {}

namespace {

// The newline after each id keeps apart lists that would otherwise join to the same text: {"ab",
// "c"} gives "ab\nc\n" and {"a", "bc"} gives "a\nbc\n". This needs ids without newlines.
std::string mergeKey(const std::vector<std::string>& ids) {
  std::string key;
  for (const auto& id : ids) {
    key += id;
    key.push_back('\n');
  }
  return key;
}

}  // namespace

std::vector<MergedMemo::Merged> MergedMemo::Merge(std::span<const MemberDocs> members) {
  std::vector<Merged> out(members.size());
  // Only members of several documents are merged, and so kept.
  std::vector<std::size_t> several;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    if (m.docs.size() == 1) {
      out[i] = m.docs.front();
    } else if (m.docs.size() > 1) {
      // Members with 2, 1 and 3 documents give several = {0, 2}; if only the last misses, missed =
      // {1} and several[missed[0]] is member 2.
      several.push_back(i);
      keys.push_back(mergeKey(m.ids));
    }
  }
  const auto found = kept_.FindEach(keys);
  std::vector<std::size_t> missed;  // into several
  for (std::size_t k = 0; k < several.size(); ++k) {
    // A kept null counts as found, so a member with no decodable document is not tried again while
    // its entry stays.
    if (found[k]) {
      out[several[k]] = *found[k];
    } else {
      missed.push_back(k);
    }
  }
  std::vector<std::size_t> bytes(missed.size());
  // A merge of two documents takes some microseconds.
  ParallelOptions o;
  o.items_per_worker = 64;
  (void)ParallelForEach(missed.size(), o, [&](std::size_t j) {
    const auto& m = members[several[missed[j]]];
    std::vector<const MetricsSnapshot*> devices;
    devices.reserve(m.docs.size());
    for (const auto& d : m.docs) {
      if (d) devices.push_back(d.get());
    }
    if (devices.empty()) return;
    auto merged = std::make_shared<const MetricsSnapshot>(MergeDevicesOf(devices));
    // Measured before the move below empties merged.
    bytes[j] = FootprintBytes(*merged);
    out[several[missed[j]]] = std::move(merged);
  });
  kept_.PutEach(missed.size(), [&](std::size_t j) {
    // A member none of whose documents decode is kept as null, counted as an
    // empty snapshot.
    const std::size_t i = several[missed[j]];
    return std::tuple<const std::string&, Merged, std::size_t>(keys[missed[j]], out[i],
                                                               out[i] ? bytes[j] : sizeof(MetricsSnapshot));
  });
  return out;
}

std::size_t MergedMemo::Size() const { return kept_.Size(); }
std::size_t MergedMemo::Bytes() const { return kept_.Bytes(); }

std::size_t FootprintBytes(const MetricsSnapshot& s) {
  // A string's text past the small-string buffer is on the heap.
  const auto text = [](const std::string& t) { return t.capacity() > 15 ? t.capacity() + 1 : 0; };
  std::size_t n = sizeof(MetricsSnapshot) + text(s.DeviceID);
  const auto list = [&](const auto& l, auto name) {
    if (!l) return;
    // Capacity, not size, since spare slots take memory too; sizeof does not evaluate front(), so
    // an empty list can be measured as well.
    n += l->capacity() * sizeof(l->front());
    for (const auto& e : *l) n += text(e.*name);
  };
  list(s.ProjectCosts, &ProjectCostEntry::Name);
  list(s.ModelUsage, &ModelUsageEntry::Model);
  list(s.ToolUsage, &ToolUsageEntry::Tool);
  list(s.ProviderUsage, &ProviderEntry::Provider);
  return n;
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
