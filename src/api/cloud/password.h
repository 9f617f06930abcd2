// Password hashes: bcrypt at cost 10 through libcrypt, with a heap
// crypt_data per call so that hashes run in parallel.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pellomar::api::cloud {

inline constexpr int kBcryptCost = 10;

// "$2b$10$..." of the password. libcrypt stops at a NUL byte, so callers
// refuse passwords that hold one.
Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);
// Constant-time comparison of the hash texts.
bool CheckPassword(std::string_view password, std::string_view hash);

}  // namespace pellomar::api::cloud
