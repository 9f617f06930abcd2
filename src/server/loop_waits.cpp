#include "server/loop_waits.h"

#include <utility>

namespace pellomar::server {

struct LoopWaits::Wait : std::enable_shared_from_this<Wait> {
  Wait(asio::io_context& io, LoopWaits& owner, std::function<void(bool)> ready)
      : fd(io), timer(io), owner(owner), ready(std::move(ready)) {}

  // False when the descriptor cannot be waited on.
  bool Start(int native, Want want, Context::TimePoint deadline) EXCLUDES(mu) {
    MutexLock lock(mu);
    beast::error_code ec;
    fd.assign(native, ec);
    if (ec) return false;
    const auto kind =
        want == Want::kRead ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    // Any other end of the wait than our own cancel counts as ready: the
    // caller's read finds out what happened.
    fd.async_wait(kind, [self = shared_from_this()](beast::error_code ec) {
      if (ec != asio::error::operation_aborted) self->End(true);
    });
    if (deadline == Context::TimePoint::max()) return true;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->End(false);
    });
    return true;
  }

  void End(bool ok) EXCLUDES(mu) {
    std::function<void(bool)> then;
    {
      MutexLock lock(mu);
      if (!ready) return;
      then = std::exchange(ready, nullptr);
      timer.cancel();
      // The descriptor stays open: it is the caller's.
      (void)fd.release();
    }
    owner.forget(this);
    then(ok);
  }

  // The wait's two ends take it: the first ends the wait.
  Mutex mu;
  asio::posix::stream_descriptor fd GUARDED_BY(mu);
  asio::steady_timer timer GUARDED_BY(mu);
  LoopWaits& owner;
  std::function<void(bool)> ready GUARDED_BY(mu);  // empty once ended
};

bool LoopWaits::WhenReady(int fd, Want want, Context::TimePoint deadline, std::function<void(bool)> ready) {
  MutexLock lock(mu_);
  if (io_ == nullptr) return false;
  auto w = std::make_shared<Wait>(*io_, *this, std::move(ready));
  // A wait that ends before it is listed is forgotten after: forget waits for mu_.
  if (!w->Start(fd, want, deadline)) return false;
  open_.emplace(w.get(), w);
  return true;
}

void LoopWaits::Close() {
  std::unordered_map<Wait*, std::shared_ptr<Wait>> open;
  {
    MutexLock lock(mu_);
    io_ = nullptr;
    open.swap(open_);
  }
  for (auto& [p, w] : open) w->End(false);
}

void LoopWaits::forget(Wait* w) {
  MutexLock lock(mu_);
  open_.erase(w);
}

}  // namespace pellomar::server
