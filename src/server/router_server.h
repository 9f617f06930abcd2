// Test-only: a router served by our HTTP server on 127.0.0.1 at a free port,
// and a libcurl client that talks to it, for the route tests of every module
// that mounts routes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "http/client.h"
#include "server/router.h"
#include "server/server.h"

namespace pellomar::server::testing {

class RouterServer {
 public:
  // Serves the router, every route registered; the port is bound when this
  // returns, so a request may follow at once.
  static Result<std::unique_ptr<RouterServer>> Start(std::unique_ptr<Router> router);
  // Stops serving, as Stop.
  ~RouterServer();
  RouterServer(const RouterServer&) = delete;
  RouterServer& operator=(const RouterServer&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>" and the target after it.
  std::string URL(std::string_view target = "") const;

  // One exchange from 127.0.0.1. A transport failure is a test failure and
  // answers status 0.
  http::Response Call(std::string_view method, std::string_view target, std::string body = "",
                      std::vector<http::Header> headers = {}) const;

  // Lets running requests finish, then drops the server, the handler and
  // the router, so that nothing the routes hold outlives this call. Calls
  // after it fail the test.
  void Stop(Duration deadline = std::chrono::seconds(10));

 private:
  RouterServer() = default;
  std::unique_ptr<Router> router_;  // the handler refers to it
  HandlerFunc handler_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::shared_ptr<http::Client> client_;
};

}  // namespace pellomar::server::testing
