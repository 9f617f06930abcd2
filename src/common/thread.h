// Threads that say who they are: each thread of ours is started here and
// takes the name of its task, so that `top -H`, /proc and a debugger show
// roles rather than a page of threads called after the program.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace pellomar {

// The kernel keeps this many bytes of a thread's name; a longer name is cut.
inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread.
void NameThisThread(std::string_view name);

// Starts fn on a thread named `name`; fn may take the thread's stop token,
// as with std::jthread. Throws std::system_error when no thread can be
// started.
template <typename Fn>
std::jthread StartThread(std::string name, Fn fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token stop) mutable {
    NameThisThread(name);
    if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
      fn(std::move(stop));
    } else {
      fn();
    }
  });
}

}  // namespace pellomar
