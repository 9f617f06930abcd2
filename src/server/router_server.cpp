#include "server/router_server.h"

#include <gtest/gtest.h>

namespace pellomar::server::testing {

Result<std::unique_ptr<RouterServer>> RouterServer::Start(std::unique_ptr<Router> router) {
  std::unique_ptr<RouterServer> s(new RouterServer());
  s->router_ = std::move(router);
  s->handler_ = s->router_->Handler();
  // Quick routes run where the real server runs them: on the reading thread;
  // the server's own answers get the root middlewares, as the dashboard's do.
  auto server = Server::Listen({.host = "127.0.0.1",
                                .port = 0,
                                .runs_inline = s->router_->QuickRequests(),
                                .own_answers = s->router_->RootMiddlewares()},
                               s->handler_);
  if (!server) return Fail(Wrap("serving the test router", server.error()));
  s->server_ = std::move(*server);
  s->port_ = s->server_->Port();
  // The tests' own answers: an export or a page may well pass 1 MiB.
  s->client_ = http::NewCurlClient({.max_body_bytes = 256 << 20});
  return s;
}

RouterServer::~RouterServer() { Stop(); }

std::uint16_t RouterServer::Port() const { return port_; }

std::string RouterServer::URL(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

http::Response RouterServer::Call(std::string_view method, std::string_view target, std::string body,
                                  std::vector<http::Header> headers) const {
  if (!server_) {
    ADD_FAILURE() << method << " " << target << ": the server was stopped";
    return {};
  }
  http::Request req;
  req.method = std::string(method);
  req.url = URL(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.allow_http = true;
  // Generous: a sanitizer build on a busy machine is slow, and nothing here
  // is meant to time out.
  req.timeout = std::chrono::seconds(60);
  auto res = client_->Do(Context::Background(), req);
  if (!res) {
    ADD_FAILURE() << method << " " << target << ": " << res.error().Message();
    return {};
  }
  return std::move(*res);
}

void RouterServer::Stop(Duration deadline) {
  if (server_) server_->Shutdown(deadline);
  server_.reset();
  handler_ = nullptr;
  router_.reset();
}

}  // namespace pellomar::server::testing
