// The reference of the HTTP benches: Boost.Beast alone on 127.0.0.1, one
// io_context run by one thread per core, each keep-alive connection reading a
// request and writing one fixed answer (by default a small one); no router,
// no worker pool, no request context.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/asio.h"

namespace pellomar::bench {

// Serves from construction until destruction, with no separate start or stop. Neither copy nor
// move is possible, because the threads and the pending accept hold this object's address.
class BareBeast {
 public:
  explicit BareBeast(std::string body = "{\"status\":\"ok\"}\n")
      : body_(std::move(body)), io_(threadCount()), acceptor_(io_, {server::asio::ip::make_address("127.0.0.1"), 0}) {
    // Queued before the threads start: run() returns at once when the context has no work.
    accept();
    for (int i = 0; i < threadCount(); ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareBeast() {
    // Makes run() return in each thread without waiting for open connections; the joins must
    // follow before the members the threads use are destroyed.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  BareBeast(const BareBeast&) = delete;
  BareBeast& operator=(const BareBeast&) = delete;

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  using error_code = server::beast::error_code;

  // Each pending handler holds a shared_ptr to its connection. When one returns without starting
  // another operation, the last reference goes and the socket closes.
  class Conn : public std::enable_shared_from_this<Conn> {
   public:
    Conn(server::tcp::socket s, const std::string& body) : sock_(std::move(s)), body_(body) {}
    void Read() {
      // A fresh request for each read; buf_ is kept, as it may already hold bytes of the next one.
      req_ = {};
      server::beast::http::async_read(sock_, buf_, req_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return;
        self->Write();
      });
    }

   private:
    void Write() {
      res_ = {server::beast::http::status::ok, 11};
      res_.set(server::beast::http::field::content_type, "application/json");
      res_.body() = body_;
      res_.keep_alive(req_.keep_alive());
      // Sets Content-Length, which tells a keep-alive client where the answer ends.
      res_.prepare_payload();
      server::beast::http::async_write(sock_, res_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec || !self->res_.keep_alive()) return;
        self->Read();
      });
    }
    server::tcp::socket sock_;
    const std::string& body_;
    server::beast::flat_buffer buf_;
    server::beast::http::request<server::beast::http::string_body> req_;
    server::beast::http::response<server::beast::http::string_body> res_;
  };

  // hardware_concurrency() may return 0 when the count is unknown; at least one thread must run.
  static int threadCount() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

  void accept() {
    // A strand per socket keeps one connection's handlers from running at the same time on two
    // threads.
    acceptor_.async_accept(server::asio::make_strand(io_), [this](error_code ec, server::tcp::socket s) {
      if (ec) return;
      s.set_option(server::tcp::no_delay(true));
      std::make_shared<Conn>(std::move(s), body_)->Read();
      accept();
    });
  }

  // Declared before io_ and so destroyed after it: connections still held by pending handlers
  // refer to this string.
  std::string body_;
  server::asio::io_context io_;
  server::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace pellomar::bench
