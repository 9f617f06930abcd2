/*
 * Starts the dashboard binary on a loopback port and speaks HTTP to it. A caller takes a port from
 * FreePort, passes it to StartDashboard and waits with FirstOK, which polls until a target answers
 * 200 or the child has ended. Later requests can share one DashboardConn. Stopping a running child
 * is left to the caller.
 */
#include "bench/child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/path.h"

extern char** environ;

namespace pellomar::bench {

namespace bhttp = server::beast::http;

// Port 0 lets the kernel choose; the acceptor closes on return, which leaves the port for the
// child to bind.
std::uint16_t FreePort() {
  server::asio::io_context io;
  server::tcp::acceptor a(io, {server::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

pid_t StartDashboard(const std::string& home, std::uint16_t port) {
  // The child's whole environment: nothing is inherited from the bench.
  std::vector<std::string> env = {"HOME=" + home, "APPDATA=" + path::Join({home, "appdata"}), "PATH=/usr/bin:/bin",
                                  "PORT=" + std::to_string(port), "DO_NOT_TRACK=1"};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  // posix_spawn needs the closing null. The pointers lead into env's strings, so env mustn't
  // change after this.
  envp.push_back(nullptr);
  std::string bin = PELLOMAR_BINARY;
  char* argv[] = {bin.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Errors come back as a nonzero result, not as -1.
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

DashboardConn::DashboardConn(std::uint16_t port) : sock_(io_) {
  server::beast::error_code ec;
  sock_.connect({server::asio::ip::make_address("127.0.0.1"), port}, ec);
  ok_ = !ec;
  if (ok_) sock_.set_option(server::tcp::no_delay(true), ec);
}

std::optional<std::pair<int, std::string>> DashboardConn::Get(const std::string& target) {
  if (!ok_) return std::nullopt;
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "localhost");
  server::beast::error_code ec;
  bhttp::write(sock_, req, ec);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1ULL << 30);  // the export of a large home is big
  if (!ec) bhttp::read(sock_, buf_, parser, ec);
  if (ec) {
    ok_ = false;
    return std::nullopt;
  }
  auto res = parser.release();
  return std::make_pair(res.result_int(), std::move(res.body()));
}

std::optional<std::string> FirstOK(std::uint16_t port, const std::string& target, pid_t child) {
  for (;;) {
    // WNOHANG returns 0 while the child runs; a match means it ended and has now been reaped.
    if (::waitpid(child, nullptr, WNOHANG) == child) return std::nullopt;
    // A new connection for each try, since a failed one can't be used again.
    DashboardConn c(port);
    if (auto got = c.Get(target); got && got->first == 200) return std::move(got->second);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace pellomar::bench
