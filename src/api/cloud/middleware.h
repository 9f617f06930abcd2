// The cloud face's request middlewares (body limit, security headers, CORS,
// the per-client rate limits). The global limit counts in the process's
// limiter store, per copy of the service; the sign-up, log-in and push
// limits count in the database's buckets, shared by every copy. Deployment
// settings come in as values, made from the variables of the environment
// main read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/shared/rate_limiter.h"
#include "common/time.h"
#include "db/db.h"
#include "server/request.h"

namespace pellomar::api::cloud {

// The outside sources of each Content-Security-Policy directive, by name
// ("script-src", ...); a directive without an entry has none.
using CspSources = std::map<std::string, std::vector<std::string>, std::less<>>;

struct LimiterRate {
  double per_second;
  double burst;
};

struct CloudSettings {
  // The limiter classes; only the bench raises them. The global one counts
  // per copy of the service, the others across the copies.
  LimiterRate global{30, 60};
  LimiterRate signup{1.0 / 12, 3};
  LimiterRate login{1.0 / 6, 5};
  // Pushes per account, all its sync keys together: a member's dashboard
  // pushes every 15 minutes and at stop, and an account may make any number
  // of keys.
  LimiterRate push{0.1, 5};
  // Peers whose X-Forwarded-For counts (parsed addresses); none by default.
  std::vector<std::string> trusted_proxies;
  CspSources csp = DefaultCspSources();
  // The service's public base URL, "https://host".
  std::string public_base_url;
  // CORS_ORIGINS: comma-separated exact origins; empty for the default list.
  std::string cors_origins;

  static CspSources DefaultCspSources();
  // PELLOMAR_TRUSTED_PROXIES, PELLOMAR_CSP_<DIRECTIVE> (e.g.
  // PELLOMAR_CSP_SCRIPT_SRC, sources separated by blanks or commas),
  // CORS_ORIGINS, looked up in `vars`; the base URL is the build's.
  static CloudSettings FromVariables(const std::map<std::string, std::string, std::less<>>& vars);
};

// The canonical text of an IP address (an IPv4-mapped IPv6 one as IPv4, an
// IPv6 zone dropped), or nothing when the text is no address. An IPv4 part
// with a leading zero ("198.51.100.010") is none: octal to some readers,
// decimal to others.
std::optional<std::string> ParseIP(std::string_view text);

// The address of an X-Forwarded-For entry as a proxy may write it: bare,
// IPv4 with a port ("198.51.100.7:1000"), IPv6 in brackets with or without a
// port ("[2001:db8::1]:1000"), with a zone; canonical as ParseIP gives it.
std::optional<std::string> ParseForwardedEntry(std::string_view entry);

// The address the rate limits count: the socket's peer, unless the peer is a
// trusted proxy; then X-Forwarded-For (every line, in order) read from the
// right, trusted proxies passed over. An entry that is no address counts as
// the proxy that wrote it (the trusted hop to its right).
std::string ClientIP(const server::ServerRequest& r, const std::vector<std::string>& trusted);

// The client part of a limiter key: an IPv6 client by its /64 ("2001:db8::/64";
// one subscriber's usual allocation, so rotating addresses within it gains
// nothing), IPv4 and an IPv4-mapped address by the whole address, text that
// is no address as it is.
std::string LimiterClient(std::string_view ip);

// Whether a browser origin may read the answers.
bool IsOriginAllowed(std::string_view origin, const CloudSettings& s);
// The Content-Security-Policy value: each directive's fixed sources, then
// its configured outside ones.
std::string ContentSecurityPolicy(const CspSources& sources);

inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

server::Middleware MaxBodyMiddleware(std::size_t limit = kMaxBodyBytes);
server::Middleware SecurityHeadersMiddleware(const CloudSettings& s);
server::Middleware CloudCORSMiddleware(std::shared_ptr<const CloudSettings> s);
server::Middleware RateLimitMiddleware(std::shared_ptr<shared::RateLimiterStore> store,
                                       std::shared_ptr<const CloudSettings> s);
// The routes the sign-up and log-in limits guard.
inline constexpr std::string_view kSignupRoute = "/api/auth/signup";
inline constexpr std::string_view kLoginRoute = "/api/auth/login";

// The sign-up and log-in limits, in `buckets` (the store every copy shares),
// by the route the router matched (ServerRequest::route). A store that fails
// answers 500 "internal error": the request never goes on unlimited.
server::Middleware AuthRateLimitMiddleware(const db::DB* buckets, std::shared_ptr<const CloudSettings> s);

// One token of the class's bucket of `client` in the shared store: whether
// one was taken, or the store's failure.
Result<bool> TakeSharedToken(const Context& ctx, const db::DB& buckets, std::string_view cls, std::string_view client,
                             const LimiterRate& rate);

// The shared buckets' sweep: every `every` until stopped, the buckets full
// for more than 10 minutes go, under RunGuarded ("rate-limit-bucket-sweep").
// Each copy runs it; a sweep finds little after another copy's.
std::jthread StartBucketSweep(const db::DB& buckets, Duration every = std::chrono::minutes(5));

}  // namespace pellomar::api::cloud
