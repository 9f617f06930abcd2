// The user's folders, which differ per operating system.
#pragma once

#include <string>

namespace pellomar::platform {

// $HOME when set and non-empty, else the account's home folder from the
// password database, else "" (callers decide what an unknown home means).
std::string HomeDir();

}  // namespace pellomar::platform
