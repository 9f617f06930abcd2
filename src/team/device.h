// The device identifier: stable for one account on one machine, and telling
// nothing about either, since only a digest leaves the machine.
#pragma once

#include <string>
#include <string_view>

namespace pellomar::team {

// 32 lower-case hex characters: the first 16 bytes of SHA-256 of
// "<host>:<home>".
std::string DeviceID(std::string_view host, std::string_view home);
// The same for this machine's host name and this process's home folder;
// either unknown counts as "".
std::string DeviceID();

}  // namespace pellomar::team
