// The real `pellomar` of this build as a child process on a free loopback
// port, and a keep-alive HTTP/1.1 connection to it, for the benches that
// measure the dashboard from outside.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/asio.h"

namespace pellomar::bench {

std::uint16_t FreePort();

// Started on HOME with no display and no telemetry, its output dropped; -1
// when it cannot start.
pid_t StartDashboard(const std::string& home, std::uint16_t port);

// One keep-alive connection.
class DashboardConn {
 public:
  explicit DashboardConn(std::uint16_t port);
  // The answer's status and body; nothing when the exchange failed (the
  // connection is then unusable).
  std::optional<std::pair<int, std::string>> Get(const std::string& target);
  bool Ok() const { return ok_; }

 private:
  server::asio::io_context io_;
  server::tcp::socket sock_;
  server::beast::flat_buffer buf_;
  bool ok_ = false;
};

// The first 200 of the target, asking again until the child answers;
// nothing when the child ended first.
std::optional<std::string> FirstOK(std::uint16_t port, const std::string& target, pid_t child);

}  // namespace pellomar::bench
