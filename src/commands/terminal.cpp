#include "commands/terminal.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX sigaction
#include <termios.h>
#include <unistd.h>

#include <iterator>

namespace pellomar::commands {

namespace {

// What the signal handler needs; one EchoOff at a time, in the one thread
// that reads answers.
int g_fd = -1;
termios g_saved{};
constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr std::size_t kCount = std::size(kSignals);
struct sigaction g_previous[kCount];
// Answers typed ahead stay queued: the changes apply at once, flushing nothing.

void restoreAndReraise(int sig) {
  // tcsetattr, sigaction and raise are async-signal-safe.
  if (g_fd >= 0) ::tcsetattr(g_fd, TCSANOW, &g_saved);
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::raise(sig);
}

}  // namespace

EchoOff::EchoOff(int fd) {
  if (fd < 0 || !::isatty(fd) || g_fd >= 0) return;
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return;
  g_saved = t;
  g_fd = fd;
  struct sigaction sa {};
  sa.sa_handler = restoreAndReraise;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < kCount; ++i) {
    ::sigaction(kSignals[i], &sa, &g_previous[i]);
  }
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // The line feed still shows, so the next line starts where it should.
  t.c_lflag |= ECHONL;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    for (std::size_t i = 0; i < kCount; ++i) {
      ::sigaction(kSignals[i], &g_previous[i], nullptr);
    }
    g_fd = -1;
    return;
  }
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  for (std::size_t i = 0; i < kCount; ++i) {
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  }
  g_fd = -1;
}

}  // namespace pellomar::commands
