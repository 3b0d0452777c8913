#pragma once

#include "server/exchange.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

// Who may reach a route. The router applies it before the handler runs, so no handler can forget it.
//
// Reads are answered only when the Host header is the server's own; anything else gets 421. Actions change
// state, so a page of another site must not be able to trigger them: they need the server's own Host and a
// guard header that no simple cross-site request can carry, and get 403 otherwise.
struct RoutePolicy {
  // Matched by name, case-insensitively; any value passes. Empty for routes without one.
  std::string guard_header;
  http::status refusal = http::status::misdirected_request;

  static RoutePolicy read() { return {}; }
  static RoutePolicy action(std::string guard_header) {
    return {.guard_header = std::move(guard_header), .refusal = http::status::forbidden};
  }
};

// A small router over exact paths.
//
// A pattern is a path whose segments are literal text, "{name}" (exactly one non-empty segment, handed to the
// handler percent-decoded) or, as the last segment, "{*}" (the rest of the path, nothing included, so "/api/{*}"
// claims "/api" and everything below "/api/" but not "/api2"). A route lists its methods; a GET route also
// answers HEAD and a route with no methods takes every method. A path that matches a route but not its method
// gets 405 with an Allow header; a path that matches nothing goes to the fallback.
class Router {
 public:
  // `expected_host` is the only Host value the policies accept: "127.0.0.1:{port}".
  explicit Router(std::string expected_host) : expected_host_(std::move(expected_host)) {}

  void add(std::initializer_list<http::verb> methods, std::string_view pattern, RoutePolicy policy,
           Handler handler);
  void set_fallback(RoutePolicy policy, Handler handler);

  struct Match {
    enum class Kind { route, method_not_allowed, bad_parameter, fallback };
    Kind kind = Kind::fallback;
    const Handler* handler = nullptr;       // set for route and fallback
    const RoutePolicy* policy = nullptr;    // set for route and fallback
    std::vector<std::string> params;   // set for route
    std::string allow;                 // set for method_not_allowed
  };
  Match match(http::verb method, std::string_view path) const;

  boost::asio::awaitable<void> dispatch(Exchange& exchange) const;

 private:
  struct Route {
    std::vector<http::verb> methods;
    std::vector<std::string> segments;
    RoutePolicy policy;
    Handler handler;
  };

  bool admits(const Exchange& exchange, const RoutePolicy& policy) const;

  std::string expected_host_;
  std::vector<Route> routes_;
  RoutePolicy fallback_policy_;
  Handler fallback_;
};

}  // namespace orvane
