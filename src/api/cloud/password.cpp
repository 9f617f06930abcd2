/*
 * Makes and verifies bcrypt hashes through libcrypt; a stored hash carries its own cost and salt,
 * so checking needs no other state.
 */
#include "api/cloud/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace pellomar::api::cloud {

Result<std::string> HashPassword(std::string_view password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libcrypt draws the salt from the system's randomness.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) == nullptr) {
    return Fail(Error(std::string("making a bcrypt salt: ") + std::strerror(errno)));
  }
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* h = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  if (h == nullptr || h[0] == '*') return Fail(Error("bcrypt hash failed"));
  // `h` points into `data`, so the text is copied out before that is freed.
  return std::string(h);
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  // The whole hash serves as the setting: crypt reads the prefix, cost and salt from its front.
  const std::string setting(hash);
  const char* h = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (h == nullptr || h[0] == '*') return false;
  const std::size_t n = std::strlen(h);
  // Lengths are compared first, so that the comparison never reads past the end of `hash`.
  return n == hash.size() && CRYPTO_memcmp(h, hash.data(), n) == 0;
}

}  // namespace pellomar::api::cloud
