/*
 * Polls a condition on the calling thread until it holds or the bound passes, sleeping between
 * tries.
 */
#include "common/testing/wait_until.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace pellomar::testing {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound, std::string_view what) {
  const auto until = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // Tested before the clock, so the condition gets one try even with a zero bound.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "gave up after " << std::chrono::duration_cast<std::chrono::seconds>(bound).count()
                    << " s waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 1, 2, 4, 8, 16, then 20 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace pellomar::testing
