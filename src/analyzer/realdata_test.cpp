// End to end: the real Claude Code logs, read by the reader and analysed.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <random>
#include <thread>

#include "analyzer/analyzer.h"
#include "parser/claude.h"

namespace pellomar::analyzer {
namespace {

namespace fs = std::filesystem;

// A copy of the real data (which must not be edited), removed afterwards.
class RealDataCopy {
 public:
  RealDataCopy() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("pellomar-analyzer-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
    fs::copy(fs::path(PELLOMAR_REALDATA_DIR) / "claude-code", path_, fs::copy_options::recursive);
  }
  ~RealDataCopy() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  RealDataCopy(const RealDataCopy&) = delete;
  RealDataCopy& operator=(const RealDataCopy&) = delete;
  std::string Path() const { return path_.string(); }

 private:
  fs::path path_;
};

TEST(RealData, ClaudeCodeLogsAnalysed) {
  RealDataCopy data;
  auto reader = parser::NewSessionParser(data.Path());
  auto sessions = reader->ParseAll(Context::Background());
  ASSERT_TRUE(sessions.has_value()) << sessions.error().Message();
  ASSERT_FALSE(sessions->empty());

  std::int64_t in = 0, out = 0, cr = 0, cw = 0, msgs = 0;
  for (const auto& s : *sessions) {
    in += s.Usage.InputTokens;
    out += s.Usage.OutputTokens;
    cr += s.Usage.CacheReadInputTokens;
    cw += s.Usage.CacheCreationInputTokens;
    msgs += s.MessageCount;
  }

  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  const Analytics a = an.Analyze(Context::Background(), *sessions);
  EXPECT_EQ(a.TotalSessions, static_cast<std::int64_t>(sessions->size()));
  EXPECT_EQ(a.TotalMessages, msgs);
  EXPECT_EQ(a.TotalTokens.Usage.InputTokens, in);
  EXPECT_EQ(a.TotalTokens.Usage.OutputTokens, out);
  EXPECT_EQ(a.TotalTokens.Usage.CacheReadInputTokens, cr);
  EXPECT_EQ(a.TotalTokens.Usage.CacheCreationInputTokens, cw);
  EXPECT_GT(in + out + cr + cw, 0);

  ASSERT_TRUE(a.DailyUsage.has_value());
  EXPECT_FALSE(a.DailyUsage->empty());
  std::int64_t dailySessions = 0;
  for (const auto& d : *a.DailyUsage) dailySessions += d.Sessions;
  EXPECT_GT(dailySessions, 0);

  const double total = a.CostEstimate.TotalUSD;
  EXPECT_GT(total, 0);
  double byModel = 0;
  for (const auto& [model, cost] : a.CostEstimate.ByModel) byModel += cost;
  EXPECT_NEAR(byModel, total, 1e-9 * total);
  double breakdown = 0;
  for (const auto& m : *a.ModelBreakdown) breakdown += m.Cost;
  EXPECT_NEAR(breakdown, total, 1e-9 * total);
  EXPECT_EQ(a.TotalTokens.EstimatedCost, total);

  // The analysis wrote nothing into the sessions.
  for (const auto& s : *sessions) {
    for (const auto& run : s.Subagents) EXPECT_EQ(run.Cost, 0);
  }
  ASSERT_TRUE(a.SubagentStats.has_value());
  EXPECT_GT(a.SubagentStats->TotalSubagents, 0);
  ASSERT_TRUE(a.AgenticSummary.has_value());
  EXPECT_EQ(a.AgenticSummary->AgenticSessionCount + a.AgenticSummary->InteractiveSessionCount +
                a.AgenticSummary->MixedSessionCount,
            a.TotalSessions);

  const auto json = EncodeJson(a);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  EXPECT_EQ(an.GetAllSessionSummaries(*sessions).size(), sessions->size());

  // Several analyses at once over the one shared list give the same record.
  const std::vector<parser::Session>& shared = *sessions;
  std::vector<std::string> outputs(4);
  {
    std::vector<std::jthread> threads;
    for (auto& out : outputs) {
      threads.emplace_back([&] { out = EncodeJson(an.Analyze(Context::Background(), shared)).value_or(""); });
    }
  }
  for (const auto& out : outputs) EXPECT_EQ(out, *json);
}

TEST(RealData, FilteredViewMatchesCopies) {
  RealDataCopy data;
  auto sessions = parser::NewSessionParser(data.Path())->ParseAll(Context::Background());
  ASSERT_TRUE(sessions.has_value());
  ASSERT_GE(sessions->size(), 2u);
  // Every other session, once as a view of the stored list, once as copies.
  std::vector<const parser::Session*> view;
  std::vector<parser::Session> copies;
  for (std::size_t i = 0; i < sessions->size(); i += 2) {
    view.push_back(&(*sessions)[i]);
    copies.push_back((*sessions)[i]);
  }
  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  const auto fromView = EncodeJson(an.Analyze(Context::Background(), SessionAnalyzer::SessionRefs(view)));
  const auto fromCopies = EncodeJson(an.Analyze(Context::Background(), copies));
  ASSERT_TRUE(fromView.has_value());
  EXPECT_EQ(*fromView, fromCopies.value_or(""));
  EXPECT_EQ(an.GetAllSessionSummaries(SessionAnalyzer::SessionRefs(view)).size(), copies.size());
  EXPECT_EQ(an.FindSession(SessionAnalyzer::SessionRefs(view), copies.back().ID)->ID, copies.back().ID);
}

}  // namespace
}  // namespace pellomar::analyzer
