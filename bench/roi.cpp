// `roi DIR`: return on spend as the endpoint runs it, over the repositories
// and sessions that make_roi_repos.py made in DIR: a fresh calculator, the
// distinct non-empty project paths as repositories, a 15-second deadline.
// The git source is wrapped to count the runs in flight and time the git phase;
// roi_plain_git.py sets that phase beside the same git commands run by a script.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analyzer/roi.h"
#include "bench/commands.h"
#include "common/context.h"

namespace pellomar::bench {
namespace {

using Clock = std::chrono::steady_clock;

Instant timeField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return Instant();
  return ParseRFC3339(it->get<std::string>()).value_or(Instant());
}

std::vector<parser::Session> readSessions(const std::string& file) {
  std::vector<parser::Session> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    parser::Session s;
    s.ID = j.value("id", "");
    s.Provider = j.value("provider", "");
    s.Project = j.value("project", "");
    s.ProjectPath = j.value("projectPath", "");
    s.Model = j.value("model", "");
    s.StartTime = timeField(j, "startTime");
    s.EndTime = timeField(j, "endTime");
    s.Duration = parser::SpanOf(s.StartTime, s.EndTime);
    s.Usage.InputTokens = j.value("input", std::int64_t{0});
    s.Usage.OutputTokens = j.value("output", std::int64_t{0});
    s.Usage.CacheReadInputTokens = j.value("cacheRead", std::int64_t{0});
    s.Usage.CacheCreationInputTokens = j.value("cacheCreate", std::int64_t{0});
    out.push_back(std::move(s));
  }
  return out;
}

double cpuOf(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

}  // namespace

int Roi(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: pellomar-bench roi DIR\n");
    return 2;
  }
  const std::string dir = argv[0];
  auto sessions = readSessions(dir + "/sessions.jsonl");
  std::set<std::string> paths;
  for (const auto& s : sessions) {
    if (!s.ProjectPath.empty()) paths.insert(s.ProjectPath);
  }
  const std::vector<std::string> repos(paths.begin(), paths.end());

  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> failed{0};
  std::mutex mu;
  std::optional<Clock::time_point> git_first;
  Clock::time_point git_last;
  Instant window_since, window_until;
  analyzer::GitStatsSource counted = [&](const Context& ctx, const std::string& repo, const Instant& since,
                                         const Instant& until) {
    {
      std::lock_guard lock(mu);
      if (!git_first) {
        git_first = Clock::now();
        window_since = since;
        window_until = until;
      }
    }
    int now = ++in_flight;
    for (int seen = max_in_flight.load(); now > seen && !max_in_flight.compare_exchange_weak(seen, now);) {
    }
    auto r = analyzer::GetGitStats(ctx, repo, since, until);
    --in_flight;
    if (!r) ++failed;
    std::lock_guard lock(mu);
    git_last = std::max(git_last, Clock::now());
    return r;
  };

  const auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(15));
  analyzer::ROIAnalyzer analyzer(std::make_shared<analyzer::CostCalculator>(), counted);
  const analyzer::ROIReport report = analyzer.AnalyzeROI(ctx, sessions, repos);
  const auto end = Clock::now();
  cancel();

  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double git_seconds = git_first ? secs(git_last - *git_first) : 0;
  if (failed > 0) std::fprintf(stderr, "roi: %d repositories failed\n", failed.load());
  JsonWriter w;
  w.BeginObject()
      .Field("repos", repos.size())
      .Field("sessions", sessions.size())
      .Field("matchedSessions", report.MatchedSessions)
      .Field("totalCommits", report.Overall.TotalCommits)
      .Field("totalLines", report.Overall.TotalLines)
      .Field("totalFiles", report.Overall.TotalFiles)
      .Field("seconds", secs(end - start))
      .Field("gitSeconds", git_seconds)
      // Everything after the last git run: matching, sums, top lists, trend.
      .Field("matchSeconds", git_first ? secs(end - git_last) : secs(end - start))
      .Field("maxGitProcesses", max_in_flight.load())
      // The window git was asked for, so that roi_plain_git.py runs the same commands.
      .Field("since", window_since)
      .Field("until", window_until)
      // Our CPU time (reading and matching) beside git's.
      .Field("cpuSeconds", cpuOf(RUSAGE_SELF))
      .Field("gitCpuSeconds", cpuOf(RUSAGE_CHILDREN))
      .Field("peakRssMB", PeakRssMB())
      .EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
