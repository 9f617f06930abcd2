/*
 * Hashes host and home, joined by a colon, and keeps half the digest; the form without arguments
 * passes in this machine's own values.
 */
#include "team/device.h"

#include "common/sha256.h"
#include "platform/home.h"
#include "platform/host.h"

namespace pellomar::team {

std::string DeviceID(std::string_view host, std::string_view home) {
  std::string input;
  input.reserve(host.size() + 1 + home.size());
  input.append(host).append(":").append(home);
  return Sha256Hex(input).substr(0, 32);
}

std::string DeviceID() { return DeviceID(platform::HostName(), platform::HomeDir()); }

}  // namespace pellomar::team
