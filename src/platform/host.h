// The machine's name, as the device identifier uses it.
#pragma once

#include <string>

namespace pellomar::platform {

// The host name; "" when the system does not give one.
std::string HostName();

}  // namespace pellomar::platform
