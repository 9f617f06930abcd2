// Who holds the other end of a TCP connection made from this machine, so
// that a server for one user can refuse the other accounts of the machine.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellomar::platform {

enum class PeerOwner {
  kSelf,     // a socket of this process's user
  kOther,    // another user's, or a loopback peer that no socket of the machine matches
  kUnknown,  // not to be told here: another platform, no socket table, a peer on another machine
};

// The owner of the peer's end of the connection between peer:peer_port and
// our local:local_port (addresses as text: "127.0.0.1", "::1"). Linux reads
// the kernel's socket table; elsewhere the answer is kUnknown.
PeerOwner ConnectionPeerOwner(std::string_view peer, std::uint16_t peer_port, std::string_view local,
                              std::uint16_t local_port);

}  // namespace pellomar::platform
