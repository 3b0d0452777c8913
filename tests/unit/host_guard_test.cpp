/*
 * Pins down check_host: a request passes only when it has a Host header whose value equals the
 * expected host:port text byte for byte.
 */
#include "server/host_guard.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace orvane {
namespace {

TEST(CheckHost, AcceptsOnlyTheExactLoopbackAddress) {
  struct Case {
    std::optional<std::string> host;
    bool accepted;
  };
  // Nothing is normalised: a leading zero in the port, a different case, a trailing dot, a missing
  // port or an IPv6 loopback all fail.
  const Case cases[] = {
      {"127.0.0.1:47823", true},
      {std::nullopt, false},
      {"", false},
      {"localhost:47823", false},
      {"127.0.0.1", false},
      {"127.0.0.1:047823", false},
      {"127.0.0.1:47824", false},
      {"LOCALHOST:47823", false},
      {"127.0.0.1:47823.", false},
      {std::string("127.0.0.1:47823\x7f", 16), false},
      {"127.0.0.1:4782\xC3\xA9", false},
      {"[::1]:47823", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)"));
    RequestHeader request;
    if (c.host) request.set(http::field::host, *c.host);
    EXPECT_EQ(check_host(request, "127.0.0.1:47823"), c.accepted);
  }
}

TEST(CheckHost, RefusesTwoHostHeaders) {
  RequestHeader request;
  // Boost.Beast's insert appends a field where set would replace it, so this request really holds
  // two Host headers.
  request.insert(http::field::host, "127.0.0.1:47823");
  request.insert(http::field::host, "evil.example:80");
  EXPECT_FALSE(check_host(request, "127.0.0.1:47823"));
}

}  // namespace
}  // namespace orvane
