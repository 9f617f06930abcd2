// Child processes for tests: a forked body, or a program run with argv and
// an environment of the test's choosing. A child still running when its
// object goes is killed and reaped, so that a failed assertion leaves no
// process behind.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellomar::testing {

// How a child starts.
struct ChildOptions {
  // Standard output into a pipe the parent reads (ReadSome, ReadAll).
  bool capture_stdout = false;
  // Standard error into this file (created 0600), when set.
  std::string stderr_file;
  // The child's working folder, when set.
  std::string dir;
  // The whole environment of a program run (Exec); the parent's when unset.
  std::optional<std::vector<std::string>> env;
  // Runs in the child just before the program starts (a terminal of its
  // own, say). The parent has threads: only system calls belong here.
  std::function<void()> before_exec;
};

class Child {
 public:
  using Options = ChildOptions;

  // Runs `body` in a forked child, which leaves with _exit(body()) so that
  // nothing of the parent's (exit handlers, the test report) runs twice. The
  // parent has threads: the body keeps to system calls and what it was given.
  static Child Fork(const std::function<int()>& body, const Options& options = {});
  // Runs argv[0] (a path) with argv; no shell, and no descriptor but the
  // standard three reaches it. Started() is false when the fork failed.
  static Child Exec(const std::vector<std::string>& argv, const Options& options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the end: the exit status, or -1 when a signal ended it.
  int Wait();
  // The raw wait status (for WIFSIGNALED and the like).
  int WaitStatus();
  // Appends what the child wrote next; false at the end of its output.
  bool ReadSome(std::string& into) const;
  // Everything the child writes until it closes its output.
  std::string ReadAll() const;

 private:
  Child() = default;
  void start(const Options& options, const std::function<void()>& in_child);

  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace pellomar::testing
