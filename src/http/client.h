// Outgoing HTTPS requests behind a small interface, so that callers can be
// tested against a local server or a fake. The real client is libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"

namespace pellomar::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;  // https only, unless allow_http
  std::vector<Header> headers;
  std::string body;
  // The whole exchange; the context's deadline applies as well, the
  // earlier of the two wins.
  Duration timeout = std::chrono::seconds(10);
  // Plain http as well (Slack's webhooks); redirects then may use it too.
  bool allow_http = false;
  // Redirects followed, at most 10; 0 follows none.
  int max_redirects = 0;
  // The answer's body is read and dropped (no size limit applies).
  bool discard_body = false;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string HeaderValue(std::string_view name) const;
};

class Client {
 public:
  virtual ~Client() = default;
  // One exchange. A status other than 2xx is a Response, not an error; a
  // transport failure, a time-out, the context's end or an oversized body
  // are errors.
  [[nodiscard]] virtual Result<Response> Do(const Context& ctx, const Request& req) = 0;
};

inline constexpr std::int64_t kMaxBodyBytes = 1 << 20;

struct CurlOptions {
  // PEM bundle of trusted authorities; empty means the system's.
  std::string ca_file;
  std::int64_t max_body_bytes = kMaxBodyBytes;
};

// https only, peer and host verified, no redirects followed unless the
// request asks. A request with a body sends its own "Content-Type" (none
// when it gives none) and an empty "Expect:".
std::shared_ptr<Client> NewCurlClient(CurlOptions options = {});

// The client for user-given URLs: every connection (each attempt, each
// redirect hop) is judged by its resolved address before it is made.
struct GuardedOptions {
  // Whether a connection to this numeric address may be made (required).
  std::function<bool(std::string_view address)> allow_address;
  // The error text of a refused connection.
  std::string refusal = "target address refused";
  std::string ca_file;  // empty: the system's authorities
  // curl "host:port:address" entries that replace name resolution (tests).
  std::vector<std::string> resolve;
  Duration connect_timeout = std::chrono::seconds(10);
  Duration total_timeout = std::chrono::seconds(10);
  int max_redirects = 10;
};

// https only, redirects too; never through a proxy; a new transfer, so no
// connection is shared, per request. The total time-out caps each request's.
std::shared_ptr<Client> NewGuardedClient(GuardedOptions options);

}  // namespace pellomar::http
