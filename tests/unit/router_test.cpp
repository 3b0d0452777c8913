/*
 * Checks Router::match against a table of routes shaped like the application's: a catch-all
 * prefix, fixed paths, one-segment parameters and a fallback for everything else. Each match
 * reports its kind, the decoded parameters, and the Allow text for a method the path does not
 * accept. Routes and the fallback also carry a handler.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using Kind = Router::Match::Kind;

// Does nothing; the tests only check that a handler is returned and never run it.
boost::asio::awaitable<void> nothing(Exchange&) { co_return; }

Router table_router() {
  Router router{"127.0.0.1:47823"};
  auto read = RoutePolicy::read();
  // An empty method set accepts any method, as the OPTIONS and PATCH cases show. {*} matches /api
  // itself and anything under /api/, but not /api2 or /apix/y.
  router.add({}, "/api/{*}", read, nothing);
  router.add({http::verb::get}, "/oauth/desktop", read, nothing);
  // {target} takes exactly one non-empty segment and is percent-decoded after the split, so %2F
  // gives /etc instead of a second segment. An escape like %FF that fails to decode is
  // bad_parameter rather than fallback.
  router.add({http::verb::get}, "/return/{target}", read, nothing);
  router.add({http::verb::get}, "/__orvane/updates", read, nothing);
  router.add({http::verb::post}, "/__orvane/updates/apply", RoutePolicy::action("x-orvane-update"), nothing);
  router.add({http::verb::get}, "/__orvane/agent", read, nothing);
  router.add({http::verb::post}, "/__orvane/agent/{action}", RoutePolicy::action("x-orvane-agent"), nothing);
  // Anything no route matches goes here, under the read policy.
  router.set_fallback(read, nothing);
  return router;
}

TEST(Router, MatchesPathsAndMethods) {
  struct Case {
    http::verb method;
    std::string_view path;
    Kind kind;
    std::vector<std::string> params;
    std::string allow;
  };
  // Paths match case-sensitively and exactly, so a trailing slash falls through to the fallback. A
  // GET route also answers HEAD. A path whose routes all refuse the method gives
  // method_not_allowed, with Allow listing what it takes: GET, HEAD for a GET route and just POST
  // for a POST one.
  const Case cases[] = {
      {http::verb::get, "/api", Kind::route, {}, ""},
      {http::verb::options, "/api/v1/projects", Kind::route, {}, ""},
      {http::verb::patch, "/api/", Kind::route, {}, ""},
      {http::verb::get, "/api2", Kind::fallback, {}, ""},
      {http::verb::get, "/apix/y", Kind::fallback, {}, ""},
      {http::verb::get, "/oauth/desktop", Kind::route, {}, ""},
      {http::verb::head, "/oauth/desktop", Kind::route, {}, ""},
      {http::verb::get, "/oauth/desktop/", Kind::fallback, {}, ""},
      {http::verb::get, "/OAUTH/desktop", Kind::fallback, {}, ""},
      {http::verb::get, "/return/billing", Kind::route, {"billing"}, ""},
      {http::verb::get, "/return/a%20b", Kind::route, {"a b"}, ""},
      {http::verb::get, "/return/%2Fetc", Kind::route, {"/etc"}, ""},
      {http::verb::get, "/return/", Kind::fallback, {}, ""},
      {http::verb::get, "/return/a/b", Kind::fallback, {}, ""},
      {http::verb::get, "/return/%FF", Kind::bad_parameter, {}, ""},
      {http::verb::post, "/__orvane/updates", Kind::method_not_allowed, {}, "GET, HEAD"},
      {http::verb::options, "/__orvane/agent", Kind::method_not_allowed, {}, "GET, HEAD"},
      {http::verb::head, "/__orvane/agent", Kind::route, {}, ""},
      {http::verb::post, "/__orvane/agent/connect", Kind::route, {"connect"}, ""},
      {http::verb::get, "/__orvane/agent/connect", Kind::method_not_allowed, {}, "POST"},
      {http::verb::head, "/__orvane/updates/apply", Kind::method_not_allowed, {}, "POST"},
      {http::verb::post, "/__orvane/agent/connect/", Kind::fallback, {}, ""},
      {http::verb::get, "/projects/anything", Kind::fallback, {}, ""},
      {http::verb::delete_, "/", Kind::fallback, {}, ""},
      {http::verb::get, "", Kind::fallback, {}, ""},
  };
  auto router = table_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + std::string(c.path));
    auto match = router.match(c.method, c.path);
    EXPECT_EQ(match.kind, c.kind);
    EXPECT_EQ(match.params, c.params);
    EXPECT_EQ(match.allow, c.allow);
    // A handler is required only for the two kinds that run one.
    if (c.kind == Kind::route || c.kind == Kind::fallback) {
      EXPECT_NE(match.handler, nullptr);
    }
  }
}

TEST(Router, AllowNamesEveryMethodOfRoutesSharingAPath) {
  // Two routes on one path with different methods: Allow joins the methods of both, and each
  // method still reaches its own route.
  Router router{"127.0.0.1:47823"};
  router.add({http::verb::get}, "/thing", RoutePolicy::read(), nothing);
  router.add({http::verb::post}, "/thing", RoutePolicy::read(), nothing);
  EXPECT_EQ(router.match(http::verb::put, "/thing").allow, "GET, HEAD, POST");
  EXPECT_EQ(router.match(http::verb::post, "/thing").kind, Kind::route);
}

}  // namespace
}  // namespace orvane
