// SHA-256 (OpenSSL).
#pragma once

#include <string>
#include <string_view>

namespace pellomar {

// 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// The 32 raw bytes.
std::string Sha256(std::string_view data);

}  // namespace pellomar
