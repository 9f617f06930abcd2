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

SnapshotMemo::Decoded decoded(double cost, std::int64_t sessions, const std::string& device) {
  return std::make_shared<const MetricsSnapshot>(*DecodeSnapshot(doc(cost, sessions, device)));
}

std::string encoded(const MergedMemo::Merged& m) { return m ? *EncodeSnapshot(*m) : "null"; }

// A merge is kept by the ids of the documents merged, in their order: the
// same ids again find the kept merge, while a member whose device pushed
// since, who gained a device or lost one names other ids and is merged anew.
TEST(MergedMemo, AMergeIsKeptByTheIdsMerged) {
  MergedMemo memo;
  const auto laptop = decoded(10, 1, "laptop"), desktop = decoded(5, 2, "desktop");
  const auto laptop2 = decoded(30, 4, "laptop"), tablet = decoded(1, 1, "tablet");
  const auto merge = [&](std::vector<std::string> ids, std::vector<SnapshotMemo::Decoded> docs) {
    const MemberDocs one[] = {{std::move(ids), std::move(docs)}};
    return memo.Merge(one).front();
  };
  const auto expected = [](std::vector<SnapshotMemo::Decoded> docs) {
    std::vector<const MetricsSnapshot*> each;
    for (const auto& d : docs) {
      if (d) each.push_back(d.get());
    }
    return *EncodeSnapshot(MergeDevicesOf(each));
  };
  const auto first = merge({"l1", "d1"}, {laptop, desktop});
  EXPECT_EQ(encoded(first), expected({laptop, desktop}));
  EXPECT_EQ(merge({"l1", "d1"}, {laptop, desktop}).get(), first.get()) << "kept, not merged again";
  EXPECT_EQ(memo.Size(), 1u);
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<SnapshotMemo::Decoded> docs;
  };
  const Case cases[] = {
      {"the laptop pushed since", {"l2", "d1"}, {laptop2, desktop}},
      {"the desktop pushed last", {"d1", "l2"}, {desktop, laptop2}},
      {"a third device", {"t1", "l2", "d1"}, {tablet, laptop2, desktop}},
      {"a document that does not decode", {"l2", "x1"}, {laptop2, nullptr}},
  };
  for (const auto& c : cases) {
    const auto got = merge(c.ids, c.docs);
    EXPECT_NE(got.get(), first.get()) << c.name;
    EXPECT_EQ(encoded(got), expected(c.docs)) << c.name;
    EXPECT_EQ(merge(c.ids, c.docs).get(), got.get()) << c.name << ": kept";
  }
  // One device left: its document as it is, and nothing kept for it.
  const std::size_t kept = memo.Size();
  EXPECT_EQ(merge({"l2"}, {laptop2}).get(), laptop2.get());
  EXPECT_EQ(memo.Size(), kept);
  EXPECT_FALSE(merge({"x1", "x2"}, {nullptr, nullptr})) << "none decodes";
  EXPECT_FALSE(merge({}, {}));
  // Several members at once, in order, each its own.
  const MemberDocs team[] = {{{"l1", "d1"}, {laptop, desktop}}, {{"t1"}, {tablet}}, {{"l2", "d1"}, {laptop2, desktop}}};
  const auto all = memo.Merge(team);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].get(), first.get());
  EXPECT_EQ(all[1].get(), tablet.get());
  EXPECT_EQ(encoded(all[2]), expected({laptop2, desktop}));
}

// Past its bound the least recently used merge goes; finding one makes it
// recent.
TEST(MergedMemo, DropsTheLeastRecentlyUsedPastItsBound) {
  const auto a = decoded(1, 1, "a"), b = decoded(2, 2, "b");
  MetricsSnapshot probe = MergeDevicesOf(std::vector<const MetricsSnapshot*>{a.get(), b.get()});
  MergedMemo memo(2 * FootprintBytes(probe));
  const auto merge = [&](const std::string& tag) {
    const MemberDocs one[] = {{{tag + "a", tag + "b"}, {a, b}}};
    return memo.Merge(one).front();
  };
  const auto first = merge("1"), second = merge("2");
  EXPECT_EQ(merge("1").get(), first.get());
  (void)merge("3");
  EXPECT_EQ(memo.Size(), 2u);
  EXPECT_LE(memo.Bytes(), 2 * FootprintBytes(probe));
  EXPECT_EQ(merge("1").get(), first.get()) << "used since the second";
  EXPECT_NE(merge("2").get(), second.get()) << "the second went";
}

}  // namespace
}  // namespace pellomar::team
