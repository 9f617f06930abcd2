#include "team/snapshot.h"

#include <gtest/gtest.h>

#include <limits>

namespace pellomar::team {
namespace {

TEST(SnapshotCodec, EncodesEveryKeyInOrderWithEmptyListsNull) {
  MetricsSnapshot s;
  s.DeviceID = "dev";
  s.Timestamp = *ParseRFC3339("2026-03-01T10:00:00.5Z");
  s.TotalSessions = 3;
  s.EstimatedCostUSD = 1.25;
  s.ProjectCosts = std::vector<ProjectCostEntry>{{"api", 2, 0.5, 100}};
  s.ModelUsage = std::vector<ModelUsageEntry>{{"m", 1, 1500, 0.75}};
  s.ToolUsage = std::vector<ToolUsageEntry>{};  // empty counts as none
  s.CacheHitRate = 0.5;
  auto out = EncodeSnapshot(s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"deviceId":"dev","timestamp":"2026-03-01T10:00:00.5Z","totalSessions":3,"totalMessages":0,)"
                  R"("totalInput":0,"totalOutput":0,"totalCache":0,"estimatedCostUsd":1.25,"projectedMonthlyUsd":0,)"
                  R"("projectCosts":[{"name":"api","sessions":2,"cost":0.5,"tokens":100}],)"
                  R"("modelUsage":[{"model":"m","sessions":1,"tokens":1500,"cost":0.75}],"toolUsage":null,)"
                  R"("providerUsage":null,"cacheHitRate":0.5,"avgSessionDepth":0,"outputRatio":0})");
}

TEST(SnapshotCodec, RoundTrips) {
  MetricsSnapshot s;
  s.DeviceID = "d";
  s.Timestamp = *ParseRFC3339("2026-01-02T03:04:05.123456789Z");
  s.TotalInput = 1LL << 40;
  s.ProviderUsage = std::vector<ProviderEntry>{{"anthropic", 4, 9.5}};
  s.ToolUsage = std::vector<ToolUsageEntry>{{"Read", 7}};
  auto enc = EncodeSnapshot(s);
  ASSERT_TRUE(enc.has_value());
  auto dec = DecodeSnapshot(*enc);
  ASSERT_TRUE(dec.has_value()) << dec.error().Message();
  EXPECT_EQ(dec->Timestamp, s.Timestamp);
  EXPECT_EQ(dec->TotalInput, s.TotalInput);
  ASSERT_TRUE(dec->ProviderUsage.has_value());
  EXPECT_EQ((*dec->ProviderUsage)[0].Provider, "anthropic");
  EXPECT_EQ((*dec->ToolUsage)[0].Count, 7);
  EXPECT_FALSE(dec->ProjectCosts.has_value());
  auto again = EncodeSnapshot(*dec);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *enc);
}

TEST(SnapshotCodec, NonFiniteFigureFailsToEncode) {
  MetricsSnapshot s;
  s.EstimatedCostUSD = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(EncodeSnapshot(s).has_value());
}

TEST(SnapshotCodec, DecodeTable) {
  struct Case {
    const char* name;
    const char* doc;
    bool ok;
  };
  const Case cases[] = {
      {"not json", "{", false},
      {"not an object", "[1]", false},
      {"text for an integer", R"({"totalSessions":"3"})", false},
      {"fraction for an integer", R"({"totalSessions":1.5})", false},
      {"text for a cost", R"({"estimatedCostUsd":"1"})", false},
      {"bad timestamp", R"({"timestamp":"yesterday"})", false},
      {"empty timestamp", R"({"timestamp":""})", false},
      {"number timestamp", R"({"timestamp":5})", false},
      {"list not an array", R"({"projectCosts":{}})", false},
      {"bad entry type", R"({"modelUsage":[{"tokens":"x"}]})", false},
      {"entry not an object", R"({"toolUsage":[3]})", false},
      {"extra key", R"({"deviceId":"d","extra":[1,2]})", true},
      {"null lists", R"({"projectCosts":null,"modelUsage":null})", true},
      {"whole-number float for an integer", R"({"totalSessions":2.0})", true},
      {"empty object", "{}", true},
  };
  for (const auto& c : cases) {
    auto got = DecodeSnapshot(c.doc);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
}

TEST(SnapshotCodec, MissingKeysStayEmpty) {
  auto s = DecodeSnapshot(R"({"deviceId":"x","projectCosts":null})");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Timestamp.IsZero());
  EXPECT_FALSE(s->ProjectCosts.has_value());
  EXPECT_EQ(*EncodeSnapshot(*s),
            R"({"deviceId":"x","timestamp":"0001-01-01T00:00:00Z","totalSessions":0,"totalMessages":0,)"
            R"("totalInput":0,"totalOutput":0,"totalCache":0,"estimatedCostUsd":0,"projectedMonthlyUsd":0,)"
            R"("projectCosts":null,"modelUsage":null,"toolUsage":null,"providerUsage":null,"cacheHitRate":0,)"
            R"("avgSessionDepth":0,"outputRatio":0})");
}

}  // namespace
}  // namespace pellomar::team
