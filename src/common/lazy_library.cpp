/*
 * Opens the library once, looks the name up on every call, and exits with status 127 when either
 * step fails.
 */
#include "common/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace pellomar {

namespace {

[[noreturn]] void cannotLoad(const char* what, const char* name) {
  // Reading dlerror() also clears it, so it is fetched once and kept.
  const char* why = ::dlerror();
  std::fprintf(stderr, "pellomar: cannot load %s from the system's libraries: %s\n", name, why ? why : what);
  std::_Exit(127);
}

}  // namespace

void* LazyLibrary::Function(const char* name) {
  // Threads arriving during the first call wait here until handle_ is set.
  std::call_once(once_, [this] {
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) cannotLoad("not found", soname_);
  });
  void* f = ::dlsym(handle_, name);
  if (f == nullptr) cannotLoad("no such function", name);
  return f;
}

}  // namespace pellomar
