#pragma once

#include "server/exchange.hpp"

#include <string_view>

namespace orvane {

// Accepts a request only when its Host header is exactly the server's own "127.0.0.1:{port}".
//
// Pages of other sites can make the browser send requests to loopback ports; they cannot make it send this
// Host value, and a DNS-rebinding page carries its own host name. So nothing is folded or trimmed: a
// different case, a missing port, a leading zero or a name such as localhost are all refused.
bool check_host(const RequestHeader& request, std::string_view expected_host);

}  // namespace orvane
