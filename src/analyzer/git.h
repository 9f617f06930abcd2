// The git history of one repository over a time window: the commits with the
// files and lines each changed, read from `git log`. Read only; git runs with
// arguments that keep a repository's own configuration from starting programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"

namespace pellomar::analyzer {

struct GitCommit {
  std::string Hash;
  Instant Timestamp;  // the author date
  std::string Subject;
  std::int64_t FilesChanged = 0;
  std::int64_t LinesAdded = 0;
  std::int64_t LinesDeleted = 0;
  friend bool operator==(const GitCommit&, const GitCommit&) = default;
};

struct GitStats {
  std::string RepoPath;            // as the caller passed it
  std::vector<GitCommit> Commits;  // in git's order, newest first
};

// Reads `git log --numstat --format=%H|%aI|%s` output as it arrives, so that
// memory follows the commits, not the bytes.
class GitLogParser {
 public:
  // A line this long or longer (a carriage return counted) is skipped.
  static constexpr std::size_t kMaxLine = std::size_t{64} * 1024;

  void Feed(std::string_view chunk);
  // The commits, the open one included; the parser is spent afterwards.
  std::vector<GitCommit> Finish();

 private:
  void line(std::string_view l);
  void close();

  std::vector<GitCommit> commits_;
  std::optional<GitCommit> open_;
  std::string partial_;
  bool skipping_ = false;  // inside an over-long line, up to its line feed
};

// The commits of a whole output; never fails.
std::vector<GitCommit> parseGitLog(std::string_view output);

// The command that runs git; tests name a fake.
struct GitCommand {
  std::string Program = "git";
  std::optional<std::string> SearchPath;  // our PATH when unset
};

// Commits of `repo` between since and until, limited to 5 seconds and the
// caller's context. The one error is the timed-out one ("git log timed out
// for <repo>: <context error>"); every other failure is a result without
// commits.
Result<GitStats> GetGitStats(const Context& ctx, const std::string& repo, const Instant& since, const Instant& until);
Result<GitStats> GetGitStats(const Context& ctx, const std::string& repo, const Instant& since, const Instant& until,
                             const GitCommand& cmd);

}  // namespace pellomar::analyzer
