#include "platform/executable.h"

#include <unistd.h>

#include <vector>

namespace pellomar::platform {

std::optional<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // A full buffer may mean a cut path, which would name another file.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace pellomar::platform
