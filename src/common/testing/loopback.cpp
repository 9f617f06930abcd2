#include "common/testing/loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace pellomar::testing {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int ListenOnLoopback(int backlog, int* port) {
  *port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the system choose, so the number is read back afterwards. If a step
  // fails, the descriptor is still returned and still needs closing; *port == 0 tells the failure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, backlog) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    *port = ntohs(a.sin_port);
  }
  return fd;
}

int PickFreePort() {
  int port = 0;
  const int fd = ListenOnLoopback(1, &port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace pellomar::testing
