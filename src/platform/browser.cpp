#include "platform/browser.h"

#include <thread>

namespace pellomar::platform {

std::optional<ProcessSpec> BrowserCommand(const DisplayEnv& env, const std::string& url) {
  if (env.display.empty() && env.wayland_display.empty()) return std::nullopt;
  ProcessSpec spec;
  spec.Program = "xdg-open";
  spec.Args = {url};
  // Whatever the opener or the browser writes is dropped, not kept.
  spec.StderrCap = 0;
  return spec;
}

void OpenBrowser(const DisplayEnv& env, const std::string& url) {
  auto spec = BrowserCommand(env, url);
  if (!spec) return;
  // Detached: the dashboard never waits for the opener, but the thread still
  // reaps it so that no zombie is left; it ends with the process.
  std::thread([spec = std::move(*spec)] { (void)RunProcess(Context::Background(), spec); }).detach();
}

}  // namespace pellomar::platform
