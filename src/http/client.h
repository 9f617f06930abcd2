// Outgoing HTTPS requests behind a small interface, so that callers can be
// tested against a local server or a fake. The real client is libcurl.
#pragma once

#include <cstdint>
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
  std::string url;  // https only
  std::vector<Header> headers;
  std::string body;
  // The whole exchange; the context's deadline applies as well, the
  // earlier of the two wins.
  Duration timeout = std::chrono::seconds(10);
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

// https only, peer and host verified, no redirects followed.
std::shared_ptr<Client> NewCurlClient(CurlOptions options = {});

}  // namespace pellomar::http
