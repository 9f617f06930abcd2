/*
 * Forks a child, sets up its output, error file and folder, and follows it until it is reaped.
 * Fork and Exec share start and differ in what they run last in the child. The parent then reads
 * the pipe, signals or waits. The first wait stores the status and marks the child reaped, which
 * keeps later calls away from a process id that the system may have given to another process.
 */
#include "common/testing/child.h"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX kill
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace pellomar::testing {

Child Child::Fork(const std::function<int()>& body, const Options& options) {
  Child c;
  c.start(options, [&body] { ::_exit(body()); });
  return c;
}

Child Child::Exec(const std::vector<std::string>& argv, const Options& options) {
  // Every allocation happens before the fork: the child only makes calls.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // An unset environment and an empty one differ: unset inherits the parent's, empty starts the
  // program with no variables.
  const bool own_env = options.env.has_value();
  Child c;
  c.start(options, [&] {
    // Runs before the descriptors from 3 up are closed, so the hook can still use those it was
    // given.
    if (options.before_exec) options.before_exec();
    ::close_range(3, ~0U, 0);
    if (own_env) {
      ::execve(cargv[0], cargv.data(), cenv.data());
    } else {
      ::execv(cargv[0], cargv.data());
    }
    ::_exit(127);
  });
  return c;
}

void Child::start(const Options& options, const std::function<void()>& in_child) {
  int out[2] = {-1, -1};
  // On failure pid_ stays -1, so Started() is false.
  if (options.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // The copy made by dup2 has no close-on-exec flag, so it outlives the exec. Status 126 marks a
    // failed setup, 127 a failed exec.
    if (out[1] >= 0 && ::dup2(out[1], 1) < 0) ::_exit(126);
    if (!options.stderr_file.empty()) {
      const int fd = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    }
    if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) ::_exit(126);
    in_child();
    ::_exit(126);
  }
  // While the parent held the write end, its reads would never see the end of the output.
  if (out[1] >= 0) ::close(out[1]);
  out_ = out[0];
  if (pid_ < 0 && out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), out_(other.out_), reaped_(other.reaped_), status_(other.status_) {
  // The emptied source neither kills the child nor closes the pipe when it is destroyed.
  other.pid_ = -1;
  other.out_ = -1;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void Child::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int Child::WaitStatus() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // Set even when waitpid fails, so that failure is kept as -1 and not tried again.
    reaped_ = true;
    status_ = got == pid_ ? status : -1;
  }
  return status_;
}

int Child::Wait() {
  const int status = WaitStatus();
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Child::ReadSome(std::string& into) const {
  if (out_ < 0) return false;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(out_, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  // A read error counts as the end of output, like a read of 0 bytes.
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Call this before Wait when the output may be large: a child blocked on a full pipe never exits.
std::string Child::ReadAll() const {
  std::string all;
  while (ReadSome(all)) {
  }
  return all;
}

}  // namespace pellomar::testing
