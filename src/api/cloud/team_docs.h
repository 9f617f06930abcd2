// The team views' reads of each device's newest document, through the
// handler's memo of decoded documents: the store sends only the documents
// the memo does not hold, and those are decoded once. A member's devices'
// documents are merged once for the same snapshots.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/records.h"
#include "team/snapshot_memo.h"

namespace pellomar::api::cloud {

using Decoded = team::SnapshotMemo::Decoded;

// A member's devices' documents merged (null: none decodes); the e-mail is
// the read's key.
struct MemberDoc {
  std::string_view email;
  Decoded doc;
};

// One request's reads. Not shared between threads.
class DocReader {
 public:
  explicit DocReader(team::SnapshotMemo& memo) : memo_(memo) {}

  // What a read takes as `held`: a document the memo holds is kept here
  // until Decode, so that the memo dropping it meanwhile loses nothing.
  db::HeldDoc Held();
  // Each document decoded (null: it does not decode), in order; the texts
  // are moved out of the docs.
  std::vector<Decoded> Decode(std::vector<db::DeviceDoc>& docs);
  // The same per member.
  std::map<std::string, std::vector<Decoded>> Decode(std::map<std::string, std::vector<db::DeviceDoc>>& docs);
  // Each member's documents merged, in e-mail order; the docs must outlive
  // the answer.
  std::vector<MemberDoc> Merge(std::map<std::string, std::vector<db::DeviceDoc>>& docs);
  // Each list's documents merged, in order.
  std::vector<Decoded> Merge(const std::vector<std::vector<db::DeviceDoc>*>& lists);

 private:
  std::vector<team::MemberDocs> decode(const std::vector<std::vector<db::DeviceDoc>*>& lists);

  team::SnapshotMemo& memo_;
  std::unordered_map<std::string, Decoded> held_;
};

}  // namespace pellomar::api::cloud
