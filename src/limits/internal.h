// Shared between the checkers and the caches; not part of the module's face.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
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

// A number or null (absent); another type fails with "invalid type for key".
Result<std::optional<double>> ReadOptionalNumber(const nlohmann::json& obj, std::string_view key);
// The value or null.
void WriteOptionalDouble(JsonWriter& w, std::string_view key, const std::optional<double>& v);

// What the local activity checkers (Codex, Cursor) share: a data folder, a
// plan label, a clock, and the shape of their result.
class LocalChecker : public Checker {
 public:
  LocalChecker(std::string data_dir, std::string plan, std::shared_ptr<const Clock> clock)
      : data_dir_(std::move(data_dir)), plan_(std::move(plan)), clock_(OrSystemClock(std::move(clock))) {}

 protected:
  // Not available, no windows: counts only.
  ProviderLimits result(const Activity& a, const Instant& now) const {
    ProviderLimits out;
    out.Provider = Name();
    out.Plan = plan_;
    out.Activity = a;
    out.FetchedAt = now;
    return out;
  }

  std::string data_dir_;
  std::string plan_;
  std::shared_ptr<const Clock> clock_;
};

// The JSON form of WriteJson read back; wrongly typed keys fail it.
Result<ProviderLimits> DecodeProviderLimits(const nlohmann::json& j);

}  // namespace pellomar::limits::internal
