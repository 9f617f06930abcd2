// A shared library opened at its first use instead of by the loader at the
// program's start. The network libraries (libcurl, libpq) bring some thirty
// more (TLS, Kerberos, LDAP) whose mapping and constructors cost every start
// several milliseconds, most of it on runs that never call out.
#pragma once

#include <mutex>

namespace pellomar {

class LazyLibrary {
 public:
  // `soname` as the loader would look it up ("libpq.so.5").
  explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The library's function `name`, the library opened on the first call. A
  // library or function that cannot be had ends the process with a message
  // naming it, as the loader would have at the start.
  void* Function(const char* name);

  // The same, typed as the function's declaration `F` (`decltype(&::PQclear)`).
  template <typename F>
  F Get(const char* name) {
    return reinterpret_cast<F>(Function(name));
  }

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
};

}  // namespace pellomar
