// The per-user application-data folder, where editors keep their settings.
#pragma once

#include <string>

#include "platform/home.h"

namespace pellomar::platform {

// $APPDATA when set; else $XDG_CONFIG_HOME when set; else ~/.config. ""
// when none of these can be worked out.
std::string AppDataDir(const UserEnvironment& env);

}  // namespace pellomar::platform
