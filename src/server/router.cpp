/*
 * Matches a request path against routes that are kept in the order they were added, choosing the
 * first whose segments and methods fit. match builds a Match: the chosen route and its
 * percent-decoded parameters, a 405 with the methods merged from every route that fit the path
 * only, a bad parameter, or the fallback. dispatch applies the chosen policy (Host, authority,
 * guard header) before any handler runs. It then passes the parameters to the exchange through
 * set_params and awaits the handler.
 */
#include "server/router.hpp"

#include "base/url_text.hpp"
#include "server/host_guard.hpp"

#include <algorithm>
#include <optional>

namespace orvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRest = "{*}";

bool is_parameter(std::string_view segment) {
  // More than two characters, so "{}" is a literal segment; "{*}" is the tail, not a parameter.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}' && segment != kRest;
}

// Matches the raw path against the pattern's segments. Returns the raw parameter texts, or nothing.
std::optional<std::vector<std::string_view>> match_segments(const std::vector<std::string>& segments,
                                                            std::string_view path) {
  std::vector<std::string_view> params;
  std::string_view rest = path;
  for (const auto& segment : segments) {
    // With segments "api","{*}": "/api" leaves rest empty and "/api/x/y" leaves "/x/y", and both
    // match; "/api2" has already failed on the literal segment. The tail's text is not added to
    // params.
    if (segment == kRest) return (rest.empty() || rest.front() == '/') ? std::optional{params} : std::nullopt;
    // Every segment must be preceded by "/", so a path without a leading slash never matches.
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    // With no further "/", the piece runs to the end.
    auto end = std::min(rest.find('/'), rest.size());
    auto piece = rest.substr(0, end);
    if (is_parameter(segment)) {
      // A parameter needs at least one character: "/return/" does not match "/return/{target}".
      if (piece.empty()) return std::nullopt;
      params.push_back(piece);
    } else if (piece != segment) {
      return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  // Text left over means the path is longer than the pattern: "/x/" against segment "x" leaves "/"
  // and fails.
  return rest.empty() ? std::optional{params} : std::nullopt;
}

bool allows(const std::vector<http::verb>& methods, http::verb method) {
  if (methods.empty()) return true;
  if (std::ranges::find(methods, method) != methods.end()) return true;
  // HEAD is allowed whenever GET is.
  return method == http::verb::head && std::ranges::find(methods, http::verb::get) != methods.end();
}

// The Allow text grows across several routes with the same path; a name already found in it is
// skipped. For example, a GET route and then a POST route give "GET, HEAD, POST".
void append_allow(std::string& allow, const std::vector<http::verb>& methods) {
  auto add = [&](http::verb verb) {
    auto name = http::to_string(verb);
    if (allow.find(name) != std::string::npos) return;
    if (!allow.empty()) allow += ", ";
    allow += name;
  };
  for (auto method : methods) {
    add(method);
    if (method == http::verb::get) add(http::verb::head);
  }
}

}  // namespace

// Each segment is taken to follow one "/". "/api/{*}" gives "api" and "{*}"; "/" gives one empty
// segment, which matches only the path "/".
void Router::add(std::initializer_list<http::verb> methods, std::string_view pattern, RoutePolicy policy,
                 Handler handler) {
  Route route{.methods = methods, .segments = {}, .policy = std::move(policy), .handler = std::move(handler)};
  std::string_view rest = pattern;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/" before each segment
    auto end = std::min(rest.find('/'), rest.size());
    route.segments.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  routes_.push_back(std::move(route));
}

void Router::set_fallback(RoutePolicy policy, Handler handler) {
  fallback_policy_ = std::move(policy);
  fallback_ = std::move(handler);
}

bool Router::admits(const Exchange& exchange, const RoutePolicy& policy) const {
  if (!check_host(exchange.request(), expected_host_)) return false;
  // A request in absolute form names its host in the target too; both must be ours.
  if (!exchange.authority().empty() && exchange.authority() != expected_host_) return false;
  // Only the guard header's presence is checked; its value is not.
  return policy.guard_header.empty() || exchange.request().find(policy.guard_header) != exchange.request().end();
}

Router::Match Router::match(http::verb method, std::string_view path) const {
  Match result;
  bool path_matched = false;
  // Routes are tried in the order they were added, so an earlier route shadows a later one with
  // the same path and method.
  for (const auto& route : routes_) {
    auto raw = match_segments(route.segments, path);
    if (!raw) continue;
    path_matched = true;
    if (!allows(route.methods, method)) {
      append_allow(result.allow, route.methods);
      continue;
    }
    std::vector<std::string> params;
    for (auto text : *raw) {
      auto decoded = percent_decode_utf8(text);
      // A parameter that is not valid percent-encoded UTF-8 ends the search; later routes are not
      // tried.
      if (!decoded) {
        result.kind = Match::Kind::bad_parameter;
        result.policy = &route.policy;
        return result;
      }
      params.push_back(std::move(*decoded));
    }
    result.kind = Match::Kind::route;
    result.handler = &route.handler;
    result.policy = &route.policy;
    result.params = std::move(params);
    // Drops methods gathered from earlier routes that fitted the path only.
    result.allow.clear();
    return result;
  }
  if (path_matched) {
    result.kind = Match::Kind::method_not_allowed;
  } else {
    result.kind = Match::Kind::fallback;
    // With no fallback set, the handler stays null and dispatch answers 404 once the policy admits
    // the request.
    result.handler = fallback_ ? &fallback_ : nullptr;
    result.policy = &fallback_policy_;
  }
  return result;
}

asio::awaitable<void> Router::dispatch(Exchange& exchange) const {
  auto found = match(exchange.method(), exchange.path());
  switch (found.kind) {
    case Match::Kind::route:
    case Match::Kind::fallback:
      // The policy is checked before the handler or the 404, so a foreign Host gets the policy's
      // refusal even on the fallback.
      if (!admits(exchange, *found.policy)) {
        co_await exchange.respond(found.policy->refusal);
        co_return;
      }
      if (!found.handler) {
        co_await exchange.respond(http::status::not_found);
        co_return;
      }
      exchange.set_params(std::move(found.params));
      co_await (*found.handler)(exchange);
      co_return;
    case Match::Kind::method_not_allowed: {
      // Answered without checking any policy, since no route's policy applies to it.
      Response response{http::status::method_not_allowed, exchange.request().version()};
      response.set(http::field::allow, found.allow);
      co_await exchange.respond(std::move(response));
      co_return;
    }
    case Match::Kind::bad_parameter:
      // A request that the policy refuses gets the refusal rather than 400.
      co_await exchange.respond(admits(exchange, *found.policy) ? http::status::bad_request : found.policy->refusal);
      co_return;
  }
}

}  // namespace orvane
