/*
 * Turns one analysis into the flat snapshot for the team service, posts it with a bearer key, and
 * repeats this on a background thread. BuildSnapshot does the arithmetic and copying,
 * SyncClient::Push encodes and sends, and PushRunner ties them together: ask the source, build,
 * push, wait. StartPushTask moves the runner into the thread it returns. Stop requests are looked
 * at only in the waits, so a push under way runs until it ends or meets its deadline.
 */
#include "team/push.h"

#include <arpa/inet.h>

#include <chrono>
#include <utility>

#include "common/log.h"
#include "common/saturate.h"
#include "common/strings.h"
#include "common/task.h"
#include "common/thread.h"
#include "common/url.h"

namespace pellomar::team {

namespace {

// The text after the last "/" or "\"; an empty name is "unknown" before the
// cut, so a name ending in a separator stays empty.
std::string projectName(std::string_view name) {
  if (name.empty()) return "unknown";
  // With no separator the whole name stays. For "/" the cut is 0 and substr(1) starts at the very
  // end, which is allowed and gives an empty string.
  const auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// An absent list and an empty one both leave the target untouched, so a new snapshot encodes
// either as null.
template <typename From, typename To, typename F>
void copyList(const std::optional<std::vector<From>>& from, std::optional<std::vector<To>>* to, F entry) {
  if (!from || from->empty()) return;
  std::vector<To> out;
  out.reserve(from->size());
  for (const From& e : *from) out.push_back(entry(e));
  *to = std::move(out);
}

// A zero or negative whole gives 0, which keeps NaN out of the snapshot; EncodeSnapshot fails on
// it.
double ratio(std::int64_t part, std::int64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0;
}

// Plain http only to this machine (the dev mode's own cloud face): the key
// must not cross a network in the clear.
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

constexpr Duration kRequestTimeout = std::chrono::seconds(30);

}  // namespace

MetricsSnapshot BuildSnapshot(std::string_view device_id, const analyzer::Analytics& a, const Instant& now) {
  MetricsSnapshot s;
  s.DeviceID = std::string(device_id);
  s.Timestamp = now.UTC();
  s.TotalSessions = a.TotalSessions;
  s.TotalMessages = a.TotalMessages;
  const parser::TokenUsage& u = a.TotalTokens.Usage;
  s.TotalInput = u.InputTokens;
  s.TotalOutput = u.OutputTokens;
  s.TotalCache = u.CacheReadInputTokens;
  s.EstimatedCostUSD = a.CostEstimate.TotalUSD;
  s.ProjectedMonthlyUSD = a.CostEstimate.ProjectedMonthly;
  copyList(a.TopProjects, &s.ProjectCosts, [](const analyzer::ProjectUsage& p) {
    return ProjectCostEntry{projectName(p.Project), p.Sessions, p.Cost, p.TotalTokens};
  });
  copyList(a.ModelBreakdown, &s.ModelUsage, [](const analyzer::ModelUsage& m) {
    return ModelUsageEntry{m.Model, m.Sessions, SatAdd(m.Usage.InputTokens, m.Usage.OutputTokens), m.Cost};
  });
  copyList(a.TopTools, &s.ToolUsage, [](const analyzer::ToolUsage& t) { return ToolUsageEntry{t.Name, t.Count}; });
  copyList(a.ProviderBreakdown, &s.ProviderUsage, [](const analyzer::ProviderUsage& p) {
    return ProviderEntry{p.Provider, p.Sessions, p.Cost};
  });
  // Cache reads are part of the whole here; cache-creation tokens are not. With 1000 in, 500 out
  // and 8500 cached the whole is 10000, so the hit rate is 0.85 and the output ratio 0.05.
  const std::int64_t all = SatAdd(SatAdd(s.TotalInput, s.TotalOutput), s.TotalCache);
  s.CacheHitRate = ratio(s.TotalCache, all);
  s.OutputRatio = ratio(s.TotalOutput, all);
  s.AvgSessionDepth = ratio(s.TotalMessages, s.TotalSessions);
  return s;
}

SyncClient::SyncClient(std::string server_url, std::string sync_key, std::string device_id,
                       std::shared_ptr<http::Client> client)
    : server_url_(std::move(server_url)),
      sync_key_(std::move(sync_key)),
      device_id_(std::move(device_id)),
      client_(std::move(client)) {}

Status SyncClient::Push(const Context& ctx, const MetricsSnapshot& s) const {
  // Checked before encoding, so with sync off even a snapshot that cannot be encoded succeeds.
  if (server_url_.empty() || sync_key_.empty()) return {};
  auto body = EncodeSnapshot(s);
  if (!body) return Fail(Wrap("marshaling snapshot", body.error()));

  http::Request req;
  req.method = "POST";
  req.url = server_url_ + "/api/team/metrics";
  auto parts = SplitURL(req.url);
  if (!parts) return Fail(parts.error());
  if (parts->Host.empty()) return Fail(InvalidInputError("team sync server has no host"));
  req.allow_http = isLoopbackHost(parts->Host);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + sync_key_}};
  req.body = std::move(*body);
  req.timeout = kRequestTimeout;
  req.max_redirects = 0;
  req.discard_body = true;

  auto resp = client_->Do(ctx, req);
  if (!resp) return Fail(Wrap("pushing metrics", resp.error()));
  // Other 2xx answers, such as 204, are errors too. The message carries the number alone, so the
  // key cannot reach a log through it.
  if (resp->status != 200 && resp->status != 201) return Fail(sprintf("team sync returned %d", resp->status));
  log::Debug("team metrics synced", {{"sessions", s.TotalSessions}, {"cost", s.EstimatedCostUSD}});
  return {};
}

std::shared_ptr<SyncClient> NewSyncClient(std::string server_url, std::string sync_key, std::string device_id) {
  return std::make_shared<SyncClient>(std::move(server_url), std::move(sync_key), std::move(device_id),
                                      http::NewCurlClient());
}

namespace {

class PushRunner {
 public:
  PushRunner(AnalyticsSource source, std::shared_ptr<const SyncClient> client, PushTimings t)
      : source_(std::move(source)), client_(std::move(client)), t_(std::move(t)) {}

  void Run(std::stop_token stop) {
    if (wait(PushWait::kFirst, t_.first, stop)) return;
    initialPush();
    // The period counts from the end of the first push, at a steady pace
    // like a ticker's: the time a tick's work takes comes off the next wait,
    // and a tick missed meanwhile is not made up.
    using Steady = std::chrono::steady_clock;
    const std::chrono::nanoseconds every = t_.every.Chrono();
    std::chrono::nanoseconds left = every;
    for (;;) {
      if (wait(PushWait::kTick, left, stop)) return;
      const auto ticked = Steady::now();
      if (tick(stop)) return;
      // A tick that took 40 seconds of a 15-minute period leaves 14 minutes 20 to wait. One that
      // took 16 minutes would leave minus one, so the wait becomes zero and the next tick starts
      // at once.
      left = std::max<std::chrono::nanoseconds>(every - (Steady::now() - ticked), std::chrono::nanoseconds::zero());
    }
  }

 private:
  bool wait(PushWait kind, Duration d, const std::stop_token& stop) const { return t_.wait(kind, d, stop); }

  Status push(const MetricsSnapshot& s) const {
    // A new context for each call gives the retry a full deadline, not what the first attempt left
    // over. It comes from Background, with no tie to the stop token.
    auto [ctx, cancel] = WithTimeout(Context::Background(), t_.deadline.Chrono());
    Status st = client_->Push(ctx, s);
    cancel();
    return st;
  }

  // Skipped silently when no analysis can be had; never retried.
  void initialPush() const {
    auto a = source_(Context::Background());
    // An error and a null record are treated alike here, while tick logs the error.
    if (!a || *a == nullptr) return;
    if (auto st = push(BuildSnapshot(client_->DeviceID(), **a, t_.clock->Now())); !st) {
      log::Warn("initial team sync failed", {{"error", st.error()}});
    } else {
      log::Info("initial team sync completed");
    }
  }

  // True when the stop came during the retry's wait.
  bool tick(const std::stop_token& stop) const {
    auto a = source_(Context::Background());
    if (!a) {
      log::Warn("team sync: failed to refresh analytics", {{"error", a.error()}});
      return false;
    }
    if (*a == nullptr) return false;
    const MetricsSnapshot s = BuildSnapshot(client_->DeviceID(), **a, t_.clock->Now());
    auto st = push(s);
    if (st) return false;
    log::Warn("team sync failed, retrying in 30s", {{"error", st.error()}});
    // A stop here returns true, which ends Run with the retry unsent; a failed retry returns
    // false, and the next tick goes on as usual.
    if (wait(PushWait::kRetry, t_.retry, stop)) return true;
    // The same snapshot, timestamp included: no new analysis.
    if (auto again = push(s); !again) log::Warn("team sync retry failed", {{"error", again.error()}});
    return false;
  }

  AnalyticsSource source_;
  std::shared_ptr<const SyncClient> client_;
  // Its wait and clock are used unchecked: StartPushTask fills in an empty wait, and the clock
  // must not be null.
  PushTimings t_;
};

}  // namespace

std::jthread StartPushTask(std::stop_token stop, AnalyticsSource source, std::shared_ptr<const SyncClient> client,
                           PushTimings timings) {
  // Has to come before the timings are moved into the runner below.
  if (!timings.wait) timings.wait = [](PushWait, Duration d, std::stop_token s) { return WaitOrStop(s, d); };
  return StartThread("team-push",
                     [stop = std::move(stop), runner = PushRunner(std::move(source), std::move(client),
                                                                  std::move(timings))](std::stop_token own) mutable {
                       // Either stop ends the task: the dashboard's signal or the thread's own.
                       std::stop_source both;
                       // A stop requested before the thread got here still counts, since a
                       // stop_callback built on a stopped token runs at once. Both callbacks are
                       // declared after the source they refer to, so they are gone before it is.
                       std::stop_callback byDashboard(stop, [&] { both.request_stop(); });
                       std::stop_callback byOwner(own, [&] { both.request_stop(); });
                       RunGuarded("team-metrics-push", [&] { runner.Run(both.get_token()); });
                     });
}

}  // namespace pellomar::team
