/*
 * Pins the exact JSON that analytics records and session summaries turn into, so that a changed
 * key, order or number format shows as a failed comparison. Sessions go through a real
 * SessionAnalyzer, and the result is encoded and compared with literals or with a golden file in
 * testdata. One hand-made set feeds both the golden and the summary tests, so editing it changes
 * what both expect. The last test covers the path where encoding must fail.
 */
#include "analyzer/analytics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "analyzer/analyzer.h"
#include "analyzer/testing/builders.h"
#include "common/json_writer.h"
#include "common/testing/status.h"

namespace pellomar::analyzer {
namespace {

using parser::Session;
using testing::At;
using testing::MakeSession;

std::string Encode(const Analytics& a, bool indent = false) {
  // A failed encoding is reported here without ending the test; the empty string returned then
  // fails the caller's comparison too.
  auto json = EncodeJson(a, indent);
  EXPECT_OK(json);
  return json.value_or("");
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps line endings as stored, since the comparison is byte for byte. A file that
  // can't be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AnalyticsJson, EmptyRecord) {
  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  // With no sessions Analyze returns a default-built record, so this fixes how unset fields look:
  // most lists are null, contextBloatSessions is [], and the label is empty rather than "API
  // Equivalent".
  const std::string want =
      R"({"totalSessions":0,"totalMessages":0,)"
      R"("totalTokens":{"totalInput":0,"totalOutput":0,"totalCacheRead":0,"totalCacheCreate":0,"estimatedCost":0},)"
      R"("costEstimate":{"totalUSD":0,"byModel":{},"byDay":{},"projectedMonthly":0,"label":""},)"
      R"("plan":{"name":"","monthlyCost":0,"apiEquivalent":0,"valueMultiplier":0,"daysInPeriod":0,)"
      R"("costPerDay":0,"apiPerDay":0,"savingsVsAPI":0},)"
      R"("dailyUsage":null,"hourlyDistribution":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
      R"("topProjects":null,"topTools":null,"topSessions":null,"modelBreakdown":null,)"
      R"("trends":{"weeklySpend":null,"avgSessionCost":0,"avgDailyCost":0,"costTrend":""},)"
      R"("contextEfficiency":{"avgCacheHitRate":0,"avgContextSize":0,"contextBloatSessions":[],"wastedTokens":0,)"
      R"("sessionDepthBreakdown":null,"tokenAccumulation":null,"avgMessagesPerSession":0,)"
      R"("medianSessionTokens":0,"p90SessionTokens":0,"p99SessionTokens":0},)"
      R"("operationCosts":null,"modelRecommendations":null,"providerBreakdown":null})";
  EXPECT_EQ(Encode(an.Analyze(Context::Background(), std::vector<Session>{})), want);
}

// Three hand-made sessions: an agentic Claude Code session with a sub-agent
// run, a Cursor session dated at +02:00, and an undated aider session.
std::vector<Session> SmallSet() {
  Session s1 = MakeSession("s1", "claude-opus-4-6", 500, 2000, 5000, 1000);
  s1.Project = "alpha";
  s1.StartTime = At(2026, 2, 9, 10, 15);
  s1.EndTime = At(2026, 2, 9, 10, 45);
  // Nanoseconds; the LL keeps the product from overflowing a 32-bit int.
  s1.Duration = Duration(30LL * 60 * 1000000000);
  s1.Messages.push_back({.Type = "user"});
  for (int i = 0; i < 5; ++i) {
    // Five of these add up to the session's own usage given above: 5 x {100, 400, 1000, 200} =
    // 500, 2000, 5000, 1000.
    s1.Messages.push_back({.Type = "assistant", .Usage = parser::TokenUsage{100, 400, 1000, 200}});
    s1.Messages.push_back({.Type = "tool_result"});
  }
  // One user message plus five assistant and tool_result pairs: 1 + 5 x 2 = 11.
  s1.MessageCount = 11;
  s1.ToolCalls = {{"Read", 3}, {"Edit", 2}};
  parser::SubagentInfo run;
  run.AgentID = "a1";
  run.AgentType = "Explore";
  run.Slug = "look-around";
  run.Description = "find the <config> & docs";
  run.Model = "claude-haiku-4-5";
  run.StartTime = At(2026, 2, 9, 10, 20);
  run.EndTime = Instant::FromCivil(2026, 2, 9, 10, 20, 12, 500000000, 0);
  // 12.5 seconds, matching the start and end times above.
  run.Duration = Duration(12500000000);
  run.Usage.InputTokens = 1000;
  run.Usage.OutputTokens = 500;
  run.ToolCalls = {{"Grep", 4}};
  run.MessageCount = 6;
  s1.Subagents = {run};

  Session s2 = MakeSession("s2", "cursor-default", 10000, 1000);
  s2.Provider = "cursor";
  s2.Project = "beta";
  // The offset is in seconds. Days and hours are counted in the session's own offset, so this
  // falls in hour 23, not 21 as in UTC.
  s2.StartTime = At(2026, 2, 10, 23, 30, 2 * 3600);
  testing::SetMessages(s2, {"user", "assistant"});
  s2.ToolCalls = {{"Bash", 1}};

  // Without a start time the session counts in the totals but adds no day, week or hour.
  Session s3 = MakeSession("s3", "", 0, 0);
  s3.Provider = "aider";
  return {s1, s2, s3};
}

TEST(AnalyticsJson, SmallSetGolden) {
  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  // Must come before Analyze, which copies the plan when it starts.
  an.SetPlan({"max", 100});
  const std::string got = Encode(an.Analyze(Context::Background(), SmallSet()), true) + "\n";
  const std::string path = std::string(PELLOMAR_SOURCE_DIR) + "/src/analyzer/testdata/small_set.json";
  if (std::getenv("PELLOMAR_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream closes at the end of this statement, so the read below sees the whole
    // new file and an updating run compares the output with itself.
    std::ofstream(path, std::ios::binary) << got;
  }
  EXPECT_EQ(got, ReadFile(path));
}

TEST(AnalyticsJson, SummaryKeys) {
  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  const auto sessions = SmallSet();
  JsonWriter w;
  // FindSession leaves the session type unset, so no sessionType key is expected here, unlike in
  // the summaries below.
  WriteJson(w, *an.FindSession(sessions, "s2"));
  EXPECT_EQ(w.Finish().value_or(""),
            R"({"id":"s2","provider":"cursor","project":"beta","model":"cursor-default",)"
            R"("startTime":"2026-02-10T23:30:00+02:00","duration":0,"messages":2,"inputTokens":10000,)"
            R"("outputTokens":1000,"cacheRead":0,"cacheCreate":0,"cost":0.045,"toolCalls":{"Bash":1}})");

  JsonWriter w2;
  // Summaries keep the input order, so index 2 is s3.
  WriteJson(w2, an.GetAllSessionSummaries(sessions)[2]);
  EXPECT_EQ(w2.Finish().value_or(""),
            R"({"id":"s3","provider":"aider","project":"","model":"","startTime":"0001-01-01T00:00:00Z",)"
            R"("duration":0,"messages":0,"inputTokens":0,"outputTokens":0,"cacheRead":0,"cacheCreate":0,)"
            R"("cost":0,"toolCalls":{},"sessionType":{"type":"interactive","confidence":1,"agenticScore":0,)"
            R"("indicators":["no messages in session"]}})");
}

TEST(AnalyticsJson, NonFiniteNumberIsAnError) {
  Analytics a;
  a.Trends.AvgSessionCost = std::nan("");
  EXPECT_FALSE(EncodeJson(a).has_value());
  // Back to a finite value, so that only the infinity in the map can cause the second failure.
  a.Trends.AvgSessionCost = 0;
  a.CostEstimate.ByModel["x"] = INFINITY;
  EXPECT_FALSE(EncodeJson(a).has_value());
}

}  // namespace
}  // namespace pellomar::analyzer
