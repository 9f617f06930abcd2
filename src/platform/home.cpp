/*
 * Collects what the user's folders are worked out from: three environment variables and, at need,
 * the password database. Only ReadUserEnvironment reads the system; the HomeDir that takes an
 * argument just chooses between the values given.
 */
#include "platform/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pellomar::platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string accountHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with a null result, so both are checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

UserEnvironment ReadUserEnvironment() {
  UserEnvironment e{.home = env("HOME"), .appdata = env("APPDATA"), .xdg_config_home = env("XDG_CONFIG_HOME")};
  // The password database only matters without $HOME.
  if (e.home.empty()) e.account_home = accountHome();
  return e;
}

std::string HomeDir(const UserEnvironment& env) { return !env.home.empty() ? env.home : env.account_home; }

std::string HomeDir() { return HomeDir(ReadUserEnvironment()); }

}  // namespace pellomar::platform
