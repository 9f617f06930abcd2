// The real program on a pseudo-terminal, as a user at a keyboard runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX kill
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/child.h"
#include "config/config.h"
#include "platform/testing/scratch_dir.h"

namespace pellomar::commands {
namespace {

using platform::testing::ScratchDir;

// Generous: it only bounds a run that hangs, it is no expected duration.
constexpr int kPatienceMs = 60'000;

// Runs the built program as a child on a pseudo-terminal and keeps both ends open here: the master
// to type and read, the slave to query the echo mode. What is read piles up in seen_, first
// through Await, then through Wait.
class Terminal {
 public:
  Terminal(const std::string& home, std::vector<std::string> args) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    pellomar::testing::Child::Options opts;
    opts.env = {"HOME=" + home, "DO_NOT_TRACK=1", "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    // login_tty makes the slave the controlling terminal of a new session, so that a typed Ctrl-C
    // can reach the program as SIGINT. It closes the descriptor it is given, hence the duplicate.
    opts.before_exec = [this] {
      ::close(master_);
      ::login_tty(::dup(slave_));
    };
    args.insert(args.begin(), PELLOMAR_BINARY);
    child_.emplace(pellomar::testing::Child::Exec(args, opts));
  }
  ~Terminal() {
    // The child goes first, so its terminal stays open for as long as the Child object exists.
    child_.reset();
    ::close(master_);
    ::close(slave_);
  }

  // Reads what the program shows until `text` appeared (true) or it ended.
  bool Await(const std::string& text) {
    // The search covers all output so far: a prompt split over two reads is found, and text
    // already read returns true at once. The time limit holds for each poll, not for the whole
    // wait.
    while (seen_.find(text) == std::string::npos) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, kPatienceMs) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void Type(const std::string& keys) {
    // A failed ASSERT_EQ leaves only this function; the calling test runs on.
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  int Wait() {
    const int status = child_->WaitStatus();
    // Whatever it printed last.
    pollfd p{master_, POLLIN, 0};
    char buf[4096];
    // The slave is still open here, so the exit of the child brings no end of file on the master.
    // The zero timeout ends the loop once nothing is left to read.
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return status;
  }
  // The echo flag belongs to the terminal, not to a descriptor, so this sees what the child set,
  // even after it exited.
  bool Echoes() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  const std::string& Seen() const { return seen_; }

 private:
  int master_ = -1, slave_ = -1;
  std::optional<pellomar::testing::Child> child_;
  std::string seen_;
};

TEST(OnATerminal, SetupPrompts) {
  ScratchDir home;
  Terminal t(home.Path(), {"setup"});
  ASSERT_TRUE(t.Await("  Choice [1]: ")) << t.Seen();
  t.Type("3\n");
  ASSERT_TRUE(t.Await("  Dashboard port [8089]: ")) << t.Seen();
  t.Type("9000\n");
  ASSERT_TRUE(t.Await("You're all set!")) << t.Seen();
  const int status = t.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Ordinary answers are echoed.
  EXPECT_NE(t.Seen().find("Choice [1]: 3"), std::string::npos) << t.Seen();
  const config::Config saved = config::LoadFrom(home.Join(".pellomar"));
  EXPECT_EQ(saved.Plan, "pro");
  EXPECT_EQ(saved.Port, 9000);
}

TEST(OnATerminal, JoinKeyIsNeverShown) {
  ScratchDir home;
  Terminal t(home.Path(), {"join", "TEAM-1"});
  ASSERT_TRUE(t.Await("  Sync key: ")) << t.Seen();
  // Typed only after the prompt: keys sent while echo is still on would show up in the output.
  t.Type("sk_typed_secret_9876\n");
  ASSERT_TRUE(t.Await("Team sync configured")) << t.Seen();
  const int status = t.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(t.Seen().find("sk_typed_secret_9876"), std::string::npos) << t.Seen();
  EXPECT_TRUE(t.Echoes());
  EXPECT_EQ(config::LoadFrom(home.Join(".pellomar")).SyncKey, "sk_typed_secret_9876");
}

TEST(OnATerminal, InterruptedJoinRestoresEcho) {
  ScratchDir home;
  Terminal t(home.Path(), {"join", "TEAM-1"});
  ASSERT_TRUE(t.Await("  Sync key: ")) << t.Seen();
  EXPECT_FALSE(t.Echoes());
  t.Type("sk_half");
  t.Type("\x03");  // Ctrl-C
  const int status = t.Wait();
  // The program must die of the signal itself, not exit with a code, and still have restored echo.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(t.Echoes());
  EXPECT_EQ(t.Seen().find("sk_half"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.Join(".pellomar/config.json")));
}

}  // namespace
}  // namespace pellomar::commands
