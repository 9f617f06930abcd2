// Shared between the checkers and the caches; not part of the module's face.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/time.h"
#include "limits/limits.h"

namespace pellomar::limits::internal {

// The given clock, or the system's when none was given.
std::shared_ptr<const Clock> OrSystemClock(std::shared_ptr<const Clock> clock);

// Today's local midnight and the midnight seven calendar days before it.
struct DayBounds {
  Instant today;
  Instant week;
};
DayBounds LocalDayBounds(const Instant& now);

// Writes one of our cache files: the folder made 0700, the file replaced
// atomically at 0600 (two writers can never leave a torn file). Failures
// are the caller's to ignore.
Status WriteCacheFile(const std::string& dir, const std::string& path, const Result<std::string>& data);
// Reads and parses a cache file; missing, unreadable or not JSON fails.
Result<nlohmann::json> ReadCacheFile(const std::string& path);

// The JSON form of WriteJson read back; wrongly typed keys fail it.
Result<ProviderLimits> DecodeProviderLimits(const nlohmann::json& j);

}  // namespace pellomar::limits::internal
