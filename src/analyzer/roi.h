// Return on spend: AI sessions set against the commits made in their
// repositories while they ran (and shortly after), overall, per tool and per
// project, with the best and worst sessions and this week against last.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analyzer/git.h"
#include "analyzer/pricing.h"
#include "common/context.h"
#include "common/time.h"
#include "parser/session.h"

namespace pellomar {
class JsonWriter;
}

namespace pellomar::analyzer {

struct ROIMetrics {
  double TotalCost = 0;
  std::int64_t TotalCommits = 0;
  std::int64_t TotalLines = 0;
  std::int64_t TotalFiles = 0;
  double CostPerCommit = 0;
  double CostPerLine = 0;
  double CostPerFile = 0;
  double CommitsPerDollar = 0;
  double LinesPerDollar = 0;
  double EfficiencyScore = 0;  // 0 to 100, one decimal
};

struct SessionROI {
  std::string SessionID;
  std::string Provider;  // as stored: empty for Claude Code
  std::string Project;
  Instant StartTime;
  double Cost = 0;
  std::int64_t Commits = 0;
  std::int64_t LinesChanged = 0;
  std::int64_t FilesTouched = 0;
  double CostPerCommit = 0;
};

struct ROITrend {
  ROIMetrics ThisWeek;
  ROIMetrics LastWeek;
  std::string TrendDirection;  // "improving", "declining", "stable"
  double TrendPct = 0;
};

struct ROIReport {
  ROIMetrics Overall;
  std::map<std::string, ROIMetrics> PerProvider;
  std::map<std::string, ROIMetrics> PerProject;  // "(unknown)" for no project
  std::vector<SessionROI> TopValueSessions;      // at most 5
  std::vector<SessionROI> TopWasteSessions;      // at most 5
  ROITrend WeekOverWeek;
  std::string AnalysisPeriod;  // "Mar 5 to Mar 19, 2025"
  std::int64_t TotalSessions = 0;
  std::int64_t MatchedSessions = 0;
};

// Where the git history comes from; GetGitStats unless a test or bench says otherwise.
using GitStatsSource = std::function<Result<GitStats>(const Context&, const std::string& repo, const Instant& since,
                                                      const Instant& until)>;

class ROIAnalyzer {
 public:
  // At most this many git runs at once.
  static constexpr int kMaxGitRuns = 8;

  explicit ROIAnalyzer(std::shared_ptr<const CostCalculator> calc, GitStatsSource source = nullptr,
                       std::shared_ptr<const Clock> clock = nullptr);

  // Never fails: a repository whose history cannot be read adds nothing (a
  // deadline or cancellation is logged as a warning).
  ROIReport AnalyzeROI(const Context& ctx, const std::vector<parser::Session>& sessions,
                       const std::vector<std::string>& repos) const;

 private:
  std::shared_ptr<const CostCalculator> calc_;
  GitStatsSource source_;
  std::shared_ptr<const Clock> clock_;
};

inline ROIAnalyzer NewROIAnalyzer(std::shared_ptr<const CostCalculator> calc) { return ROIAnalyzer(std::move(calc)); }

// The repository a project lives in: the longest of the repositories that
// equal the project's absolute path or hold it (not below a dot folder);
// the earlier one on equal lengths. Returned as listed.
std::optional<std::string> resolveRepo(const std::string& project_path, const std::vector<std::string>& repos);
bool isSubpath(const std::string& path, const std::string& base);

// A repository's commits indexed by time, with what the sums need: built
// where the history arrives, so the commits' text can go at once.
class CommitIndex {
 public:
  struct Entry {
    Instant Timestamp;
    std::size_t Position;  // in git's order
    std::int64_t Files;
    std::int64_t Lines;  // added plus deleted
  };
  explicit CommitIndex(const std::vector<GitCommit>& commits);
  // Commits from the session's start to its end (start + 1 h without one)
  // plus 30 minutes, both bounds included, in time order; none without a start.
  std::span<const Entry> Window(const parser::Session& s) const;

 private:
  std::vector<Entry> by_time_;
};

// The commits of the session's window, in git's order.
std::vector<GitCommit> correlateCommits(const std::vector<GitCommit>& commits, const parser::Session& s);

double computeROIEfficiency(const ROIMetrics& m);

enum class TopKind { kBest, kWaste };
// Best: rows with commits and cost, cheapest commit first. Waste: rows above
// one cent, those without commits first (dearest first), then the dearest
// commits. Equal rows go by session id.
std::vector<SessionROI> topNSessionsByValue(const std::vector<SessionROI>& rows, std::size_t n, TopKind kind);

// This week's efficiency score against last week's.
ROITrend trendOf(const ROIMetrics& this_week, const ROIMetrics& last_week);

void WriteJson(JsonWriter& w, const ROIMetrics& m);
void WriteJson(JsonWriter& w, const SessionROI& r);
void WriteJson(JsonWriter& w, const ROIReport& r);

}  // namespace pellomar::analyzer
