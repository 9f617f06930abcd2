// Which readers a run uses: the settings' providers text turned into the
// ordered MultiProvider that the dashboard and the digest read through.
#pragma once

#include <memory>
#include <string_view>

#include "parser/default_dirs.h"
#include "parser/provider.h"

namespace pellomar::parser {

// "auto": every reader one of whose folders exists, silently; "all": the
// same, with a warning per reader without one; else a comma-separated list of reader names,
// each trimmed and compared exactly. Readers keep the fixed order claude,
// openai-codex, cursor, windsurf, copilot, aider, cline whatever the text's.
// The Claude Code reader is the caller's and has no folder test. Logs
// "provider enabled" per reader added, with "dir" the folders found (joined
// by ", "); never fails.
MultiProvider BuildProviders(std::string_view providers, std::shared_ptr<const Provider> claude, const DataDirs& dirs);

}  // namespace pellomar::parser
