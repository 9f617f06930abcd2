#include "common/allocator_choice.h"

#include <string_view>

namespace pellomar::allocator {

namespace {

// The first value of the variable, as getenv finds it; null when unset.
const char* variable(char** envp, std::string_view name) {
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return *e + name.size() + 1;
    }
  }
  return nullptr;
}

bool setAndNotEmpty(char** envp, std::string_view name) {
  const char* v = variable(envp, name);
  return v != nullptr && *v != '\0';
}

}  // namespace

bool ServesTeamsAlone(char** envp) {
  const char* dev = variable(envp, "PELLOMAR_DEV");
  return setAndNotEmpty(envp, "DATABASE_URL") && setAndNotEmpty(envp, "JWT_SECRET") &&
         !(dev != nullptr && std::string_view(dev) == "true");
}

}  // namespace pellomar::allocator
