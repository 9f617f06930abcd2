// Where the running program lies, for finding the files installed beside it.
#pragma once

#include <optional>
#include <string>

namespace pellomar::platform {

// The absolute path of the running executable; none when the system does
// not tell (no /proc).
std::optional<std::string> ExecutablePath();

}  // namespace pellomar::platform
