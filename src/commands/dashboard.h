// The dashboard in every mode: the composition root that builds the readers,
// the analysis and the store, mounts the faces the environment asks for
// (local, cloud, or both in dev mode) and serves them until a signal ends it.
#pragma once

#include <optional>
#include <string>

#include "commands/commands.h"

namespace pellomar::commands {

// The front-end folder: <prefix>/share/pellomar/static, else <bin>/static
// beside the executable, else "static" below the working folder.
std::string StaticDir(const std::optional<std::string>& executable);

// Runs until SIGINT or SIGTERM, then ends the process itself: status 0
// after the graceful stop, 1 when the server cannot listen or the cloud
// face's database cannot be opened or migrated.
[[noreturn]] void RunDashboard(const Environment& env, const std::string& settings_dir);

}  // namespace pellomar::commands
