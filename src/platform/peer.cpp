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

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include "common/file.h"
#include "common/mutex.h"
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

int openDiag() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  // The kernel answers at once; the time-out only guards against a kernel that never does.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The uid of the socket whose own end is `src` and whose other end is
// `dst`, through one exact sock_diag query (no table walk) on `fd`. A kept
// socket may still hold the answer to an ask that timed out: only the
// answer with this ask's number counts.
Lookup diagAsk(int fd, std::uint32_t seq, const End& src, const End& dst, unsigned* uid) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = seq;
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
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    return Lookup::kUnavailable;
  }
  alignas(nlmsghdr) char buf[8192];
  for (int stale = 0; stale < 16; ++stale) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Lookup::kUnavailable;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // ENOENT also answers a kernel without the TCP diagnostics: the
        // caller asks the table files before it calls the socket missing.
        return e->error == -ENOENT ? Lookup::kMissing : Lookup::kUnavailable;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        *uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
        return Lookup::kFound;
      }
    }
  }
  return Lookup::kUnavailable;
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

// The whole file from its start; a kept table file is read again so (its
// text is made afresh at offset 0).
bool readWhole(int fd, std::string& out) {
  out.clear();
  char buf[16384];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// The same through the table file's text (a kernel without sock_diag's TCP
// part).
Lookup tableLookup(std::string_view text, const End& src, const End& dst, unsigned* uid) {
  const std::string want_local = tableText(src);
  const std::string want_remote = tableText(dst);
  bool header = true;  // the column names
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (std::exchange(header, false)) continue;
    // slot, local, remote, state, queues, timer, retransmits, uid.
    std::string_view fields[8];
    std::size_t at = 0, count = 0;
    while (count < 8) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      const std::size_t stop = std::min(line.find(' ', at), line.size());
      fields[count++] = line.substr(at, stop - at);
      at = stop;
    }
    if (count < 8 || fields[1] != want_local || fields[2] != want_remote) continue;
    unsigned owner = 0;
    const auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), owner);
    if (ec != std::errc() || end != fields[7].data() + fields[7].size()) return Lookup::kUnavailable;
    *uid = owner;
    return Lookup::kFound;
  }
  return Lookup::kMissing;
}

constexpr const char* kTable4 = "/proc/net/tcp";
constexpr const char* kTable6 = "/proc/net/tcp6";

// Descriptors kept for the lookups; an invalid one where a lookup opens its
// own. Set before the table is shared; the lookups then run under `mu`.
struct Sources {
  Mutex mu;
  bool sock_diag = true;
  file::UniqueFd diag;
  file::UniqueFd tcp;
  file::UniqueFd tcp6;
  std::uint32_t seq GUARDED_BY(mu) = 0;
  std::string text GUARDED_BY(mu);  // a table file's last read

  Lookup diagLookup(const End& src, const End& dst, unsigned* uid) REQUIRES(mu) {
    if (!sock_diag) return Lookup::kUnavailable;
    file::UniqueFd own;
    if (!diag.Valid()) own.Reset(openDiag());
    const int fd = diag.Valid() ? diag.Get() : own.Get();
    if (fd < 0) return Lookup::kUnavailable;
    return diagAsk(fd, ++seq, src, dst, uid);
  }

  Lookup fileLookup(bool v6, const End& src, const End& dst, unsigned* uid) REQUIRES(mu) {
    const file::UniqueFd& kept = v6 ? tcp6 : tcp;
    file::UniqueFd own;
    if (!kept.Valid()) own.Reset(::open(v6 ? kTable6 : kTable4, O_RDONLY | O_CLOEXEC));
    const int fd = kept.Valid() ? kept.Get() : own.Get();
    if (fd < 0) return Lookup::kUnavailable;
    return readWhole(fd, text) ? tableLookup(text, src, dst, uid) : Lookup::kUnavailable;
  }

  PeerOwner Owner(std::string_view peer, std::uint16_t peer_port, std::string_view local, std::uint16_t local_port) {
    auto p = parseEnd(peer, peer_port);
    auto l = parseEnd(local, local_port);
    if (!p || !l) return PeerOwner::kUnknown;
    if (p->family != l->family) {
      // One side given in IPv4 form: both as IPv4-mapped IPv6.
      if (p->family == AF_INET) p = mapped(*p);
      if (l->family == AF_INET) l = mapped(*l);
    }
    MutexLock lock(mu);
    unsigned uid = 0;
    // The peer's socket: its own end is the peer address, its other end ours.
    // An IPv4 query also finds an IPv6 socket that connected to a mapped address.
    Lookup found = diagLookup(*p, *l, &uid);
    bool readable = found != Lookup::kUnavailable;
    if (found != Lookup::kFound) {
      const bool v4 = p->family == AF_INET;
      found = fileLookup(!v4, *p, *l, &uid);
      readable = readable || found != Lookup::kUnavailable;
      if (found != Lookup::kFound && v4) {
        const Lookup six = fileLookup(true, mapped(*p), mapped(*l), &uid);
        readable = readable || six != Lookup::kUnavailable;
        if (six == Lookup::kFound) found = six;
      }
    }
    if (found == Lookup::kFound) return uid == ::geteuid() ? PeerOwner::kSelf : PeerOwner::kOther;
    if (!isLoopback(*p)) return PeerOwner::kUnknown;
    // A loopback peer is on this machine, so its socket is in the table; one
    // that is not (gone, or hidden by a reset) is no one we know. One that
    // could not be looked up is no one we know yet.
    return readable ? PeerOwner::kOther : PeerOwner::kUnavailable;
  }
};

}  // namespace

struct PeerTable::Impl : Sources {};

PeerTable::PeerTable(bool sock_diag) : impl_(std::make_unique<Impl>()) {
  impl_->sock_diag = sock_diag;
  if (sock_diag) impl_->diag.Reset(openDiag());
  impl_->tcp.Reset(::open(kTable4, O_RDONLY | O_CLOEXEC));
  impl_->tcp6.Reset(::open(kTable6, O_RDONLY | O_CLOEXEC));
}

PeerTable::~PeerTable() = default;

PeerOwner PeerTable::Owner(std::string_view peer, std::uint16_t peer_port, std::string_view local,
                           std::uint16_t local_port) const {
  return impl_->Owner(peer, peer_port, local, local_port);
}

#else

struct PeerTable::Impl {};

PeerTable::PeerTable(bool) : impl_(std::make_unique<Impl>()) {}

PeerTable::~PeerTable() = default;

PeerOwner PeerTable::Owner(std::string_view, std::uint16_t, std::string_view, std::uint16_t) const {
  return PeerOwner::kUnknown;
}

#endif

}  // namespace pellomar::platform
