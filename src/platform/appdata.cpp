#include "platform/appdata.h"

#include <cstdlib>

#include "common/path.h"
#include "platform/home.h"

namespace pellomar::platform {

namespace {
const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}
}  // namespace

std::string AppDataDir() {
  // Linux has no APPDATA; honouring it when set keeps one code path for
  // users who point the tools at a copied Windows profile.
  if (const char* v = NonEmptyEnv("APPDATA")) return v;
  if (const char* v = NonEmptyEnv("XDG_CONFIG_HOME")) return v;
  std::string home = HomeDir();
  if (home.empty()) return "";
  return path::Join({home, ".config"});
}

}  // namespace pellomar::platform
