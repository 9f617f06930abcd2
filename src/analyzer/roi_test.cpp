/*
 * Checks the analysis from its parts up to whole reports: window bounds, repository matching,
 * scores and top lists first, then AnalyzeROI with prepared histories, and last with the real git
 * reader. Sessions, commits and the clock are fixed in March 2024, so the expected sums can be
 * worked out by hand from the fixtures. Tests whose source is called from worker threads guard
 * what they record with a mutex.
 */
#include "analyzer/roi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "analyzer/testing/roi.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/testing/fake_clock.h"
#include "common/testing/log_capture.h"

namespace pellomar::analyzer {
namespace {

using testing::Commit;
using testing::FixedHistory;
using testing::RoiSession;

// Times have offset zero, which is why the golden JSON shows them with a Z.
Instant At(int d, int h, int m = 0, int s = 0) { return Instant::FromCivil(2024, 3, d, h, m, s, 0, 0); }

// With this calculator a RoiSession costs the dollars given as its last argument, as the expected
// totals below rely on.
std::shared_ptr<const CostCalculator> calc() { return std::make_shared<CostCalculator>(); }

// The clock decides only which sessions fall in this week and last week; git windows and totals
// come from the sessions.
std::shared_ptr<const Clock> clockAt(Instant t) { return std::make_shared<FakeClock>(t); }

// If writing fails, the error's message is returned, so a comparison with the expected JSON fails
// and shows the reason.
std::string toJson(const ROIReport& r) {
  JsonWriter w;
  WriteJson(w, r);
  auto json = w.Finish();
  return json ? *json : json.error().Message();
}

// What metrics without any data look like. Ratios are 0 there, not null or missing.
const std::string kZeroMetrics =
    R"({"totalCost":0,"totalCommits":0,"totalLines":0,"totalFiles":0,"costPerCommit":0,"costPerLine":0,)"
    R"("costPerFile":0,"commitsPerDollar":0,"linesPerDollar":0,"efficiencyScore":0})";

TEST(CorrelateCommits, WindowBounds) {
  const Instant start = At(5, 10);
  const Instant end = At(5, 12);
  struct Case {
    const char* name;
    Instant start, end;  // the session's
    Instant commit;
    bool match;
  };
  // The window runs from 10:00 to 12:30, or to 11:30 without an end. Each bound is tried on the
  // spot and one second beyond: 1801 s is 30 minutes and a second, 5401 s is 90 minutes and a
  // second.
  const Case cases[] = {
      {"exactly at the start", start, end, start, true},
      {"one second before the start", start, end, start.Add(Duration(-kSecond.Nanoseconds())), false},
      {"exactly at end + 30 min", start, end, end.Add(std::chrono::minutes(30)), true},
      {"one second after end + 30 min", start, end, end.Add(std::chrono::seconds(1801)), false},
      {"no end: start + 1 h 30 min", start, Instant(), start.Add(std::chrono::minutes(90)), true},
      {"no end: one second later", start, Instant(), start.Add(std::chrono::seconds(5401)), false},
      {"no start", Instant(), end, end, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = RoiSession("s", "/r", c.start, c.end, 1);
    EXPECT_EQ(correlateCommits({Commit("h", c.commit, 1, 1, 1)}, s).size(), c.match ? 1u : 0u);
  }
  // Matches keep git's order (newest first), whatever the times say.
  auto s = RoiSession("s", "/r", start, end, 1);
  // By time the matches would be c, b, a. Getting b, a, c shows that the input order is restored
  // after the search by time; x lies on the next day and drops out.
  auto got = correlateCommits({Commit("b", At(5, 11), 1, 0, 0), Commit("x", At(6, 1), 1, 0, 0),
                               Commit("a", At(5, 11, 30), 1, 0, 0), Commit("c", At(5, 10), 1, 0, 0)},
                              s);
  std::vector<std::string> hashes;
  hashes.reserve(got.size());
  for (const auto& c : got) hashes.push_back(c.Hash);
  EXPECT_EQ(hashes, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(ResolveRepo, Table) {
  struct Case {
    const char* name;
    std::string project;
    std::vector<std::string> repos;
    std::optional<std::string> want;
  };
  // Comparison uses cleaned absolute paths, while the answer keeps the listed spelling. So "/a/b/"
  // and "/a/b" tie in length, and the first is returned with its slash. The relative pair works
  // because both are joined to the same working folder.
  const std::vector<Case> cases = {
      {"longest holder wins", "/a/b/c", {"/a", "/a/b"}, "/a/b"},
      {"in any list order", "/a/b/c", {"/a/b", "/a"}, "/a/b"},
      {"below a dot folder", "/a/.hidden/x", {"/a"}, std::nullopt},
      {"the repository itself", "/a/b", {"/a/b"}, "/a/b"},
      {"a name sharing a prefix", "/ab/c", {"/a"}, std::nullopt},
      {"the list's form is returned", "/a/b", {"/a/./b/"}, "/a/./b/"},
      {"equal lengths: the earlier", "/a/b/c", {"/a/b/", "/a/b"}, "/a/b/"},
      {"no project path", "", {"/a"}, std::nullopt},
      {"relative forms", "x/y", {"x"}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveRepo(c.project, c.repos), c.want);
  }
  // A path is not below itself; resolveRepo accepts the repository's own path through a separate
  // comparison.
  EXPECT_FALSE(isSubpath("/a", "/a"));
  EXPECT_FALSE(isSubpath("/", "/a"));
  // Dots count only at the start of the first name below the base: "b..c" passes, while "..b" is
  // refused although it is not the parent folder.
  EXPECT_TRUE(isSubpath("/a/b..c", "/a"));
  EXPECT_FALSE(isSubpath("/a/..b", "/a"));
}

TEST(ROIScores, EfficiencyAndTrend) {
  // Cost 10, 20 commits, 500 lines: 50 lines and 2 commits per dollar.
  EXPECT_EQ(computeROIEfficiency({.TotalCost = 10, .CommitsPerDollar = 2, .LinesPerDollar = 50}), 45.0);
  // Both halves are far over their limits and are capped at 50 each.
  EXPECT_EQ(computeROIEfficiency({.TotalCost = 1, .CommitsPerDollar = 50, .LinesPerDollar = 5000}), 100.0);
  // A third of a commit per dollar is a fifteenth of the full mark: 50 / 15 = 3.33, rounded to
  // 3.3.
  EXPECT_EQ(computeROIEfficiency({.TotalCost = 3, .CommitsPerDollar = 1.0 / 3, .LinesPerDollar = 0}), 3.3);
  // The commits alone would earn 50 points; zero cost overrides them.
  EXPECT_EQ(computeROIEfficiency({.TotalCost = 0, .CommitsPerDollar = 5}), 0.0);

  struct Case {
    double last, now;
    const char* direction;
    double pct;
  };
  // From 40 to 38 is exactly -5 percent and still stable. From 30 to 31.6 is 5.33 percent, just
  // over the limit. A start from zero gives 100 whatever the new score is.
  const Case cases[] = {
      {40, 50, "improving", 25.0},  {0, 30, "improving", 100}, {40, 38, "stable", -5.0},
      {40, 30, "declining", -25.0}, {0, 0, "stable", 0},       {30, 31.6, "improving", 5.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.last) + " to " + std::to_string(c.now));
    auto t = trendOf({.EfficiencyScore = c.now}, {.EfficiencyScore = c.last});
    EXPECT_EQ(t.TrendDirection, c.direction);
    EXPECT_DOUBLE_EQ(t.TrendPct, c.pct);
  }
}

TEST(ROITopLists, BestAndWaste) {
  // Sets CostPerCommit by the same rule as AnalyzeROI, with 0 for no commits, since the ranking
  // reads that field and does not work it out.
  auto row = [](std::string id, double cost, std::int64_t commits) {
    return SessionROI{.SessionID = std::move(id),
                      .Cost = cost,
                      .Commits = commits,
                      .CostPerCommit = commits > 0 ? cost / static_cast<double>(commits) : 0};
  };
  // Costs per commit are 0.10 for cheap, 1 for both ties, 2 for mid and 9 for dear. The ties are
  // listed in reverse, so that only the comparison by id can put tie-a first.
  const std::vector<SessionROI> rows = {row("cheap", 1, 10),     row("dear", 9, 1),     row("idle-big", 8, 0),
                                        row("idle-small", 2, 0), row("tiny", 0.005, 0), row("free", 0, 3),
                                        row("mid", 4, 2),        row("tie-b", 2, 2),    row("tie-a", 2, 2)};
  auto ids = [](const std::vector<SessionROI>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& r : list) out.push_back(r.SessionID);
    return out;
  };
  EXPECT_EQ(ids(topNSessionsByValue(rows, 5, TopKind::kBest)),
            (std::vector<std::string>{"cheap", "tie-a", "tie-b", "mid", "dear"}));
  // The idle rows lead although dear cost more than either. Seven rows qualify, so the limit of
  // five cuts off tie-b and cheap; tiny and free are not above one cent.
  EXPECT_EQ(ids(topNSessionsByValue(rows, 5, TopKind::kWaste)),
            (std::vector<std::string>{"idle-big", "idle-small", "dear", "mid", "tie-a"}));
  // Half a cent is too little to count as waste, and the list is not filled up with such rows.
  EXPECT_TRUE(topNSessionsByValue({row("tiny", 0.005, 0)}, 5, TopKind::kWaste).empty());
}

TEST(AnalyzeROI, NoSessions) {
  ROIAnalyzer a(calc(), FixedHistory({}), clockAt(At(20, 0)));
  // A repository is given, but without sessions the report comes back at once: the direction is
  // empty rather than "stable", because no trend is worked out.
  auto r = a.AnalyzeROI(Context::Background(), {}, {"/r"});
  const std::string& zero = kZeroMetrics;
  EXPECT_EQ(toJson(r),
            R"({"overall":)" + zero +
                R"(,"perProvider":{},"perProject":{},"topValueSessions":null,)"
                R"("topWasteSessions":null,"weekOverWeek":{"thisWeek":)" +
                zero + R"(,"lastWeek":)" + zero +
                R"(,"trendDirection":"","trendPct":0},"analysisPeriod":"","totalSessions":0,"matchedSessions":0})");
}

TEST(AnalyzeROI, CountsSessionsAgainstTheirRepositories) {
  std::vector<std::pair<Instant, Instant>> windows;
  std::mutex mu;
  auto history = FixedHistory({{"/r",
                                {Commit("late", At(5, 12, 20), 2, 300, 100), Commit("in", At(5, 10, 30), 3, 90, 10),
                                 Commit("early", At(1, 0), 1, 1, 1)}}});
  GitStatsSource source = [&](const Context& ctx, const std::string& repo, const Instant& since, const Instant& until) {
    {
      // The source is called from the analyzer's workers, so the record of windows needs the lock.
      // The lock is released before the history is read.
      std::lock_guard lock(mu);
      windows.emplace_back(since, until);
    }
    return history(ctx, repo, since, until);
  };
  // One session for each case: one without a start, whose cost counts but which can match no
  // commits; one below the repository with two commits in its window; one without cost; and one
  // without a project path.
  std::vector<parser::Session> sessions = {
      RoiSession("no-start", "/r", Instant(), At(4, 9), 1),
      RoiSession("worker", "/r/src", At(5, 10), At(5, 12), 10),
      RoiSession("zero", "/r", At(5, 10), At(5, 11), 0),
      RoiSession("nowhere", "", At(6, 9), At(19, 8), 2),
  };
  sessions[3].Provider = "cursor";
  ROIAnalyzer a(calc(), source, clockAt(At(30, 0)));
  auto r = a.AnalyzeROI(Context::Background(), sessions, {"/r"});

  ASSERT_EQ(windows.size(), 1u);
  // The first session has no start; the window still starts at the earliest start.
  EXPECT_EQ(windows[0].first, At(5, 10));
  // The latest end is that of the session without a project, plus 30 minutes. The window is drawn
  // from all sessions, matched or not.
  EXPECT_EQ(windows[0].second, At(19, 8, 30));
  EXPECT_EQ(r.TotalSessions, 4);
  // The commit at 10:30 also lies in the window of "zero". A count of 1 shows that this session
  // was skipped before matching, though it is still among the four above.
  EXPECT_EQ(r.MatchedSessions, 1);
  EXPECT_EQ(r.AnalysisPeriod, "Mar 5 to Mar 19, 2024");
  // 20 commits would need a bigger fixture: 2 commits, 500 lines, 5 files at $10 plus $1 and $2.
  EXPECT_DOUBLE_EQ(r.Overall.TotalCost, 13);
  EXPECT_EQ(r.Overall.TotalCommits, 2);
  EXPECT_EQ(r.Overall.TotalLines, 500);
  EXPECT_EQ(r.Overall.TotalFiles, 5);
  ASSERT_EQ(r.PerProvider.size(), 2u);
  // The $1 and $10 sessions share the empty provider, which is kept as a key of its own.
  EXPECT_DOUBLE_EQ(r.PerProvider.at("").TotalCost, 11);
  EXPECT_DOUBLE_EQ(r.PerProvider.at("cursor").TotalCost, 2);
  EXPECT_DOUBLE_EQ(r.PerProject.at("(unknown)").TotalCost, 2);
  EXPECT_EQ(r.PerProject.at("src").TotalCommits, 2);
  const ROIMetrics& w = r.PerProject.at("src");
  EXPECT_DOUBLE_EQ(w.CostPerCommit, 5);
  EXPECT_DOUBLE_EQ(w.CostPerLine, 0.02);
  EXPECT_DOUBLE_EQ(w.CostPerFile, 2);
  EXPECT_DOUBLE_EQ(w.CommitsPerDollar, 0.2);
  EXPECT_DOUBLE_EQ(w.LinesPerDollar, 50);
  // 50 lines per dollar give 25 points and 0.2 commits per dollar give 2.
  EXPECT_DOUBLE_EQ(w.EfficiencyScore, 27);
  ASSERT_EQ(r.TopValueSessions.size(), 1u);
  EXPECT_EQ(r.TopValueSessions[0].SessionID, "worker");
  ASSERT_EQ(r.TopWasteSessions.size(), 3u);
  // It cost $2 against the $10 of "worker", but sessions without commits rank first, and it is the
  // dearer of the two.
  EXPECT_EQ(r.TopWasteSessions[0].SessionID, "nowhere");
}

TEST(AnalyzeROI, GoldenJson) {
  auto history = FixedHistory({{"/r", {Commit("h", At(5, 10, 30), 1, 40, 10)}}});
  // On 8 March the session of 5 March falls in this week and last week is empty, hence "improving"
  // with 100.
  ROIAnalyzer a(calc(), history, clockAt(At(8, 0)));
  auto r = a.AnalyzeROI(Context::Background(), {RoiSession("s1", "/r", At(5, 10), At(5, 11), 1)}, {"/r"});
  // With a single session, the overall, provider, project and weekly figures are all these same
  // metrics. The score is 25 for 50 lines per dollar plus 10 for one commit per dollar.
  const std::string m =
      R"({"totalCost":1,"totalCommits":1,"totalLines":50,"totalFiles":1,"costPerCommit":1,"costPerLine":0.02,)"
      R"("costPerFile":1,"commitsPerDollar":1,"linesPerDollar":50,"efficiencyScore":35})";
  const std::string& none = kZeroMetrics;
  const std::string row =
      R"({"sessionId":"s1","provider":"","project":"r","startTime":"2024-03-05T10:00:00Z","cost":1,"commits":1,)"
      R"("linesChanged":50,"filesTouched":1,"costPerCommit":1})";
  EXPECT_EQ(toJson(r), R"({"overall":)" + m + R"(,"perProvider":{"":)" + m + R"(},"perProject":{"r":)" + m +
                           R"(},"topValueSessions":[)" + row + R"(],"topWasteSessions":[)" + row +
                           R"(],"weekOverWeek":{"thisWeek":)" + m + R"(,"lastWeek":)" + none +
                           R"(,"trendDirection":"improving","trendPct":100},"analysisPeriod":"Mar 5 to Mar 5, 2024",)"
                           R"("totalSessions":1,"matchedSessions":1})");
}

TEST(AnalyzeROI, AtMostEightGitRunsAndEveryRepository) {
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  int max_in_flight = 0;
  int started = 0;
  std::multiset<std::string> called;
  GitStatsSource slow = [&](const Context&, const std::string& repo, const Instant&,
                            const Instant&) -> Result<GitStats> {
    std::unique_lock lock(mu);
    called.insert(repo);
    // The count is raised and the maximum taken under the same lock, so no peak is missed.
    max_in_flight = std::max(max_in_flight, ++in_flight);
    // The first eight wait for each other: a pool of fewer would never get there.
    if (++started <= 8) {
      cv.notify_all();
      // Waiting releases the lock, which lets the other workers in. The time limit makes a smaller
      // pool fail on the count below instead of hanging.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return started >= 8; });
    }
    --in_flight;
    return GitStats{.RepoPath = repo};
  };
  std::vector<std::string> repos;
  repos.reserve(40);
  for (int i = 0; i < 40; ++i) repos.push_back("/repo" + std::to_string(i));
  ROIAnalyzer a(calc(), slow, clockAt(At(8, 0)));
  (void)a.AnalyzeROI(Context::Background(), {RoiSession("s", "/repo1", At(5, 10), At(5, 11), 1)}, repos);
  // The meeting of the first eight shows that eight do run at once; the maximum over all 40 shows
  // that no more do.
  EXPECT_EQ(max_in_flight, 8);
  // A multiset also catches a repository that was read twice.
  EXPECT_EQ(called, std::multiset<std::string>(repos.begin(), repos.end()));
}

TEST(AnalyzeROI, PastTheCallersDeadlineEveryRepositoryIsLogged) {
  log::ScopedCapture capture(log::Level::kWarn);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the analysis starts, so no repository can be read in time.
  cancel();
  std::vector<std::string> repos;
  repos.reserve(12);
  for (int i = 0; i < 12; ++i) repos.push_back("/nowhere/repo" + std::to_string(i));
  ROIAnalyzer a(calc(), nullptr, clockAt(At(8, 0)));  // the real git reader
  auto r = a.AnalyzeROI(ctx, {RoiSession("s", "/nowhere/repo1", At(5, 10), At(5, 11), 1)}, repos);
  EXPECT_EQ(r.TotalSessions, 1);
  // The cost comes from the session alone and is reported even when no history could be read.
  EXPECT_DOUBLE_EQ(r.Overall.TotalCost, 1);
  auto warnings = capture.Handler().Find("failed to get git stats");
  // One warning for each repository: cancellation must not make the run skip the rest in silence.
  ASSERT_EQ(warnings.size(), repos.size());
  std::set<std::string> logged;
  for (const auto& w : warnings) {
    logged.insert(w.Get("repo"));
    EXPECT_EQ(w.Get("error"), "git log timed out for " + w.Get("repo") + ": context canceled");
  }
  EXPECT_EQ(logged, std::set<std::string>(repos.begin(), repos.end()));
}

TEST(AnalyzeROI, RepositoryWithoutHistoryLogsNothing) {
  log::ScopedCapture capture(log::Level::kWarn);
  ROIAnalyzer a(calc(), nullptr, clockAt(At(8, 0)));
  // The session's path equals the repository, so the missing match is due to the lack of commits
  // and not to the path.
  auto r = a.AnalyzeROI(Context::Background(), {RoiSession("s", "/", At(5, 10), At(5, 11), 1)}, {"/"});
  EXPECT_EQ(r.MatchedSessions, 0);
  // A folder without history is an ordinary case, not a failure, and must not raise a warning.
  EXPECT_TRUE(capture.Handler().Entries().empty());
}

}  // namespace
}  // namespace pellomar::analyzer
