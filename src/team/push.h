// The metrics push: a member's dashboard sends a snapshot of its analytics to
// the team service at start and every 15 minutes, while team sync is on.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "analyzer/analytics.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "http/client.h"
#include "team/snapshot.h"

namespace pellomar::team {

// The snapshot of one analysis, taken at `now` (written in UTC). Entries are
// copies, in the analytics' order; project names keep their last path part.
MetricsSnapshot BuildSnapshot(std::string_view device_id, const analyzer::Analytics& a, const Instant& now);

// The push client: made once at start-up, used by the push task alone. It
// keeps the server and key it was given; later settings reach it at the
// next start.
class SyncClient {
 public:
  SyncClient(std::string server_url, std::string sync_key, std::string device_id, std::shared_ptr<http::Client> client);

  // POST <server>/api/team/metrics with the key as bearer token; 200 and 201
  // succeed. No redirect is followed: a followed 302 would turn the POST into
  // a GET whose 200 stored nothing. Without a server or a key it sends
  // nothing and succeeds.
  [[nodiscard]] Status Push(const Context& ctx, const MetricsSnapshot& s) const;

  const std::string& DeviceID() const { return device_id_; }

 private:
  std::string server_url_;
  std::string sync_key_;
  std::string device_id_;
  std::shared_ptr<http::Client> client_;
};

// Over libcurl, every request bounded to 30 seconds.
std::shared_ptr<SyncClient> NewSyncClient(std::string server_url, std::string sync_key, std::string device_id);

// Fresh analytics for the push: an error when none can be had, else the
// current record (null when there is none). The dashboard's store supplies it.
using AnalyticsSource = std::function<Result<std::shared_ptr<const analyzer::Analytics>>(const Context&)>;

enum class PushWait { kFirst, kTick, kRetry };

struct PushTimings {
  Duration first = std::chrono::seconds(10);
  Duration every = std::chrono::minutes(15);
  Duration retry = std::chrono::seconds(30);
  // Each push's own deadline; the stop does not cut a push short.
  Duration deadline = std::chrono::seconds(15);
  // Waits d unless the stop comes first; true when stopped. Empty means the
  // real wait; tests give their own to run the task step by step.
  std::function<bool(PushWait kind, Duration d, std::stop_token stop)> wait;
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
};

// The push task: the first push after `first`, then one each `every` counted
// from the end of the first, a failed periodic push retried once after
// `retry` with the same snapshot. Ends when `stop` is requested or the
// returned thread is stopped, whichever wait it is in.
std::jthread StartPushTask(std::stop_token stop, AnalyticsSource source, std::shared_ptr<const SyncClient> client,
                           PushTimings timings = {});

}  // namespace pellomar::team
