// `dashboard HOME`: the real `pellomar` of this build started on HOME with a
// free loopback port, no display and no telemetry: how soon it listens, how
// soon the first analytics answer comes, warm answers on one keep-alive
// connection, the stop, and the memory it held. The Claude reader alone over
// HOME/.claude first, for the time a reading takes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/commands.h"
#include "common/json_writer.h"
#include "common/path.h"
#include "http/asio.h"

extern char** environ;

namespace pellomar::bench {

namespace {

using Steady = std::chrono::steady_clock;
namespace bhttp = http::beast::http;

double since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

std::uint16_t freePort() {
  http::asio::io_context io;
  http::tcp::acceptor a(io, {http::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One keep-alive connection to the dashboard.
class Conn {
 public:
  explicit Conn(std::uint16_t port) : sock_(io_) {
    http::beast::error_code ec;
    sock_.connect({http::asio::ip::make_address("127.0.0.1"), port}, ec);
    ok_ = !ec;
    if (ok_) sock_.set_option(http::tcp::no_delay(true), ec);
  }
  // The answer's status and body; nothing when the exchange failed.
  std::optional<std::pair<int, std::string>> Get(const std::string& target) {
    if (!ok_) return std::nullopt;
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "localhost");
    http::beast::error_code ec;
    bhttp::write(sock_, req, ec);
    bhttp::response<bhttp::string_body> res;
    if (!ec) bhttp::read(sock_, buf_, res, ec);
    if (ec) {
      ok_ = false;
      return std::nullopt;
    }
    return std::make_pair(res.result_int(), std::move(res.body()));
  }

 private:
  http::asio::io_context io_;
  http::tcp::socket sock_;
  http::beast::flat_buffer buf_;
  bool ok_ = false;
};

// The first 200 of the path, asking again until the child answers.
std::optional<std::string> firstOK(std::uint16_t port, const std::string& target, pid_t child) {
  for (;;) {
    if (::waitpid(child, nullptr, WNOHANG) == child) return std::nullopt;
    Conn c(port);
    if (auto got = c.Get(target); got && got->first == 200) return std::move(got->second);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

double vmHWM(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  return 0;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

pid_t startDashboard(const std::string& home, std::uint16_t port) {
  std::vector<std::string> env = {"HOME=" + home, "APPDATA=" + path::Join({home, "appdata"}), "PATH=/usr/bin:/bin",
                                  "PORT=" + std::to_string(port), "DO_NOT_TRACK=1"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = PELLOMAR_BINARY;
  char* argv[] = {bin.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

int Dashboard(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: pellomar-bench dashboard HOME\n");
    return 2;
  }
  const std::string home = argv[0];
  const double readSeconds = ReadClaude(path::Join({home, ".claude"})).seconds;

  const std::uint16_t port = freePort();
  const auto start = Steady::now();
  const pid_t child = startDashboard(home, port);
  if (child < 0) {
    std::fprintf(stderr, "starting %s failed\n", PELLOMAR_BINARY);
    return 1;
  }
  const bool listened = firstOK(port, "/healthz", child).has_value();
  const double listenSeconds = since(start);
  const auto analytics = listened ? firstOK(port, "/api/analytics", child) : std::nullopt;
  const double firstLoadSeconds = since(start);
  if (!analytics) {
    std::fprintf(stderr, "the dashboard did not answer\n");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 1;
  }

  std::vector<double> warm;
  Conn conn(port);
  for (int i = 0; i < 1000; ++i) {
    const auto t = Steady::now();
    auto got = conn.Get("/api/analytics");
    if (!got || got->first != 200) break;
    warm.push_back(since(t) * 1000);
  }
  const double peak = vmHWM(child);

  const auto stopAt = Steady::now();
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  const double stopSeconds = since(stopAt);

  const auto doc = nlohmann::json::parse(*analytics, nullptr, false);
  const auto& tokens = doc["totalTokens"];
  JsonWriter w;
  w.BeginObject();
  w.Field("sessions", doc.value("totalSessions", std::int64_t{0}));
  w.Field("input", tokens.value("totalInput", std::int64_t{0}));
  w.Field("output", tokens.value("totalOutput", std::int64_t{0}));
  w.Field("cacheRead", tokens.value("totalCacheRead", std::int64_t{0}));
  w.Field("cacheCreate", tokens.value("totalCacheCreate", std::int64_t{0}));
  w.Field("readSeconds", readSeconds);
  w.Field("listenSeconds", listenSeconds);
  w.Field("firstLoadSeconds", firstLoadSeconds);
  w.Field("warmGets", warm.size());
  w.Field("warmP50Ms", percentile(warm, 0.50));
  w.Field("warmP99Ms", percentile(warm, 0.99));
  w.Field("analyticsBytes", analytics->size());
  w.Field("stopSeconds", stopSeconds);
  w.Field("exitStatus", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  w.Field("peakRssMB", peak);
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
