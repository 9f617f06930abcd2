#include "platform/appdata.h"

#include "common/path.h"

namespace pellomar::platform {

std::string AppDataDir(const UserEnvironment& env) {
  // Linux has no APPDATA; honouring it when set keeps one code path for
  // users who point the tools at a copied Windows profile.
  if (!env.appdata.empty()) return env.appdata;
  if (!env.xdg_config_home.empty()) return env.xdg_config_home;
  std::string home = HomeDir(env);
  if (home.empty()) return "";
  return path::Join({home, ".config"});
}

}  // namespace pellomar::platform
