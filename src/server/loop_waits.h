// The server's side of Reactor: the waits its quick handlers start on the
// I/O threads' io_context.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include "common/context.h"
#include "common/mutex.h"
#include "common/reactor.h"
#include "server/asio.h"

namespace pellomar::server {

// A wait's two ends, the descriptor ready and the deadline, may complete on
// two I/O threads at once: the first to take the wait's lock ends it. The
// server ends the waits still open while the io_context lives (Close), and
// from then on new ones are refused.
class LoopWaits final : public Reactor {
 public:
  explicit LoopWaits(asio::io_context& io) : io_(&io) {}

  bool WhenReady(int fd, Want want, Context::TimePoint deadline, std::function<void(bool)> ready) override
      EXCLUDES(mu_);

  // Once the I/O threads have stopped: each open wait ends unready.
  void Close() EXCLUDES(mu_);

 private:
  struct Wait;

  void forget(Wait* w) EXCLUDES(mu_);

  Mutex mu_;
  asio::io_context* io_ GUARDED_BY(mu_);  // null once closed
  std::unordered_map<Wait*, std::shared_ptr<Wait>> open_ GUARDED_BY(mu_);
};

}  // namespace pellomar::server
