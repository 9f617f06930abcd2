#include "api/cloud/team_docs.h"

#include <utility>

namespace pellomar::api::cloud {

db::HeldDoc DocReader::Held() {
  return [this](const db::SnapshotID& id) {
    std::string key = id.String();
    auto found = memo_.Find(key);
    if (!found) return false;
    held_.insert_or_assign(std::move(key), std::move(*found));
    return true;
  };
}

std::vector<std::vector<Decoded>> DocReader::decode(const std::vector<std::vector<db::DeviceDoc>*>& lists) {
  // Every list's unread documents in one batch, decoded on every core.
  std::vector<std::pair<std::string, std::string>> fresh;
  for (auto* list : lists) {
    for (auto& d : *list) {
      if (d.Doc) fresh.emplace_back(d.ID.String(), std::move(*d.Doc));
    }
  }
  const std::vector<Decoded> decoded = memo_.Decode(fresh);
  std::vector<std::vector<Decoded>> out;
  out.reserve(lists.size());
  std::size_t next = 0;
  for (auto* list : lists) {
    auto& mine = out.emplace_back();
    mine.reserve(list->size());
    for (auto& d : *list) {
      if (d.Doc) {
        mine.push_back(decoded[next++]);
      } else if (auto it = held_.find(d.ID.String()); it != held_.end()) {
        mine.push_back(it->second);
      } else {
        mine.push_back(nullptr);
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
  for (const auto& [email, list] : docs) out.emplace(email, std::move(decoded[i++]));
  return out;
}

std::vector<Decoded> DocReader::Decode(std::vector<db::DeviceDoc>& docs) { return std::move(decode({&docs}).front()); }

}  // namespace pellomar::api::cloud
