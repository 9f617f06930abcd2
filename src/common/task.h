// Background tasks: the guard that keeps a task's unexpected failure from
// ending the process, and the wait that a stop cuts short.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "common/time.h"

namespace pellomar {

// Runs fn; an exception that escapes it is logged (error, "where" the task,
// "panic" its text) and ends only the task.
void RunGuarded(std::string_view task, const std::function<void()>& fn);

// Sleeps for d unless a stop is requested first; true when stopped.
bool WaitOrStop(std::stop_token stop, Duration d);

}  // namespace pellomar
