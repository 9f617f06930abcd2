/*
 * Weighs what sessions cost against the commits made in their repositories around the time they
 * ran. AnalyzeROI reads each repository's history in parallel, for one window drawn from the
 * sessions' times, and keeps it as time-sorted indexes. A single loop then prices each session,
 * finds its repository and its slice of that index, and adds the row to accumulators whose ratios
 * are worked out only at the end. The repository list, its absolute forms and the indexes share
 * one numbering, so their order must stay the same throughout.
 */
#include "analyzer/roi.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "analyzer/session_tokens.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/parallel.h"
#include "common/path.h"
#include "common/saturate.h"
#include "common/strings.h"
#include "platform/process.h"

namespace pellomar::analyzer {
namespace {

// Used twice: Window stretches a session's end by it, and AnalyzeROI stretches the git window by
// it. Lengthening only the first would look for commits that were never fetched.
constexpr Duration kAfterSession = std::chrono::minutes(30);
constexpr Duration kSessionWithoutEnd = kHour;

// Month names of our own: the C locale's would follow the process's locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

double round1(double v) { return std::round(v * 10) / 10; }

// Holds plain sums only. Ratios are taken from the totals in toMetrics, so a group's cost per
// commit is total cost over total commits, not the mean of its sessions' ratios.
struct roiAccumulator {
  double cost = 0;
  std::int64_t commits = 0;
  std::int64_t lines = 0;
  std::int64_t files = 0;

  void add(const SessionROI& r) {
    cost += r.Cost;
    commits = SatAdd(commits, r.Commits);
    lines = SatAdd(lines, r.LinesChanged);
    files = SatAdd(files, r.FilesTouched);
  }

  ROIMetrics toMetrics() const {
    ROIMetrics m;
    m.TotalCost = cost;
    m.TotalCommits = commits;
    m.TotalLines = lines;
    m.TotalFiles = files;
    // The floor keeps the per-dollar figures finite for free work: 2 commits at cost 0 give 2000
    // commits per dollar. CostPerCommit and the like use the real cost.
    const double per_dollar = std::max(cost, 0.001);
    if (commits != 0) {
      m.CostPerCommit = cost / static_cast<double>(commits);
      m.CommitsPerDollar = static_cast<double>(commits) / per_dollar;
    }
    if (lines != 0) {
      m.CostPerLine = cost / static_cast<double>(lines);
      m.LinesPerDollar = static_cast<double>(lines) / per_dollar;
    }
    if (files != 0) m.CostPerFile = cost / static_cast<double>(files);
    // Has to come last, since the score is read from the per-dollar fields set above.
    m.EfficiencyScore = computeROIEfficiency(m);
    return m;
  }
};

// Cleaning makes "/a/./b/" and "/a/b" compare equal as text. No file system lookup is needed for
// that.
std::string absolute(const std::string& p, const std::optional<std::string>& cwd) {
  if (path::IsAbs(p)) return path::Clean(p);
  if (!cwd) return p;
  return path::Join({*cwd, p});
}

// Relative paths are taken from our folder; without one they stay as they are.
std::optional<std::string> workingDir() {
  auto cwd = platform::WorkingDir();
  if (!cwd) return std::nullopt;
  return std::move(*cwd);
}

// resolveRepo over repositories made absolute once.
std::optional<std::size_t> resolveIndex(const std::string& project_path, const std::vector<std::string>& abs_repos,
                                        const std::optional<std::string>& cwd) {
  // An empty path counts as relative and would otherwise be taken for the working folder, matching
  // whatever repository holds it.
  if (project_path.empty()) return std::nullopt;
  const std::string project = absolute(project_path, cwd);
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < abs_repos.size(); ++i) {
    const std::string& repo = abs_repos[i];
    if (repo != project && !isSubpath(project, repo)) continue;
    // All matches hold the same project, so the longest path is also the deepest repository. The
    // strict comparison keeps the earlier one when lengths are equal.
    if (!best || repo.size() > abs_repos[*best].size()) best = i;
  }
  return best;
}

std::vector<std::string> absoluteAll(const std::vector<std::string>& repos, const std::optional<std::string>& cwd) {
  std::vector<std::string> out;
  out.reserve(repos.size());
  for (const auto& r : repos) out.push_back(absolute(r, cwd));
  return out;
}

std::string dayText(const Instant& t) {
  CivilTime c = t.Civil();
  return sprintf("%s %d", kMonths[c.month - 1], c.day);
}

// The history of every repository, at most kMaxGitRuns at a time, pulled in
// list order. Slot i holds repository i's index when it has commits; each
// worker indexes what it read and drops the commits' text, so that work is
// spread too. A repository whose reading failed unexpectedly counts as one
// without commits, as one whose git failed does.
std::vector<std::optional<CommitIndex>> gatherHistory(const Context& ctx, const GitStatsSource& source,
                                                      const std::vector<std::string>& repos, const Instant& since,
                                                      const Instant& until) {
  // Sized before the workers start: each writes only its own slot, so no lock is needed.
  std::vector<std::optional<CommitIndex>> indexes(repos.size());
  Status gathered = ParallelForEach(repos.size(), {.max_workers = ROIAnalyzer::kMaxGitRuns}, [&](std::size_t i) {
    auto got = source(ctx, repos[i], since, until);
    if (!got) {
      log::Warn("failed to get git stats", {{"repo", repos[i]}, {"error", got.error()}});
      return;
    }
    if (!got->Commits.empty()) indexes[i].emplace(got->Commits);
  });
  // This is a failure of the parallel run as a whole, so there is no repository to name. The slots
  // filled until then are still used.
  if (!gathered) log::Warn("failed to get git stats", {{"error", gathered.error()}});
  return indexes;
}

}  // namespace

// Judged by the path from base to p: "/a" to "/a/b" gives "b", to itself ".", to a sibling "../x".
// The last check refuses whatever starts with a dot, which covers equal paths, paths outside the
// base and dot folders directly below it. Callers that accept equal paths must test for that
// themselves, as resolveIndex does.
bool isSubpath(const std::string& p, const std::string& base) {
  auto rel = path::Rel(base, p);
  if (!rel) return false;
  if (path::IsAbs(*rel) || rel->empty() || *rel == "..") return false;
  return !HasPrefix(*rel, ".");
}

std::optional<std::string> resolveRepo(const std::string& project_path, const std::vector<std::string>& repos) {
  auto cwd = workingDir();
  auto i = resolveIndex(project_path, absoluteAll(repos, cwd), cwd);
  if (!i) return std::nullopt;
  return repos[*i];
}

CommitIndex::CommitIndex(const std::vector<GitCommit>& commits) {
  by_time_.reserve(commits.size());
  for (std::size_t i = 0; i < commits.size(); ++i) {
    const GitCommit& c = commits[i];
    by_time_.push_back({c.Timestamp, i, c.FilesChanged, SatAdd(c.LinesAdded, c.LinesDeleted)});
  }
  // Window's binary searches depend on this order. std::sort is not stable, so commits with equal
  // times are told apart by position to give the same order on each run.
  std::sort(by_time_.begin(), by_time_.end(), [](const Entry& a, const Entry& b) {
    return a.Timestamp != b.Timestamp ? a.Timestamp < b.Timestamp : a.Position < b.Position;
  });
}

// The span points into by_time_, so it must not outlive the index.
std::span<const CommitIndex::Entry> CommitIndex::Window(const parser::Session& s) const {
  if (s.StartTime.IsZero()) return {};
  // A session starting at 10:00 without an end is taken to end at 11:00, and its window closes at
  // 11:30.
  const Instant end = s.EndTime.IsZero() ? s.StartTime.Add(kSessionWithoutEnd) : s.EndTime;
  const Instant last = end.Add(kAfterSession);
  auto lo = std::lower_bound(by_time_.begin(), by_time_.end(), s.StartTime,
                             [](const Entry& e, const Instant& t) { return e.Timestamp < t; });
  // Searching from lo keeps hi from falling before it: a session whose end lies far before its
  // start gets an empty span.
  auto hi =
      std::upper_bound(lo, by_time_.end(), last, [](const Instant& t, const Entry& e) { return t < e.Timestamp; });
  return {lo, hi};
}

std::vector<GitCommit> correlateCommits(const std::vector<GitCommit>& commits, const parser::Session& s) {
  const CommitIndex index(commits);
  std::vector<std::size_t> positions;
  for (const auto& e : index.Window(s)) positions.push_back(e.Position);
  // Window yields time order; sorting the positions brings back the order of the input.
  std::sort(positions.begin(), positions.end());
  std::vector<GitCommit> out;
  out.reserve(positions.size());
  for (std::size_t i : positions) out.push_back(commits[i]);
  return out;
}

// Half the score comes from lines, full at 100 per dollar, and half from commits, full at 5 per
// dollar. Each half is capped, so plenty of one cannot make up for lack of the other. With 50
// lines and 2 commits per dollar it is 25 + 20 = 45. Zero cost scores 0, whatever the per-dollar
// fields hold.
double computeROIEfficiency(const ROIMetrics& m) {
  if (m.TotalCost == 0) return 0;
  double score = 50 * std::min(m.LinesPerDollar / 100, 1.0) + 50 * std::min(m.CommitsPerDollar / 5, 1.0);
  return round1(score);
}

std::vector<SessionROI> topNSessionsByValue(const std::vector<SessionROI>& rows, std::size_t n, TopKind kind) {
  std::vector<SessionROI> out;
  for (const auto& r : rows) {
    // Rows without commits carry a CostPerCommit of 0 and would lead the best list if they were
    // let in; so would free ones.
    bool keep = kind == TopKind::kBest ? (r.Commits > 0 && r.Cost > 0) : r.Cost > 0.01;
    if (keep) out.push_back(r);
  }
  auto before = [kind](const SessionROI& a, const SessionROI& b) {
    if (kind == TopKind::kBest) {
      if (a.CostPerCommit != b.CostPerCommit) return a.CostPerCommit < b.CostPerCommit;
    } else {
      // The groups are split before any amount is compared, because the two groups are ranked by
      // different fields. An idle $2 session thus comes before a $9 session with one commit.
      if ((a.Commits == 0) != (b.Commits == 0)) return a.Commits == 0;
      if (a.Commits == 0 && a.Cost != b.Cost) return a.Cost > b.Cost;
      if (a.Commits != 0 && a.CostPerCommit != b.CostPerCommit) return a.CostPerCommit > b.CostPerCommit;
    }
    // The id settles ties, so which of two equal rows survives the cut to n does not depend on the
    // sort.
    return a.SessionID < b.SessionID;
  };
  std::sort(out.begin(), out.end(), before);
  if (out.size() > n) out.resize(n);
  return out;
}

ROITrend trendOf(const ROIMetrics& this_week, const ROIMetrics& last_week) {
  ROITrend t{.ThisWeek = this_week, .LastWeek = last_week};
  const double now = this_week.EfficiencyScore;
  const double before = last_week.EfficiencyScore;
  if (before > 0) {
    const double pct = (now - before) / before * 100;
    t.TrendPct = round1(pct);
    // The unrounded change is compared, and exactly 5 or -5 is still stable. From 30 to 31.6 is
    // 5.33 percent: improving, shown as 5.3.
    t.TrendDirection = pct > 5 ? "improving" : pct < -5 ? "declining" : "stable";
  } else if (now > 0) {
    // No percentage can be taken from a base of zero, so a fixed 100 is reported.
    t.TrendDirection = "improving";
    t.TrendPct = 100;
  } else {
    t.TrendDirection = "stable";
  }
  return t;
}

// An empty source or clock is replaced by the real one. calc has no such fallback and is used for
// each session, so it must not be null.
ROIAnalyzer::ROIAnalyzer(std::shared_ptr<const CostCalculator> calc, GitStatsSource source,
                         std::shared_ptr<const Clock> clock)
    : calc_(std::move(calc)), source_(std::move(source)), clock_(std::move(clock)) {
  if (!source_) {
    source_ = [](const Context& ctx, const std::string& repo, const Instant& since, const Instant& until) {
      return GetGitStats(ctx, repo, since, until);
    };
  }
  if (!clock_) clock_ = std::make_shared<SystemClock>();
}

ROIReport ROIAnalyzer::AnalyzeROI(const Context& ctx, const std::vector<parser::Session>& sessions,
                                  const std::vector<std::string>& repos) const {
  ROIReport report;
  // Leaves before any git run; the trend direction and the period stay empty strings.
  if (sessions.empty()) return report;
  report.TotalSessions = static_cast<std::int64_t>(sessions.size());

  Instant since;
  Instant until;
  for (const auto& s : sessions) {
    // A zero instant means "none found yet", and sessions lacking a start or an end do not move
    // that side of the window.
    if (!s.StartTime.IsZero() && (since.IsZero() || s.StartTime < since)) since = s.StartTime;
    if (!s.EndTime.IsZero() && (until.IsZero() || s.EndTime > until)) until = s.EndTime;
  }

  const auto indexes = gatherHistory(ctx, source_, repos, since, until.Add(kAfterSession));

  // Each distinct project path is resolved once.
  const auto cwd = workingDir();
  const auto abs_repos = absoluteAll(repos, cwd);
  std::unordered_map<std::string, std::optional<std::size_t>> resolved;

  // The clock is read once, so both week borders hang on the same moment. They are calendar days
  // in local time, not multiples of 24 hours.
  const Instant now = clock_->Now().Local();
  const Instant week_ago = AddLocalDays(now, -7);
  const Instant two_weeks_ago = AddLocalDays(now, -14);

  roiAccumulator overall;
  roiAccumulator this_week;
  roiAccumulator last_week;
  std::map<std::string, roiAccumulator> per_provider;
  std::map<std::string, roiAccumulator> per_project;
  std::vector<SessionROI> rows;
  for (const auto& s : sessions) {
    const double cost = calc_->CalculateSession(s);
    // Sessions with neither cost nor tokens give no row, yet they remain in TotalSessions, which
    // was set from the full list.
    if (cost == 0 && TotalInput(s) == 0 && TotalOutput(s) == 0) continue;
    SessionROI row{
        .SessionID = s.ID, .Provider = s.Provider, .Project = s.Project, .StartTime = s.StartTime, .Cost = cost};
    // A path that matched no repository is remembered too, so it is not searched for again.
    auto [it, fresh] = resolved.try_emplace(s.ProjectPath);
    if (fresh) it->second = resolveIndex(s.ProjectPath, abs_repos, cwd);
    if (it->second && indexes[*it->second]) {
      // Each session counts its window independently: a commit inside the windows of two
      // overlapping sessions is counted for both, and twice in the totals.
      for (const auto& c : indexes[*it->second]->Window(s)) {
        row.Commits = SatAdd(row.Commits, 1);
        row.LinesChanged = SatAdd(row.LinesChanged, c.Lines);
        row.FilesTouched = SatAdd(row.FilesTouched, c.Files);
      }
    }
    if (row.Commits > 0) {
      row.CostPerCommit = cost / static_cast<double>(row.Commits);
      ++report.MatchedSessions;
    }
    per_provider[s.Provider].add(row);
    per_project[s.Project.empty() ? std::string("(unknown)") : s.Project].add(row);
    overall.add(row);
    if (!s.StartTime.IsZero()) {
      // The borders are strict. A session starting exactly a week ago belongs to last week, one
      // starting exactly two weeks ago to neither.
      if (s.StartTime > week_ago) {
        this_week.add(row);
      } else if (s.StartTime > two_weeks_ago) {
        last_week.add(row);
      }
    }
    // The row is moved away here, so the accumulators above must have taken it already.
    rows.push_back(std::move(row));
  }

  report.Overall = overall.toMetrics();
  for (const auto& [k, acc] : per_provider) report.PerProvider.emplace(k, acc.toMetrics());
  for (const auto& [k, acc] : per_project) report.PerProject.emplace(k, acc.toMetrics());
  report.AnalysisPeriod = sprintf("%s to %s, %d", dayText(since), dayText(until), until.Civil().year);
  // Both lists are drawn from the same rows, so with few sessions one may appear in both.
  report.TopValueSessions = topNSessionsByValue(rows, 5, TopKind::kBest);
  report.TopWasteSessions = topNSessionsByValue(rows, 5, TopKind::kWaste);
  report.WeekOverWeek = trendOf(this_week.toMetrics(), last_week.toMetrics());
  return report;
}

void WriteJson(JsonWriter& w, const ROIMetrics& m) {
  w.BeginObject()
      .Field("totalCost", m.TotalCost)
      .Field("totalCommits", m.TotalCommits)
      .Field("totalLines", m.TotalLines)
      .Field("totalFiles", m.TotalFiles)
      .Field("costPerCommit", m.CostPerCommit)
      .Field("costPerLine", m.CostPerLine)
      .Field("costPerFile", m.CostPerFile)
      .Field("commitsPerDollar", m.CommitsPerDollar)
      .Field("linesPerDollar", m.LinesPerDollar)
      .Field("efficiencyScore", m.EfficiencyScore)
      .EndObject();
}

void WriteJson(JsonWriter& w, const SessionROI& r) {
  w.BeginObject()
      .Field("sessionId", r.SessionID)
      .Field("provider", r.Provider)
      .Field("project", r.Project)
      .Field("startTime", r.StartTime)
      .Field("cost", r.Cost)
      .Field("commits", r.Commits)
      .Field("linesChanged", r.LinesChanged)
      .Field("filesTouched", r.FilesTouched)
      .Field("costPerCommit", r.CostPerCommit)
      .EndObject();
}

namespace {

void writeMetricsMap(JsonWriter& w, std::string_view key, const std::map<std::string, ROIMetrics>& m) {
  // An empty map is written as {}, unlike an empty list of rows.
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) WriteJson(w.Key(k), v);  // std::map order is byte order
  w.EndObject();
}

// An empty list is null.
void writeRows(JsonWriter& w, std::string_view key, const std::vector<SessionROI>& rows) {
  w.Key(key);
  if (rows.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& r : rows) WriteJson(w, r);
  w.EndArray();
}

}  // namespace

void WriteJson(JsonWriter& w, const ROIReport& r) {
  w.BeginObject();
  WriteJson(w.Key("overall"), r.Overall);
  writeMetricsMap(w, "perProvider", r.PerProvider);
  writeMetricsMap(w, "perProject", r.PerProject);
  writeRows(w, "topValueSessions", r.TopValueSessions);
  writeRows(w, "topWasteSessions", r.TopWasteSessions);
  w.Key("weekOverWeek").BeginObject();
  WriteJson(w.Key("thisWeek"), r.WeekOverWeek.ThisWeek);
  WriteJson(w.Key("lastWeek"), r.WeekOverWeek.LastWeek);
  // EndObject closes weekOverWeek here; the fields that follow belong to the report itself.
  w.Field("trendDirection", r.WeekOverWeek.TrendDirection).Field("trendPct", r.WeekOverWeek.TrendPct).EndObject();
  w.Field("analysisPeriod", r.AnalysisPeriod)
      .Field("totalSessions", r.TotalSessions)
      .Field("matchedSessions", r.MatchedSessions)
      .EndObject();
}

}  // namespace pellomar::analyzer
