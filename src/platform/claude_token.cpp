/*
 * Reports reading the token as unsupported, without looking for one.
 */
#include "platform/claude_token.h"

namespace pellomar::platform {

Result<std::string> ReadClaudeToken() {
  return Fail("automatic token reading only supported on macOS; set token manually");
}

}  // namespace pellomar::platform
