// The benches of the team service run with the service's allocator settings
// (huge pages); the others with the readers'.
#include <string_view>

#include "common/allocator_choice.h"

extern "C" bool pellomar_huge_pages(int argc, char** argv, char** envp) {
  if (argc >= 2) {
    for (const std::string_view service : {"cloud", "team", "burst", "store"}) {
      if (argv[1] == service) return true;
    }
  }
  return pellomar::allocator::ServesTeamsAlone(envp);
}
