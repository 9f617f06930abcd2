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

class BareBeast {
 public:
  explicit BareBeast(std::string body = "{\"status\":\"ok\"}\n")
      : body_(std::move(body)), io_(threadCount()), acceptor_(io_, {http::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    for (int i = 0; i < threadCount(); ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareBeast() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  BareBeast(const BareBeast&) = delete;
  BareBeast& operator=(const BareBeast&) = delete;

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  using error_code = http::beast::error_code;

  class Conn : public std::enable_shared_from_this<Conn> {
   public:
    Conn(http::tcp::socket s, const std::string& body) : sock_(std::move(s)), body_(body) {}
    void Read() {
      req_ = {};
      http::beast::http::async_read(sock_, buf_, req_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return;
        self->Write();
      });
    }

   private:
    void Write() {
      res_ = {http::beast::http::status::ok, 11};
      res_.set(http::beast::http::field::content_type, "application/json");
      res_.body() = body_;
      res_.keep_alive(req_.keep_alive());
      res_.prepare_payload();
      http::beast::http::async_write(sock_, res_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec || !self->res_.keep_alive()) return;
        self->Read();
      });
    }
    http::tcp::socket sock_;
    const std::string& body_;
    http::beast::flat_buffer buf_;
    http::beast::http::request<http::beast::http::string_body> req_;
    http::beast::http::response<http::beast::http::string_body> res_;
  };

  static int threadCount() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

  void accept() {
    acceptor_.async_accept(http::asio::make_strand(io_), [this](error_code ec, http::tcp::socket s) {
      if (ec) return;
      s.set_option(http::tcp::no_delay(true));
      std::make_shared<Conn>(std::move(s), body_)->Read();
      accept();
    });
  }

  std::string body_;
  http::asio::io_context io_;
  http::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace pellomar::bench
