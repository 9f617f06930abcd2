/*
 * Contains a background task's exceptions in the log, and provides a timed wait that a stop
 * request ends early.
 */
#include "common/task.h"

#include <condition_variable>
#include <exception>

#include "common/log.h"
#include "common/mutex.h"

namespace pellomar {

void RunGuarded(std::string_view task, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Error("background task failed unexpectedly and was stopped", {{"where", task}, {"panic", e.what()}});
  } catch (...) {
    log::Error("background task failed unexpectedly and was stopped", {{"where", task}, {"panic", "unknown"}});
  }
}

bool WaitOrStop(std::stop_token stop, Duration d) {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  // No other code can notify this local condition variable, so the wait ends by the stop token or
  // the timeout. The result is the predicate's last value: false means d ran out.
  return cv.wait_for(lock, stop, d.Chrono(), [&] { return stop.stop_requested(); });
}

}  // namespace pellomar
