// The user's folders, which differ per operating system, and the part of the
// environment they are worked out from.
#pragma once

#include <string>

namespace pellomar::platform {

// What the user's folders depend on; an unset or empty variable is "".
struct UserEnvironment {
  std::string home;             // $HOME
  std::string account_home;     // the account's home folder in the password database
  std::string appdata;          // $APPDATA
  std::string xdg_config_home;  // $XDG_CONFIG_HOME
};

// This process's environment: the one place the program reads it, so that
// the composition root can pass the folders down.
UserEnvironment ReadUserEnvironment();

// $HOME when set, else the account's home folder, else "" (callers decide
// what an unknown home means).
std::string HomeDir(const UserEnvironment& env);
// The same for this process.
std::string HomeDir();

}  // namespace pellomar::platform
