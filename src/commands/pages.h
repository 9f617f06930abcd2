// The front-end's page routes of the start-up's route table (rows 4 to 10):
// icons, the pages of each face, the sign-in redirect of the local face.
#pragma once

#include <string>

#include "commands/startup.h"
#include "server/router.h"

namespace pellomar::commands {

// Registers the page routes whose files exist in `static_dir` for the modes
// in force; `public_base_url` is where the local face sends sign-in pages.
void RegisterPageRoutes(server::Router& root, const std::string& static_dir, const Modes& modes,
                        const std::string& public_base_url);

}  // namespace pellomar::commands
