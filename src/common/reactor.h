// A loop that waits on descriptors for code that must not block its thread:
// the HTTP server's I/O threads offer one to its quick handlers, so that a
// handler's store statement is sent, waited for and read there, with no
// thread of its own to wake (db::Pool::ExecAsync).
#pragma once

#include <functional>
#include <memory>

#include "common/context.h"

namespace pellomar {

class Reactor : public std::enable_shared_from_this<Reactor> {
 public:
  enum class Want { kRead, kWrite };

  virtual ~Reactor() = default;

  // Calls `ready(true)` once `fd` is ready for `want`, or `ready(false)` when
  // `deadline` passes first or the loop stops; once, on a thread of the loop,
  // which must not block in it. The descriptor stays the caller's: it must
  // stay open until `ready` runs. False, and `ready` dropped uncalled, when
  // the loop no longer waits (it has stopped).
  virtual bool WhenReady(int fd, Want want, Context::TimePoint deadline, std::function<void(bool ready)> ready) = 0;
};

}  // namespace pellomar
