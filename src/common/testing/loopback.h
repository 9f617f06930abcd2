// Loopback sockets for tests that play a peer or a silent server.
#pragma once

#include <netinet/in.h>

#include <functional>

namespace pellomar::testing {

// The loopback address at `port` (0 asks for any free port).
sockaddr_in LoopbackAddress(int port);

// A socket listening on a free loopback port with `backlog`; the caller
// closes it. *port is the port it listens on, and stays 0 on failure.
int ListenOnLoopback(int backlog, int* port);

// A loopback port nothing listens on now: bound, read and released (0 when
// none can be had). Another process may bind it before the caller does, so a
// child server is started on one through StartOnFreePort.
int PickFreePort();

struct FreePortStarts {
  // Starts in all; each lost port costs one.
  int tries = 10;
  std::function<int()> pick = PickFreePort;
};

// Starts a child server with `start` on a picked port, and again on a fresh
// one while `taken` says that start found its port taken (bound by another
// process between the pick and the child's own bind): a lost port costs a
// start, not the test. Returns the last start.
template <typename T>
T StartOnFreePort(const std::function<T(int port)>& start, const std::function<bool(T&)>& taken,
                  const FreePortStarts& how = {}) {
  T started = start(how.pick());
  for (int i = 1; i < how.tries && taken(started); ++i) started = start(how.pick());
  return started;
}

}  // namespace pellomar::testing
