/*
 * Builds the request filters of the cloud API and the settings they run on. Each factory returns a
 * middleware that takes the next handler; it either answers the request itself or passes it on.
 * Both rate limits first settle who the client is, from the peer address and the forwarded entries
 * of trusted proxies, then group IPv6 clients by network. The general limit keeps its buckets in a
 * store object, the sign-up and log-in limits keep theirs in the database, where a background
 * thread sweeps them.
 */
#include "api/cloud/middleware.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ranges>

#include "api/cloud/answers.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/task.h"
#include "common/thread.h"
#include "pellomar/build_info.h"

namespace pellomar::api::cloud {

namespace {

// Fixed sources first, in the policy's order of directives.
struct Directive {
  std::string_view name;
  std::string_view fixed;
};
// This table drives both the reading of the variables and the policy text: a directive not listed
// here is neither read nor sent.
constexpr Directive kDirectives[] = {
    {"default-src", "'self'"},
    {"script-src", "'self' 'unsafe-inline' 'unsafe-eval'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"font-src", "'self'"},
    {"img-src", "'self' data: https:"},
    {"connect-src", "'self'"},
    {"frame-src", "'self'"},
};

// The variable's value; none when unset (set and empty is a value).
const std::string* lookup(const std::map<std::string, std::string, std::less<>>& vars, std::string_view name) {
  auto it = vars.find(name);
  return it == vars.end() ? nullptr : &it->second;
}

// Commas and blanks both separate, and empty parts are dropped: "a, b,,c" gives a, b and c.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  const std::string commas = ReplaceAll(text, ",", " ");
  for (std::string_view part : Split(commas, " ")) {
    part = TrimSpace(part);
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

std::string publicHost(std::string_view base) {
  if (auto p = base.find("://"); p != std::string_view::npos) base.remove_prefix(p + 3);
  base = base.substr(0, base.find('/'));
  return std::string(base);
}

bool trusted(const std::vector<std::string>& list, std::string_view addr) {
  auto ip = ParseIP(addr);
  return ip && std::find(list.begin(), list.end(), *ip) != list.end();
}

constexpr std::string_view kTooMany = "too many requests, please try again later";

// The limits every copy shares keep as many buckets as the process's own.
static_assert(db::kMaxRateLimitBuckets == static_cast<std::int64_t>(shared::kMaxLimiterEntries));

}  // namespace

CspSources CloudSettings::DefaultCspSources() {
  return {
      {"script-src",
       {"https://www.googletagmanager.com", "https://www.google-analytics.com", "https://www.clarity.ms",
        "https://us-assets.i.posthog.com", "https://browser.sentry-cdn.com", "https://widget.intercom.io",
        "https://*.intercom.io"}},
      {"style-src", {"https://fonts.googleapis.com"}},
      {"font-src", {"https://fonts.gstatic.com"}},
      {"connect-src",
       {"https://telemetry.pellomar.example", "https://us.i.posthog.com", "https://us-assets.i.posthog.com",
        "https://www.google-analytics.com", "https://*.clarity.ms", "https://*.intercom.io", "https://*.sentry.io"}},
  };
}

CloudSettings CloudSettings::FromVariables(const std::map<std::string, std::string, std::less<>>& vars) {
  CloudSettings s;
  const std::string* proxies = lookup(vars, "PELLOMAR_TRUSTED_PROXIES");
  for (const auto& p : splitList(proxies ? *proxies : "")) {
    if (auto ip = ParseIP(p)) {
      s.trusted_proxies.push_back(*ip);
    } else {
      log::Warn("ignoring a trusted proxy that is no address", {{"proxy", p}});
    }
  }
  for (const auto& d : kDirectives) {
    // "script-src" becomes PELLOMAR_CSP_SCRIPT_SRC.
    std::string var = "PELLOMAR_CSP_" + ReplaceAll(d.name, "-", "_");
    std::transform(var.begin(), var.end(), var.begin(), [](unsigned char c) { return std::toupper(c); });
    // A variable that is set replaces the directive's list instead of adding to it. Set to
    // nothing, it leaves an empty list, and the policy then carries just the fixed sources.
    if (const std::string* v = lookup(vars, var)) s.csp[std::string(d.name)] = splitList(*v);
  }
  s.public_base_url = build::kPublicBaseURL;
  if (const std::string* v = lookup(vars, "CORS_ORIGINS")) s.cors_origins = *v;
  return s;
}

// Gives each address one spelling, so that addresses can be compared and used as keys as plain
// text: "2001:DB8:0::1" becomes "2001:db8::1". Host names and addresses with a port give nothing.
std::optional<std::string> ParseIP(std::string_view text) {
  std::string t(TrimSpace(text));
  // A zone names the interface, not another host.
  if (const auto zone = t.find('%'); zone != std::string::npos && t.find(':') != std::string::npos) t.resize(zone);
  char buf[INET6_ADDRSTRLEN];
  in_addr a4{};
  if (::inet_pton(AF_INET, t.c_str(), &a4) == 1) return std::string(::inet_ntop(AF_INET, &a4, buf, sizeof buf));
  in6_addr a6{};
  if (::inet_pton(AF_INET6, t.c_str(), &a6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a4, &a6.s6_addr[12], 4);
    return std::string(::inet_ntop(AF_INET, &a4, buf, sizeof buf));
  }
  return std::string(::inet_ntop(AF_INET6, &a6, buf, sizeof buf));
}

namespace {

bool isPort(std::string_view p) {
  // The port is dropped afterwards, so just its shape is checked: one to five digits.
  return !p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Strips the port or the brackets an entry may carry, then leaves the judgement to ParseIP. Where
// the shape is not one of those known here it returns nothing, and ClientIP stops at that entry.
std::optional<std::string> ParseForwardedEntry(std::string_view entry) {
  std::string_view e = TrimSpace(entry);
  if (e.starts_with('[')) {
    // "[2001:db8::1]" or "[2001:db8::1]:1000"
    const auto close = e.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = e.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return std::nullopt;
    // In "[2001:db8::1]:1000" close is 12, so the 11 characters from index 1 are the address and
    // rest was ":1000".
    e = e.substr(1, close - 1);
    if (e.find(':') == std::string_view::npos) return std::nullopt;  // a bracketed IPv4 is no form
  } else if (const auto colon = e.find(':'); colon != std::string_view::npos && e.find(':', colon + 1) == e.npos) {
    // One colon: IPv4 and a port. More: IPv6, which carries no port unbracketed.
    if (!isPort(e.substr(colon + 1))) return std::nullopt;
    e = e.substr(0, colon);
    if (e.find('.') == std::string_view::npos) return std::nullopt;
  }
  return ParseIP(e);
}

std::string ClientIP(const server::ServerRequest& r, const std::vector<std::string>& trusted_list) {
  std::string peer(TrimSpace(r.peer));
  if (auto ip = ParseIP(peer)) peer = *ip;
  // A peer that is not a trusted proxy could write anything into the header, so its own address
  // counts and the header is ignored.
  if (trusted_list.empty() || !trusted(trusted_list, peer)) return peer;
  // Every X-Forwarded-For line, in order, as one list: a proxy may add a
  // line of its own after the client's.
  std::vector<std::string_view> entries;
  for (const auto& h : r.headers) {
    if (!EqualFold(h.name, "X-Forwarded-For")) continue;
    for (auto part : Split(h.value, ",")) {
      if (!TrimSpace(part).empty()) entries.push_back(part);  // empty list elements count for nothing
    }
  }
  // From the right, each hop written by the trusted one after it. An entry
  // that is no address, however written, is the writer's own: a spelling
  // never makes a fresh client.
  std::string hop = peer;
  for (auto part : std::ranges::reverse_view(entries)) {
    auto ip = ParseForwardedEntry(part);
    // The last trusted hop stands in for the client, so the unreadable text does not become a
    // limiter key.
    if (!ip) return hop;
    if (!trusted(trusted_list, *ip)) return *ip;
    hop = std::move(*ip);
  }
  // Reached when there were no entries or each one was a trusted proxy; the leftmost of them, or
  // else the peer, is the client.
  return hop;
}

// Makes the limiter key. One IPv6 customer usually holds a whole /64 and could change address at
// will, so the lower half is dropped: "2001:db8:1:2:3:4:5:6" becomes "2001:db8:1:2::/64". IPv4
// keeps its full address, also when written in mapped form, and text that is no address is its own
// key.
std::string LimiterClient(std::string_view ip) {
  const std::string t(TrimSpace(ip));
  in6_addr a6{};
  if (::inet_pton(AF_INET6, t.c_str(), &a6) != 1 || IN6_IS_ADDR_V4MAPPED(&a6)) {
    auto canonical = ParseIP(t);
    return canonical ? *canonical : std::string(ip);
  }
  std::memset(&a6.s6_addr[8], 0, 8);
  char buf[INET6_ADDRSTRLEN];
  return std::string(::inet_ntop(AF_INET6, &a6, buf, sizeof buf)) + "/64";
}

bool IsOriginAllowed(std::string_view origin, const CloudSettings& s) {
  if (origin.empty()) return false;
  // A configured list replaces the built-in origins altogether, localhost included, and its
  // entries must match exactly. A blank setting counts as none.
  if (!TrimSpace(s.cors_origins).empty()) {
    for (std::string_view o : Split(s.cors_origins, ",")) {
      if (TrimSpace(o) == origin) return true;
    }
    return false;
  }
  const std::string host = publicHost(s.public_base_url);
  const std::string list[] = {"http://localhost", "https://localhost", "https://" + host, "https://www." + host};
  for (const auto& e : list) {
    if (origin == e) return true;
    if (origin.size() > e.size() && HasPrefix(origin, e) && origin[e.size()] == ':') return true;
  }
  // A sub-domain: what follows the scheme must be a host name and nothing
  // else, so that a path or a user part cannot end in the service's host.
  if (!HasPrefix(origin, "https://")) return false;
  const std::string_view name = origin.substr(8);
  const bool hostChars = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
  });
  // The dot before the host matters: with the host "service.example", "app.service.example" ends
  // in ".service.example" while "notservice.example" does not. A port is not accepted here, since
  // the colon is no host character.
  return hostChars && !name.starts_with('.') && name.find("..") == std::string_view::npos &&
         HasSuffix(name, "." + host);
}

std::string ContentSecurityPolicy(const CspSources& sources) {
  std::string out;
  for (const auto& d : kDirectives) {
    if (!out.empty()) out += "; ";
    out.append(d.name).append(" ").append(d.fixed);
    if (auto it = sources.find(d.name); it != sources.end()) {
      for (const auto& src : it->second) out.append(" ").append(src);
    }
  }
  return out;
}

server::Middleware MaxBodyMiddleware(std::size_t limit) {
  return [limit](server::HandlerFunc next) {
    return [limit, next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      // The request is marked and still passed on, so the refusal is left to whoever reads the
      // body. A body of exactly the limit is not marked.
      if (r.BodySize() > limit) r.MarkBodyTooLarge();
      next(w, r);
    };
  };
}

server::Middleware SecurityHeadersMiddleware(const CloudSettings& s) {
  // Built once and shared by the handlers made from it; changing the settings later does not alter
  // the header.
  auto csp = std::make_shared<const std::string>(ContentSecurityPolicy(s.csp));
  return [csp](server::HandlerFunc next) {
    return [csp, next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      // Set before next runs, because the handler may send the status and headers itself.
      w.Set("X-Content-Type-Options", "nosniff");
      w.Set("X-Frame-Options", "DENY");
      w.Set("X-XSS-Protection", "0");
      w.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
      w.Set("Content-Security-Policy", *csp);
      w.Set("Referrer-Policy", "strict-origin-when-cross-origin");
      w.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
      next(w, r);
    };
  };
}

server::Middleware CloudCORSMiddleware(std::shared_ptr<const CloudSettings> s) {
  return [s](server::HandlerFunc next) {
    return [s, next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      const std::string_view origin = r.HeaderValue("Origin");
      if (IsOriginAllowed(origin, *s)) w.Set("Access-Control-Allow-Origin", origin);
      // Sent for refused origins as well, so that a cache does not hand an answer made for one
      // origin to another.
      w.Set("Vary", "Origin");
      w.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      w.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
      w.Set("Access-Control-Max-Age", "86400");
      // Ends here without calling next. Browsers send preflight requests without the Authorization
      // header, so a token check placed before this middleware would turn them away.
      if (r.method == "OPTIONS") {
        w.WriteHeader(204);
        return;
      }
      next(w, r);
    };
  };
}

server::Middleware RateLimitMiddleware(std::shared_ptr<shared::RateLimiterStore> store,
                                       std::shared_ptr<const CloudSettings> s) {
  return [store, s](server::HandlerFunc next) {
    return [store, s, next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      auto bucket =
          store->Get(LimiterClient(ClientIP(r, s->trusted_proxies)), "global", s->global.per_second, s->global.burst);
      // The bucket is shared by all routes under the name "global", so one client's requests draw
      // on it together, whatever they ask for.
      if (!bucket->Allow(store->Now())) return WriteCloudError(w, 429, "rate limit exceeded");
      next(w, r);
    };
  };
}

// Guards the two routes where passwords are sent, with buckets in the database so that copies of
// the service count together.
server::Middleware AuthRateLimitMiddleware(const db::DB* buckets, std::shared_ptr<const CloudSettings> s) {
  return [buckets, s](server::HandlerFunc next) {
    return [buckets, s, next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      // By the route matched: the path as sent has many spellings
      // ("/api/auth/logi%6E").
      std::string_view cls;
      // Stays null for a route that is neither sign-up nor log-in; such a request passes without
      // touching the database.
      const LimiterRate* rate = nullptr;
      if (r.route == kSignupRoute) {
        cls = "signup";
        rate = &s->signup;
      } else if (r.route == kLoginRoute) {
        cls = "login";
        rate = &s->login;
      }
      if (rate != nullptr) {
        auto took = TakeSharedToken(r.ctx, *buckets, cls, LimiterClient(ClientIP(r, s->trusted_proxies)), *rate);
        // When the store cannot answer, the request is refused with 500, so an outage does not
        // lift the limit on password attempts.
        if (!took) {
          log::Error("rate limit check failed", {{"class", cls}, {"error", took.error()}});
          return WriteCloudError(w, 500, "internal error");
        }
        if (!*took) return WriteCloudError(w, 429, kTooMany);
      }
      next(w, r);
    };
  };
}

Result<bool> TakeSharedToken(const Context& ctx, const db::DB& buckets, std::string_view cls, std::string_view client,
                             const LimiterRate& rate) {
  std::string key;
  key.reserve(cls.size() + 1 + client.size());
  key.append(cls).append(":").append(client);
  return buckets.TakeToken(ctx, key, rate.per_second, rate.burst);
}

// The thread keeps a reference to the database, so the returned jthread must be destroyed, which
// stops and joins it, before the database is.
std::jthread StartBucketSweep(const db::DB& buckets, Duration every) {
  return StartThread("bucket-sweep", [&buckets, every](std::stop_token stop) {
    RunGuarded("rate-limit-bucket-sweep", [&] {
      // Waits first, so the first sweep comes one interval after the start; a stop request ends
      // the wait and the loop.
      while (!WaitOrStop(stop, every)) {
        // Each sweep gets a fresh limit of 30 seconds. A failed one is logged and the next
        // interval tries again.
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
        if (auto n = buckets.SweepBuckets(ctx); !n) log::Warn("rate-limit bucket sweep failed", {{"error", n.error()}});
        cancel();
      }
    });
  });
}

}  // namespace pellomar::api::cloud
