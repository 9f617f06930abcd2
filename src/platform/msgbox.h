// The desktop message box: one modal box with a title and a text, returning
// once the user has closed it. Windows runs a PowerShell script; Linux runs
// zenity, else notify-send. Always argv, never a shell; the box's process
// is killed and reaped when the context ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace pellomar::platform {

struct MessageBoxSetup {
  // Whether a graphical session is there (DISPLAY or WAYLAND_DISPLAY set).
  bool has_display = false;
  // Where zenity and notify-send are looked up; the PATH when unset.
  std::optional<std::string> search_path;
};

// From this process's environment (main calls it once).
MessageBoxSetup MessageBoxSetupFromEnv();

// Fails with "desktop notifications unavailable" when no box can be shown,
// with the context's error when it ends first.
[[nodiscard]] Status ShowMessageBox(const Context& ctx, const MessageBoxSetup& setup, std::string_view title,
                                    std::string_view message);

// Doubles every character PowerShell reads as a single quote inside a
// single-quoted string: ', U+2018, U+2019, U+201A, U+201B.
std::string psEscape(std::string_view s);
// The script that shows the Windows Forms box.
std::string PowerShellMessageBoxScript(std::string_view title, std::string_view message);

}  // namespace pellomar::platform
