// The per-user application-data folder, where editors keep their settings.
#pragma once

#include <string>

namespace pellomar::platform {

// "APPDATA" when set and non-empty; else $XDG_CONFIG_HOME when set and
// non-empty; else ~/.config. "" when none of these can be worked out.
std::string AppDataDir();

}  // namespace pellomar::platform
