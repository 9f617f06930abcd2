// The anonymous install ping: once per version, to the collector at the
// public base URL, unless the user opted out. Every failure is silent.
#pragma once

#include <functional>
#include <string>

#include "commands/commands.h"
#include "common/time.h"
#include "http/client.h"

namespace pellomar::commands {

// DO_NOT_TRACK, then PELLOMAR_DISABLE_TELEMETRY: "1", "on", "yes" or "true",
// trimmed and in any letter case, opts out.
bool TelemetryDisabled(const Environment& env);

// {"version":...,"os":...,"arch":...,"runtimeVersion":...,"deviceId":...}
std::string PingBody(const std::string& version, const std::string& device_id);

struct PingOptions {
  std::string base_url;  // the collector is base_url + "/api/install-ping"
  std::string version;
  std::string settings_dir;  // holds the ".ping-sent" marker
  std::function<std::string()> device_id;
  Duration deadline = std::chrono::seconds(5);
};

// Sends the ping unless opted out or already sent for this version; a 200
// or 204 answer records the version in the marker. Nothing is logged.
void SendInstallPing(const Environment& env, http::Client& client, const PingOptions& opts);

}  // namespace pellomar::commands
