// Opening a URL in the user's browser, on Linux through xdg-open.
#pragma once

#include <optional>
#include <string>

#include "platform/process.h"

namespace pellomar::platform {

// What of the environment decides whether a browser can be shown.
struct DisplayEnv {
  std::string display;          // $DISPLAY
  std::string wayland_display;  // $WAYLAND_DISPLAY
};

// The opener's command: xdg-open with the URL as its only argument. None
// without a graphical session, where xdg-open would start a text browser in
// our terminal.
std::optional<ProcessSpec> BrowserCommand(const DisplayEnv& env, const std::string& url);

// Starts the opener and returns at once; a thread of its own reaps it. Every
// failure is silent: the dashboard runs on without a browser.
void OpenBrowser(const DisplayEnv& env, const std::string& url);

}  // namespace pellomar::platform
