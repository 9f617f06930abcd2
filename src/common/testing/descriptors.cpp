/*
 * Uses up the process's descriptors for as long as an object lives. The constructor lowers the
 * soft limit to just above the highest open number, then duplicates /dev/null until the system
 * refuses. The destructor closes the duplicates and restores the saved limit.
 */
#include "common/testing/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace pellomar::testing {

namespace {

// The highest descriptor open now.
int highestOpen() {
  int highest = 2;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 1024;  // no /proc: a guess that holds for tests
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    highest = std::max(highest, std::atoi(e->d_name));
  }
  ::closedir(d);
  return highest;
}

}  // namespace

NoDescriptorsLeft::NoDescriptorsLeft() {
  if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) throw std::runtime_error("getrlimit failed");
  // A few spare numbers, so that the taking itself is cheap.
  struct rlimit low = old_;
  // The limit is one past the highest number allowed: with 5 the highest, it becomes 22 and
  // descriptors end at 21. The next line keeps it from rising above the old limit.
  low.rlim_cur = static_cast<rlim_t>(highestOpen()) + 17;
  if (low.rlim_cur > old_.rlim_cur) low.rlim_cur = old_.rlim_cur;
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit failed");
  const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (base >= 0) taken_.push_back(base);
  while (base >= 0) {
    // Searching from 0 also fills gaps below the highest open number.
    const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    taken_.push_back(fd);
  }
  if (errno != EMFILE) {
    // Undone by hand, because a constructor that throws gets no destructor call.
    for (int fd : taken_) ::close(fd);
    (void)::setrlimit(RLIMIT_NOFILE, &old_);
    throw std::runtime_error("could not take every descriptor: " + std::to_string(errno));
  }
}

NoDescriptorsLeft::~NoDescriptorsLeft() {
  for (int fd : taken_) ::close(fd);
  (void)::setrlimit(RLIMIT_NOFILE, &old_);
}

}  // namespace pellomar::testing
