// The benches' fast load client: wrk (the Debian package), so that the
// client is never what caps a server's figure on one machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/load.h"
#include "common/error.h"

namespace pellomar::bench {

// GETs of `path` on 127.0.0.1:port over `connections` keep-alive
// connections for `seconds`, each header ("Name: value") on every request.
// Non-2xx answers and socket errors count as errors.
Result<Figures> Wrk(std::uint16_t port, const std::string& path, const std::vector<std::string>& headers,
                    int connections, int seconds);

}  // namespace pellomar::bench
