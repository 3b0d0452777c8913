#pragma once

#include "platform/http_client.hpp"
#include "server/app_state.hpp"
#include "server/exchange.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string_view>

namespace orvane {

inline constexpr std::size_t kRequestBodyLimit = 104857600;
inline constexpr std::string_view kServiceUnreachable = "The Orvane service is unreachable. Check your connection.";
inline constexpr std::string_view kEventStreamCache = "no-cache, no-transform";

// The settings of the relay's curl client (the one that honours proxy variables): a connect limit, but none on the whole answer, because an event stream
// stays open as long as the project is; redirects are the web client's business and are relayed unchanged.
HttpClientOptions relay_client_options();

// Relays one request under /api to the service and streams its answer back, so that the web client behaves
// as if it were served by the service itself. Goes through the state's ServiceClient when it has one, otherwise
// through its HttpClient.
boost::asio::awaitable<void> proxy_api(Exchange& exchange, const AppState& state);

// The request's headers as they go to the service: in order, repeats kept, without hop-by-hop headers,
// content-length, host and accept-encoding, with cookies renamed to the service's names.
HeaderList relay_request_headers(const RequestHeader& request);

struct RelayedHead {
  HeaderList headers;
  bool event_stream = false;
};

// The service's headers as they go to the web view: in order, repeats kept, without hop-by-hop headers,
// content-length and content-encoding, with cookies renamed to loopback names, and event streams marked
// as not to be cached or transformed.
RelayedHead relay_response_headers(const HeaderList& headers);

}  // namespace orvane
