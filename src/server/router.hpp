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

// A small router over exact paths.
//
// A pattern is a path whose segments are literal text, "{name}" (exactly one non-empty segment, handed to the
// handler percent-decoded) or, as the last segment, "{*}" (the rest of the path, nothing included, so "/api/{*}"
// claims "/api" and everything below "/api/" but not "/api2"). A route lists its methods; a GET route also
// answers HEAD and a route with no methods takes every method. A path that matches a route but not its method
// gets 405 with an Allow header; a path that matches nothing goes to the fallback.
class Router {
 public:
  void add(std::initializer_list<http::verb> methods, std::string_view pattern, Handler handler);
  void set_fallback(Handler handler) { fallback_ = std::move(handler); }

  struct Match {
    enum class Kind { route, method_not_allowed, bad_parameter, fallback };
    Kind kind = Kind::fallback;
    const Handler* handler = nullptr;  // set for route and fallback
    std::vector<std::string> params;   // set for route
    std::string allow;                 // set for method_not_allowed
  };
  Match match(http::verb method, std::string_view path) const;

  boost::asio::awaitable<void> dispatch(Exchange& exchange) const;

 private:
  struct Route {
    std::vector<http::verb> methods;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace orvane
