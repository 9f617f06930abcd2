#include "platform/browser.h"

#include "common/parallel.h"

namespace pellomar::platform {

std::optional<ProcessSpec> BrowserCommand(const DisplayEnv& env, const std::string& url) {
  if (env.display.empty() && env.wayland_display.empty()) return std::nullopt;
  ProcessSpec job;
  job.Program = "xdg-open";
  job.Args = {url};
  // Whatever the opener or the browser writes is dropped, not kept.
  job.StderrCap = 0;
  return job;
}

void OpenBrowser(const DisplayEnv& env, const std::string& url) {
  auto job = BrowserCommand(env, url);
  if (!job) return;
  // Detached: the dashboard never waits for the opener, but the thread still
  // reaps it so that no zombie is left; it ends with the process. Without a
  // thread the browser is not opened: the banner still gives the address.
  (void)StartDetached("open-browser", [job = std::move(*job)] { (void)RunProcess(Context::Background(), job); });
}

}  // namespace pellomar::platform
