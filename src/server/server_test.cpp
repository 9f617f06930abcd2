#include "server/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/reactor.h"
#include "common/strings.h"
#include "common/testing/log_capture.h"
#include "common/testing/status.h"
#include "common/testing/temp_dir.h"
#include "server/file_server.h"
#include "server/router.h"

namespace pellomar::server {
namespace {

std::unique_ptr<Server> start(HandlerFunc h, ServerOptions o = {}) {
  o.host = "127.0.0.1";
  auto s = Server::Listen(o, std::move(h));
  EXPECT_OK(s);
  return s ? std::move(*s) : nullptr;
}

HandlerFunc echo() {
  return [](ResponseWriter& w, ServerRequest& r) {
    auto body = r.Body();
    w.Set("Content-Type", "text/plain");
    if (!body) {
      w.WriteHeader(400);
      w.Write("invalid request body");
      return;
    }
    w.Write(r.method + " " + r.target + " " + r.peer + " " + std::to_string(body->size()));
  };
}

// A plain socket for what libcurl will not send.
class Raw {
 public:
  // From `from` (a loopback address such as "127.0.0.2"), when given.
  explicit Raw(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from, &own.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { ::close(fd_); }
  bool Ok() const { return ok_; }
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Everything until the server closes (or `max` passes: a hung test fails
  // instead of blocking).
  std::string ReadAll(std::chrono::milliseconds max = std::chrono::seconds(20)) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + max;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out + "<timed out>";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until `needle` has arrived.
  std::string ReadUntil(std::string_view needle) {
    std::string out;
    char buf[4096];
    while (!Contains(out, needle)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::size_t collect(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct CurlAnswer {
  long status = 0;
  std::string body;
  long new_connections = 0;
  CURLcode code = CURLE_OK;
};

CurlAnswer curlDo(CURL* c, const std::string& url, const std::string* post = nullptr) {
  CurlAnswer a;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  a.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &a.new_connections);
  return a;
}

std::string base(const Server& s) { return "http://127.0.0.1:" + std::to_string(s.Port()); }

// Holds the handlers that enter it until the test opens it.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // True once n handlers are inside (false after a minute: a hung test fails).
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// "/stuck" waits at the gate; every other path answers at once.
HandlerFunc gated(Gate& gate) {
  return [&gate](ResponseWriter& w, ServerRequest& r) {
    if (r.path == "/stuck") gate.Enter();
    w.Write("ok " + r.path);
  };
}

constexpr std::string_view kStuck = "GET /stuck HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

// One GET on a connection of its own.
CurlAnswer curlGet(const std::string& url) {
  CURL* c = curl_easy_init();
  auto a = curlDo(c, url);
  curl_easy_cleanup(c);
  return a;
}

TEST(ServerTest, KeepAliveReusesTheConnection) {
  auto s = start(echo());
  ASSERT_NE(s, nullptr);
  CURL* c = curl_easy_init();
  auto first = curlDo(c, base(*s) + "/a?x=1");
  auto second = curlDo(c, base(*s) + "/b");
  curl_easy_cleanup(c);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GET /a?x=1 127.0.0.1 0");
  EXPECT_EQ(first.new_connections, 1);
  EXPECT_EQ(second.body, "GET /b 127.0.0.1 0");
  EXPECT_EQ(second.new_connections, 0);
}

// A connection's value is made on its first request and kept for its later
// ones; another connection, or a request built by hand, makes its own.
// A kept body goes out whole on every answer of a connection, and a HEAD
// answer names its length without it.
TEST(ServerTest, ASharedBodyIsSentWholeEachTime) {
  std::string text(300000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + (i % 26));
  const auto kept = std::make_shared<const std::string>(text);
  auto s = start([kept](ResponseWriter& w, ServerRequest&) { w.WriteShared(kept); });
  ASSERT_NE(s, nullptr);
  CURL* c = curl_easy_init();
  for (int i = 0; i < 3; ++i) {
    const auto a = curlDo(c, base(*s) + "/");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == text) << "answer " << i << " has " << a.body.size() << " bytes";
  }
  curl_easy_cleanup(c);
  Raw raw(s->Port());
  ASSERT_TRUE(raw.Send("HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const std::string head = raw.ReadAll();
  EXPECT_TRUE(Contains(head, "Content-Length: 300000\r\n")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head.size();
  EXPECT_EQ(*kept, text);
}

TEST(ServerTest, ConnectionValueIsMadeOncePerConnection) {
  std::atomic<int> made{0};
  auto s = start([&made](ResponseWriter& w, ServerRequest& r) {
    const int v = r.ConnectionValue<int>("n", [&made] { return ++made; });
    w.Write(std::to_string(v));
  });
  ASSERT_NE(s, nullptr);
  CURL* c = curl_easy_init();
  const auto first = curlDo(c, base(*s) + "/a");
  const auto second = curlDo(c, base(*s) + "/b");
  curl_easy_cleanup(c);
  EXPECT_EQ(first.body, "1");
  EXPECT_EQ(second.body, "1");
  EXPECT_EQ(second.new_connections, 0);
  EXPECT_EQ(curlGet(base(*s) + "/c").body, "2");
  ServerRequest by_hand;
  EXPECT_EQ(by_hand.ConnectionValue<int>("n", [] { return 7; }), 7);
  EXPECT_EQ(by_hand.ConnectionValue<int>("n", [] { return 8; }), 8);
}

// A value that is not final (a lookup that failed) serves its request alone:
// the connection's next request makes it again, until one is kept.
TEST(ServerTest, AConnectionValueNotKeptIsMadeAgain) {
  std::atomic<int> made{0};
  auto s = start([&made](ResponseWriter& w, ServerRequest& r) {
    const int v = r.ConnectionValue<int>(
        "n", [&made] { return ++made; }, [](int v) { return v >= 3; });
    w.Write(std::to_string(v));
  });
  ASSERT_NE(s, nullptr);
  CURL* c = curl_easy_init();
  std::vector<std::string> seen;
  for (const char* path : {"/a", "/b", "/c", "/d"}) seen.push_back(curlDo(c, base(*s) + path).body);
  const auto last = curlDo(c, base(*s) + "/e");
  curl_easy_cleanup(c);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "3"}));
  EXPECT_EQ(last.new_connections, 0) << "one connection throughout";
}

TEST(ServerTest, ThrowingHandlerAnswers500) {
  auto s = start([](ResponseWriter& w, ServerRequest&) {
    w.Write("half");
    throw std::runtime_error("secret detail");
  });
  ASSERT_NE(s, nullptr);
  auto a = curlGet(base(*s) + "/");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"error\":\"internal error\"}\n");
}

TEST(ServerTest, ATakenPortFailsAtListen) {
  auto s = start(echo());
  ASSERT_NE(s, nullptr);
  ServerOptions o;
  o.port = s->Port();
  auto again = Server::Listen(o, echo());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Contains(again.error().Message(), "bind")) << again.error().Message();
}

TEST(ServerTest, BadInputGetsItsAnswer) {
  ServerOptions o;
  o.header_limit = 1024;
  o.body_limit = 100;
  auto s = start(echo(), o);
  ASSERT_NE(s, nullptr);
  const std::string big(101, 'x');
  struct Case {
    std::string name, request, want;
  };
  const std::vector<Case> cases = {
      {"malformed request line", "GET\r\n\r\n", "HTTP/1.1 400"},
      {"oversized header", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"oversized header's text", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "\r\n\r\n431 Request Header Fields Too Large"},
      {"body over the limit by length", "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n" + big,
       "invalid request body"},
      {"chunked body over the limit",
       "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n32\r\n" + std::string(50, 'y') + "\r\n33\r\n" +
           std::string(51, 'y') + "\r\n0\r\n\r\n",
       "invalid request body"},
      {"bad chunk", "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"body at the limit",
       "POST /p HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'),
       "POST /p 127.0.0.1 100"},
      // HTTP/1.1 names its host; 1.0 need not, and an empty one is a name.
      {"1.1 with no Host", "GET /h HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"1.1 with no Host, a body over the limit", "POST /p HTTP/1.1\r\nContent-Length: 101\r\n\r\n" + big,
       "HTTP/1.1 400 Bad Request"},
      {"1.1 with an empty Host", "GET /e HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", "GET /e 127.0.0.1 0"},
      {"1.0 with no Host", "GET /o HTTP/1.0\r\n\r\n", "GET /o 127.0.0.1 0"},
  };
  for (const auto& c : cases) {
    Raw r(s->Port());
    ASSERT_TRUE(r.Ok());
    r.Send(c.request);
    // Each answer ends with the server closing the connection.
    const std::string got = r.ReadAll();
    EXPECT_TRUE(Contains(got, c.want)) << c.name << ": " << got;
    EXPECT_FALSE(Contains(got, "<timed out>")) << c.name;
  }
}

// A request whose transfer codings do not end in chunked has no length to
// read it by: it is refused and the connection closed, so that its body, here
// a second request that a proxy in front never saw, is never served.
TEST(ServerTest, TransferCodingsThatDoNotEndInChunkedAreRefused) {
  auto s = start(echo());
  ASSERT_NE(s, nullptr);
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, fields, body;
    bool served;
  };
  const std::vector<Case> cases = {
      {"gzip", "Transfer-Encoding: gzip\r\n", hidden, false},
      {"identity", "Transfer-Encoding: identity\r\n", hidden, false},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", hidden, false},
      {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello" + hidden, false},
      {"chunked, then gzip on a line of its own", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
       "5\r\nhello\r\n0\r\n\r\n" + hidden, false},
      // The one framing by codings we read: the body, then the next request.
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n" + hidden, true},
  };
  for (const auto& c : cases) {
    Raw r(s->Port());
    ASSERT_TRUE(r.Ok());
    ASSERT_TRUE(r.Send("POST /p HTTP/1.1\r\nHost: a\r\n" + c.fields + "\r\n" + c.body));
    const std::string got = r.ReadAll();
    EXPECT_FALSE(Contains(got, "<timed out>")) << c.name;
    if (c.served) {
      EXPECT_TRUE(Contains(got, "POST /p 127.0.0.1 5")) << c.name << ": " << got;
      EXPECT_TRUE(Contains(got, "GET /hidden 127.0.0.1 0")) << c.name << ": " << got;
      continue;
    }
    EXPECT_TRUE(HasPrefix(got, "HTTP/1.1 400 Bad Request\r\n")) << c.name << ": " << got;
    EXPECT_TRUE(Contains(got, "\r\nConnection: close\r\n")) << c.name << ": " << got;
    EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << c.name << ": one answer only: " << got;
    EXPECT_FALSE(Contains(got, "/hidden")) << c.name << ": " << got;
  }
}

// An HTTP/1.0 connection stays open only when the answer says
// "keep-alive"; one that did not ask for it is closed. A 1.0 client knows no
// interim answer, so its "Expect: 100-continue" gets none.
TEST(ServerTest, HTTP10ClientsAreAnsweredInTheirOwnTerms) {
  auto s = start(echo());
  ASSERT_NE(s, nullptr);
  struct Case {
    std::string name, request, connection;  // the answer's Connection field, "" for none
    bool kept;
  };
  const std::vector<Case> cases = {
      {"1.0 asking to keep it", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      {"1.0 asking in another case", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "keep-alive", true},
      {"1.0 not asking", "GET /a HTTP/1.0\r\n\r\n", "close", false},
      {"1.1, kept by default", "GET /a HTTP/1.1\r\nHost: a\r\n\r\n", "", true},
      {"1.1 asking to close", "GET /a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "close", false},
  };
  for (const auto& c : cases) {
    Raw r(s->Port());
    ASSERT_TRUE(r.Ok());
    ASSERT_TRUE(r.Send(c.request));
    const std::string got = c.kept ? r.ReadUntil("GET /a 127.0.0.1 0") : r.ReadAll();
    EXPECT_TRUE(HasPrefix(got, "HTTP/1.1 200 OK\r\n")) << c.name << ": " << got;
    EXPECT_TRUE(got.ends_with("GET /a 127.0.0.1 0")) << c.name << ": " << got;
    const std::size_t field = got.find("\r\nConnection: ");
    if (c.connection.empty()) {
      EXPECT_EQ(field, std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_TRUE(Contains(got, "\r\nConnection: " + c.connection + "\r\n")) << c.name << ": " << got;
    }
    if (!c.kept) continue;
    // The same connection serves the next request.
    ASSERT_TRUE(r.Send("GET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) << c.name;
    EXPECT_TRUE(Contains(r.ReadAll(), "GET /b 127.0.0.1 0")) << c.name;
  }

  Raw r(s->Port());
  ASSERT_TRUE(r.Send("POST /up HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"));
  const std::string got = r.ReadAll();
  EXPECT_TRUE(HasPrefix(got, "HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("POST /up 127.0.0.1 5")) << got;
}

// A client that sends its whole body before reading (as libcurl does) still
// gets the answer to a body far over the limit: the server drops the rest
// instead of resetting the connection under it.
TEST(ServerTest, AnOversizedBodyStillGetsItsAnswer) {
  ServerOptions o;
  o.body_limit = 1024;
  auto s = start(echo(), o);
  ASSERT_NE(s, nullptr);
  const std::string body(4 << 20, 'x');
  for (int i = 0; i < 10; ++i) {
    Raw r(s->Port());
    ASSERT_TRUE(r.Ok());
    ASSERT_TRUE(r.Send("POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    EXPECT_TRUE(r.Send(body)) << "the server reset the connection while the body was sent";
    EXPECT_TRUE(Contains(r.ReadAll(), "invalid request body"));
  }
}

TEST(ServerTest, AnswersExpectContinueBeforeTheBody) {
  auto s = start(echo());
  ASSERT_NE(s, nullptr);
  Raw r(s->Port());
  r.Send("POST /up HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(HasPrefix(r.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n"));
  r.Send("hello");
  EXPECT_TRUE(Contains(r.ReadAll(), "POST /up 127.0.0.1 5"));
}

TEST(ServerTest, TimeOutsCutIdleAndTricklingClients) {
  ServerOptions o;
  o.read_timeout = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::milliseconds(200);
  auto s = start(echo(), o);
  ASSERT_NE(s, nullptr);
  {
    Raw idle(s->Port());
    EXPECT_EQ(idle.ReadAll(), "");  // closed without an answer
  }
  // One byte every 50 ms would take 10 s for the whole request; each read
  // is quick, but the request as a whole runs out.
  Raw slow(s->Port());
  const std::string req = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  std::size_t sent = 0;
  while (sent < req.size() && slow.Send(req.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(sent, req.size());
}

TEST(ServerTest, ManyIdleConnectionsHoldNoThread) {
  ServerOptions o;
  o.threads = 4;
  auto s = start(echo(), o);
  ASSERT_NE(s, nullptr);
  std::vector<std::unique_ptr<Raw>> idle;
  idle.reserve(500);
  for (int i = 0; i < 500; ++i) idle.push_back(std::make_unique<Raw>(s->Port()));
  // Two of them send half a request and stop.
  idle[0]->Send("GET / HTTP/1.1\r\n");
  idle[1]->Send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  auto a = curlGet(base(*s) + "/now");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "GET /now 127.0.0.1 0");
}

// Handlers that never return hold workers, not the thread that reads
// requests: with one I/O thread, the other routes still answer.
TEST(ServerTest, AStuckHandlerLeavesOtherRoutesAnswering) {
  Gate gate;
  auto s = start(gated(gate), {.threads = 1, .workers = 4});
  ASSERT_NE(s, nullptr);
  std::vector<std::unique_ptr<Raw>> stuck;
  for (int i = 0; i < 3; ++i) {
    stuck.push_back(std::make_unique<Raw>(s->Port()));
    ASSERT_TRUE(stuck.back()->Send(kStuck));
  }
  ASSERT_TRUE(gate.WaitEntered(3));
  auto a = curlGet(base(*s) + "/healthz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok /healthz");
  gate.Open();
  for (auto& r : stuck) EXPECT_TRUE(Contains(r->ReadAll(), "ok /stuck"));
}

// A request no worker can take soon answers 503 at once (no room to wait)
// or when its wait runs out, and the pool serves again once a worker frees.
TEST(ServerTest, AFullPoolAnswers503WithRetryAfter) {
  struct Case {
    std::string name;
    std::size_t queue_limit;
    std::size_t queue_bytes;
    Duration queue_timeout;
  };
  const std::vector<Case> cases = {
      {"no room to wait", 0, std::size_t{1} << 20, std::chrono::hours(1)},
      {"a wait that runs out", 4, std::size_t{1} << 20, std::chrono::milliseconds(1)},
      // The refused request's target and headers alone are 25 bytes.
      {"no room for what it holds", 4, 16, std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    Gate gate;
    auto s = start(gated(gate), {.workers = 1,
                                 .queue_limit = c.queue_limit,
                                 .queue_bytes = c.queue_bytes,
                                 .queue_timeout = c.queue_timeout});
    ASSERT_NE(s, nullptr);
    Raw held(s->Port());
    ASSERT_TRUE(held.Send(kStuck));
    ASSERT_TRUE(gate.WaitEntered(1)) << c.name;
    Raw refused(s->Port());
    ASSERT_TRUE(refused.Send("GET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    const std::string got = refused.ReadAll();
    EXPECT_TRUE(HasPrefix(got, "HTTP/1.1 503 ")) << c.name << ": " << got;
    EXPECT_TRUE(Contains(got, "\r\nRetry-After: 1\r\n")) << c.name << ": " << got;
    EXPECT_TRUE(Contains(got, "{\"error\":\"server busy\"}\n")) << c.name << ": " << got;
    gate.Open();
    EXPECT_TRUE(Contains(held.ReadAll(), "ok /stuck")) << c.name;
    auto after = curlGet(base(*s) + "/again");
    EXPECT_EQ(after.status, 200) << c.name;
    EXPECT_EQ(after.body, "ok /again") << c.name;
  }
}

// A burst of keep-alive clients, each with one request in, waits for the
// one busy worker and is served in full: more of them than once could wait
// (1,024) get no 503 for merely waiting. One I/O thread, so that once the
// server has looked at every request, all but the last are in the queue.
TEST(ServerTest, ABurstOfClientsWaitsForAWorkerAndIsServed) {
  constexpr int kClients = 1100;
  Gate gate;
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  ServerOptions o{.threads = 1, .workers = 1, .max_connections_per_address = kClients + 1};
  o.runs_inline = [&](ServerRequest&) {
    std::lock_guard lock(mu);
    ++seen;
    cv.notify_all();
    return false;
  };
  auto s = start(gated(gate), o);
  ASSERT_NE(s, nullptr);
  Raw held(s->Port());
  ASSERT_TRUE(held.Send(kStuck));
  ASSERT_TRUE(gate.WaitEntered(1));
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Raw>(s->Port()));
    ASSERT_TRUE(clients.back()->Ok()) << i;
    ASSERT_TRUE(clients.back()->Send("GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n")) << i;
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return seen == kClients + 1; }));
  }
  gate.Open();
  EXPECT_TRUE(Contains(held.ReadAll(), "ok /stuck"));
  int served = 0;
  for (int i = 0; i < kClients; ++i) {
    const std::string got = clients[static_cast<std::size_t>(i)]->ReadUntil("ok /c" + std::to_string(i));
    if (HasPrefix(got, "HTTP/1.1 200 ") && Contains(got, "ok /c" + std::to_string(i))) ++served;
  }
  EXPECT_EQ(served, kClients);
}

// The server's own 503s carry what the router's root middlewares give every
// answer (security and CORS headers): a pool with no room, a wait that runs
// out, a deferred answer that never comes and the shut-down's cut. The
// middlewares see a request of their own, never the one a handler still has.
TEST(ServerTest, TheServersOwnAnswersGoThroughTheRootMiddlewares) {
  struct Case {
    std::string name;
    ServerOptions options;
    std::string path;  // the request that is refused
    bool shut_down;    // refused by the shut-down's cut
  };
  const std::vector<Case> cases = {
      {"no room to wait", {.workers = 1, .queue_limit = 0}, "/next", false},
      {"a wait that runs out",
       {.workers = 1, .queue_limit = 4, .queue_timeout = std::chrono::milliseconds(1)},
       "/next",
       false},
      {"a deferred answer that never comes",
       {.workers = 2, .request_timeout = std::chrono::milliseconds(300)},
       "/never",
       false},
      {"the shut-down's cut", {.workers = 1}, "/stuck", true},
  };
  for (const auto& c : cases) {
    Gate gate;
    Router root;
    root.Use([](HandlerFunc next) {
      return [next = std::move(next)](ResponseWriter& w, ServerRequest& r) {
        w.Set("X-Frame-Options", "DENY");
        w.Set("X-Seen", r.method + " " + r.target + " from " + r.peer);
        next(w, r);
      };
    });
    root.Handle({"GET"}, "/stuck", [&gate](ResponseWriter& w, ServerRequest&) {
      gate.Enter();
      w.Write("stuck");
    });
    root.Handle({"GET"}, "/never", [](ResponseWriter&, ServerRequest& r) { (void)r.Defer(); });
    root.Handle({"GET"}, "/next", [](ResponseWriter& w, ServerRequest&) { w.Write("next"); });
    ServerOptions o = c.options;
    o.own_answers = root.RootMiddlewares();
    auto s = start(root.Handler(), o);
    ASSERT_NE(s, nullptr);
    Raw held(s->Port());
    ASSERT_TRUE(held.Send(kStuck));
    ASSERT_TRUE(gate.WaitEntered(1)) << c.name;
    std::string got;
    if (c.shut_down) {
      auto stopping = std::async(std::launch::async, [&] { s->Shutdown(std::chrono::seconds(2)); });
      got = held.ReadAll();
      gate.Open();
      stopping.get();
    } else {
      Raw refused(s->Port());
      ASSERT_TRUE(refused.Send("GET " + c.path + "?q=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
      got = refused.ReadAll();
      gate.Open();
      EXPECT_TRUE(Contains(held.ReadAll(), "stuck")) << c.name;
    }
    const std::string target = c.shut_down ? c.path : c.path + "?q=1";
    EXPECT_TRUE(HasPrefix(got, "HTTP/1.1 503 ")) << c.name << ": " << got;
    EXPECT_TRUE(Contains(got, "\r\nX-Frame-Options: DENY\r\n")) << c.name << ": " << got;
    EXPECT_TRUE(Contains(got, "\r\nX-Seen: GET " + target + " from 127.0.0.1\r\n")) << c.name << ": " << got;
    EXPECT_TRUE(Contains(got, "\r\nRetry-After: 1\r\n")) << c.name << ": " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n{\"error\":\"server busy\"}\n")) << c.name << ": " << got;
  }
}

// Every request context ends at its deadline, counted from the request's
// arrival: a handler blocked on it is let go.
TEST(ServerTest, ARequestContextEndsAtItsDeadline) {
  const auto deadline_after = [](ServerOptions o) {
    std::promise<Duration> seen;
    auto s = start(
        [&](ResponseWriter& w, ServerRequest& r) {
          const auto dl = r.ctx.Deadline();
          seen.set_value(dl ? Duration(*dl - r.received) : Duration());
          w.Write("x");
        },
        o);
    EXPECT_EQ(curlGet(base(*s) + "/").status, 200);
    return seen.get_future().get();
  };
  EXPECT_EQ(deadline_after({}), std::chrono::seconds(30));
  EXPECT_EQ(deadline_after({.request_timeout = std::chrono::seconds(7)}), std::chrono::seconds(7));

  auto s = start(
      [](ResponseWriter& w, ServerRequest& r) {
        // Stands for a store or webhook call that would never end.
        r.ctx.WaitFor(std::chrono::minutes(5));
        auto err = r.ctx.Err();
        w.WriteHeader(504);
        w.Write(err ? err->Message() : "still running");
      },
      {.request_timeout = std::chrono::milliseconds(20)});
  ASSERT_NE(s, nullptr);
  auto a = curlGet(base(*s) + "/blocked");
  EXPECT_EQ(a.status, 504);
  EXPECT_EQ(a.body, "context deadline exceeded");
}

TEST(ServerTest, ConnectionsPerAddressAreCapped) {
  auto s = start(echo(), {.max_connections_per_address = 2});
  ASSERT_NE(s, nullptr);
  const std::string req = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  auto first = std::make_unique<Raw>(s->Port());
  Raw second(s->Port());
  for (Raw* r : {first.get(), &second}) {
    ASSERT_TRUE(r->Send(req));
    EXPECT_TRUE(Contains(r->ReadUntil("GET /a 127.0.0.1 0"), "GET /a 127.0.0.1 0"));
  }
  {
    Raw over(s->Port());
    EXPECT_EQ(over.ReadAll(), "");  // closed at once, unanswered
  }
  // A slot frees once the server has seen a connection go.
  first.reset();
  bool served = false;
  for (int i = 0; i < 1000 && !served; ++i) {
    Raw again(s->Port());
    again.Send("GET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    served = Contains(again.ReadAll(), "GET /b 127.0.0.1 0");
  }
  EXPECT_TRUE(served);
  ASSERT_TRUE(second.Send(req));
  EXPECT_TRUE(Contains(second.ReadUntil("GET /a 127.0.0.1 0"), "GET /a 127.0.0.1 0"));
}

// Behind a balancer every client comes from the balancer's address: a
// trusted proxy's 2,000 connections are all served past the cap of 1,024,
// while any other address is still capped.
TEST(ServerTest, ATrustedProxyIsNotCapped) {
  constexpr int kProxied = 2000;
  constexpr int kCap = 1024;
  // Both ends of each connection are ours, and a spare.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t need = 2 * (kProxied + kCap + 1) + 256;
  if (lim.rlim_cur < need) {
    if (lim.rlim_max < need) GTEST_SKIP() << "needs " << need << " descriptors, the hard limit is " << lim.rlim_max;
    const rlimit raised{need, lim.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  auto s = start(echo(), {.max_connections_per_address = kCap, .uncapped_peers = {"::ffff:127.0.0.2"}});
  ASSERT_NE(s, nullptr);
  const auto served = [&](std::vector<std::unique_ptr<Raw>>& conns, int n, const char* from) {
    int answered = 0;
    for (int i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<Raw>(s->Port(), from));
      if (!conns.back()->Ok()) continue;
      const std::string path = "/c" + std::to_string(i);
      if (!conns.back()->Send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n")) continue;
      answered += Contains(conns.back()->ReadUntil(path + " "), path + " ");
    }
    return answered;
  };
  std::vector<std::unique_ptr<Raw>> proxied;
  EXPECT_EQ(served(proxied, kProxied, "127.0.0.2"), kProxied);
  std::vector<std::unique_ptr<Raw>> direct;
  EXPECT_EQ(served(direct, kCap, "127.0.0.1"), kCap);
  Raw over(s->Port(), "127.0.0.1");
  ASSERT_TRUE(over.Ok());
  EXPECT_EQ(over.ReadAll(), "") << "closed at once, unanswered";
  // All of them still open and served.
  for (auto* conns : {&proxied, &direct}) {
    ASSERT_TRUE(conns->front()->Send("GET /again HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(Contains(conns->front()->ReadAll(), "GET /again "));
  }
  s->Shutdown(std::chrono::seconds(10));
}

TEST(ServerTest, AnUncappedPeerThatIsNoAddressFailsTheListen) {
  auto s = Server::Listen({.uncapped_peers = {"10.0.0.300"}}, echo());
  EXPECT_THAT(s, ::pellomar::testing::IsErrorKind(ErrorKind::kInvalidInput));
}

// Out of descriptors, the accept loop pauses instead of spinning, logs a
// line a second at most, and serves again once descriptors free up. In a
// child process, whose descriptor limit is lowered and then filled.
TEST(ServerTest, RunningOutOfDescriptorsPausesAccepting) {
  int ready[2];
  int report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(report[0]);
    log::ScopedCapture logged;
    auto s = Server::Listen({.host = "127.0.0.1", .threads = 1, .workers = 1}, echo());
    if (!s) ::_exit(2);
    const auto find = [&](std::string_view msg) {
      for (int i = 0; i < 30000; ++i) {
        if (!logged.Handler().Find(msg).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    };
    const auto open_count = [] {
      int n = 0;
      for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
      return n;
    };
    const int before_warm = open_count();
    // One whole exchange and a log line first: the sanitizers' first look
    // at a type needs descriptors, and there will be none to spare.
    {
      Raw warm((*s)->Port());
      warm.Send("GET /w HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      if (!Contains(warm.ReadAll(), "GET /w")) ::_exit(8);
      log::Warn("warming up", {{"error", "none"}, {"failures", std::int64_t{1}}});
      if (logged.Handler().Find("warming up").front().Get("failures") != "1") ::_exit(9);
    }
    // The server may close its end of that exchange after we read ours: a
    // descriptor that came free once the table is full would let one accept
    // through and make the failures start over.
    for (int i = 0; i < 30000 && open_count() > before_warm; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int open = open_count();
    const rlimit low{static_cast<rlim_t>(open + 16), static_cast<rlim_t>(open + 16)};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(3);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(report[1])) >= 0;) filler.push_back(fd);
    const std::uint16_t port = (*s)->Port();
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
    if (!find("accepting a connection failed")) ::_exit(5);
    const auto first = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int fd : filler) ::close(fd);
    if (!find("accepting connections again")) ::_exit(6);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first);
    const auto again = logged.Handler().Find("accepting connections again");
    const std::string line = again.front().Get("failures") + " " +
                             std::to_string(logged.Handler().Find("accepting a connection failed").size()) + " " +
                             std::to_string(took.count()) + "\n";
    if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(7);
    (*s)->Shutdown(std::chrono::seconds(10));
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(clients.back()->Send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  }
  std::string line;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
  for (auto& c : clients) EXPECT_TRUE(Contains(c->ReadAll(), "GET /x 127.0.0.1 0"));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  long failures = -1, lines = -1, took_ms = -1;
  ASSERT_EQ(std::sscanf(line.c_str(), "%ld %ld %ld", &failures, &lines, &took_ms), 3) << line;
  // A pause of 100 ms between tries: a busy loop would fail thousands of
  // times over the same stretch.
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 3 + took_ms / 50) << "over " << took_ms << " ms";
  EXPECT_LE(lines, 2 + took_ms / 1000) << "over " << took_ms << " ms";
  ::close(ready[0]);
  ::close(report[0]);
}

std::int64_t residentBytes() {
  long pages = 0;
  long resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE) : -1;
}

// Clients that stop reading a large file hold a chunk of it each, not the
// file; a range is read from its place.
TEST(ServerTest, LargeFilesAreStreamedFromDisk) {
  pellomar::testing::TempDir dir{"pellomar-big"};
  const std::string path = dir.Path() + "/big.bin";
  constexpr int kPieces = 64;  // of 1 MiB, each starting with its index
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string piece(std::size_t{1} << 20, 'x');
    for (int i = 0; i < kPieces; ++i) {
      const std::string mark = sprintf("%08d", i);
      piece.replace(0, mark.size(), mark);
      ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), f), piece.size());
    }
    std::fclose(f);
  }
  auto s = start(FileServer(dir.Path()));
  ASSERT_NE(s, nullptr);
  const std::int64_t before = residentBytes();
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Raw>(s->Port()));
    ASSERT_TRUE(slow.back()->Send("GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string start = slow.back()->ReadUntil("00000000");
    ASSERT_TRUE(Contains(start, "\r\nContent-Length: 67108864\r\n")) << start.substr(0, 300);
  }
  // Each would hold the whole 64 MiB (and copies) had it been read into
  // memory. The allocator takes huge pages, 2 MiB at a time in each core's
  // arena, so a few fresh arenas alone add some megabytes.
  EXPECT_LT(residentBytes() - before, std::int64_t{40} << 20);

  Raw range(s->Port());
  ASSERT_TRUE(
      range.Send("GET /big.bin HTTP/1.1\r\nHost: a\r\nRange: bytes=41943040-41943047\r\nConnection: close\r\n\r\n"));
  const std::string got = range.ReadAll();
  EXPECT_TRUE(HasPrefix(got, "HTTP/1.1 206 ")) << got;
  EXPECT_TRUE(Contains(got, "\r\nContent-Range: bytes 41943040-41943047/67108864\r\n")) << got;
  EXPECT_TRUE(HasSuffix(got, "\r\n\r\n00000040")) << got;
}

TEST(ServerTest, ShutdownLetsRunningRequestsFinish) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto s = start([&](ResponseWriter& w, ServerRequest&) {
    entered.count_down();
    released.wait();
    w.Write("done");
  });
  ASSERT_NE(s, nullptr);
  auto client = std::async(std::launch::async, [&] { return curlGet(base(*s) + "/slow"); });
  entered.wait();
  auto stopping = std::async(std::launch::async, [&] { s->Shutdown(std::chrono::seconds(60)); });
  // New connections are refused once shut-down began.
  release.set_value();
  stopping.get();
  auto a = client.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "done");
  Raw late(s->Port());
  EXPECT_FALSE(late.Ok());
}

// Requests that have arrived when the shut-down begins (one running, the
// rest waiting for the one worker) are each answered, never reset: served
// when the grace allows, else 503 with the connection closed.
TEST(ServerTest, ShutdownAnswersEveryRequestThatArrived) {
  struct Case {
    std::string name;
    bool release;  // the running handler returns during the grace
    Duration grace;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"served within the grace", true, std::chrono::minutes(1), "HTTP/1.1 200 "},
      {"answered when the grace runs out", false, std::chrono::seconds(2), "HTTP/1.1 503 "},
  };
  for (const auto& c : cases) {
    Gate gate;
    auto s = start(gated(gate), {.workers = 1, .queue_timeout = std::chrono::hours(1)});
    ASSERT_NE(s, nullptr);
    std::vector<std::unique_ptr<Raw>> clients;
    clients.push_back(std::make_unique<Raw>(s->Port()));
    ASSERT_TRUE(clients.back()->Send(kStuck));
    ASSERT_TRUE(gate.WaitEntered(1)) << c.name;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<Raw>(s->Port()));
      ASSERT_TRUE(clients.back()->Send("GET /queued HTTP/1.1\r\nHost: a\r\n\r\n"));
    }
    auto stopping = std::async(std::launch::async, [&] { s->Shutdown(c.grace); });
    if (c.release) {
      // Once new connections are refused, the shut-down has begun.
      while (Raw(s->Port()).Ok()) {
      }
      gate.Open();
    }
    stopping.get();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const std::string got = clients[i]->ReadAll();
      EXPECT_TRUE(HasPrefix(got, c.want)) << c.name << ", client " << i << ": " << got;
      EXPECT_TRUE(Contains(got, "\r\nConnection: close\r\n")) << c.name << ", client " << i << ": " << got;
    }
    gate.Open();
  }
}

TEST(ServerTest, ShutdownCutsWhatOutlastsTheDeadline) {
  std::latch entered(1);
  std::atomic<bool> saw_end = false;
  auto s = start([&](ResponseWriter& w, ServerRequest& r) {
    entered.count_down();
    // Stands for a handler that would run far longer than the deadline.
    saw_end = r.ctx.WaitFor(std::chrono::minutes(5));
    w.Write("late");
  });
  ASSERT_NE(s, nullptr);
  Raw r(s->Port());
  r.Send("GET /long HTTP/1.1\r\nHost: a\r\n\r\n");
  entered.wait();
  s->Shutdown(std::chrono::milliseconds(100));
  EXPECT_FALSE(Contains(r.ReadAll(), "late"));
  s.reset();  // joins the pool: the handler has returned
  EXPECT_TRUE(saw_end);
}

TEST(ServerTest, AClientThatLeavesEndsTheRequestContext) {
  std::promise<bool> ended;
  std::latch entered(1);
  auto s = start([&](ResponseWriter& w, ServerRequest& r) {
    entered.count_down();
    ended.set_value(r.ctx.WaitFor(std::chrono::minutes(5)));
    w.Write("x");
  });
  ASSERT_NE(s, nullptr);
  auto f = ended.get_future();
  {
    Raw r(s->Port());
    r.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    entered.wait();
  }
  EXPECT_TRUE(f.get());
}

// A quick request is answered on the thread that read it, so a pool that
// has no room left does not hold it up; any other request gets its 503.
TEST(ServerTest, QuickRequestsNeedNoWorker) {
  Gate gate;
  auto s =
      start(gated(gate),
            {.workers = 1, .queue_limit = 0, .runs_inline = [](const ServerRequest& r) { return r.path == "/quick"; }});
  ASSERT_NE(s, nullptr);
  Raw held(s->Port());
  ASSERT_TRUE(held.Send(kStuck));
  ASSERT_TRUE(gate.WaitEntered(1));
  CURL* c = curl_easy_init();
  const auto quick = curlDo(c, base(*s) + "/quick");
  const auto again = curlDo(c, base(*s) + "/quick");
  const auto slow = curlDo(c, base(*s) + "/slow");
  curl_easy_cleanup(c);
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "ok /quick");
  EXPECT_EQ(again.body, "ok /quick");
  EXPECT_EQ(again.new_connections, 0);
  EXPECT_EQ(slow.status, 503);
  gate.Open();
  EXPECT_TRUE(Contains(held.ReadAll(), "ok /stuck"));
}

// Deferred answers, given from another thread after the handler returned,
// by a quick handler or one on a worker: they go out on the connection,
// which then serves its next request; one that never comes is answered 503
// at the request's deadline, and so is one the shut-down's grace runs out on.
TEST(ServerTest, AHandlerMayAnswerLater) {
  struct Later {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<ResponseWriter*, ServerRequest::Resume>> pending;
    bool WaitFor(std::size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::minutes(1), [&] { return pending.size() >= n; });
    }
    // Into the writer from this thread, or by an answer the server runs.
    void AnswerAll(bool by_answer = false) {
      std::lock_guard lock(mu);
      for (auto& [w, done] : pending) {
        std::thread([w = w, done = std::move(done), by_answer] {
          if (by_answer) return done([](ResponseWriter& out) { out.Write("sent by the server"); });
          w->Write("later");
          done(nullptr);
        }).join();
      }
      pending.clear();
    }
  };
  Later later;
  const auto handler = [&later](ResponseWriter& w, ServerRequest& r) {
    auto done = r.Defer();
    if (!done) return w.Write("no defer on " + r.path);
    std::lock_guard lock(later.mu);
    later.pending.emplace_back(&w, std::move(done));
    later.cv.notify_all();
  };
  const ServerOptions quick{.request_timeout = std::chrono::hours(1),
                            .runs_inline = [](const ServerRequest& r) { return r.path != "/worker"; }};

  {
    auto s = start(handler, quick);
    ASSERT_NE(s, nullptr);
    auto got = std::async(std::launch::async, [&] {
      CURL* c = curl_easy_init();
      std::vector<CurlAnswer> out = {curlDo(c, base(*s) + "/one"), curlDo(c, base(*s) + "/two"),
                                     curlDo(c, base(*s) + "/worker")};
      curl_easy_cleanup(c);
      return out;
    });
    ASSERT_TRUE(later.WaitFor(1));
    later.AnswerAll();
    ASSERT_TRUE(later.WaitFor(1));
    later.AnswerAll(true);
    ASSERT_TRUE(later.WaitFor(1));
    later.AnswerAll();
    const auto out = got.get();
    EXPECT_EQ(out[0].status, 200);
    EXPECT_EQ(out[0].body, "later");
    EXPECT_EQ(out[1].status, 200);
    EXPECT_EQ(out[1].body, "sent by the server");
    EXPECT_EQ(out[2].status, 200);
    EXPECT_EQ(out[2].body, "later");
    EXPECT_EQ(out[2].new_connections, 0);
  }
  {
    ServerOptions o = quick;
    o.request_timeout = std::chrono::milliseconds(200);
    auto s = start(handler, o);
    ASSERT_NE(s, nullptr);
    for (const char* path : {"/never", "/worker"}) {
      Raw raw(s->Port());
      ASSERT_TRUE(raw.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
      EXPECT_TRUE(HasPrefix(raw.ReadAll(), "HTTP/1.1 503 ")) << path;
    }
    later.AnswerAll();  // too late: nothing more goes out
  }
  {
    auto s = start(handler, quick);
    ASSERT_NE(s, nullptr);
    Raw raw(s->Port());
    ASSERT_TRUE(raw.Send("GET /during HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(later.WaitFor(1));
    s->Shutdown(std::chrono::seconds(1));
    const std::string got = raw.ReadAll();
    EXPECT_TRUE(HasPrefix(got, "HTTP/1.1 503 ")) << got;
    EXPECT_TRUE(Contains(got, "\r\nConnection: close\r\n")) << got;
    later.AnswerAll();
  }
}

// Thrown by a handler: `caught` is counted down once the server is done
// with it (its catch has ended), whatever copies were made of it.
class ThrownAfterDeferring : public std::runtime_error {
 public:
  explicit ThrownAfterDeferring(const std::shared_ptr<std::latch>& caught)
      : std::runtime_error("thrown after deferring"),
        token_(caught.get(), [caught](std::latch* l) { l->count_down(); }) {}

 private:
  std::shared_ptr<std::latch> token_;
};

// A handler that defers and then throws leaves the answer to its call,
// whether the call comes before the throw, with it or once the server has
// caught it: that answer alone goes out, once, and the connection then
// serves its next request. Rounds of each, since a fault here is a race.
TEST(ServerTest, AHandlerThatThrowsAfterDeferringIsAnsweredByItsCall) {
  std::mutex mu;
  std::vector<std::thread> callers;
  const auto handler = [&](ResponseWriter& w, ServerRequest& r) {
    if (r.path == "/next") return w.Write("next");
    auto done = r.Defer();
    if (!done) return w.Write("no defer on " + r.path);
    auto answer = [&w, done = std::move(done), by_answer = Contains(r.path, "/answer/")] {
      if (by_answer) return done([](ResponseWriter& out) { out.Write("sent by the server"); });
      w.Write("later");
      done(nullptr);
    };
    if (HasSuffix(r.path, "/before")) {
      answer();
      throw std::runtime_error("thrown after the answer");
    }
    auto start = std::make_shared<std::latch>(1);
    {
      std::lock_guard lock(mu);
      callers.emplace_back([answer = std::move(answer), start] {
        start->wait();
        answer();
      });
    }
    if (HasSuffix(r.path, "/after")) throw ThrownAfterDeferring(start);
    start->count_down();
    throw std::runtime_error("thrown with the answer");
  };
  log::ScopedCapture logs(log::Level::kError);
  auto s = start(handler, {.runs_inline = [](const ServerRequest& r) { return r.path.starts_with("/quick/"); }});
  ASSERT_NE(s, nullptr);
  constexpr int kRounds = 5;
  int thrown = 0;
  for (const std::string where : {"/quick", "/worker"}) {
    for (const std::string form : {"/writer", "/answer"}) {
      for (const std::string when : {"/before", "/with", "/after"}) {
        const std::string path = where + form + when;
        SCOPED_TRACE(path);
        const std::string body = form == "/answer" ? "sent by the server" : "later";
        for (int round = 0; round < kRounds; ++round) {
          Raw raw(s->Port());
          ASSERT_TRUE(raw.Send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n" +
                               "GET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
          const std::string wire = raw.ReadAll();
          {
            std::lock_guard lock(mu);
            for (auto& t : callers) t.join();
            callers.clear();
          }
          ++thrown;
          const auto second = wire.find("HTTP/1.1 ", 1);
          ASSERT_NE(second, std::string::npos) << wire;
          const std::string first = wire.substr(0, second);
          EXPECT_TRUE(HasPrefix(first, "HTTP/1.1 200 ")) << wire;
          EXPECT_TRUE(HasSuffix(first, "\r\n\r\n" + body)) << wire;
          EXPECT_TRUE(HasPrefix(wire.substr(second), "HTTP/1.1 200 ")) << wire;
          EXPECT_TRUE(HasSuffix(wire, "\r\n\r\nnext")) << wire;
          EXPECT_EQ(wire.find("HTTP/1.1 ", second + 1), std::string::npos) << "one answer per request: " << wire;
        }
      }
    }
  }
  EXPECT_EQ(logs.Handler().Find("request handler failed").size(), static_cast<std::size_t>(thrown));
}

// A deferring quick handler waits on a descriptor of its own through the
// request's reactor, on the server's threads: it answers when the descriptor
// is ready, or unready at the deadline. A server that goes ends the waits
// still open and drops their answers. A handler on a worker has no reactor.
TEST(ServerTest, AQuickHandlerWaitsOnTheServersThreads) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::atomic<int> waits_ended = 0;
  std::latch waiting(1);
  const auto handler = [&](ResponseWriter& w, ServerRequest& r) {
    if (r.reactor == nullptr) return w.Write("no reactor on " + r.path);
    auto done = r.Defer();
    const auto deadline = r.path == "/late" ? std::chrono::steady_clock::now() + std::chrono::milliseconds(100)
                                            : Context::TimePoint::max();
    const bool asked = r.reactor->WhenReady(pair[0], Reactor::Want::kRead, deadline, [&waits_ended, done](bool ok) {
      ++waits_ended;
      done([ok](ResponseWriter& out) { out.Write(ok ? "ready" : "unready"); });
    });
    if (!asked) done([](ResponseWriter& out) { out.Write("refused"); });
    if (r.path == "/open") waiting.count_down();
  };
  const ServerOptions quick{.runs_inline = [](const ServerRequest& r) { return r.path != "/worker"; }};
  auto s = start(handler, quick);
  ASSERT_NE(s, nullptr);
  CURL* c = curl_easy_init();
  const auto worker = curlDo(c, base(*s) + "/worker");
  const auto late = curlDo(c, base(*s) + "/late");
  // Ready before or after the wait began: either way it ends ready.
  ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
  const auto ready = curlDo(c, base(*s) + "/ready");
  curl_easy_cleanup(c);
  EXPECT_EQ(worker.body, "no reactor on /worker");
  EXPECT_EQ(late.body, "unready");
  EXPECT_EQ(ready.body, "ready");
  EXPECT_EQ(waits_ended, 2);
  char byte = 0;
  ASSERT_EQ(::recv(pair[0], &byte, 1, 0), 1);

  Raw open(s->Port());
  ASSERT_TRUE(open.Send("GET /open HTTP/1.1\r\nHost: a\r\n\r\n"));
  waiting.wait();
  s.reset();
  EXPECT_EQ(waits_ended, 3);
  EXPECT_EQ(open.ReadAll(), "");
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace pellomar::server
