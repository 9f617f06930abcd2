// Sessions and a scripted git history for the return-on-spend tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/roi.h"

namespace pellomar::analyzer::testing {

// A Claude Code session on claude-opus-4-6 costing `dollars` (input only, $5 per million).
inline parser::Session RoiSession(std::string id, std::string project_path, Instant start, Instant end,
                                  double dollars) {
  parser::Session s;
  s.ID = std::move(id);
  s.Project = project_path.empty() ? "" : project_path.substr(project_path.rfind('/') + 1);
  s.ProjectPath = std::move(project_path);
  s.Model = "claude-opus-4-6";
  s.StartTime = start;
  s.EndTime = end;
  s.Usage.InputTokens = static_cast<std::int64_t>(dollars * 200000);
  return s;
}

inline GitCommit Commit(std::string hash, Instant at, std::int64_t files, std::int64_t added, std::int64_t deleted) {
  return GitCommit{.Hash = std::move(hash),
                   .Timestamp = at,
                   .Subject = "s",
                   .FilesChanged = files,
                   .LinesAdded = added,
                   .LinesDeleted = deleted};
}

// A source that answers from a fixed table of repositories.
inline GitStatsSource FixedHistory(std::map<std::string, std::vector<GitCommit>> table) {
  auto shared = std::make_shared<const std::map<std::string, std::vector<GitCommit>>>(std::move(table));
  return [shared](const Context&, const std::string& repo, const Instant&, const Instant&) -> Result<GitStats> {
    GitStats s{.RepoPath = repo};
    if (auto it = shared->find(repo); it != shared->end()) s.Commits = it->second;
    return s;
  };
}

}  // namespace pellomar::analyzer::testing
