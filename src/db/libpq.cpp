/*
 * Fills one table of libpq pointers from the shared library on the first call; threads racing to
 * that call wait for it.
 */
#include "db/libpq.h"

#include "common/lazy_library.h"

namespace pellomar::db::libpq {

const Calls& Get() {
  static LazyLibrary library("libpq.so.5");
  static const Calls calls = [] {
    Calls c;
#define PELLOMAR_LIBPQ_LOAD(f) c.f = library.Get<decltype(&::f)>(#f);
    PELLOMAR_LIBPQ_CALLS(PELLOMAR_LIBPQ_LOAD)
#undef PELLOMAR_LIBPQ_LOAD
    return c;
  }();
  return calls;
}

}  // namespace pellomar::db::libpq
