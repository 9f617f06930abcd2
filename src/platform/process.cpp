/*
 * Runs a program to its end, handing its standard output to a callback piece by piece and keeping
 * its standard error up to a cap. The name is first resolved to an executable file, then the child
 * is spawned in a process group of its own with two pipes back to us. One loop polls the pipes,
 * reads what is there and looks at the context between polls. The exit status is collected once,
 * either inside that loop or after it, and a cancelled run kills the whole group before it
 * returns.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX kill and signal sets
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "common/file.h"
#include "common/path.h"
#include "common/strings.h"

extern char** environ;

namespace pellomar::platform {
namespace {

// How long one poll waits before the context is looked at again: cancellation
// has no descriptor to wake us.
constexpr int kPollSliceMs = 20;

// Owns the spawn actions so that every early return frees them; a copy would destroy the same
// object twice. SpawnAttr does the same for the attributes.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&a_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&a_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* Get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  // A folder usually passes the X_OK test too, so the regular-file test is what rejects it. stat
  // follows symbolic links, so a link to a program counts.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The child's environment: ours, with the extra entries replacing keys of the same name.
std::vector<std::string> buildEnv(const std::vector<std::string>& extra) {
  // An entry without '=' is its own key, since substr then takes the whole text. With PATH=/a in
  // ours and PATH=/b in extra, only PATH=/b is left.
  auto keyOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced =
        std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return keyOf(x) == keyOf(entry); });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers borrow the strings' buffers, so the vector must outlive them unchanged. The closing
// null is how posix_spawn finds the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void waitChild(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The rest of the poll slice, bounded by the context's deadline.
int pollTimeout(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return kPollSliceMs;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  // The cast drops part milliseconds, so one is added: 0.4 ms left gives 1 rather than a poll that
  // returns at once. 300 ms left gives 20, and a deadline 5 ms past gives 0.
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, kPollSliceMs));
}

}  // namespace

Result<std::string> WorkingDir() {
  std::string buf(4096, '\0');
  // A path that does not fit with its closing null in the 4096 bytes fails with ERANGE instead of
  // being cut.
  if (::getcwd(buf.data(), buf.size()) == nullptr) return Fail(file::ErrnoError("getcwd", errno));
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// A name with a slash is taken as a path and never searched for; a bare name goes through the
// folders in order and the first executable file wins.
Result<std::string> ResolveProgram(std::string_view program, std::string_view search_path) {
  if (program.empty()) return Fail(InvalidInputError("empty program name"));
  if (program.find('/') != std::string_view::npos) {
    std::string p(program);
    if (!path::IsAbs(p)) {
      // Made absolute against our folder, because the child changes to its own before the program
      // is started.
      auto cwd = WorkingDir();
      if (!cwd) return Fail(cwd.error());
      p = path::Join({*cwd, p});
    }
    if (!isExecutableFile(p)) return Fail(NotFoundError("exec: " + std::string(program) + ": not an executable file"));
    return p;
  }
  // A relative entry would be searched from the child's folder, where anyone
  // who wrote the repository could have planted the program.
  for (std::string_view dir : Split(search_path, ":")) {
    if (dir.empty() || !path::IsAbs(dir)) continue;
    std::string candidate = path::Join({dir, program});
    if (isExecutableFile(candidate)) return candidate;
  }
  return Fail(NotFoundError("exec: \"" + std::string(program) + "\": executable file not found in $PATH"));
}

// Fails when the child could not be started, the context ended or poll broke. A child that ran and
// then failed is still a result, with its exit code or signal in it.
Result<ProcessExit> RunProcess(const Context& ctx, const ProcessSpec& job) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::string search;
  // A search path that is set but empty still counts as set, so PATH is not consulted and a bare
  // name is not found.
  if (job.SearchPath) {
    search = *job.SearchPath;
  } else if (const char* p = std::getenv("PATH")) {
    search = p;
  }
  auto program = ResolveProgram(job.Program, search);
  if (!program) return Fail(program.error());

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of programs started elsewhere in the process; the
  // copies that dup2 makes as 1 and 2 in the child do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(file::ErrnoError("pipe", errno));
  file::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(file::ErrnoError("pipe", errno));
  file::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  FileActions fa;
  std::string stdin_path = job.StdinFile.empty() ? std::string("/dev/null") : job.StdinFile;
  // Opened before the change of folder, so a relative name means ours.
  ::posix_spawn_file_actions_addopen(fa.Get(), 0, stdin_path.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(fa.Get(), out_w.Get(), 1);
  ::posix_spawn_file_actions_adddup2(fa.Get(), err_w.Get(), 2);
  if (!job.Dir.empty()) ::posix_spawn_file_actions_addchdir_np(fa.Get(), job.Dir.c_str());
  ::posix_spawn_file_actions_addclosefrom_np(fa.Get(), 3);

  SpawnAttr attr;
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these are put back to their default action for
  // the child.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  ::posix_spawnattr_setsigmask(attr.Get(), &none);
  ::posix_spawnattr_setsigdefault(attr.Get(), &defaults);
  // A group of its own, so that one kill reaches the child's children too.
  ::posix_spawnattr_setpgroup(attr.Get(), 0);
  ::posix_spawnattr_setflags(attr.Get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.reserve(job.Args.size() + 1);
  // The child sees the name as the caller gave it, not the resolved path.
  argv_s.push_back(job.Program);
  argv_s.insert(argv_s.end(), job.Args.begin(), job.Args.end());
  std::vector<std::string> env_s = buildEnv(job.ExtraEnv);
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), fa.Get(), attr.Get(), argv.data(), envp.data());
  // posix_spawn returns its error number, so rc is used and not errno.
  if (rc != 0) return Fail(file::ErrnoError("starting " + job.Program, rc));
  // While we hold a write end open, the reads below would never reach the end of the pipe.
  out_w.Reset();
  err_w.Reset();
  ::fcntl(out_r.Get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.Get(), F_SETFL, O_NONBLOCK);

  ProcessExit result;
  int status = 0;
  bool reaped = false;
  std::string chunk(std::size_t{64} * 1024, '\0');
  // Drains one pipe; false once it reached its end.
  auto drain = [&](file::UniqueFd& fd, bool is_stdout) {
    // Reads until the pipe is empty, which ends with EAGAIN only because the read ends were made
    // non-blocking.
    for (;;) {
      ssize_t n = ::read(fd.Get(), chunk.data(), chunk.size());
      if (n > 0) {
        std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
        if (is_stdout) {
          if (job.OnStdout) job.OnStdout(piece);
        } else if (result.Stderr.size() < job.StderrCap) {
          // Output past the cap is still read but dropped, so the child does not block on a full
          // pipe. With a cap of 100 and 90 bytes held, a piece of 64 adds 10.
          result.Stderr.append(piece.substr(0, job.StderrCap - result.Stderr.size()));
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.Reset();
      return false;
    }
  };

  while (out_r.Get() >= 0 || err_r.Get() >= 0) {
    // Looked at on every pass, so a child that writes without pause can still be cancelled.
    if (ctx.Done()) {
      ::kill(-pid, SIGKILL);
      out_r.Reset();
      err_r.Reset();
      if (!reaped) waitChild(pid, status);
      return Fail(*ctx.Err());
    }
    // A pipe already closed goes in with a negative descriptor, which poll skips, leaving its
    // revents at 0.
    pollfd fds[2] = {{out_r.Get(), POLLIN, 0}, {err_r.Get(), POLLIN, 0}};
    int n = ::poll(fds, 2, pollTimeout(ctx));
    if (n < 0 && errno != EINTR) {
      // Saved first, since kill and waitpid can overwrite errno.
      int e = errno;
      ::kill(-pid, SIGKILL);
      if (!reaped) waitChild(pid, status);
      return Fail(file::ErrnoError("poll", e));
    }
    if (n > 0) {
      if (fds[0].revents != 0) drain(out_r, true);
      if (fds[1].revents != 0) drain(err_r, false);
      continue;
    }
    // Reached only when poll timed out or was interrupted, so waiting output is read before the
    // child's end is looked for.
    if (!reaped) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        // A child can be waited for only once; the flag keeps later steps from trying again and
        // leaves status as it is.
        reaped = true;
        // The child is gone; whatever of its group still holds a pipe open
        // goes too, so that our read ends.
        ::kill(-pid, SIGKILL);
      }
    }
  }
  // Both pipes can close while the child still runs, so its end is waited for here.
  if (!reaped) waitChild(pid, status);
  if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace pellomar::platform
