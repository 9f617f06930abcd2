/*
 * Drives the plain curl client against a local TLS server that plays back scripted answers and
 * records the requests it receives. A test pushes an answer, performs an exchange, and then looks
 * at the response and often at what the server saw. Covered are successful exchanges, an
 * unfollowed redirect, the refusals, cancellation and time-outs. The guarded client is not
 * exercised here.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "common/testing/status.h"
#include "http/testing/test_server.h"

namespace pellomar::http {
namespace {

using testing::Answer;
using testing::TlsServer;

// Returns null when the server cannot start, because a gtest ASSERT works only in functions
// returning void. Each test therefore asserts on the pointer before using it.
std::unique_ptr<TlsServer> startServer() {
  auto s = TlsServer::Start();
  EXPECT_OK(s);
  return s ? std::move(*s) : nullptr;
}

TEST(CurlClientTest, ExchangesOverVerifiedTls) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  server->Push({200, {{"X-Answer", "yes"}}, "{\"ok\":true}"});
  // The server's certificate is accepted only because its own CA file is given; the "untrusted
  // certificate" case below shows the opposite.
  auto client = NewCurlClient({server->CaFile()});
  Request req;
  req.url = server->BaseURL() + "/api/thing?x=1";
  req.headers = {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}};
  auto resp = client->Do(Context::Background(), req);
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "{\"ok\":true}");
  // Sent as "X-Answer" and asked for in lower case, since header names ignore case.
  EXPECT_EQ(resp->HeaderValue("x-answer"), "yes");
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/thing?x=1");
  EXPECT_EQ(seen[0].HeaderValue("Authorization"), "Bearer abc");
  EXPECT_EQ(seen[0].HeaderValue("Content-Type"), "application/json");
}

TEST(CurlClientTest, SendsOtherMethodsWithTheirBody) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  server->Push({201, {}, ""});
  // No Content-Type is given, so the client also takes its path that keeps curl from adding a form
  // type.
  Request req;
  req.method = "POST";
  req.url = server->BaseURL() + "/push";
  req.body = "{\"n\":1}";
  auto resp = NewCurlClient({server->CaFile()})->Do(Context::Background(), req);
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 201);
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{\"n\":1}");
}

// Statuses other than 2xx are answers; the caller decides what they mean.
TEST(CurlClientTest, RedirectIsNotFollowed) {
  auto server = startServer();
  auto other = startServer();
  ASSERT_NE(server, nullptr);
  ASSERT_NE(other, nullptr);
  // Points at a second server that would record any request, so a followed redirect, and the
  // Authorization header with it, could not go unnoticed.
  server->Push({302, {{"Location", "https://localhost:" + std::to_string(other->Port()) + "/steal"}}, ""});
  auto client = NewCurlClient({server->CaFile()});
  Request req;
  req.url = server->BaseURL() + "/a";
  req.headers = {{"Authorization", "Bearer secret"}};
  auto resp = client->Do(Context::Background(), req);
  ASSERT_OK(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_TRUE(other->Requests().empty());
}

TEST(CurlClientTest, RefusedExchanges) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  struct Case {
    std::string name;
    std::string ca_file;
    std::string url;
    bool reaches_server;
    std::string body;  // scripted answer body
    std::string want;  // substring of the error
  };
  // 1048577 bytes, one more than allowed; a body of exactly 1048576 would pass.
  const std::string big(kMaxBodyBytes + 1, 'x');
  // The plain http URL is turned down before any connection is made, and the untrusted certificate
  // fails in the handshake. Only the oversized body gets as far as a request.
  const Case cases[] = {
      {"plain http", server->CaFile(), "http://127.0.0.1:" + std::to_string(server->Port()) + "/", false, "",
       "only https URLs are allowed"},
      {"body over 1 MiB", server->CaFile(), server->BaseURL() + "/", true, big, "response body exceeds 1048576 bytes"},
      {"untrusted certificate", "", server->BaseURL() + "/", false, "", "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An answer is scripted only when a request will arrive to use it.
    if (c.reaches_server) server->Push({200, {}, c.body});
    Request req;
    req.url = c.url;
    auto resp = NewCurlClient({c.ca_file})->Do(Context::Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().Message().find(c.want), std::string::npos) << resp.error().Message();
  }
}

TEST(CurlClientTest, CancelledContextEndsAWaitingExchange) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  Answer never;
  never.never = true;
  server->Push(never);
  auto client = NewCurlClient({server->CaFile()});
  auto [ctx, cancel] = WithCancel(Context::Background());
  Request req;
  req.url = server->BaseURL() + "/";
  // Far longer than the test runs, so only the cancellation can end the exchange.
  req.timeout = kHour;
  // Do blocks until the exchange ends, so it needs a thread of its own while this one cancels.
  auto pending = std::async(std::launch::async, [&] { return client->Do(ctx, req); });
  // Cancelling before the request has arrived could end in Do's check at its start, and the
  // waiting exchange would go untested.
  ASSERT_TRUE(server->WaitForRequests(1, std::chrono::seconds(30)));
  cancel();
  auto resp = pending.get();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "context canceled");
}

// The smaller of the request's time-out and the context's deadline applies.
TEST(CurlClientTest, TimeOutIsTheSmallerOfRequestAndContext) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  auto client = NewCurlClient({server->CaFile()});
  // The 200 ms start running here, which is why this context's case comes first in the table.
  // After the other case it would have expired already, and Do would return without contacting the
  // server.
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  struct Case {
    std::string name;
    Context ctx;
    Duration timeout;
  };
  const Case cases[] = {
      {"context deadline", short_ctx, kHour},
      {"request time-out", Context::Background(), std::chrono::milliseconds(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer never;
    never.never = true;
    server->Push(never);
    Request req;
    req.url = server->BaseURL() + "/";
    req.timeout = c.timeout;
    auto resp = client->Do(c.ctx, req);
    ASSERT_FALSE(resp);
    // Both limits must give the same text, so a caller need not know which one ran out.
    EXPECT_EQ(resp.error().Message(), "context deadline exceeded");
  }
  cancel();
}

}  // namespace
}  // namespace pellomar::http
