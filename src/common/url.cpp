/*
 * Cuts a URL into scheme, user info, host, port, path, query and fragment, copying the text as it
 * stands except for lower-casing scheme and host. One pass over the whole input first refuses
 * control characters and broken escapes; then pieces are taken off a shrinking view, with scheme,
 * fragment and query going before the authority. That order settles which delimiter wins when one
 * turns up inside a later part.
 */
#include "common/url.h"

#include "common/strings.h"

namespace pellomar {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A letter and then letters, digits, "+", "-" or ".".
bool validScheme(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool other = isDigit(c) || c == '+' || c == '-' || c == '.';
    if (!isAlpha(c) && (i == 0 || !other)) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace

Result<URLParts> SplitURL(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    // Unsigned, because where char is signed a byte past ASCII would be negative, fall under 0x20
    // and be refused as a control character.
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return Fail(InvalidInputError("invalid control character in URL"));
    if (c == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) {
      return Fail(InvalidInputError("invalid URL escape"));
    }
  }
  URLParts u;
  std::string_view rest = url;
  // A ":" before any "/", "?" or "#" ends the scheme.
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon < rest.find_first_of("/?#")) {
    const std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return Fail(InvalidInputError("missing protocol scheme"));
    if (!validScheme(scheme)) return Fail(InvalidInputError("invalid URL scheme"));
    u.Scheme = ToLower(scheme);
    rest.remove_prefix(colon + 1);
  }

  // The fragment goes first: a "?" after "#" belongs to it, not to the query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.Query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!HasPrefix(rest, "//")) {
    u.Path = rest;
    return u;
  }
  rest.remove_prefix(2);
  std::string_view authority = rest;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    u.Path = rest.substr(slash);
    authority = rest.substr(0, slash);
  }
  // The last "@" divides, so "a@b@host" gives user info "a@b" and host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.UserInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (HasPrefix(authority, "[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(InvalidInputError("missing ']' in host"));
    // For "[::1]:8080", close is 4: the host is the 3 characters "::1" and after is ":8080".
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(InvalidInputError("invalid port"));
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!allDigits(port)) return Fail(InvalidInputError("invalid port"));
  u.Host = ToLower(host);
  u.Port = port;
  return u;
}

}  // namespace pellomar
