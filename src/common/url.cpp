#include "common/url.h"

#include "common/strings.h"

namespace pellomar {

namespace {

bool validScheme(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<URLParts> SplitURL(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || !validScheme(url.substr(0, sep))) return std::nullopt;
  URLParts u;
  u.Scheme = ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.Query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    u.Path = rest.substr(slash);
    authority = rest.substr(0, slash);
  }
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.UserInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (HasPrefix(authority, "[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || !allDigits(port)) return std::nullopt;
  u.Host = ToLower(host);
  u.Port = port;
  return u;
}

}  // namespace pellomar
