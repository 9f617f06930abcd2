// The reader's face: the parser the program holds, and Claude Code's stats
// cache.
#include "parser/claude.h"

#include <utility>

#include "common/file.h"
#include "common/json_read.h"
#include "common/mutex.h"
#include "common/path.h"
#include "common/strings.h"
#include "parser/claude_internal.h"

namespace pellomar::parser {

using internal::KeptLogs;
using internal::LineBufferPool;
using internal::readLogs;

// What the parser keeps between readings. The lock is held for a whole
// reading, so concurrent readings never tear; the buffers, locked on their
// own, serve full reads too.
struct SessionParser::Kept {
  // Held by ReadSince from start to end. ParseAll does not take it, as it works on logs of its
  // own.
  Mutex mu;
  // Besides the state of the log files this holds the merged sessions of the last reading that
  // found a change, which later readings hand out again.
  KeptLogs logs GUARDED_BY(mu);
  ResultVersion version GUARDED_BY(mu);
  LineBufferPool buffers;
};

bool isSubagentLog(std::string_view p) {
  // An element "subagents" followed by one that starts with "agent-", or a
  // log named "agent-*" deeper below such a folder (Claude Code 2.1.16x keeps
  // workflow runs in subagents/workflows/wf_<id>/); the walk asks this of
  // every log, so no split.
  static constexpr std::string_view kMark = "subagents/agent-";
  // The mark has to stand at the start or after a slash, so a folder such as "mysubagents" does
  // not match.
  if (p.starts_with(kMark) || p.find("/subagents/agent-") != std::string_view::npos) return true;
  // For deeper logs the file's own name has to start with "agent-".
  // "p/subagents/workflows/wf_1/agent-7.jsonl" passes, while another file in that folder does not,
  // and a bare "agent-7.jsonl" has no folder to belong to.
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos || !p.substr(slash + 1).starts_with("agent-")) return false;
  // The slash is kept at the end, so that "subagents/" is compared as a whole path element.
  const std::string_view dir = p.substr(0, slash + 1);
  return dir.starts_with("subagents/") || dir.find("/subagents/") != std::string_view::npos;
}

SessionParser::SessionParser(std::string data_dir, KeptReadOptions opts)
    : data_dir_(std::move(data_dir)), opts_(std::move(opts)), kept_(std::make_shared<Kept>()) {
  // Uses the member, as the parameter has been moved from. The hook goes to the kept logs alone,
  // so it is not set on the temporary ones of ParseAll.
  kept_->logs.main.SetBeforeRead(opts_.before_read);
  kept_->logs.subagent.SetBeforeRead(opts_.before_read);
}

SessionParser::~SessionParser() = default;

std::shared_ptr<SessionParser> NewSessionParser(std::string data_dir) {
  return std::make_shared<SessionParser>(std::move(data_dir));
}

Result<std::vector<Session>> SessionParser::ParseAll(const Context& ctx) const {
  const LineBufferPool::Use use(kept_->buffers);
  // Starts empty on every call, so the whole folder is read afresh and nothing kept by ReadSince
  // is used or changed.
  KeptLogs logs;
  std::vector<Session> sessions;
  auto r = readLogs(ctx, data_dir_, kept_->buffers, logs, false, opts_.clock->Now(), sessions);
  if (!r) return Fail(r.error());
  return sessions;
}

// Brings the kept logs up to date and returns the sessions unless the caller already has this
// version, given in since. On an error the merged sessions and their version stay as they were.
Result<Provider::Reading> SessionParser::ReadSince(const Context& ctx, std::uint64_t since) const {
  MutexLock lock(kept_->mu);
  const LineBufferPool::Use use(kept_->buffers);
  std::vector<Session> sessions;
  Phases phases;
  auto changed = readLogs(ctx, data_dir_, kept_->buffers, kept_->logs, true, opts_.clock->Now(), sessions, &phases);
  if (!changed) return Fail(changed.error());
  if (*changed) {
    // A new list replaces the old one instead of changing it, so a caller still holding the
    // earlier pointer keeps a consistent result. List and version change together under the lock.
    kept_->logs.merged = std::make_shared<const std::vector<Session>>(std::move(sessions));
    kept_->version.Changed();
  }
  const std::uint64_t version = kept_->version.Current();
  // A null list means that nothing is new since the caller's version. Any other value of since
  // gets the full list, even if this reading itself found no change.
  return Reading{version, version == since ? nullptr : kept_->logs.merged, std::move(phases)};
}

// ---------------------------------------------------------------------------
// Stats cache

bool StatsCache::IsSubscriptionPlan() const {
  // One model with tokens but no cost is enough. A model without input or output tokens proves
  // nothing, so an empty cache gives false.
  for (const auto& [model, t] : ModelUsage) {
    if (t.CostUSD == 0 && (t.InputTokens > 0 || t.OutputTokens > 0)) return true;
  }
  return false;
}

bool IsSubscriptionPlan(const std::optional<StatsCache>& cache) {
  return cache.has_value() && cache->IsSubscriptionPlan();
}

namespace {

// Fills the result as it goes, so after a failure it may be half filled and has to be thrown away,
// as the caller does. A section that is not there stays empty, but one of the wrong type fails the
// whole cache.
Status decodeStatsCache(const nlohmann::json& doc, StatsCache& out) {
  if (!doc.is_object()) return Fail("stats cache is not an object");
  using jsonread::Field;
  const nlohmann::json* v = nullptr;
  if (jsonread::GetValue(doc, "modelUsage", &v) == Field::kOk) {
    if (!v->is_object()) return Fail("invalid type for key modelUsage");
    for (const auto& [model, t] : v->items()) {
      // A null entry still leaves its model in the map, with empty counts.
      if (t.is_null()) {
        out.ModelUsage[model] = {};
        continue;
      }
      ModelTokens mt;
      auto st = jsonread::Strict(t)
                    .Int64("inputTokens", &mt.InputTokens)
                    .Int64("outputTokens", &mt.OutputTokens)
                    .Int64("cacheReadInputTokens", &mt.CacheReadInputTokens)
                    .Int64("cacheCreationInputTokens", &mt.CacheCreationInputTokens)
                    .Double("costUSD", &mt.CostUSD)
                    .Check();
      if (!st) return Fail(Wrap("modelUsage." + model, st.error()));
      out.ModelUsage[model] = mt;
    }
  }
  if (jsonread::GetValue(doc, "dailyActivity", &v) == Field::kOk) {
    if (!v->is_array()) return Fail("invalid type for key dailyActivity");
    for (const auto& e : *v) {
      DailyActivity a;
      auto st = jsonread::Strict(e)
                    .String("date", &a.Date)
                    .Int64("messageCount", &a.MessageCount)
                    .Int64("sessionCount", &a.SessionCount)
                    .Int64("toolCallCount", &a.ToolCallCount)
                    .Check();
      // A null element is let through and appended as an empty day; any other element that does
      // not decode ends the reading.
      if (!st && !e.is_null()) return Fail(Wrap("dailyActivity", st.error()));
      out.DailyActivityList.push_back(std::move(a));
    }
  }
  if (jsonread::GetValue(doc, "dailyModelTokens", &v) == Field::kOk) {
    if (!v->is_array()) return Fail("invalid type for key dailyModelTokens");
    for (const auto& e : *v) {
      DailyModelTokens d;
      if (!e.is_null()) {
        auto st = jsonread::Strict(e).String("date", &d.Date).Check();
        if (!st) return Fail(Wrap("dailyModelTokens", st.error()));
        const nlohmann::json* m = nullptr;
        if (jsonread::GetValue(e, "tokensByModel", &m) == Field::kOk) {
          if (!m->is_object()) return Fail("invalid type for key tokensByModel");
          for (const auto& [model, n] : m->items()) {
            std::int64_t count = 0;
            // The integer reader looks up a key in an object, so the bare number is wrapped in one
            // to get the same type check.
            nlohmann::json wrap = {{"n", n}};
            if (jsonread::GetInt64(wrap, "n", &count) == Field::kWrongType) {
              return Fail("invalid type for key tokensByModel");
            }
            d.TokensByModel[model] = count;
          }
        }
      }
      out.DailyModelTokensList.push_back(std::move(d));
    }
  }
  return jsonread::Strict(doc)
      .Int64("totalSessions", &out.TotalSessions)
      .Int64("totalMessages", &out.TotalMessages)
      .Check();
}

}  // namespace

Result<std::optional<StatsCache>> SessionParser::ParseStatsCache(const Context&) const {
  std::string p = path::Join({data_dir_, "stats-cache.json"});
  auto content = file::ReadAll(p);
  if (!content) {
    // A file that does not exist is a normal state and gives success with no cache, which callers
    // must tell apart from an error.
    if (Is(content.error(), ErrorKind::kNotFound)) return std::optional<StatsCache>();
    return Fail(Wrap("reading stats cache", content.error()));
  }
  auto doc = jsonread::Parse(*content);
  if (!doc) return Fail(Wrap("parsing stats cache", doc.error()));
  StatsCache cache;
  if (auto st = decodeStatsCache(*doc, cache); !st) return Fail(Wrap("parsing stats cache", st.error()));
  return std::optional<StatsCache>(std::move(cache));
}

}  // namespace pellomar::parser
