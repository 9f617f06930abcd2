#include "analyzer/git.h"

#include <cstring>

#include "common/saturate.h"
#include "common/strings.h"
#include "platform/process.h"

namespace pellomar::analyzer {
namespace {

constexpr auto kGitLimit = std::chrono::seconds(5);

// Digits only: git prints no sign, and a count past the 64-bit limit is no count.
std::optional<std::int64_t> parseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return std::nullopt;
  }
  return v;
}

std::string wholeSeconds(const Instant& t) { return FormatRFC3339(Instant::FromUnix(t.Unix(), 0, t.Offset())); }

}  // namespace

void GitLogParser::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const char* nl = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
    std::size_t take = nl ? static_cast<std::size_t>(nl - chunk.data()) : chunk.size();
    std::string_view piece = chunk.substr(0, take);
    chunk.remove_prefix(nl ? take + 1 : take);
    if (!skipping_) {
      if (partial_.size() + piece.size() >= kMaxLine) {
        // Its commit cannot be told; close the open one and read on at the next line.
        skipping_ = true;
        partial_.clear();
        close();
      } else {
        partial_.append(piece);
      }
    }
    if (!nl) return;
    if (!skipping_) {
      std::string_view l = partial_;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      line(l);
    }
    skipping_ = false;
    partial_.clear();
  }
}

std::vector<GitCommit> GitLogParser::Finish() {
  if (!skipping_ && !partial_.empty()) {
    std::string_view l = partial_;
    if (l.back() == '\r') l.remove_suffix(1);
    line(l);
  }
  partial_.clear();
  close();
  return std::move(commits_);
}

void GitLogParser::close() {
  if (open_) commits_.push_back(std::move(*open_));
  open_.reset();
}

void GitLogParser::line(std::string_view raw) {
  std::string_view l = TrimSpace(raw);
  if (l.empty()) return;
  std::size_t bar1 = l.find('|');
  std::size_t bar2 = bar1 == std::string_view::npos ? bar1 : l.find('|', bar1 + 1);
  if (bar2 != std::string_view::npos) {
    std::string_view hash = l.substr(0, bar1);
    if (hash.size() > 6 && hash.find('\t') == std::string_view::npos) {
      if (auto when = ParseRFC3339(l.substr(bar1 + 1, bar2 - bar1 - 1))) {
        close();
        open_ = GitCommit{.Hash = std::string(hash), .Timestamp = *when, .Subject = std::string(l.substr(bar2 + 1))};
        return;
      }
    }
  }
  if (!open_) return;
  std::size_t tab1 = l.find('\t');
  if (tab1 == std::string_view::npos) return;
  std::size_t tab2 = l.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos) return;
  std::string_view added = l.substr(0, tab1);
  std::string_view deleted = l.substr(tab1 + 1, tab2 - tab1 - 1);
  auto a = parseCount(added);
  auto d = parseCount(deleted);
  if (a && d) {
    open_->FilesChanged = SatAdd(open_->FilesChanged, 1);
    open_->LinesAdded = SatAdd(open_->LinesAdded, *a);
    open_->LinesDeleted = SatAdd(open_->LinesDeleted, *d);
  } else if (added == "-" && deleted == "-") {
    open_->FilesChanged = SatAdd(open_->FilesChanged, 1);
  }
}

std::vector<GitCommit> parseGitLog(std::string_view output) {
  GitLogParser p;
  p.Feed(output);
  return p.Finish();
}

Result<GitStats> GetGitStats(const Context& ctx, const std::string& repo, const Instant& since, const Instant& until) {
  return GetGitStats(ctx, repo, since, until, GitCommand{});
}

Result<GitStats> GetGitStats(const Context& ctx, const std::string& repo, const Instant& since, const Instant& until,
                             const GitCommand& cmd) {
  auto [gctx, cancel] = WithTimeout(ctx, kGitLimit);
  GitLogParser parser;
  platform::ProcessSpec job{
      .Program = cmd.Program,
      // The repository's configuration is not ours to trust: no pager, no
      // signature checks (gpg.program), no fsmonitor hook, no textconv or
      // external diff drivers. None of them changes the numstat output.
      .Args = {"--no-pager", "-c", "log.showSignature=false", "-c", "core.fsmonitor=false", "log", "--no-textconv",
               "--no-ext-diff", "--numstat", "--format=%H|%aI|%s", "--since=" + wholeSeconds(since),
               "--until=" + wholeSeconds(until), "--no-merges"},
      .Dir = repo,
      // Into a pipe git flushes after every commit unless told not to: one
      // write, and one wake-up of our reader, per commit.
      .ExtraEnv = {"GIT_TERMINAL_PROMPT=0", "GIT_FLUSH=0"},
      .OnStdout = [&parser](std::string_view piece) { parser.Feed(piece); },
      .StderrCap = 4096,
      .SearchPath = cmd.SearchPath,
  };
  auto exit = platform::RunProcess(gctx, job);
  // Read before cancel(), which would make every context report "canceled".
  std::optional<Error> ended = gctx.Err();
  cancel();
  GitStats stats{.RepoPath = repo};
  if (!exit) {
    if (ended) return Fail(Wrap(sprintf("git log timed out for %s", repo), *ended));
    return stats;  // git missing, the folder missing: nothing to count
  }
  if (exit->Success()) stats.Commits = parser.Finish();
  return stats;
}

}  // namespace pellomar::analyzer
