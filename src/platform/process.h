// Runs a child process under a Context: argv only, never a shell; nothing of
// ours inherited but the three standard streams; killed and reaped when the
// context ends.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace pellomar::platform {

struct ProcessSpec {
  // A bare name is looked up on PATH in our process; a name holding "/" is
  // taken relative to our working folder.
  std::string Program;
  std::vector<std::string> Args;  // after argv[0], which is Program
  std::string Dir;                // the child's working folder; "" keeps ours
  // "KEY=VALUE" entries that replace or add to our environment.
  std::vector<std::string> ExtraEnv;
  // Receives standard output piece by piece as it arrives.
  std::function<void(std::string_view)> OnStdout;
  // Standard error kept for the caller; the rest is read and dropped.
  std::size_t StderrCap = std::size_t{64} * 1024;
  // Standard input from this file; /dev/null when empty.
  std::string StdinFile;
  // The search path for a bare Program; our PATH when unset.
  std::optional<std::string> SearchPath;
};

struct ProcessExit {
  int ExitCode = -1;  // -1 when killed by a signal
  int Signal = 0;     // the signal that ended it, 0 when it exited
  std::string Stderr;
  bool Success() const { return ExitCode == 0; }
};

// Runs the process to its end. Errors: the program not found (kNotFound),
// the spawn failing, or the context ending first (its own error, after the
// child's process group was killed and the child reaped).
Result<ProcessExit> RunProcess(const Context& ctx, const ProcessSpec& job);

// Our working folder.
Result<std::string> WorkingDir();

// The absolute path the program would run from, searching `search_path`
// (colon-separated) and skipping empty and relative entries.
Result<std::string> ResolveProgram(std::string_view program, std::string_view search_path);

}  // namespace pellomar::platform
