// The metrics snapshot: one member device's usage at one instant, the one
// wire format between a member's dashboard and the cloud service. The push
// client encodes it; the service decodes every push and every stored
// document through the same codec.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace pellomar::team {

struct ProjectCostEntry {
  std::string Name;
  std::int64_t Sessions = 0;
  double Cost = 0;
  std::int64_t Tokens = 0;
};

struct ModelUsageEntry {
  std::string Model;
  std::int64_t Sessions = 0;
  std::int64_t Tokens = 0;  // input plus output
  double Cost = 0;
};

struct ToolUsageEntry {
  std::string Tool;
  std::int64_t Count = 0;
};

struct ProviderEntry {
  std::string Provider;
  std::int64_t Sessions = 0;
  double Cost = 0;
};

// Lists stay absent (JSON null) when they have no entries.
struct MetricsSnapshot {
  std::string DeviceID;
  Instant Timestamp;
  std::int64_t TotalSessions = 0;
  std::int64_t TotalMessages = 0;
  std::int64_t TotalInput = 0;
  std::int64_t TotalOutput = 0;
  std::int64_t TotalCache = 0;
  double EstimatedCostUSD = 0;
  double ProjectedMonthlyUSD = 0;
  std::optional<std::vector<ProjectCostEntry>> ProjectCosts;
  std::optional<std::vector<ModelUsageEntry>> ModelUsage;
  std::optional<std::vector<ToolUsageEntry>> ToolUsage;
  std::optional<std::vector<ProviderEntry>> ProviderUsage;
  double CacheHitRate = 0;
  double AvgSessionDepth = 0;
  double OutputRatio = 0;
};

// A list's entries, none when it is absent; without copying them.
template <typename T>
std::span<const T> Entries(const std::optional<std::vector<T>>& list) {
  return list ? std::span<const T>(*list) : std::span<const T>();
}

// Every key in field order; an absent or empty list is null. A non-finite
// figure is an encoding error.
Result<std::string> EncodeSnapshot(const MetricsSnapshot& s);

// A document that is not a JSON object, or a known key of the wrong type (text
// for a number, a fraction for an integer, a timestamp that is not RFC 3339),
// fails; so does a negative count or cost, or one past a double's range.
// Unknown keys are ignored; missing keys leave their field empty (the
// timestamp the zero instant).
Result<MetricsSnapshot> DecodeSnapshot(std::string_view json);

// One member's figures over their devices, each of which pushes its own
// totals: counts and costs added (stopping at the limits), list entries
// merged by name in first-seen order, the ratios weighted by the tokens (the
// session depth by the sessions) behind them. The newest device comes first
// and gives the device id and timestamp; a single snapshot is returned as it
// is.
MetricsSnapshot MergeDevices(std::vector<MetricsSnapshot> devices);
// The same over snapshots held elsewhere.
MetricsSnapshot MergeDevicesOf(std::span<const MetricsSnapshot* const> devices);

}  // namespace pellomar::team
