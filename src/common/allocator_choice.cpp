#include "common/allocator_choice.h"

#include <cstddef>
#include <string_view>

// jemalloc's control call; null when another allocator serves the process.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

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

void ReturnFreedPages() {
  // "arena.<MALLCTL_ARENAS_ALL>.purge": every arena at once.
  if (mallctl != nullptr) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace pellomar::allocator
