/*
 * Pins down the snapshot's JSON text and the sums made over several devices. The codec tests
 * compare whole encoded strings, so a renamed key, a changed order or another number format fails
 * them, and run a table of documents that must or must not decode. The merge test adds up two
 * devices by hand, then goes to the edges: one device, none, and figures at their types' limits.
 * It relies on the encoder too, to compare whole snapshots and to show that merged figures are
 * finite.
 */
#include "team/snapshot.h"
#include "common/testing/status.h"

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
  // The positional values follow each struct's field order: a project entry has cost before
  // tokens, a model entry tokens before cost, and the expected JSON differs in the same way.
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
  // 2^40 is past 32 bits, so a narrower integer on the way would show.
  s.TotalInput = 1LL << 40;
  s.ProviderUsage = std::vector<ProviderEntry>{{"anthropic", 4, 9.5}};
  s.ToolUsage = std::vector<ToolUsageEntry>{{"Read", 7}};
  auto enc = EncodeSnapshot(s);
  ASSERT_TRUE(enc.has_value());
  auto dec = DecodeSnapshot(*enc);
  ASSERT_OK(dec);
  EXPECT_EQ(dec->Timestamp, s.Timestamp);
  EXPECT_EQ(dec->TotalInput, s.TotalInput);
  ASSERT_TRUE(dec->ProviderUsage.has_value());
  EXPECT_EQ((*dec->ProviderUsage)[0].Provider, "anthropic");
  EXPECT_EQ((*dec->ToolUsage)[0].Count, 7);
  EXPECT_FALSE(dec->ProjectCosts.has_value());
  // Encoding the decoded snapshot again covers the fields not compared one by one, the device id
  // among them.
  auto again = EncodeSnapshot(*dec);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *enc);
}

// JSON has no number for infinity, so the encoder has to return an error rather than text that is
// not JSON.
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
  // The accepted rows mark where the refusals stop: 1.5 fails as an integer but 2.0 passes, -1e-9
  // fails as a cost but 0 passes, and 1e999 overflows a double while the largest finite double
  // passes. A missing timestamp is accepted, as in the empty object, though an empty string is
  // not.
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
      {"negative sessions", R"({"totalSessions":-1})", false},
      {"negative messages", R"({"totalMessages":-9223372036854775808})", false},
      {"negative cost", R"({"estimatedCostUsd":-1e-9})", false},
      {"negative projection", R"({"projectedMonthlyUsd":-3})", false},
      {"cost past a double", R"({"estimatedCostUsd":1e999})", false},
      {"negative project tokens", R"({"projectCosts":[{"name":"w","tokens":-1}]})", false},
      {"negative model cost", R"({"modelUsage":[{"model":"m","cost":-2}]})", false},
      {"negative tool count", R"({"toolUsage":[{"tool":"Read","count":-1}]})", false},
      {"negative provider sessions", R"({"providerUsage":[{"provider":"p","sessions":-4}]})", false},
      {"the largest figures", R"({"totalSessions":9223372036854775807,"estimatedCostUsd":1.7976931348623157e308})",
       true},
      {"zero cost", R"({"estimatedCostUsd":0,"modelUsage":[{"model":"m","cost":0}]})", true},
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
  // The zero instant has a text form of its own, in year 1, so a document without a timestamp
  // gains one when encoded again.
  EXPECT_EQ(*EncodeSnapshot(*s),
            R"({"deviceId":"x","timestamp":"0001-01-01T00:00:00Z","totalSessions":0,"totalMessages":0,)"
            R"("totalInput":0,"totalOutput":0,"totalCache":0,"estimatedCostUsd":0,"projectedMonthlyUsd":0,)"
            R"("projectCosts":null,"modelUsage":null,"toolUsage":null,"providerUsage":null,"cacheHitRate":0,)"
            R"("avgSessionDepth":0,"outputRatio":0})");
}

}  // namespace
}  // namespace pellomar::team

namespace pellomar::team {
namespace {

TEST(MergeDevices, AddsEachDevicesTotals) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  MetricsSnapshot laptop;
  laptop.DeviceID = "laptop";
  laptop.Timestamp = *ParseRFC3339("2026-05-02T10:00:00Z");
  laptop.TotalSessions = 7;
  laptop.TotalMessages = 70;
  laptop.TotalInput = 100;
  laptop.TotalOutput = 100;
  laptop.TotalCache = 800;
  laptop.EstimatedCostUSD = 40.81;
  // The shares agree with the counts above: 100 + 100 + 800 is 1000 tokens, of which 800 are
  // cached and 100 are output.
  laptop.CacheHitRate = 0.8;
  laptop.OutputRatio = 0.1;
  laptop.AvgSessionDepth = 10;
  laptop.ProjectCosts = std::vector<ProjectCostEntry>{{"web", 5, 30, 900}, {"api", 2, 10, 100}};
  // Already at the limit, so the desktop's 5 more would overflow a plain signed addition, which is
  // undefined behaviour.
  laptop.ToolUsage = std::vector<ToolUsageEntry>{{"Read", kMax}};
  MetricsSnapshot desktop;
  desktop.DeviceID = "desktop";
  desktop.TotalSessions = 3;
  desktop.TotalMessages = 60;
  desktop.TotalInput = 1000;
  desktop.EstimatedCostUSD = 2.5;
  desktop.CacheHitRate = 0;
  desktop.OutputRatio = 0;
  desktop.AvgSessionDepth = 20;
  // "web" comes second here but first on the laptop; merging by name leaves it at the laptop's
  // place and puts "cli" after "api".
  desktop.ProjectCosts = std::vector<ProjectCostEntry>{{"cli", 1, 0.5, 1}, {"web", 2, 2, 10}};
  desktop.ToolUsage = std::vector<ToolUsageEntry>{{"Read", 5}};
  desktop.ProviderUsage = std::vector<ProviderEntry>{{"claude", 3, 2.5}};

  const MetricsSnapshot m = MergeDevices({laptop, desktop});
  EXPECT_EQ(m.DeviceID, "laptop") << "the newest device first";
  EXPECT_EQ(m.Timestamp, laptop.Timestamp);
  EXPECT_EQ(m.TotalSessions, 10);
  EXPECT_EQ(m.TotalMessages, 130);
  EXPECT_DOUBLE_EQ(m.EstimatedCostUSD, 43.31);
  ASSERT_TRUE(m.ProjectCosts.has_value());
  ASSERT_EQ(m.ProjectCosts->size(), 3u);
  EXPECT_EQ((*m.ProjectCosts)[0].Name, "web");
  EXPECT_DOUBLE_EQ((*m.ProjectCosts)[0].Cost, 32);
  EXPECT_EQ((*m.ProjectCosts)[0].Sessions, 7);
  EXPECT_EQ((*m.ProjectCosts)[0].Tokens, 910);
  EXPECT_EQ((*m.ProjectCosts)[2].Name, "cli");
  EXPECT_EQ((*m.ToolUsage)[0].Count, kMax) << "a sum stops at the limit";
  ASSERT_TRUE(m.ProviderUsage.has_value()) << "a list one device holds";
  EXPECT_EQ(m.ProviderUsage->size(), 1u);
  EXPECT_FALSE(m.ModelUsage.has_value());
  // Shares of all 2000 tokens; messages over all 10 sessions.
  EXPECT_DOUBLE_EQ(m.CacheHitRate, 800.0 / 2000);
  EXPECT_DOUBLE_EQ(m.OutputRatio, 100.0 / 2000);
  // 7 sessions of depth 10 and 3 of depth 20 give (70 + 60) / 10 = 13; a plain average of the two
  // depths would be 15.
  EXPECT_DOUBLE_EQ(m.AvgSessionDepth, 13);

  // One device: as it is, byte for byte once encoded.
  EXPECT_EQ(EncodeSnapshot(MergeDevices({laptop})).value(), EncodeSnapshot(laptop).value());
  // No devices at all gives the same text as a default snapshot, not a failure.
  EXPECT_EQ(EncodeSnapshot(MergeDevices({})).value(), EncodeSnapshot(MetricsSnapshot{}).value());

  MetricsSnapshot huge;
  huge.EstimatedCostUSD = std::numeric_limits<double>::max();
  huge.TotalSessions = kMax;
  // Weighting this by the sessions as a plain product would leave a double's range: 1e308 times
  // about 9.2e18 is infinite.
  huge.AvgSessionDepth = 1e308;
  const MetricsSnapshot h = MergeDevices({huge, huge});
  // Adding the largest double to itself would give infinity, which the encoder refuses; the sum
  // stays at the largest finite value instead.
  EXPECT_EQ(h.EstimatedCostUSD, std::numeric_limits<double>::max());
  EXPECT_EQ(h.TotalSessions, kMax);
  EXPECT_TRUE(EncodeSnapshot(h).has_value()) << "every figure finite";
}

}  // namespace
}  // namespace pellomar::team
