// Splits an absolute URL into its parts without resolving or decoding
// anything: "scheme://user@host:port/path?query#fragment".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellomar {

struct URLParts {
  std::string Scheme;    // lower-cased
  std::string UserInfo;  // before "@", empty when none
  std::string Host;      // lower-cased, without brackets for IPv6
  std::string Port;      // digits, empty when none
  std::string Path;      // from the first "/" after the authority, may be empty
  std::string Query;     // after "?", without it
  std::string Fragment;  // after "#", without it
};

// None when the text has no "scheme://", an empty host, a port that is not
// digits or an unclosed IPv6 bracket.
std::optional<URLParts> SplitURL(std::string_view url);

}  // namespace pellomar
