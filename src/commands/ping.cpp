/*
 * Posts a small JSON report of version and platform to the configured collector, gated first by
 * the environment, then by a marker file, so an opted-out run touches neither disk nor network.
 * The marker is written last and only after a 200 or 204, so a failed attempt is tried again on
 * the next call. Every exit is a plain return, and the caller learns nothing of the outcome.
 */
#include "commands/ping.h"

#include "common/file.h"
#include "common/json_writer.h"
#include "common/path.h"
#include "common/strings.h"

namespace pellomar::commands {

namespace {

#if defined(__x86_64__)
constexpr const char kArch[] = "amd64";
#elif defined(__aarch64__)
constexpr const char kArch[] = "arm64";
#else
constexpr const char kArch[] = "unknown";
#endif

constexpr const char kRuntimeVersion[] = "g++ " __VERSION__;

bool optsOut(std::string_view value) {
  const std::string v = ToLower(TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace

bool TelemetryDisabled(const Environment& env) {
  // Either variable is enough: "false" in the first does not override "on" in the second.
  return optsOut(env.Get("DO_NOT_TRACK")) || optsOut(env.Get("PELLOMAR_DISABLE_TELEMETRY"));
}

std::string PingBody(const std::string& version, const std::string& device_id) {
  JsonWriter w;
  w.BeginObject()
      .Field("version", version)
      .Field("os", "linux")
      .Field("arch", kArch)
      .Field("runtimeVersion", kRuntimeVersion)
      .Field("deviceId", device_id)
      .EndObject();
  // Texts only: the writer cannot fail on them.
  return w.Finish().value_or("");
}

void SendInstallPing(const Environment& env, http::Client& client, const PingOptions& opts) {
  if (TelemetryDisabled(env)) return;
  const std::string marker = path::Join({opts.settings_dir, ".ping-sent"});
  // A missing or unreadable marker falls through to sending. Trimming lets "2.0.2\n" match 2.0.2.
  if (auto sent = file::ReadAll(marker, 4096); sent && TrimSpace(*sent) == opts.version) return;

  http::Request req;
  req.method = "POST";
  req.url = opts.base_url + "/api/install-ping";
  req.headers = {{"Content-Type", "application/json"}};
  // Calling an empty std::function throws, hence the test before the call.
  req.body = PingBody(opts.version, opts.device_id ? opts.device_id() : "");
  req.timeout = opts.deadline;
  // The collector's address is configured, not user input: a base URL that
  // says http (a self-hosted service on a private network) is meant so.
  req.allow_http = HasPrefix(opts.base_url, "http://");
  auto [ctx, cancel] = WithTimeout(Context::Background(), opts.deadline.Chrono());
  Result<http::Response> resp = client.Do(ctx, req);
  cancel();
  if (!resp || (resp->status != 200 && resp->status != 204)) return;
  if (!file::MakeDirs(opts.settings_dir, 0700)) return;
  (void)file::WriteAtomic(marker, opts.version, 0600);
}

}  // namespace pellomar::commands
