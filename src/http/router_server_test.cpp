/*
 * Drives a router through a real loopback socket: each test registers handlers, moves the router
 * into RouterServer::Start and sends requests with the server's own Call. The first test checks
 * what crosses the wire in both directions, the second what is left after Stop.
 */
#include "http/router_server.h"
#include "common/testing/status.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pellomar::http::testing {
namespace {

TEST(RouterServerTest, ServesTheRouterOverTheWire) {
  auto router = std::make_unique<Router>();
  router->Handle({"POST"}, "/echo/{id}", [](ResponseWriter& w, ServerRequest& r) {
    w.Set("X-Seen", std::string(r.HeaderValue("X-Sent")) + " from " + r.peer);
    w.WriteHeader(201);
    w.Write(std::string(r.PathValue("id")) + ":" + std::string(*r.Body()) + "?" + r.query);
  });
  // Past the curl client's default limit of 1 MiB.
  router->Handle({"GET"}, "/big", [](ResponseWriter& w, ServerRequest&) { w.Write(std::string(3 << 20, 'b')); });
  auto server = RouterServer::Start(std::move(router));
  ASSERT_OK(server);
  const RouterServer& s = **server;
  EXPECT_EQ(s.URL("/x"), "http://127.0.0.1:" + std::to_string(s.Port()) + "/x");

  const Response r = s.Call("POST", "/echo/7?q=1", "body", {{"X-Sent", "yes"}});
  EXPECT_EQ(r.status, 201);
  // Path value, body and query in one string; the query arrives without its "?", which the handler
  // adds.
  EXPECT_EQ(r.body, "7:body?q=1");
  EXPECT_EQ(r.HeaderValue("x-seen"), "yes from 127.0.0.1");
  EXPECT_EQ(s.Call("GET", "/big").body.size(), 3u << 20);
  EXPECT_EQ(s.Call("GET", "/none").status, 404);
}

TEST(RouterServerTest, StopReleasesWhatTheRoutesHold) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto router = std::make_unique<Router>();
  router->Handle({"GET"}, "/", [held](ResponseWriter& w, ServerRequest&) { w.Write(std::to_string(*held)); });
  // Leaves the handler's capture as the only owner, so watch expires exactly when the route is
  // destroyed.
  held.reset();
  auto server = RouterServer::Start(std::move(router));
  ASSERT_OK(server);
  RouterServer& s = **server;
  EXPECT_EQ(s.Call("GET", "/").body, "1");
  s.Stop();
  EXPECT_TRUE(watch.expired());
  // The macro wants exactly one failure, the one Call reports; a status other than 0 would add a
  // second.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(s.Call("GET", "/").status, 0), "the server was stopped");
  s.Stop();  // twice is harmless, as the destructor does it again
}

}  // namespace
}  // namespace pellomar::http::testing
