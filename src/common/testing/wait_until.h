// A bounded wait for a condition that another thread or process brings
// about (a row locked, a caller queued): polled, and on the bound's end a
// failure that says what was awaited, instead of CTest's time-out with no
// word. The bound is a failure's, not a guess of how long things take: keep
// it far above any normal wait.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace pellomar::testing {

inline constexpr std::chrono::seconds kWaitBound{60};

// True once `pred` holds; false, with a test failure naming `what`, when
// `bound` passes first.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound, std::string_view what);

}  // namespace pellomar::testing
