// Our HTTP/1.1 server on Beast and Asio, with keep-alive. One io_context is
// run by a few threads that only read and write sockets; handlers run on a
// bounded worker pool of their own, so a handler that blocks (the store,
// bcrypt, a webhook test) holds one worker and never the reading of other
// requests, and an idle connection holds neither. When the pool's queue is
// full, or a request waited too long in it, the request is answered 503
// with "Retry-After", never queued without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "server/request.h"

namespace pellomar::server {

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
  // I/O threads; 0: one per core, at least 4.
  int threads = 0;
  // Handler threads; 0: eight per core, at least 16.
  int workers = 0;
  // Requests that may wait for a worker beyond those running; more answer
  // 503 at once. A connection has at most one request in the server, so
  // this is how many clients one burst may bring: a team's members pushing
  // at once are thousands, each on its own connection, and a request turned
  // away for merely waiting comes straight back. What sheds a server that
  // falls behind is the wait's time-out below, not this bound; the bound and
  // queue_bytes keep the memory of what waits in check.
  std::size_t queue_limit = 16384;
  // The bytes the waiting requests hold (bodies and headers), together: one
  // that would take them past answers 503 at once. At a push's few KB the
  // count binds first (16,384 of them hold some 64 MB); at the body limit,
  // 256 requests may wait.
  std::size_t queue_bytes = std::size_t{256} << 20;
  // A request that waited this long for a worker answers 503.
  Duration queue_timeout = std::chrono::seconds(4);
  // Every request context's deadline, counted from the request's arrival.
  Duration request_timeout = std::chrono::seconds(30);
  // Open connections from one client address; a new one beyond is closed
  // at once. The benches open 256 from one address.
  int max_connections_per_address = 1024;
  // Peers the cap leaves alone: the trusted proxies in front (a balancer
  // holds the connections of all its clients from its few addresses).
  // Addresses as text; an IPv4-mapped one is its IPv4, a zone is ignored.
  std::vector<std::string> uncapped_peers;
  // Requests it holds true for are handled on the thread that read them,
  // with no hand-off to a worker: only for handlers that never block
  // (Router::QuickRequests). Called on that thread; what it found for the
  // handler may ride on the request (a value on its context).
  std::function<bool(ServerRequest&)> runs_inline;
  // Wraps the answers the server gives itself (503 "server busy": the pool
  // full, a deferred answer that never came, the shut-down's cut), so that
  // they carry the headers every other answer gets: the handler's outer
  // middlewares (Router::RootMiddlewares). Runs on an I/O thread, so it must
  // never block.
  Middleware own_answers;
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

}  // namespace pellomar::server
