#include "platform/peer.h"
#include "common/testing/child.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace pellomar::platform {
namespace {

struct Endpoint {
  std::string addr;
  std::uint16_t port = 0;
};

Endpoint endpointOf(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return {text, ntohs(a->sin_port)};
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  return {text, ntohs(a->sin6_port)};
}

// A listener on the loopback address of `family` at a free port.
class Listener {
 public:
  explicit Listener(int family) : family_(family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 4) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len) == 0;
    len_ = len;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }
  // A client socket connected to the listener (from this process).
  int Connect() const {
    const int c = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c >= 0 && ::connect(c, reinterpret_cast<const sockaddr*>(&addr_), len_) != 0) {
      ::close(c);
      return -1;
    }
    return c;
  }
  // Accepts one connection: the owner of its peer as we see it.
  PeerOwner AcceptAndAsk() const {
    const int s = ::accept(fd_, nullptr, nullptr);
    if (s < 0) return PeerOwner::kUnknown;
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll);
    const Endpoint p = endpointOf(peer), l = endpointOf(local);
    const PeerOwner owner = ConnectionPeerOwner(p.addr, p.port, l.addr, l.port);
    ::close(s);
    return owner;
  }
  Endpoint Local() const { return endpointOf(addr_); }

 private:
  int family_;
  int fd_ = -1;
  bool ok_ = false;
  sockaddr_storage addr_{};
  socklen_t len_ = 0;
};

TEST(ConnectionPeerOwner, OwnConnectionsAreOurs) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Listener l(family);
    if (!l.Ok()) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // a machine without IPv6 loopback
    }
    const int c = l.Connect();
    ASSERT_GE(c, 0);
    EXPECT_EQ(l.AcceptAndAsk(), PeerOwner::kSelf);
    ::close(c);
  }
}

TEST(ConnectionPeerOwner, EndpointsThatNoSocketHolds) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.Ok());
  const Endpoint ours = l.Local();
  const struct {
    const char* peer;
    std::uint16_t port;
    PeerOwner want;
  } cases[] = {
      // A loopback peer is on this machine: a missing socket is no one of ours.
      {"127.0.0.1", 1, PeerOwner::kOther},
      {"::1", 1, PeerOwner::kOther},
      // A peer on another machine cannot be told.
      {"192.0.2.7", 40000, PeerOwner::kUnknown},
      {"2001:db8::7", 40000, PeerOwner::kUnknown},
      {"not an address", 40000, PeerOwner::kUnknown},
      {"", 0, PeerOwner::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionPeerOwner(c.peer, c.port, ours.addr, ours.port), c.want) << c.peer;
  }
}

TEST(ConnectionPeerOwner, AnotherUsersConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Listener l(AF_INET);
  ASSERT_TRUE(l.Ok());
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  pellomar::testing::Child child = pellomar::testing::Child::Fork([&] {
    // Only system calls here: the parent has threads.
    ::close(done[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    const int c = l.Connect();
    if (c < 0) return 3;
    char b;
    (void)::read(done[0], &b, 1);  // held open until the parent has asked
    return 0;
  });
  ASSERT_TRUE(child.Started());
  ::close(done[0]);
  const PeerOwner owner = l.AcceptAndAsk();
  ::close(done[1]);
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(owner, PeerOwner::kOther);
}

}  // namespace
}  // namespace pellomar::platform
