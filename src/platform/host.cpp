/*
 * Asks the system for the host name.
 */
#include "platform/host.h"

#include <limits.h>  // NOLINT(modernize-deprecated-headers): HOST_NAME_MAX is POSIX
#include <unistd.h>

#include <vector>

namespace pellomar::platform {

std::string HostName() {
  std::vector<char> buf(HOST_NAME_MAX + 1, '\0');
  // The byte held back stays zero, so even a cut name is terminated.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

}  // namespace pellomar::platform
