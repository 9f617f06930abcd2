// The executable in cloud mode, started as a child with an unreachable store.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/strings.h"
#include "common/testing/temp_dir.h"

// Starts the built executable with a database address where nothing listens and checks how it
// gives up. Ports are picked first, the child gets a small environment of its own and its error
// output goes to a file. Once it has exited, the test reads the exit code and that file, then
// tries the service port.
extern char** environ;

namespace pellomar::api::cloud {
namespace {

// A port nothing listens on: bound, read, released.
int freePort() {
  // Port 0, left by the zeroed address, lets the kernel choose; getsockname then tells which one
  // it took. A failure is recorded without ending the test, and 0 is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  ::close(fd);
  if (!bound) ADD_FAILURE() << "no free port on 127.0.0.1";
  return bound ? ntohs(a.sin_port) : 0;
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(CloudBinaryTest, AnUnreachableDatabaseEndsTheStartUp) {
  const int db_port = freePort();
  const int port = freePort();
  const pellomar::testing::TempDir tmp("pellomar-bin");
  const std::string& dir = tmp.Path();
  std::vector<std::string> env = {
      "HOME=" + dir,
      "PATH=/usr/bin:/bin",
      "DATABASE_URL=postgresql://nobody@127.0.0.1:" + std::to_string(db_port) + "/none?connect_timeout=5",
      "JWT_SECRET=a-secret-that-is-long-enough-for-hs256",
      "PORT=" + std::to_string(port),
      "PELLOMAR_LISTEN_HOST=127.0.0.1",
  };
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not change until the spawn is done.
  // The closing null ends the list, as posix_spawn requires.
  envp.reserve(env.size());
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = PELLOMAR_BINARY;
  char* argv[] = {bin.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string err = dir + "/stderr";
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Returns an error number instead of setting errno; 0 means the child was started.
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Checked first because the exit code has a meaning only after a normal exit; a child killed by
  // a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string logged = file::ReadAll(err).value_or("");
  EXPECT_TRUE(Contains(logged, "\"msg\":\"failed to connect to database\"")) << logged;
  // Looks for just the start of the secret, so a shortened copy in the log would be found too.
  EXPECT_FALSE(Contains(logged, "a-secret-that")) << logged;
  // The child has been reaped by now, so this shows that no process it left behind is serving the
  // port.
  EXPECT_FALSE(listening(port));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellomar::api::cloud
