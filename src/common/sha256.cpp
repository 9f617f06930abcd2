/*
 * Hashes with OpenSSL's one-shot SHA256 and returns the digest as raw bytes, which Sha256Hex
 * passes to HexEncode.
 */
#include "common/sha256.h"

#include <openssl/sha.h>

#include "common/strings.h"

namespace pellomar {

std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The explicit length keeps any zero bytes in the digest.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

}  // namespace pellomar
