// Loopback sockets for tests that play a peer or a silent server.
#pragma once

#include <netinet/in.h>

namespace pellomar::testing {

// The loopback address at `port` (0 asks for any free port).
sockaddr_in LoopbackAddress(int port);

// A socket listening on a free loopback port with `backlog`; the caller
// closes it. *port is the port it listens on, and stays 0 on failure.
int ListenOnLoopback(int backlog, int* port);

}  // namespace pellomar::testing
