// The Claude Code reader ("claude"): the JSON-lines logs below
// <data>/projects, where a log inside "subagents/agent-*", an "agent-*.jsonl"
// anywhere below a session's "subagents" folder (workflow runs) or, as Claude
// Code 2.0 wrote them, "<project>/agent-*.jsonl" belongs to a sub-agent run
// that a session started; the other files below "subagents" are no logs.
// Plus Claude Code's stats cache.
// Files are read in parallel, at most one worker per processor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parser/file_parts.h"
#include "parser/provider.h"

namespace pellomar::parser {

struct ModelTokens {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheReadInputTokens = 0;
  std::int64_t CacheCreationInputTokens = 0;
  double CostUSD = 0;
};

struct DailyActivity {
  std::string Date;
  std::int64_t MessageCount = 0;
  std::int64_t SessionCount = 0;
  std::int64_t ToolCallCount = 0;
};

struct DailyModelTokens {
  std::string Date;
  std::map<std::string, std::int64_t> TokensByModel;
};

// The content of "stats-cache.json".
struct StatsCache {
  std::map<std::string, ModelTokens> ModelUsage;
  std::vector<DailyActivity> DailyActivityList;
  std::vector<DailyModelTokens> DailyModelTokensList;
  std::int64_t TotalSessions = 0;
  std::int64_t TotalMessages = 0;

  // True when some model reports zero cost for real tokens: a subscription.
  bool IsSubscriptionPlan() const;
};

// False for no cache.
bool IsSubscriptionPlan(const std::optional<StatsCache>& cache);

// The longest line a log may have (a limit, never an allocation).
inline constexpr std::size_t kMaxLogLine = 209715200;

class SessionParser final : public Provider {
 public:
  explicit SessionParser(std::string data_dir, KeptReadOptions opts = {});
  ~SessionParser() override;

  std::string Name() const override { return "claude"; }
  // Unreadable parts only shrink the result; a cancelled read gives the
  // context's error.
  Result<std::vector<Session>> ParseAll(const Context& ctx) const override;
  // Reads only the logs that changed since the last ReadSince and merges
  // them with the parts it kept. Calls wait for one another.
  Result<Reading> ReadSince(const Context& ctx, std::uint64_t since) const override;
  // A missing file gives none and no error.
  Result<std::optional<StatsCache>> ParseStatsCache(const Context& ctx) const;

  const std::string& DataDir() const { return data_dir_; }

 private:
  struct Kept;

  std::string data_dir_;
  KeptReadOptions opts_;
  std::shared_ptr<Kept> kept_;
};

std::shared_ptr<SessionParser> NewSessionParser(std::string data_dir);

// True when the log path lies in a "subagents" folder directly followed by a
// component that begins with "agent-", or when the log's own name begins
// with "agent-" and a "subagents" folder holds it at any depth.
bool isSubagentLog(std::string_view path);

}  // namespace pellomar::parser
