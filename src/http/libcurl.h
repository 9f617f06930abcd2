// libcurl's calls as the client makes them: through pointers taken from the
// library at the first call (common/lazy_library.h), so that a run that
// never calls out never loads libcurl and the TLS, Kerberos and LDAP
// libraries it brings. Include it in the client's sources only, after
// <curl/curl.h>: each call below becomes a call through its pointer.
#pragma once

#include <curl/curl.h>

// libcurl's type-checking wrappers (gcc) are macros of the same names.
#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace pellomar::http::libcurl {

#define PELLOMAR_LIBCURL_CALLS(X) \
  X(curl_global_init) \
  X(curl_easy_init) \
  X(curl_easy_setopt) \
  X(curl_easy_perform) \
  X(curl_easy_getinfo) \
  X(curl_easy_strerror) \
  X(curl_easy_cleanup) \
  X(curl_slist_append) \
  X(curl_slist_free_all)

struct Calls {
#define PELLOMAR_LIBCURL_FIELD(f) decltype(&::f) f;
  PELLOMAR_LIBCURL_CALLS(PELLOMAR_LIBCURL_FIELD)
#undef PELLOMAR_LIBCURL_FIELD
};

// Loaded once, on the first call.
const Calls& Get();

}  // namespace pellomar::http::libcurl

#define curl_global_init(...) (::pellomar::http::libcurl::Get().curl_global_init(__VA_ARGS__))
#define curl_easy_init(...) (::pellomar::http::libcurl::Get().curl_easy_init(__VA_ARGS__))
#define curl_easy_setopt(...) (::pellomar::http::libcurl::Get().curl_easy_setopt(__VA_ARGS__))
#define curl_easy_perform(...) (::pellomar::http::libcurl::Get().curl_easy_perform(__VA_ARGS__))
#define curl_easy_getinfo(...) (::pellomar::http::libcurl::Get().curl_easy_getinfo(__VA_ARGS__))
#define curl_easy_strerror(...) (::pellomar::http::libcurl::Get().curl_easy_strerror(__VA_ARGS__))
#define curl_easy_cleanup(...) (::pellomar::http::libcurl::Get().curl_easy_cleanup(__VA_ARGS__))
#define curl_slist_append(...) (::pellomar::http::libcurl::Get().curl_slist_append(__VA_ARGS__))
#define curl_slist_free_all(...) (::pellomar::http::libcurl::Get().curl_slist_free_all(__VA_ARGS__))
