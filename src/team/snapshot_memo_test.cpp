#include "team/snapshot_memo.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pellomar::team {
namespace {

std::string doc(double cost, std::int64_t sessions, const std::string& device) {
  MetricsSnapshot s;
  s.DeviceID = device;
  s.EstimatedCostUSD = cost;
  s.TotalSessions = sessions;
  return *EncodeSnapshot(s);
}

// Enough documents that they are decoded on several threads: each member's
// figures are those of decoding and merging its documents in order, a
// document that does not decode is left out, and so is a member left with
// none.
TEST(SnapshotMemo, DecodesInParallelAsOneByOne) {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> docs;
  int id = 0;
  for (int m = 0; m < 40; ++m) {
    auto& list = docs["m" + std::to_string(m) + "@x.example"];
    for (int d = 0; d < 2; ++d) list.emplace_back(std::to_string(id++), doc(m + d * 0.5, m * 10 + d, "dev"));
    if (m % 7 == 0) list.emplace_back(std::to_string(id++), "{not json");
  }
  docs["broken@x.example"] = {{std::to_string(id++), "[]x"}};
  std::vector<std::pair<std::string, std::string>> flat;
  for (const auto& [email, list] : docs) flat.insert(flat.end(), list.begin(), list.end());
  SnapshotMemo memo;
  const auto decoded = memo.Decode(flat);
  ASSERT_EQ(decoded.size(), flat.size());
  std::map<std::string, std::vector<SnapshotMemo::Decoded>> per_member;
  std::size_t i = 0;
  for (const auto& [email, list] : docs) {
    for (std::size_t k = 0; k < list.size(); ++k) per_member[email].push_back(decoded[i++]);
  }
  const auto merged = MergeDecoded(per_member);
  EXPECT_EQ(merged.size(), 40u);
  EXPECT_FALSE(merged.contains("broken@x.example"));
  for (const auto& [email, list] : docs) {
    std::vector<MetricsSnapshot> devices;
    for (const auto& [sid, text] : list) {
      if (auto s = DecodeSnapshot(text)) devices.push_back(*s);
    }
    if (devices.empty()) continue;
    ASSERT_TRUE(merged.contains(email)) << email;
    EXPECT_EQ(*EncodeSnapshot(merged.at(email)), *EncodeSnapshot(MergeDevices(std::move(devices)))) << email;
  }
}

// A kept decoding is found again by its id, one that failed as null.
TEST(SnapshotMemo, FindsWhatItDecoded) {
  SnapshotMemo memo;
  const std::pair<std::string, std::string> docs[] = {{"a", doc(1, 1, "a")}, {"bad", "{"}};
  const auto got = memo.Decode(docs);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->EstimatedCostUSD, 1);
  EXPECT_FALSE(got[1]);
  auto found = memo.Find("a");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get(), got[0].get()) << "the same decoding, not a new one";
  auto bad = memo.Find("bad");
  ASSERT_TRUE(bad.has_value()) << "a failed decoding is kept too";
  EXPECT_FALSE(*bad);
  EXPECT_FALSE(memo.Find("b").has_value());
}

// Past the bound the least recently used go; finding one makes it recent.
TEST(SnapshotMemo, DropsTheLeastRecentlyUsedPastItsBound) {
  const std::string a = doc(1, 1, "a"), b = doc(2, 2, "b"), c = doc(3, 3, "c");
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), c.size());
  SnapshotMemo memo(2 * a.size());
  for (const auto& [id, text] : {std::pair{"a", a}, std::pair{"b", b}}) {
    const std::pair<std::string, std::string> one[] = {{id, text}};
    (void)memo.Decode(one);
  }
  EXPECT_TRUE(memo.Find("a").has_value());
  const std::pair<std::string, std::string> third[] = {{"c", c}};
  (void)memo.Decode(third);
  EXPECT_FALSE(memo.Find("b").has_value()) << "b was used last before a";
  EXPECT_TRUE(memo.Find("a").has_value());
  EXPECT_TRUE(memo.Find("c").has_value());
  EXPECT_EQ(memo.Size(), 2u);
}

}  // namespace
}  // namespace pellomar::team
