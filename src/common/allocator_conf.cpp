// jemalloc's settings, read once at its start (MALLOC_CONF still overrides).
// They are chosen before it starts: a program's preinit functions run before
// any library's initializer, jemalloc's among them. Huge pages only for the
// team service (allocator_choice.h says why); a program that wants them
// otherwise (the benches of the service) defines pellomar_huge_pages.
#include "common/allocator_choice.h"

extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's
extern const char* malloc_conf;
const char* malloc_conf = pellomar::allocator::kReaderConf;

// NOLINTNEXTLINE(readability-identifier-naming): a C name another object may define
__attribute__((weak)) bool pellomar_huge_pages(int /*argc*/, char** /*argv*/, char** envp) {
  return pellomar::allocator::ServesTeamsAlone(envp);
}
}

namespace {

void chooseConf(int argc, char** argv, char** envp) {
  if (pellomar_huge_pages(argc, argv, envp)) malloc_conf = pellomar::allocator::kServiceConf;
}

// NOLINTNEXTLINE: the section is the loader's
__attribute__((section(".preinit_array"), used)) void (*const kChooseConf)(int, char**, char**) = chooseConf;

}  // namespace
