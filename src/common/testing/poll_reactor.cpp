/*
 * Polls descriptors on a thread of its own and calls each wait's callback when its descriptor is
 * ready or its deadline passes. WhenReady queues a wait under the lock and wakes the thread
 * through a pipe, and Run rebuilds its poll list on each round. Callbacks run with the lock
 * released, on the polling thread or on the one that calls Stop.
 */
#include "common/testing/poll_reactor.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace pellomar::testing {

std::shared_ptr<PollReactor> PollReactor::Start() { return std::shared_ptr<PollReactor>(new PollReactor()); }

// The thread holds the shared state and not this, so it can outlive the reactor.
PollReactor::PollReactor() : thread_([s = state_] { s->Run(); }) {}

PollReactor::~PollReactor() {
  Stop();
  // Comes after Stop, so that the woken thread finds stopped set and returns; a poll without a
  // deadline would otherwise block the join.
  state_->Wake();
  // A thread cannot join itself, so it is let go and finishes on its own copy of the state.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool PollReactor::WhenReady(int fd, Want want, Context::TimePoint deadline, std::function<void(bool)> ready) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->asked;
    if (state_->stopped) return false;
    state_->waits.push_back({fd, want, deadline, std::move(ready)});
  }
  // A poll under way does not know the new descriptor and has to start over.
  state_->Wake();
  return true;
}

void PollReactor::Stop() {
  std::vector<Wait> open;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    // Taking the waits out under the lock means each is ended once, here or in Run, but not in
    // both.
    open.swap(state_->waits);
  }
  for (auto& w : open) w.ready(false);
}

int PollReactor::Asked() const {
  std::lock_guard lock(state_->mu);
  return state_->asked;
}

PollReactor::State::State() {
  if (::pipe(wake) != 0) wake[0] = wake[1] = -1;
}

PollReactor::State::~State() {
  for (int fd : wake) {
    if (fd >= 0) ::close(fd);
  }
}

void PollReactor::State::Wake() {
  const char c = 0;
  (void)::write(wake[1], &c, 1);
}

void PollReactor::State::Run() {
  for (;;) {
    // The wake pipe keeps slot 0, which is why the search below starts at the second entry.
    std::vector<pollfd> fds = {{wake[0], POLLIN, 0}};
    auto until = Context::TimePoint::max();
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      for (const Wait& w : waits) {
        fds.push_back({w.fd, static_cast<short>(w.want == Want::kRead ? POLLIN : POLLOUT), 0});
        until = std::min(until, w.deadline);
      }
    }
    int timeout = -1;
    if (until != Context::TimePoint::max()) {
      // Rounding up turns 0.3 ms into 1 ms; rounding down would give 0 and spin until the
      // deadline. A passed deadline is held at 0, since a negative timeout waits forever.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[0].revents != 0) {
      char buf[64];
      (void)::read(wake[0], buf, sizeof buf);
    }
    // Those ready or past their deadline end, outside the lock: an end may
    // ask for the next wait.
    std::vector<std::pair<std::function<void(bool)>, bool>> ended;
    {
      std::lock_guard lock(mu);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = waits.begin(); it != waits.end();) {
        const auto seen = std::find_if(fds.begin() + 1, fds.end(), [&](const pollfd& p) { return p.fd == it->fd; });
        // Errors and hang-ups count as ready too, and a descriptor that is ready at its deadline
        // still ends with true.
        const bool ready = seen != fds.end() && seen->revents != 0;
        if (ready || now >= it->deadline) {
          ended.emplace_back(std::move(it->ready), ready);
          it = waits.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [ready, ok] : ended) ready(ok);
  }
}

}  // namespace pellomar::testing
