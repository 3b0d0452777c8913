#pragma once

#include <string_view>

namespace orvane {

// What the application itself relies on from the Orvane service. The web client names the endpoints it calls
// in web/src/api/serviceContract.ts; the application only relays them.
//
// - Every API path lies under /api and is relayed unchanged, query included.
// - The session travels in cookies whose names may carry the secure-origin prefixes below; they are renamed
//   for the loopback origin on the way to the web view and back.
// - An expired session answers 401 and POST /api/v1/auth/refresh renews it through those cookies.
// - Error answers carry {"error":{"code":..., "message":...}}; a success may be wrapped as {"data":..., "meta":...}.
// - Outside flows (desktop sign-in, integrations, checkout) end by sending the browser to /oauth/desktop or
//   /return/{target} on the loopback port the web client gave the service.

inline constexpr std::string_view kApiPrefix = "/api";

inline constexpr std::string_view kServiceHostCookiePrefix = "__Host-";
inline constexpr std::string_view kServiceSecureCookiePrefix = "__Secure-";
inline constexpr std::string_view kLoopbackHostCookiePrefix = "orvane_host__";
inline constexpr std::string_view kLoopbackSecureCookiePrefix = "orvane_secure__";

}  // namespace orvane
