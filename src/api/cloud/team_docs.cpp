/*
 * Turns the rows of a snapshot read into decoded or merged documents, in the order of the rows.
 * The function from Held() pins in held_ what the memo has, so that a row may come without its
 * text; decode() then fills that row from held_. The read that uses Held() must therefore come
 * before Decode or Merge on the same reader. Both Merge overloads end in the memo's merge of what
 * decode() returns.
 */
#include "api/cloud/team_docs.h"

#include <utility>

namespace pellomar::api::cloud {

db::HeldDoc DocReader::Held() {
  // The function keeps this, so the reader must outlive the read that calls it.
  return [this](const db::SnapshotID& id) {
    std::string key = id.String();
    auto found = memo_.Find(key);
    if (!found) return false;
    held_.insert_or_assign(std::move(key), std::move(*found));
    return true;
  };
}

std::vector<team::MemberDocs> DocReader::decode(const std::vector<std::vector<db::DeviceDoc>*>& lists) {
  std::vector<team::MemberDocs> out(lists.size());
  // Every list's unread documents in one batch, decoded on every core.
  std::vector<std::pair<std::string, std::string>> fresh;
  // Both passes walk the lists in the same order, which pairs decoded[next] with its row: for {A
  // read, B held} and {C read}, fresh is A, C and C takes decoded[1].
  for (std::size_t l = 0; l < lists.size(); ++l) {
    out[l].ids.reserve(lists[l]->size());
    for (auto& d : *lists[l]) {
      out[l].ids.push_back(d.ID.String());
      if (d.Doc) fresh.emplace_back(out[l].ids.back(), std::move(*d.Doc));
    }
  }
  const std::vector<Decoded> decoded = memo_.Decode(fresh);
  std::size_t next = 0;
  for (std::size_t l = 0; l < lists.size(); ++l) {
    auto& mine = out[l];
    mine.docs.reserve(lists[l]->size());
    for (std::size_t k = 0; k < lists[l]->size(); ++k) {
      // Moving the text out left the optional engaged, so this still tells a read row from a held
      // one.
      if ((*lists[l])[k].Doc) {
        mine.docs.push_back(decoded[next++]);
      } else if (auto it = held_.find(mine.ids[k]); it != held_.end()) {
        mine.docs.push_back(it->second);
      } else {
        // Neither read nor held: no document of that id to merge under it.
        mine.ids[k].clear();
        // The null keeps docs and ids the same length.
        mine.docs.push_back(nullptr);
      }
    }
  }
  return out;
}

std::map<std::string, std::vector<Decoded>> DocReader::Decode(std::map<std::string, std::vector<db::DeviceDoc>>& docs) {
  std::vector<std::vector<db::DeviceDoc>*> lists;
  for (auto& [email, list] : docs) lists.push_back(&list);
  auto decoded = decode(lists);
  std::map<std::string, std::vector<Decoded>> out;
  std::size_t i = 0;
  for (const auto& [email, list] : docs) out.emplace(email, std::move(decoded[i++].docs));
  return out;
}

std::vector<Decoded> DocReader::Decode(std::vector<db::DeviceDoc>& docs) {
  return std::move(decode({&docs}).front().docs);
}

std::vector<Decoded> DocReader::Merge(const std::vector<std::vector<db::DeviceDoc>*>& lists) {
  return memo_.Merges().Merge(decode(lists));
}

std::vector<MemberDoc> DocReader::Merge(std::map<std::string, std::vector<db::DeviceDoc>>& docs) {
  std::vector<std::vector<db::DeviceDoc>*> lists;
  lists.reserve(docs.size());
  for (auto& [email, list] : docs) lists.push_back(&list);
  auto merged = Merge(lists);
  std::vector<MemberDoc> out;
  out.reserve(docs.size());
  std::size_t i = 0;
  // The e-mail is a view of the map's key, not a copy.
  for (const auto& [email, list] : docs) out.push_back({email, std::move(merged[i++])});
  return out;
}

}  // namespace pellomar::api::cloud
