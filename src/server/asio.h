// The one way into Boost's Asio and Beast: Boost 1.74's Asio uses
// std::exchange without including <utility>, which g++ 12 no longer pulls in.
#pragma once

// clang-format off
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

namespace pellomar::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
}  // namespace pellomar::server
