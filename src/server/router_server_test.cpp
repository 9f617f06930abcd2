#include "server/router_server.h"
#include "common/testing/status.h"
#include "common/testing/temp_dir.h"
#include "server/file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pellomar::server::testing {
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

  const http::Response r = s.Call("POST", "/echo/7?q=1", "body", {{"X-Sent", "yes"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "7:body?q=1");
  EXPECT_EQ(r.HeaderValue("x-seen"), "yes from 127.0.0.1");
  EXPECT_EQ(s.Call("GET", "/big").body.size(), 3u << 20);
  EXPECT_EQ(s.Call("GET", "/none").status, 404);
}

// One request on a connection of its own; everything until the server
// closes it.
std::string rawExchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// HEAD on any route that answers GET gets the GET's header block, length
// and all, and no body: a route on the workers, a quick one (read and
// answered on the I/O thread), one under a sub-router and the files.
TEST(RouterServerTest, HeadIsAnsweredAsGetWithoutTheBody) {
  pellomar::testing::TempDir dir("pellomar-head");
  dir.Write("page.txt", "a page of text\n");
  auto router = std::make_unique<Router>();
  router->HandleQuick({"GET"}, "/healthz", [](ResponseWriter& w, ServerRequest&) {
    w.Set("Content-Type", "application/json");
    w.Write("{\"status\":\"ok\"}\n");
  });
  router->Handle({"GET"}, "/slow", [](ResponseWriter& w, ServerRequest&) { w.Write(std::string(70000, 's')); });
  router->Sub("/api").Handle({"GET"}, "/items/{id}", [](ResponseWriter& w, ServerRequest& r) {
    w.Write("item " + std::string(r.PathValue("id")));
  });
  router->Handle({"POST"}, "/login", [](ResponseWriter& w, ServerRequest&) { w.Write("in"); });
  router->HandlePrefix("/", FileServer(dir.Path()));
  auto server = RouterServer::Start(std::move(router));
  ASSERT_OK(server);
  const std::uint16_t port = (*server)->Port();
  const auto ask = [port](std::string_view method, std::string_view path) {
    return rawExchange(port, std::string(method) + " " + std::string(path) +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  };
  const struct {
    const char* path;
    const char* status;
  } cases[] = {
      {"/healthz", "200 OK"},
      {"/slow", "200 OK"},
      {"/api/items/7", "200 OK"},
      {"/page.txt", "200 OK"},
      // A route without GET takes no HEAD: it goes on to the files, as a GET does.
      {"/login", "404 Not Found"},
  };
  for (const auto& c : cases) {
    const std::string get = ask("GET", c.path);
    const std::string head = ask("HEAD", c.path);
    ASSERT_TRUE(get.starts_with(std::string("HTTP/1.1 ") + c.status + "\r\n")) << c.path << ": " << get.substr(0, 200);
    const std::size_t end = get.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.path;
    EXPECT_GT(get.size(), end + 4) << c.path << ": the GET has a body";
    EXPECT_EQ(head, get.substr(0, end + 4)) << c.path;
  }
}

TEST(RouterServerTest, StopReleasesWhatTheRoutesHold) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto router = std::make_unique<Router>();
  router->Handle({"GET"}, "/", [held](ResponseWriter& w, ServerRequest&) { w.Write(std::to_string(*held)); });
  held.reset();
  auto server = RouterServer::Start(std::move(router));
  ASSERT_OK(server);
  RouterServer& s = **server;
  EXPECT_EQ(s.Call("GET", "/").body, "1");
  s.Stop();
  EXPECT_TRUE(watch.expired());
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(s.Call("GET", "/").status, 0), "the server was stopped");
  s.Stop();  // twice is harmless, as the destructor does it again
}

}  // namespace
}  // namespace pellomar::server::testing
