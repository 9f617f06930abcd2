/*
 * Fills the table of libcurl pointers by symbol name inside a function-local static, so concurrent
 * first callers wait for one finished table.
 */
#include "http/libcurl.h"

#include "common/lazy_library.h"

namespace pellomar::http::libcurl {

const Calls& Get() {
  static LazyLibrary library("libcurl.so.4");
  static const Calls calls = [] {
    Calls c;
#define PELLOMAR_LIBCURL_LOAD(f) c.f = library.Get<decltype(&::f)>(#f);
    PELLOMAR_LIBCURL_CALLS(PELLOMAR_LIBCURL_LOAD)
#undef PELLOMAR_LIBCURL_LOAD
    return c;
  }();
  return calls;
}

}  // namespace pellomar::http::libcurl
