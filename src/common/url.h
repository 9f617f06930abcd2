// Splits a URL into its parts without resolving or decoding anything:
// "scheme://user@host:port/path?query#fragment".
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pellomar {

struct URLParts {
  std::string Scheme;    // lower-cased, empty when none
  std::string UserInfo;  // before "@", empty when none
  std::string Host;      // lower-cased, without brackets for IPv6; empty without "//"
  std::string Port;      // digits, empty when none
  std::string Path;      // from the first "/" after the authority, may be empty
  std::string Query;     // after "?", without it
  std::string Fragment;  // after "#", without it
};

// Refused (kInvalidInput): control characters, a "%" not followed by two hex
// digits, a malformed scheme, a port that is not digits, an unclosed IPv6
// bracket. A reference without a scheme or an authority is not refused:
// Scheme or Host is then empty, and callers that need an absolute URL check.
[[nodiscard]] Result<URLParts> SplitURL(std::string_view url);

}  // namespace pellomar
