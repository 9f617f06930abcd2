// The benches' HTTP load: keep-alive connections in a closed loop against a
// server on 127.0.0.1, every latency recorded.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/asio.h"

namespace pellomar::bench {

using Steady = std::chrono::steady_clock;
namespace bhttp = server::beast::http;

struct Figures {
  double rps = 0;  // successful answers a second; p99 over them
  double p99_ms = 0;
  std::int64_t errors = 0;
  // This process's CPU time per answer (user and system), with the load in
  // another process (wrk): steadier than the rate on a busy machine. 0 when
  // the load ran in this process.
  double cpu_us = 0;
};

struct Target {
  std::string method, path, auth, body;
  unsigned ok = 200;       // the status that counts as success
  std::uint16_t port = 0;  // the server's port; 0: the one the drive names
};

// The server closes connections beyond 1,024 from one address: connection c
// comes from 127.0.0.(1 + c / 1000), all of them the loopback.
inline server::asio::ip::address_v4 SourceAddress(int c) {
  return server::asio::ip::address_v4(0x7f000001u + static_cast<std::uint32_t>(c / 1000));
}

// One keep-alive connection in a closed loop: send, read the whole answer,
// record, send again, until the end.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(server::asio::io_context& io, std::uint16_t port, const Target& t, Steady::time_point end,
       std::vector<double>& lat, std::int64_t& errors, int index = 0)
      : sock_(io),
        port_(t.port != 0 ? t.port : port),
        source_(SourceAddress(index)),
        end_(end),
        lat_(lat),
        errors_(errors),
        ok_(t.ok) {
    req_.method_string(t.method);
    req_.target(t.path);
    req_.version(11);
    req_.set(bhttp::field::host, "127.0.0.1");
    if (!t.auth.empty()) req_.set(bhttp::field::authorization, t.auth);
    if (!t.body.empty()) req_.set(bhttp::field::content_type, "application/json");
    req_.body() = t.body;
    req_.prepare_payload();
  }
  void Start() {
    server::beast::error_code ec;
    sock_.open(server::tcp::v4(), ec);
    if (!ec) sock_.bind({source_, 0}, ec);
    if (ec) return void(++errors_);
    sock_.async_connect({server::asio::ip::make_address("127.0.0.1"), port_},
                        [self = shared_from_this()](server::beast::error_code ec) {
                          if (ec) return void(++self->errors_);
                          self->sock_.set_option(server::tcp::no_delay(true));
                          self->send();
                        });
  }

 private:
  void send() {
    if (Steady::now() >= end_) return;
    sent_ = Steady::now();
    bhttp::async_write(sock_, req_, [self = shared_from_this()](server::beast::error_code ec, std::size_t) {
      if (ec) return void(++self->errors_);
      self->res_ = {};
      bhttp::async_read(self->sock_, self->buf_, self->res_, [self](server::beast::error_code rec, std::size_t) {
        if (rec) return void(++self->errors_);
        // Only the answers that succeed count towards the rate: a server
        // refusing at once would otherwise read as a fast one.
        if (self->res_.result_int() != self->ok_) {
          ++self->errors_;
        } else {
          self->lat_.push_back(std::chrono::duration<double, std::milli>(Steady::now() - self->sent_).count());
        }
        self->send();
      });
    });
  }

  server::tcp::socket sock_;
  std::uint16_t port_;
  server::asio::ip::address_v4 source_;
  Steady::time_point end_;
  std::vector<double>& lat_;
  std::int64_t& errors_;
  bhttp::request<bhttp::string_body> req_;
  bhttp::response<bhttp::string_body> res_;
  server::beast::flat_buffer buf_;
  Steady::time_point sent_;
  unsigned ok_;
};

inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The load: `threads` io_contexts, the connections spread over them.
// Connection c sends targets[c % targets.size()].
inline Figures drive(std::uint16_t port, const std::vector<Target>& targets, int connections, int seconds) {
  const int threads = 4;
  const auto end = Steady::now() + std::chrono::seconds(seconds);
  std::vector<std::unique_ptr<server::asio::io_context>> ios;
  std::vector<std::vector<double>> lat(threads);
  std::vector<std::int64_t> errors(threads, 0);
  for (int i = 0; i < threads; ++i) ios.push_back(std::make_unique<server::asio::io_context>(1));
  for (int c = 0; c < connections; ++c) {
    const int i = c % threads;
    std::make_shared<Conn>(*ios[i], port, targets[static_cast<std::size_t>(c) % targets.size()], end, lat[i], errors[i],
                           c)
        ->Start();
  }
  const auto start = Steady::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&, i] { ios[i]->run(); });
  for (auto& p : pool) p.join();
  const double took = std::chrono::duration<double>(Steady::now() - start).count();
  std::vector<double> all;
  Figures f;
  for (int i = 0; i < threads; ++i) {
    all.insert(all.end(), lat[i].begin(), lat[i].end());
    f.errors += errors[i];
  }
  f.rps = static_cast<double>(all.size()) / took;
  f.p99_ms = percentile(all, 0.99);
  return f;
}

// This process's CPU time so far, in seconds.
inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline Result<int> flag(std::string_view v) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1) return Fail("takes a whole number of at least 1");
  return n;
}

// "--name N" pairs into the ints they name; an unknown name or a bad
// number fails.
inline Status IntFlags(int argc, char** argv, std::initializer_list<std::pair<std::string_view, int*>> names) {
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    int* out = nullptr;
    for (const auto& [name, where] : names) {
      if (a == name) out = where;
    }
    if (out == nullptr || i + 1 >= argc) return Fail("unknown argument " + std::string(a));
    auto n = flag(argv[++i]);
    if (!n) return Fail(Wrap(std::string(a), n.error()));
    *out = *n;
  }
  return {};
}

inline Figures drive(std::uint16_t port, const Target& t, int connections, int seconds) {
  return drive(port, std::vector<Target>{t}, connections, seconds);
}

}  // namespace pellomar::bench
