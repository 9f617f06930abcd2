#include "platform/peer.h"
#include "common/testing/child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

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
  // Accepts one connection: our end's descriptor, -1 on failure.
  int Accept() const { return ::accept(fd_, nullptr, nullptr); }
  // Accepts one connection: the owner of its peer as each lookup sees it.
  template <typename Lookups>
  std::vector<PeerOwner> AcceptAndAsk(const Lookups& lookups) const {
    const int s = Accept();
    if (s < 0) return {};
    std::vector<PeerOwner> owners;
    for (const auto& [name, lookup] : lookups) owners.push_back(Ask(s, lookup));
    ::close(s);
    return owners;
  }
  // The owner of an accepted connection's peer, as `lookup` tells it.
  template <typename Lookup>
  static PeerOwner Ask(int s, const Lookup& lookup) {
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll);
    const Endpoint p = endpointOf(peer), l = endpointOf(local);
    return lookup(p.addr, p.port, l.addr, l.port);
  }
  Endpoint Local() const { return endpointOf(addr_); }

 private:
  int family_;
  int fd_ = -1;
  bool ok_ = false;
  sockaddr_storage addr_{};
  socklen_t len_ = 0;
};

using Lookup = std::function<PeerOwner(std::string_view, std::uint16_t, std::string_view, std::uint16_t)>;

// Every form of the lookup: a table with its descriptors kept, and one that
// reads the table files alone.
std::vector<std::pair<std::string, Lookup>> everyLookup(const PeerTable& kept, const PeerTable& files) {
  return {
      {"kept", [&kept](auto... a) { return kept.Owner(a...); }},
      {"kept, the table files alone", [&files](auto... a) { return files.Owner(a...); }},
  };
}

TEST(PeerTable, OwnConnectionsAreOurs) {
  const PeerTable kept, files(false);
  for (const auto& [name, lookup] : everyLookup(kept, files)) {
    for (const int family : {AF_INET, AF_INET6}) {
      SCOPED_TRACE(name + (family == AF_INET ? ", IPv4" : ", IPv6"));
      Listener l(family);
      if (!l.Ok()) {
        ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
        continue;  // a machine without IPv6 loopback
      }
      const int c = l.Connect();
      ASSERT_GE(c, 0);
      const int s = l.Accept();
      ASSERT_GE(s, 0);
      EXPECT_EQ(Listener::Ask(s, lookup), PeerOwner::kSelf);
      // Asked again on the same descriptors: a kept table file is read afresh.
      EXPECT_EQ(Listener::Ask(s, lookup), PeerOwner::kSelf);
      ::close(s);
      ::close(c);
    }
  }
}

TEST(PeerTable, EndpointsThatNoSocketHolds) {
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
  const PeerTable kept, files(false);
  for (const auto& [name, lookup] : everyLookup(kept, files)) {
    for (const auto& c : cases) {
      EXPECT_EQ(lookup(c.peer, c.port, ours.addr, ours.port), c.want) << name << ": " << c.peer;
    }
  }
}

TEST(PeerTable, AnotherUsersConnection) {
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
  const PeerTable kept, files(false);
  const auto lookups = everyLookup(kept, files);
  const std::vector<PeerOwner> owners = l.AcceptAndAsk(lookups);
  ::close(done[1]);
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(owners, std::vector<PeerOwner>(lookups.size(), PeerOwner::kOther));
}

// A process whose descriptors are all taken (another account filled them
// with idle connections) still tells who is on a connection through a
// table's kept descriptors; a table made only then has none to keep, and
// says so rather than "unknown", which a server would let through. In a
// child process, whose descriptor limit is lowered and then filled; as
// root, one connection is another user's.
TEST(PeerTable, AnswersWithNoDescriptorLeft) {
  pellomar::testing::Child::Options opts;
  opts.capture_stdout = true;
  pellomar::testing::Child child = pellomar::testing::Child::Fork(
      [] {
        const PeerTable kept, files(false);
        Listener l(AF_INET);
        if (!l.Ok()) return 2;
        const int mine = l.Connect();
        const int ours = l.Accept();
        if (mine < 0 || ours < 0) return 3;
        // Another user's connection, held open until this process ends.
        int theirs = -1;
        int hold[2];
        if (::geteuid() == 0 && ::pipe(hold) == 0) {
          const pid_t pid = ::fork();
          if (pid == 0) {
            ::close(hold[1]);
            // Connected all the same when the switch fails, so that the
            // report shows it rather than the accept waiting for ever.
            (void)!(::setgid(65534) == 0 && ::setuid(65534) == 0);
            const int c = l.Connect();
            char b;
            (void)!::read(hold[0], &b, 1);
            ::_exit(c < 0 ? 3 : 0);
          }
          ::close(hold[0]);
          theirs = l.Accept();
        }
        int open = 0;
        for (int fd = 0; fd < 4096; ++fd) open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
        const rlimit low{static_cast<rlim_t>(open + 8), static_cast<rlim_t>(open + 8)};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 4;
        while (::dup(1) >= 0) {
        }
        if (::socket(AF_INET, SOCK_STREAM, 0) >= 0) return 5;
        const PeerTable late;
        std::string report;
        const auto ask = [&](const char* name, int s, const Lookup& lookup) {
          static constexpr const char* kNames[] = {"self", "other", "unavailable", "unknown"};
          report += std::string(name) + " " + kNames[static_cast<int>(Listener::Ask(s, lookup))] + "\n";
        };
        auto lookups = everyLookup(kept, files);
        lookups.insert(lookups.begin(), {"made with none left", [&late](auto... a) { return late.Owner(a...); }});
        for (const auto& [name, lookup] : lookups) {
          ask(("mine, " + name).c_str(), ours, lookup);
          if (theirs >= 0) ask(("theirs, " + name).c_str(), theirs, lookup);
        }
        const auto remote = [&late](auto, auto port, auto local, auto local_port) {
          return late.Owner("192.0.2.7", port, local, local_port);
        };
        ask("a peer on another machine, made with none left", ours, remote);
        return ::write(1, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 6;
      },
      opts);
  ASSERT_TRUE(child.Started());
  const std::string report = child.ReadAll();
  ASSERT_EQ(child.Wait(), 0) << report;
  std::string want =
      "mine, made with none left unavailable\n"
      "mine, kept self\n"
      "mine, kept, the table files alone self\n"
      "a peer on another machine, made with none left unknown\n";
  if (::geteuid() == 0) {
    want =
        "mine, made with none left unavailable\n"
        "theirs, made with none left unavailable\n"
        "mine, kept self\n"
        "theirs, kept other\n"
        "mine, kept, the table files alone self\n"
        "theirs, kept, the table files alone other\n"
        "a peer on another machine, made with none left unknown\n";
  }
  EXPECT_EQ(report, want);
}

}  // namespace
}  // namespace pellomar::platform
