#include "platform/peer.h"

#if defined(__linux__)
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#endif

namespace pellomar::platform {

#if defined(__linux__)

namespace {

// One end of a connection in the kernel's form: the family and the address
// bytes in network order.
struct End {
  int family = AF_UNSPEC;
  unsigned char addr[16] = {};
  std::uint16_t port = 0;
};

std::optional<End> parseEnd(std::string_view text, std::uint16_t port) {
  End e;
  e.port = port;
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), e.addr) == 1) {
    e.family = AF_INET;
    return e;
  }
  if (inet_pton(AF_INET6, s.c_str(), e.addr) == 1) {
    e.family = AF_INET6;
    return e;
  }
  return std::nullopt;
}

bool isLoopback(const End& e) {
  if (e.family == AF_INET) return e.addr[0] == 127;
  static constexpr unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(e.addr, kLoop6, 16) == 0;
}

// An IPv4 end in the IPv4-mapped IPv6 form (::ffff:a.b.c.d).
End mapped(const End& e) {
  End m;
  m.family = AF_INET6;
  m.port = e.port;
  m.addr[10] = 0xff;
  m.addr[11] = 0xff;
  std::memcpy(m.addr + 12, e.addr, 4);
  return m;
}

enum class Lookup { kFound, kMissing, kUnavailable };

// The uid of the socket whose own end is `src` and whose other end is
// `dst`, through one exact sock_diag query (no table walk).
Lookup diagLookup(const End& src, const End& dst, unsigned* uid) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Lookup::kUnavailable;
  // The kernel answers at once; the time-out only guards against a kernel that never does.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(src.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(src.port);
  msg.req.id.idiag_dport = htons(dst.port);
  const std::size_t len = src.family == AF_INET ? 4 : 16;
  std::memcpy(msg.req.id.idiag_src, src.addr, len);
  std::memcpy(msg.req.id.idiag_dst, dst.addr, len);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Lookup out = Lookup::kUnavailable;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // ENOENT also answers a kernel without the TCP diagnostics: the
          // caller asks the table files before it calls the socket missing.
          out = e->error == -ENOENT ? Lookup::kMissing : Lookup::kUnavailable;
          break;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
          *uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
          out = Lookup::kFound;
          break;
        }
      }
    }
  }
  ::close(fd);
  return out;
}

// "ADDR:PORT" as /proc/net/tcp and tcp6 print it: the address as 32-bit
// words of its bytes in memory order, the port in host order.
std::string tableText(const End& e) {
  std::string out;
  char word[9];
  for (std::size_t i = 0; i < (e.family == AF_INET ? 4u : 16u); i += 4) {
    std::uint32_t w = 0;
    std::memcpy(&w, e.addr + i, 4);
    std::snprintf(word, sizeof word, "%08X", w);
    out += word;
  }
  char port[6];
  std::snprintf(port, sizeof port, "%04X", e.port);
  return out + ":" + port;
}

// The same through the table file (a kernel without sock_diag's TCP part).
Lookup fileLookup(const char* file, const End& src, const End& dst, unsigned* uid) {
  std::ifstream in(file);
  if (!in) return Lookup::kUnavailable;
  const std::string want_local = tableText(src);
  const std::string want_remote = tableText(dst);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned owner = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) continue;
    if (local == want_local && remote == want_remote) {
      *uid = owner;
      return Lookup::kFound;
    }
  }
  return Lookup::kMissing;
}

}  // namespace

PeerOwner ConnectionPeerOwner(std::string_view peer, std::uint16_t peer_port, std::string_view local,
                              std::uint16_t local_port) {
  auto p = parseEnd(peer, peer_port);
  auto l = parseEnd(local, local_port);
  if (!p || !l) return PeerOwner::kUnknown;
  if (p->family != l->family) {
    // One side given in IPv4 form: both as IPv4-mapped IPv6.
    if (p->family == AF_INET) p = mapped(*p);
    if (l->family == AF_INET) l = mapped(*l);
  }
  unsigned uid = 0;
  // The peer's socket: its own end is the peer address, its other end ours.
  // An IPv4 query also finds an IPv6 socket that connected to a mapped address.
  Lookup found = diagLookup(*p, *l, &uid);
  bool readable = found != Lookup::kUnavailable;
  if (found != Lookup::kFound) {
    const bool v4 = p->family == AF_INET;
    found = fileLookup(v4 ? "/proc/net/tcp" : "/proc/net/tcp6", *p, *l, &uid);
    readable = readable || found != Lookup::kUnavailable;
    if (found != Lookup::kFound && v4) {
      const Lookup six = fileLookup("/proc/net/tcp6", mapped(*p), mapped(*l), &uid);
      readable = readable || six != Lookup::kUnavailable;
      if (six == Lookup::kFound) found = six;
    }
  }
  if (found == Lookup::kFound) return uid == ::geteuid() ? PeerOwner::kSelf : PeerOwner::kOther;
  // A loopback peer is on this machine, so its socket is in the table; one
  // that is not (gone, or hidden by a reset) is no one we know.
  if (readable && isLoopback(*p)) return PeerOwner::kOther;
  return PeerOwner::kUnknown;
}

#else

PeerOwner ConnectionPeerOwner(std::string_view, std::uint16_t, std::string_view, std::uint16_t) {
  return PeerOwner::kUnknown;
}

#endif

}  // namespace pellomar::platform
