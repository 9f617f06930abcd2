// Who holds the other end of a TCP connection made from this machine, so
// that a server for one user can refuse the other accounts of the machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace pellomar::platform {

enum class PeerOwner {
  kSelf,         // a socket of this process's user
  kOther,        // another user's, or a loopback peer that no socket of the machine matches
  kUnavailable,  // a loopback peer whose socket could not be looked up now (no descriptor for it, say)
  kUnknown,      // not to be told here: another platform, a peer on another machine
};

// The owner of the peer's end of the connection between peer:peer_port and
// our local:local_port (addresses as text: "127.0.0.1", "::1"). Linux reads
// the kernel's socket table; elsewhere the answer is kUnknown. The lookup
// goes through descriptors opened once, when the table is made (a sock_diag
// socket and the table files), so that it still answers while the process
// has no descriptor left to open: a connection made to fill them cannot
// hide its owner. One it could not open then is opened at each lookup.
// Shared between threads; one lookup at a time.
class PeerTable {
 public:
  // `sock_diag` false reads the table files alone, as on a kernel without
  // sock_diag's TCP part.
  explicit PeerTable(bool sock_diag = true);
  ~PeerTable();
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  PeerOwner Owner(std::string_view peer, std::uint16_t peer_port, std::string_view local,
                  std::uint16_t local_port) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellomar::platform
