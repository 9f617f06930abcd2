// Claude Code's OAuth access token, where the system keeps it.
#pragma once

#include <string>

#include "common/error.h"

namespace pellomar::platform {

// Only macOS has a place to read it from; elsewhere this fails at once.
Result<std::string> ReadClaudeToken();

}  // namespace pellomar::platform
