// Sign-in tokens: HS256 JSON Web Tokens built and checked by hand. The
// algorithm is fixed: the header is never read, so no "alg" of the token can
// choose how it is checked.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "db/ids.h"

namespace pellomar::api::cloud {

struct Claims {
  db::UserID UserID;
  std::string Email;
};

inline constexpr std::int64_t kTokenLifetimeSeconds = std::int64_t{7} * 24 * 3600;

// URL-safe base64 without "=" padding.
std::string Base64URLEncode(std::string_view bytes);
// Accepts the text with or without its padding.
Result<std::string> Base64URLDecode(std::string_view text);
// The 32 raw bytes of HMAC-SHA-256.
std::string HmacSha256(std::string_view data, std::string_view key);

// header.payload.signature, the payload {"email","exp","iat","sub"}.
Result<std::string> GenerateJWT(std::string_view email, std::string_view secret, const db::UserID& user,
                                const Instant& now);
// Invalid and expired tokens fail alike (kUnauthenticated); an "exp" equal
// to the current second passes, a missing one reads as 0.
Result<Claims> ParseJWT(std::string_view token, std::string_view secret, const Instant& now);

}  // namespace pellomar::api::cloud
