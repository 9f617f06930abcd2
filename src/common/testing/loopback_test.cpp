#include "common/testing/loopback.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/child.h"

namespace pellomar::testing {
namespace {

// A child that binds `port` as a server does (address reuse on) and leaves
// with 98 when it is taken, 0 once bound.
struct Bound {
  int port = 0;
  int status = -1;
};

Bound bindInChild(int port) {
  Child c = Child::Fork([port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = LoopbackAddress(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return errno == EADDRINUSE ? 98 : 2;
    return ::listen(fd, 1) == 0 ? 0 : 3;
  });
  return {port, c.Wait()};
}

TEST(StartOnFreePort, APortTakenBeforeTheChildBindsItCostsOneStart) {
  int held = 0;
  const int fd = ListenOnLoopback(1, &held);
  ASSERT_GT(held, 0);
  std::vector<int> picked;
  FreePortStarts how;
  how.pick = [&] {
    // The first pick is lost to another process before the child binds it.
    picked.push_back(picked.empty() ? held : PickFreePort());
    return picked.back();
  };
  const Bound last = StartOnFreePort<Bound>(
      bindInChild, [](Bound& b) { return b.status == 98; }, how);
  ::close(fd);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(last.port, picked[1]);
  EXPECT_NE(last.port, held);
  EXPECT_EQ(last.status, 0);
}

TEST(StartOnFreePort, GivesUpAfterItsTries) {
  int held = 0;
  const int fd = ListenOnLoopback(1, &held);
  ASSERT_GT(held, 0);
  int starts = 0;
  FreePortStarts how;
  how.tries = 3;
  how.pick = [&] { return held; };
  const Bound last = StartOnFreePort<Bound>(
      [&](int port) {
        ++starts;
        return bindInChild(port);
      },
      [](Bound& b) { return b.status == 98; }, how);
  ::close(fd);
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(last.status, 98);
}

}  // namespace
}  // namespace pellomar::testing
