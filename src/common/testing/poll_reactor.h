// A Reactor for tests of code that waits on descriptors through one: a
// thread of its own polls the descriptors it was given, and Stop ends the
// waits still open, as a server that goes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/reactor.h"

namespace pellomar::testing {

class PollReactor final : public Reactor {
 public:
  // Made shared, as a Reactor must be.
  static std::shared_ptr<PollReactor> Start();
  // Stops; the last holder may be a wait's callback on the polling thread.
  ~PollReactor() override;

  bool WhenReady(int fd, Want want, Context::TimePoint deadline, std::function<void(bool ready)> ready) override;
  // Ends the open waits unready, on the calling thread, and refuses new ones.
  void Stop();
  // Waits ever asked for, refused ones too.
  int Asked() const;

 private:
  struct Wait {
    int fd;
    Want want;
    Context::TimePoint deadline;
    std::function<void(bool)> ready;
  };
  // What the polling thread uses: it outlives the reactor when the reactor
  // goes on that thread.
  struct State {
    State();
    ~State();
    void Wake();
    void Run();

    mutable std::mutex mu;
    std::vector<Wait> waits;
    bool stopped = false;
    int asked = 0;
    int wake[2] = {-1, -1};  // a pipe that interrupts the poll
  };

  PollReactor();

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace pellomar::testing
