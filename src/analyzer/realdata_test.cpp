// End to end: the real Claude Code logs, read by the reader and analysed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <thread>

#include "analyzer/analyzer.h"
#include "common/testing/status.h"
#include "common/testing/temp_dir.h"
#include "parser/claude.h"

namespace pellomar::analyzer {
namespace {

namespace fs = std::filesystem;

// A copy of the real data (which must not be edited), removed afterwards.
class RealDataCopy {
 public:
  RealDataCopy() {
    fs::copy(fs::path(PELLOMAR_REALDATA_DIR) / "claude-code", tmp_.Path(), fs::copy_options::recursive);
  }
  const std::string& Path() const { return tmp_.Path(); }

 private:
  pellomar::testing::TempDir tmp_{"pellomar-analyzer"};
};

// An independent recount of the logs, sharing nothing with the reader or the
// pricing: nlohmann-json over each file, the last line of each (message.id,
// requestId) wins within a file, each response priced at its own model from
// the table below. Every run counts, also one whose session's log is gone.
struct Recount {
  parser::TokenUsage sessions;  // the main logs
  parser::TokenUsage runs;      // the attached sub-agent logs
  // All cache writes at the cache-write price, as when no one-hour part is read.
  double costAtWritePrice = 0;
  // What pricing the one-hour part at twice the input price adds on top.
  double oneHourExtra = 0;
};

struct Price {
  double in, out, read, write;
};

// The three models of the data, US dollars per million tokens.
const std::map<std::string, Price>& RecountPrices() {
  static const std::map<std::string, Price> kPrices = {
      {"claude-opus-4-6", {5, 25, 0.5, 6.25}},
      {"claude-sonnet-4-5-20250929", {3, 15, 0.3, 3.75}},
      {"claude-haiku-4-5-20251001", {1, 5, 0.1, 1.25}},
  };
  return kPrices;
}

struct Response {
  std::string model;
  parser::TokenUsage usage;
};

std::vector<Response> ResponsesOf(const fs::path& file) {
  std::vector<Response> out;
  std::map<std::pair<std::string, std::string>, std::size_t> seen;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("type", "") != "assistant") continue;
    const auto msg = j.find("message");
    if (msg == j.end() || !msg->is_object() || !msg->contains("usage")) continue;
    const auto& u = (*msg)["usage"];
    Response r;
    r.model = msg->value("model", "");
    r.usage.InputTokens = u.value("input_tokens", std::int64_t{0});
    r.usage.OutputTokens = u.value("output_tokens", std::int64_t{0});
    r.usage.CacheReadInputTokens = u.value("cache_read_input_tokens", std::int64_t{0});
    r.usage.CacheCreationInputTokens = u.value("cache_creation_input_tokens", std::int64_t{0});
    if (u.contains("cache_creation") && u["cache_creation"].is_object()) {
      r.usage.CacheCreation1hInputTokens = u["cache_creation"].value("ephemeral_1h_input_tokens", std::int64_t{0});
    }
    const std::string id = msg->value("id", "");
    const std::string request = j.value("requestId", "");
    if (!id.empty() && !request.empty()) {
      auto [it, fresh] = seen.try_emplace({id, request}, out.size());
      if (!fresh) {
        out[it->second] = std::move(r);
        continue;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

Recount RecountClaudeCode(const fs::path& projects) {
  Recount rc;
  for (const auto& e : fs::recursive_directory_iterator(projects)) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    const fs::path rel = fs::relative(e.path(), projects);
    const bool isRun = rel.parent_path().filename() == "subagents";
    for (const Response& r : ResponsesOf(e.path())) {
      const auto price = RecountPrices().find(r.model);
      EXPECT_NE(price, RecountPrices().end()) << "unpriced model " << r.model << " in " << rel;
      if (price == RecountPrices().end()) continue;
      const Price& p = price->second;
      const parser::TokenUsage& u = r.usage;
      (isRun ? rc.runs : rc.sessions) += u;
      rc.costAtWritePrice += (static_cast<double>(u.InputTokens) * p.in + static_cast<double>(u.OutputTokens) * p.out +
                              static_cast<double>(u.CacheReadInputTokens) * p.read +
                              static_cast<double>(u.CacheCreationInputTokens) * p.write) /
                             1e6;
      rc.oneHourExtra += static_cast<double>(u.CacheCreation1hInputTokens) * (2 * p.in - p.write) / 1e6;
    }
  }
  return rc;
}

TEST(RealData, SpendMatchesAnIndependentRecount) {
  RealDataCopy data;
  auto sessions = parser::NewSessionParser(data.Path())->ParseAll(Context::Background());
  ASSERT_OK(sessions);
  const Recount rc = RecountClaudeCode(fs::path(data.Path()) / "projects");

  parser::TokenUsage own;
  for (const auto& s : *sessions) own += s.Usage;
  const auto counts = [](const parser::TokenUsage& u) {
    return std::array{u.InputTokens, u.OutputTokens, u.CacheReadInputTokens, u.CacheCreationInputTokens};
  };
  EXPECT_EQ(counts(own), counts(rc.sessions));

  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  const Analytics a = an.Analyze(Context::Background(), *sessions);
  EXPECT_EQ(counts(a.TotalTokens.Usage), counts(rc.sessions + rc.runs));
  ASSERT_GT(rc.runs.Total(), 0);

  // Until the reader fills the one-hour part, those writes are priced at the
  // cache-write price; once it does, the total must add rc.oneHourExtra.
  const std::int64_t oneHourRead = a.TotalTokens.Usage.CacheCreation1hInputTokens;
  ASSERT_GT((rc.sessions + rc.runs).CacheCreation1hInputTokens, 0);
  double want = rc.costAtWritePrice;
  if (oneHourRead != 0) {
    EXPECT_EQ(oneHourRead, (rc.sessions + rc.runs).CacheCreation1hInputTokens);
    want += rc.oneHourExtra;
  }
  EXPECT_NEAR(a.CostEstimate.TotalUSD, want, 1e-9 * want);
  RecordProperty("recountCostAtWritePrice", std::to_string(rc.costAtWritePrice));
  RecordProperty("recountCostWithOneHour", std::to_string(rc.costAtWritePrice + rc.oneHourExtra));
}

TEST(RealData, ClaudeCodeLogsAnalysed) {
  RealDataCopy data;
  auto reader = parser::NewSessionParser(data.Path());
  auto sessions = reader->ParseAll(Context::Background());
  ASSERT_OK(sessions);
  ASSERT_FALSE(sessions->empty());

  std::int64_t msgs = 0;
  parser::TokenUsage spend;
  for (const auto& s : *sessions) {
    spend += parser::UsageWithRuns(s);
    msgs += s.MessageCount;
  }

  SessionAnalyzer an(std::make_shared<const CostCalculator>());
  const Analytics a = an.Analyze(Context::Background(), *sessions);
  EXPECT_EQ(a.TotalSessions, static_cast<std::int64_t>(sessions->size()));
  EXPECT_EQ(a.TotalMessages, msgs);
  EXPECT_EQ(a.TotalTokens.Usage, spend);
  EXPECT_GT(spend.Total(), 0);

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
  ASSERT_OK(json);
  EXPECT_EQ(an.GetAllSessionSummaries(*sessions).size(), sessions->size());

  // Several analyses at once over the one shared list give the same record.
  const std::vector<parser::Session>& shared = *sessions;
  std::vector<std::string> outputs(4);
  {
    std::vector<std::jthread> threads;
    threads.reserve(outputs.size());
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
