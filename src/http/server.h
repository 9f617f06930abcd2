// Our HTTP/1.1 server on Beast and Asio, with keep-alive. One io_context is
// run by a pool of threads, and a handler runs inline on the thread that read
// its request: a hop to a second pool doubled the CPU per request. So a
// handler that blocks (the store, bcrypt, a webhook test) holds one thread of
// many, and an idle connection holds none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/time.h"
#include "http/request.h"

namespace pellomar::http {

struct ServerOptions {
  // An address to bind; empty means every interface.
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port (see Server::Port)
  // The whole request, from its first byte: a client that trickles bytes is
  // cut when it runs out, whatever the pace.
  Duration read_timeout = std::chrono::seconds(15);
  // From the end of the request's header to the end of the answer.
  Duration write_timeout = std::chrono::seconds(30);
  // Between requests on one connection.
  Duration idle_timeout = std::chrono::seconds(60);
  // A longer header answers 431 and the connection closes.
  std::uint32_t header_limit = 64 * 1024;
  // Counted after de-chunking. A longer body stops the read; the request
  // still reaches the handler, bodiless and marked too large, then the
  // connection closes.
  std::uint64_t body_limit = 1 << 20;
  // 0: one per core, at least 4.
  int threads = 0;
};

class Server {
 public:
  // Binds at once, so that a taken port fails here, then serves on the pool.
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options, HandlerFunc handler);
  // Stops at once what Shutdown did not.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;

  // Stops accepting, closes idle connections and lets running requests
  // finish; at the deadline the rest are cut (their contexts end, their
  // connections close) and it returns.
  void Shutdown(Duration deadline);

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pellomar::http
